#!/usr/bin/env bash
# Checks the path emulator (programs/path) against its settings: the one-way
# delay from the round trip of small echoed datagrams, the loss from numbered
# datagrams sent one way, the rate from a stream that keeps the link full.
# Needs root (it makes network namespaces of its own) and a build with
# orvalis-path in BUILDDIR/programs (default build/).
#
#   scripts/check-path.sh [--build DIR] [--delay MS] [--loss PCT] [--rate MBIT]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build settings=()
while (($#)); do
  case $1 in
    --build) build=$2 ;;
    --delay | --loss | --rate) settings+=("$1" "$2") ;;
    *) echo "check-path: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
source scripts/path-network.sh
work=$(mktemp -d)
server=
trap '[[ -n $server ]] && kill "$server" 2>/dev/null; path_network_down >/dev/null; rm -rf "$work"' EXIT
path_network_up "$build" "$work" "${settings[@]}"
ip netns exec "$path_viewer_ns" python3 bench/path_check.py serve 9000 "$work/result.json" &
server=$!
sleep 0.3
ip netns exec "$path_host_ns" python3 bench/path_check.py measure "$path_viewer_address" 9000 "$work/result.json" \
  "${settings[@]}"
wait "$server" || true
server=
path_network_down
