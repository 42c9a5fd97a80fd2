#!/usr/bin/env bash
# Benchmarks the browser viewer: Chromium and the host as separate processes
# inside a private network namespace with the local relay and STUN server.
# Assumes a Release build in build/ (scripts/run-local.sh or test.sh make one).
# BENCH_CAPTURE=FILE also keeps a packet capture there and prints its timing.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} != --inside ]]; then exec unshare --net bash "$0" --inside; fi
source scripts/services.sh
make_test_network

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
start_services "$work" build
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
export ORVALIS_TEST_NETNS=1
# ORVALIS_HOST_BIN may name another build of the host (for example one over the other WebRTC stack).
export ORVALIS_HOST_BIN=${ORVALIS_HOST_BIN:-$PWD/build/programs/orvalis-host} ORVALIS_VIEWER_BIN=$PWD/build/programs/orvalis-viewer
export ORVALIS_BENCH_BIN=$PWD/build/bench/orvalis-bench
start_capture
python3 bench/browser_bench.py
end_capture
