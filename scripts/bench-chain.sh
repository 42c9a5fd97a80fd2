#!/usr/bin/env bash
# Benchmarks the whole chain (host and reference viewer as separate processes)
# inside a private network namespace with the local relay and STUN server:
# the set-up over a number of reconnects (median of each step), then streaming.
# Assumes a Release build in build/ (scripts/run-local.sh makes one) whose
# STUN host is the default, localhost.
#
#   scripts/bench-chain.sh [--screen WxH] [--still] [--reconnects N] [--seconds S]
#                          [--stun-silent] [--stream-only] [--wayland] [--build DIR]
#
# --still: the screen does not change while streaming. --stun-silent: the STUN
# server takes every request and never answers. --stream-only: skip the
# pairing-sessions and fresh-start memory figures. --wayland: the host on a
# headless GNOME desktop (1920x1080) instead of an X screen. --build: another
# build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} != --inside ]]; then exec unshare --net bash "$0" --inside "$@"; fi
shift
stun_silent=0
build=build
while (($#)); do
  case $1 in
    --screen) export CHAIN_SCREEN=$2; shift ;;
    --still) export CHAIN_STILL=1 ;;
    --reconnects) export CHAIN_RECONNECTS=$2; shift ;;
    --seconds) export CHAIN_SECONDS=$2; shift ;;
    --stun-silent) stun_silent=1 ;;
    --stream-only) export CHAIN_STREAM_ONLY=1 ;;
    --wayland) export CHAIN_WAYLAND=1 ;;
    --build) build=$2; shift ;;
    *) echo "bench-chain: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
source scripts/services.sh
make_test_network

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
if ((stun_silent)); then
  # Where the STUN server would be: a socket that reads every request and never answers.
  python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 3478))
while True:
    s.recv(2048)' &
  pids+=($!)
  ORVALIS_NO_STUN=1 start_services "$work" "$build"
  export ORVALIS_TEST_STUN_HOST=127.0.0.1
else
  start_services "$work" "$build"
fi
grep -q '^ORVALIS_STUN_HOST:STRING=localhost$' "$build/CMakeCache.txt" ||
  echo "bench-chain: $build/ names another STUN host than localhost; the host will not reach this one" >&2
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
export ORVALIS_TEST_NETNS=1
export ORVALIS_HOST_BIN=$PWD/$build/programs/orvalis-host ORVALIS_VIEWER_BIN=$PWD/$build/programs/orvalis-viewer
export ORVALIS_BENCH_BIN=$PWD/$build/bench/orvalis-bench
start_capture
python3 bench/chain_bench.py
end_capture
