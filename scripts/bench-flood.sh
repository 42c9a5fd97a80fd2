#!/usr/bin/env bash
# Floods a relay with silent connections inside a private network namespace
# and prints what still gets through (bench/relay_flood.py). The relay runs
# with its default bounds; assumes a build in build-test/ (or $1).
#
#   scripts/bench-flood.sh [BUILD] [relay_flood.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} != --inside ]]; then exec unshare --net bash "$0" --inside "$@"; fi
shift
build=build-test
if [[ ${1:-} != "" && ${1:-} != --* ]]; then build=$1; shift; fi
ip link set lo up

work=$(mktemp -d)
relay=
trap '[[ -n $relay ]] && kill "$relay" 2>/dev/null; rm -rf "$work"' EXIT
bash scripts/make-certs.sh "$work/certs"
ulimit -n "$(ulimit -Hn)"
echo "open-file limit $(ulimit -n)"
"$build/programs/orvalis-relay" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
  >"$work/relay.log" 2>&1 &
relay=$!
for _ in $(seq 100); do grep -q "listening on" "$work/relay.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/relay.log")
grep "connections (open-file limit" "$work/relay.log"
python3 bench/relay_flood.py --port "$port" --log "$work/relay.log" "$@"
echo "relay's resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$relay/status)"
echo "-- the relay's log lines about the flood:"
grep -v " joined\| paired\| disconnected: closed" "$work/relay.log" | tail -n 20
