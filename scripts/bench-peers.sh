#!/usr/bin/env bash
# The host beside Debian's x11vnc and TigerVNC's x0vncserver on one X screen
# (1920x1080) with the same moving picture, each streaming to a client on the
# same machine, one at a time in interleaved rounds (see bench/peers_bench.py).
# Prints, for each: processor milliseconds per frame (the server's, all its
# threads), bytes per frame and frames per second; the host's frames go
# through DTLS, the VNC servers' are unencrypted.
#
#   scripts/bench-peers.sh [--picture bars|photo] [--seconds S] [--repeats N]
#                          [--only host,x11vnc,x0vncserver] [--threads] [--build DIR]
#                          [--before DIR]
#
# bars: full-screen bars whose colours move and a moving block; photo: a
# photo-like picture scrolling up. The VNC servers are installed here when
# missing (they are needed by this benchmark alone). Assumes a Release build
# in DIR (default build/; scripts/run-local.sh makes one) whose STUN host is
# localhost. --before DIR adds the host of another such build (say, one
# without a change) as "host-before", in the same rounds. --threads also prints each measurement's processor time per frame
# by thread name (the ticks of /proc: 10 ms steps). Run it under taskset to keep it off cores others measure on.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} != --inside ]]; then
  source scripts/as_root.sh
  if ! command -v x11vnc >/dev/null || ! command -v X0tigervnc >/dev/null; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      x11vnc tigervnc-scraping-server >/dev/null
  fi
  exec unshare --net bash "$0" --inside "$@"
fi
shift
build=build
export PEERS_PICTURE=bars
while (($#)); do
  case $1 in
    --picture) export PEERS_PICTURE=$2 ;;
    --seconds) export PEERS_SECONDS=$2 ;;
    --repeats) export PEERS_REPEATS=$2 ;;
    --only) export PEERS_ONLY=$2 ;;
    --build) build=$2 ;;
    --before) before=$(cd "$2" && pwd); export PEERS_HOST_BEFORE_BIN=$before/programs/orvalis-host ;;
    --threads) export PEERS_THREADS=1; shift; continue ;;
    *) echo "bench-peers: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
[[ $PEERS_PICTURE == bars || $PEERS_PICTURE == photo ]] || { echo "bench-peers: --picture bars|photo" >&2; exit 2; }
build=$(cd "$build" && pwd)
source scripts/services.sh
make_test_network

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
start_services "$work" "$build"
grep -q '^ORVALIS_STUN_HOST:STRING=localhost$' "$build/CMakeCache.txt" ||
  echo "bench-peers: $build names another STUN host than localhost; the host will not reach this one" >&2
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)  cores: $(taskset -pc $$ | sed 's/.*: //')"
export ORVALIS_TEST_NETNS=1
export ORVALIS_HOST_BIN=$build/programs/orvalis-host ORVALIS_VIEWER_BIN=$build/programs/orvalis-viewer
export ORVALIS_BENCH_BIN=$build/bench/orvalis-bench
python3 bench/peers_bench.py
