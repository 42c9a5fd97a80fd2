# Sourced by the path benchmark and its checks: an emulated network path
# between two network namespaces of their own, "host" and "viewer", joined
# through a third, "middle", where orvalis-path forwards every IP packet
# between two TUN devices, delaying, jittering, dropping and rate-limiting it
# per direction (the kernel here has no netem).
#
#   path_network_up BUILDDIR WORKDIR [orvalis-path settings...]
#   ... ip netns exec "$path_host_ns" ... / ip netns exec "$path_viewer_ns" ...
#   path_network_down     (prints the emulator's counts per direction)
#
# The host end is 10.77.0.1 on device orvp-host, the viewer end 10.77.0.2 on
# orvp-viewer; direction a_to_b of the counts is host to viewer. Each end may
# send to 127.0.0.1 through the path (as the ICE agent does for STUN: it pins
# its sockets to their interface), so both ends accept local addresses from it.

path_host_address=10.77.0.1
path_viewer_address=10.77.0.2

path_network_up() {  # builddir workdir settings...
  local build=$1 work=$2
  shift 2
  local id=orvpath-$$-$RANDOM
  path_host_ns=$id-host path_viewer_ns=$id-viewer path_middle_ns=$id-middle
  path_log=$work/path.log
  local ns
  for ns in "$path_host_ns" "$path_viewer_ns" "$path_middle_ns"; do ip netns add "$ns"; done
  ip netns exec "$path_middle_ns" "$build/programs/orvalis-path" --dev-a orvp-host --dev-b orvp-viewer \
    "$@" >"$path_log" 2>&1 &
  path_pid=$!
  for _ in $(seq 100); do grep -q '^ready' "$path_log" 2>/dev/null && break; sleep 0.05; done
  grep -q '^ready' "$path_log" || { cat "$path_log" >&2; return 1; }
  ip -n "$path_middle_ns" link set orvp-host netns "$path_host_ns"
  ip -n "$path_middle_ns" link set orvp-viewer netns "$path_viewer_ns"
  path_end "$path_host_ns" orvp-host "$path_host_address" "$path_viewer_address"
  path_end "$path_viewer_ns" orvp-viewer "$path_viewer_address" "$path_host_address"
}

path_end() {  # namespace device address peer
  local ns=$1 dev=$2
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf."$dev".disable_ipv6=1 net.ipv4.conf.all.rp_filter=0 \
    net.ipv4.conf."$dev".rp_filter=0 net.ipv4.conf."$dev".route_localnet=1 net.ipv4.conf."$dev".accept_local=1
  ip -n "$ns" addr add "$3" peer "$4/32" dev "$dev"
  ip -n "$ns" link set "$dev" up
}

path_network_down() {
  [[ -n ${path_pid:-} ]] || return 0
  kill -TERM "$path_pid" 2>/dev/null || true
  wait "$path_pid" 2>/dev/null || true
  grep -v '^ready' "$path_log" || true
  local ns
  for ns in "$path_host_ns" "$path_viewer_ns" "$path_middle_ns"; do ip netns del "$ns" 2>/dev/null || true; done
  path_pid=
}
