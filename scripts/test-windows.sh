#!/usr/bin/env bash
# Runs the tests of the Windows build under Wine, headless.
#
#   bash scripts/test-windows.sh [BUILD_DIR]      (default: build-windows)
#
# The build (scripts/build-windows.sh) names Wine as its cross-compiling
# emulator, so ctest runs every test program through it. Wine gets a prefix of
# its own in the dependency cache and, when no display is set, a private Xvfb.
# ORVALIS_CTEST_ARGS adds arguments to ctest (e.g. "-R Argon2").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}
cache=${ORVALIS_WINDOWS_CACHE:-$HOME/.cache/orvalis-windows}
jobs=${ORVALIS_WINDOWS_JOBS:-2}

log() { printf '[test-windows] %s\n' "$*"; }

# The peer connection tests connect two ends over a network of their own (a
# veth pair, as scripts/test-in-netns.sh makes: the stack gathers no loopback
# candidates). As root the whole run moves into a new network namespace.
if [[ -z ${ORVALIS_TEST_NETNS:-} && $(id -u) == 0 && -z ${ORVALIS_WINDOWS_NO_NETNS:-} ]]; then
  exec unshare --net env ORVALIS_TEST_NETNS=1 bash -c \
    'source "$0/scripts/services.sh" && make_test_network && exec bash "$0/scripts/test-windows.sh" "$@"' "$root" "$@"
fi

export WINEPREFIX=${WINEPREFIX:-$cache/wine-prefix}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here needs .NET or HTML, and their installers would prompt.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

cleanup=()
on_exit() {
  local i
  for ((i = ${#cleanup[@]} - 1; i >= 0; i--)); do eval "${cleanup[i]}" || true; done
}
trap on_exit EXIT

if [[ -z ${DISPLAY:-} ]]; then
  display_file=$(mktemp)
  # -noreset: the screen and the pointer stay as they are from one test
  # program to the next, rather than starting afresh whenever none is connected.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  cleanup+=("kill $xvfb_pid")
  for _ in $(seq 100); do [[ -s $display_file ]] && break; sleep 0.1; done
  [[ -s $display_file ]] || { log "Xvfb did not start"; exit 1; }
  export DISPLAY=:$(head -n1 "$display_file")
  rm -f "$display_file"
fi

start=$(date +%s)
mkdir -p "$WINEPREFIX"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  log "creating the Wine prefix $WINEPREFIX"
  # The prefix's set-up (the registry's network keys among the rest) goes on
  # in Wine's background processes after wineboot returns; on a loaded
  # machine a test that started first found no network adapters. The wait
  # ends when they have all ended and the server has saved the registry.
  wineboot --init </dev/null >/dev/null 2>&1
  wineserver --wait
fi
# One Wine server for the whole run, so that each test program starts quickly,
# and Wine's own background processes started now, away from ctest's output
# pipes: a process that inherited one would keep ctest waiting for its end.
wineserver --persistent
cleanup+=("wineserver --kill")
wineboot </dev/null >/dev/null 2>&1
log "Wine ready in $(( $(date +%s) - start )) s"

start=$(date +%s)
# A test that fails is run once more: a few console and thread tests hang now
# and then under Wine (each is cut off after 150 s), never on a second run so
# far. Whatever needed the second run is named below, so it is not lost.
ctest_log=$(mktemp)
cleanup+=("rm -f $ctest_log")
status=0
# shellcheck disable=SC2086
# The outer bound: once a hung test outlived ctest's own timeout here.
timeout --kill-after=30 1800 ctest --test-dir "$build" --output-on-failure -j"$jobs" --repeat until-pass:2 ${ORVALIS_CTEST_ARGS:-} |
  tee "$ctest_log" || status=$?
if grep -qE '\*\*\*(Failed|Timeout|Exception)' "$ctest_log"; then
  log "failed once, then run again:"
  grep -E '\*\*\*(Failed|Timeout|Exception)' "$ctest_log" | sed 's/^/[test-windows]   /'
fi
log "tests ran in $(( $(date +%s) - start )) s"
exit "$status"
