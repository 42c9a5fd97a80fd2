# Sourced by the run and test scripts: starts the services of the local set-up.
# start_services WORKDIR BUILDDIR starts an X display (when none is usable), the
# relay with a certificate of a local authority, and a STUN server (coturn), and
# exports where to find them. Process ids go into the array `pids`.

relay_port=8443

# Inside a fresh network namespace: loopback up, with IPv6 test addresses, and
# a veth pair with test addresses, since the ICE agent gathers no candidates on
# loopback interfaces.
# The ICE agent pins each socket to its interface (IP_UNICAST_IF), so its STUN
# requests to 127.0.0.1 leave through orv0/orv1 and come back in on the other
# end of the pair, with a local source address. The other end accepts them
# only with route_localnet and accept_local on, and reverse-path filtering off.
make_test_network() {
  ip link set lo up
  # IPv6 clients for the relay's per-address bound: three in one /64, one in the next.
  local address
  for address in fd00:99::1 fd00:99::2 fd00:99::3 fd00:99:0:1::1; do
    ip -6 addr add "$address/64" dev lo nodad
  done
  ip link add orv0 type veth peer name orv1
  ip addr add 10.99.0.1/24 dev orv0
  ip addr add 10.99.0.2/24 dev orv1
  sysctl -qw net.ipv4.conf.all.rp_filter=0
  local dev
  for dev in orv0 orv1; do
    sysctl -qw net.ipv4.conf.$dev.route_localnet=1 net.ipv4.conf.$dev.accept_local=1 \
      net.ipv4.conf.$dev.rp_filter=0
  done
  ip link set orv0 up
  ip link set orv1 up
  # The pair's link-local IPv6 addresses change state once duplicate address
  # detection ends, a second or two later; a browser that is loading a page
  # then takes it for a new network and drops the load (ERR_NETWORK_CHANGED).
  # So the tests start once no address is tentative any more.
  for _ in $(seq 200); do
    [[ -z $(ip -6 addr show tentative) ]] && break
    sleep 0.05
  done
}

wait_for() {  # what, command...
  local what=$1; shift
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "$what did not start" >&2
  return 1
}

start_xvfb() {  # workdir
  # Xvfb picks a free display number itself and writes it to the file.
  rm -f "$1/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$1/display" >"$1/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for Xvfb test -s "$1/display"
  export DISPLAY=:$(head -n1 "$1/display")
  wait_for Xvfb xdpyinfo
}

start_relay() {  # workdir builddir
  local relay=$2/programs/orvalis-relay
  [[ -x $relay ]] || return 0
  "$relay" --listen "127.0.0.1:$relay_port" --cert "$1/certs/server.pem" --key "$1/certs/server.key" \
    >"$1/relay.log" 2>&1 &
  pids+=($!)
  wait_for "the relay" bash -c "exec 3<>/dev/tcp/127.0.0.1/$relay_port"
  export ORVALIS_TEST_RELAY_URL="wss://localhost:$relay_port/direct/v1"
}

# Listens on both loopback addresses, since "localhost", the default STUN
# host, names both: a browser asks each, and finishes gathering only when both
# answer; the test network routes the host's requests to 127.0.0.1 back to it.
# ORVALIS_STUN_LISTEN (the local set-up) adds the machine's own address, which
# the host's ICE agent reaches on an ordinary machine (see run-local.sh).
# ORVALIS_NO_STUN=1 starts none.
start_stun() {  # workdir
  command -v turnserver >/dev/null || return 0
  [[ -z ${ORVALIS_NO_STUN:-} ]] || return 0
  local listen=(--listening-ip=127.0.0.1 --listening-ip=::1)
  [[ -n ${ORVALIS_STUN_LISTEN:-} ]] && listen+=(--listening-ip="$ORVALIS_STUN_LISTEN")
  # An empty configuration file of our own: Debian's /etc/turnserver.conf sets
  # no-stun-backward-compatibility, which drops the ICE agent's binding
  # requests (old RFC 3489 form, without the magic cookie) unanswered.
  : >"$1/turnserver.conf"
  turnserver -c "$1/turnserver.conf" --stun-only --no-cli "${listen[@]}" --listening-port=3478 \
    --no-tls --no-dtls --log-file=stdout --simple-log --pidfile="$1/turnserver.pid" >"$1/stun.log" 2>&1 &
  pids+=($!)
  export ORVALIS_TEST_STUN_HOST=${ORVALIS_STUN_LISTEN:-127.0.0.1}
}

# Only inside a private mount namespace (see test-in-netns.sh): /etc/resolv.conf
# names a name server of our own, which answers "no such name" at once, except
# for the names under the silent zone: those it notes in a log and never
# answers, like a name server that has gone away.
start_name_server() {  # workdir
  local address=127.0.0.53 zone=silent.test
  printf 'nameserver %s\noptions timeout:30 attempts:5\n' "$address" >"$1/resolv.conf"
  mount --bind "$1/resolv.conf" /etc/resolv.conf
  python3 "$(dirname "${BASH_SOURCE[0]}")/silent-name-server.py" "$address" "$zone" "$1/silent-queries.log" \
    >"$1/name-server.log" 2>&1 &
  pids+=($!)
  wait_for "the name server" test -e "$1/silent-queries.log"
  export ORVALIS_TEST_SILENT_ZONE=$zone ORVALIS_TEST_SILENT_LOG=$1/silent-queries.log
}

start_services() {  # workdir builddir
  local work=$1 build=$2
  bash "$(dirname "${BASH_SOURCE[0]}")/make-certs.sh" "$work/certs"
  export SSL_CERT_FILE=$work/certs/ca.pem
  export ORVALIS_TEST_CERT_DIR=$work/certs
  if [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo >/dev/null 2>&1; then start_xvfb "$work"; fi
  export ORVALIS_TEST_DISPLAY=$DISPLAY
  start_relay "$work" "$build"
  start_stun "$work"
}

# With BENCH_CAPTURE=FILE set, the benchmarks keep a capture of the peer
# connections' UDP packets in FILE (tcpdump) and print their timing.
start_capture() {
  [[ -n ${BENCH_CAPTURE:-} ]] || return 0
  command -v tcpdump >/dev/null || { echo "BENCH_CAPTURE needs tcpdump" >&2; return 1; }
  tcpdump -i any -n -s 96 -w "$BENCH_CAPTURE" 'udp and not port 3478 and not port 53' 2>"$BENCH_CAPTURE.log" &
  capture_pid=$!
  pids+=($capture_pid)
  wait_for tcpdump grep -q "listening on" "$BENCH_CAPTURE.log"
}

end_capture() {
  [[ -n ${BENCH_CAPTURE:-} ]] || return 0
  kill -INT "$capture_pid"
  wait "$capture_pid" || true
  rm -f "$BENCH_CAPTURE.log"
  python3 "$(dirname "${BASH_SOURCE[0]}")/../bench/wire_timing.py" "$BENCH_CAPTURE"
}
