#!/usr/bin/env bash
# Streams a moving 1080p screen across an emulated network path and prints one
# line: path rtt_ms=… loss_pct=… rate_mbit=… fps=… p50_ms=… p99_ms=…
# stalls_over_500ms=… host_cpu_pct=…
#
#   scripts/bench-path.sh --rtt MS --loss PCT --rate MBIT [--jitter MS] [--seconds S]
#                         [--viewer reference|browser] [--build DIR] [--video 1]
#                         [--still 1]
#
# The host (with the relay, the STUN server and Xvfb) runs in one network
# namespace, the viewer in another, and orvalis-path between them (see
# scripts/path-network.sh) delays each direction by half the round trip (give
# or take --jitter), drops --loss percent of the datagrams at random in each
# direction (STUN's excepted, so that every run gathers the same candidates)
# and limits each direction to --rate Mbit/s (0: no limit) behind a queue of
# 100 ms at that rate. With --video 1 the reference viewer asks for VP8 video:
# p50/p99 are then the ages of the clock stamps painted on the screen when the
# viewer has decoded them (glass to glass), kbit_s the video's rate, and
# nacks_sent and key_frame_requests the viewer's requests for lost packets and
# for key frames; in JPEG mode glass_p50_ms/glass_p99_ms are the same ages for the frames. With
# --still 1 the screen is drawn once and left alone. The viewer reaches the
# relay off the path. p50/p99 are
# the time from a frame's first chunk to its last at the viewer; a stall is a
# gap of more than 500 ms between two frames' completions. Needs root and a
# Release build in build/ (scripts/run-local.sh makes one) whose STUN host is
# localhost.
set -euo pipefail
cd "$(dirname "$0")/.."
rtt=0 loss=0 rate=0 jitter=0 seconds=30 viewer=reference build=build video=0 still=0
while (($#)); do
  case $1 in
    --rtt) rtt=$2 ;;
    --loss) loss=$2 ;;
    --rate) rate=$2 ;;
    --jitter) jitter=$2 ;;
    --seconds) seconds=$2 ;;
    --viewer) viewer=$2 ;;
    --build) build=$2 ;;
    --video) video=$2 ;;
    --still) still=$2 ;;
    *) echo "bench-path: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
[[ $viewer == reference || $viewer == browser ]] || { echo "bench-path: --viewer reference|browser" >&2; exit 2; }
build=$(cd "$build" && pwd)
source scripts/services.sh
source scripts/path-network.sh

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  # The emulator's counts per direction, for a look at what the path did.
  path_network_down | sed 's/^/path counts /' >&2 || true
  rm -rf "$work"
}
trap cleanup EXIT
delay=$(python3 -c "print($rtt / 2)")
path_network_up "$build" "$work" --delay "$delay" --jitter "$jitter" --loss "$loss" --rate "$rate" --spare-udp-port 3478

# The viewer's end: a STUN server for the host's requests (the ICE agent sends
# them to 127.0.0.1 through its interface, so they cross the path) and for a
# browser's (which asks both loopback addresses, "localhost"), and the relay
# (and the page it serves) through a proxy into the host's namespace.
: >"$work/turnserver.conf"
ip netns exec "$path_viewer_ns" turnserver -c "$work/turnserver.conf" --stun-only --no-cli --listening-ip=127.0.0.1 \
  --listening-ip=::1 --listening-port=3478 --no-tls --no-dtls --log-file=stdout --simple-log --pidfile="$work/viewer-stun.pid" \
  >"$work/viewer-stun.log" 2>&1 &
pids+=($!)
ip netns exec "$path_viewer_ns" python3 bench/netns_tcp_proxy.py "$relay_port" "/run/netns/$path_host_ns" \
  >"$work/proxy.log" 2>&1 &
pids+=($!)
wait_for "the relay proxy" grep -q ready "$work/proxy.log"

cat >"$work/viewer" <<WRAP
#!/bin/sh
exec ip netns exec $path_viewer_ns "$build/programs/orvalis-viewer" "\$@"
WRAP
chmod +x "$work/viewer"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
export PATH_VIDEO=$video PATH_STILL=$still
export PATH_SECONDS=$seconds PATH_VIEWER=$viewer PATH_VIEWER_NS=$path_viewer_ns PATH_LABEL="rtt_ms=$rtt loss_pct=$loss rate_mbit=$rate"
export ORVALIS_TEST_NETNS=1
export ORVALIS_HOST_BIN=$build/programs/orvalis-host ORVALIS_VIEWER_BIN=$work/viewer
export ORVALIS_BENCH_BIN=$build/bench/orvalis-bench
ip netns exec "$path_host_ns" bash -c '
  set -euo pipefail
  source scripts/services.sh
  pids=()
  trap "for p in \${pids[@]}; do kill \$p 2>/dev/null || true; done" EXIT
  start_services "$1" "$2"
  python3 bench/path_bench.py' bench-path "$work" "$build"
