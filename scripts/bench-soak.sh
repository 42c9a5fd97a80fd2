#!/usr/bin/env bash
# The soak benchmark (orvalis-bench soak) inside a private network namespace
# with the local relay and STUN server: whole sessions through the relay, as
# the host runs them. Arguments go to the benchmark (default: 500 sessions).
# Uses the build in build/ (BUILD_DIR names another).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} != --inside ]]; then exec unshare --net bash "$0" --inside "$@"; fi
shift
build=${BUILD_DIR:-build}
source scripts/services.sh
make_test_network

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
start_services "$work" "$build"
"$build/bench/orvalis-bench" soak --relay "$ORVALIS_TEST_RELAY_URL" --stun "${ORVALIS_TEST_STUN_HOST:-}" "${@:-500}"
