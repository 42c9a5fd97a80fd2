#!/usr/bin/env bash
# Installs what is needed, builds the project and runs every test, the network
# ones inside a private network namespace with the relay, the STUN server and
# an X display started there:
#   build-test     plain build: every program and every test, end-to-end included
#                  (the Windows host's too, under Wine);
#   build-asan     address and undefined-behaviour sanitizers: every unit test;
#   build-tsan     thread sanitizer: the tests of the concurrent parts;
#   build-windows  orvalis-host.exe and its tests, cross-built with MinGW-w64
#                  and run under Wine;
#   build-fuzz     the libFuzzer targets, each run for a short, fixed time.
#
#   bash scripts/test.sh            everything (what .ci/run runs)
#   bash scripts/test.sh --quick    the plain build and its unit tests: no
#                                   end-to-end tests, sanitizers, Windows or fuzzing
#
# The Windows build and the fuzz build run beside the Linux builds, with half
# the cores. Each step's time is printed at the end.
# Works as root or as a user with sudo (asked for only where root is needed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/as_root.sh
source scripts/ninja_folder.sh

quick=0
case ${1:-} in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

run_start=$(date +%s)
step_names=() step_seconds=()
step() {  # name, command...: runs the command and records its time; a failure ends the run
  local name=$1 start status=0; shift
  start=$(date +%s)
  echo "== $name"
  "$@" || status=$?
  step_names+=("$name") step_seconds+=($(($(date +%s) - start)))
  if ((status)); then
    echo "== $name failed (status $status)"
    report_times
    exit "$status"
  fi
}
report_times() {
  echo "== step times (seconds)"
  local i
  for i in "${!step_names[@]}"; do printf '%6d  %s\n' "${step_seconds[i]}" "${step_names[i]}"; done
  printf '%6d  %s\n' $(($(date +%s) - run_start)) "whole run"
}

step "install packages" bash scripts/install-deps.sh

jobs=$(nproc)
side_jobs=$(((jobs + 1) / 2))
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root
  # The test program's precompiled header: ccache may reuse objects built with
  # it (the header's macros and time stamps do not change what they hold).
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
build() {  # dir, targets (comma-separated, or "all"), extra cmake args...
  local dir=$1 targets=$2; shift 2
  forget_make_configuration "$dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null || return
  if [[ $targets == all ]]; then
    cmake --build "$dir" -j"$jobs"
  else
    cmake --build "$dir" -j"$jobs" --target ${targets//,/ }
  fi
}
# Line tables are all that a failing test's stack needs; full debug information
# costs a third of the plain build's compile time.
test_flags=-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

if ((quick)); then
  step "plain build" build build-test all "$test_flags" -DORVALIS_E2E=OFF
  step "plain tests" as_root unshare --net bash "$root/scripts/test-in-netns.sh" build-test
  report_times
  exit 0
fi

# The Windows build, then the fuzz build, beside the Linux builds; their output
# goes to a log that is shown if they fail. The plain build's end-to-end tests
# run the Windows host, so the tests wait for it.
side_log=$root/build-side.log
side_times=$root/build-side.times
side_builds() {
  local start
  start=$(date +%s)
  # -O1 and line tables: a third of the compile time of -O2 with full debug
  # information, for a host that the tests run under an emulator.
  ORVALIS_WINDOWS_JOBS=$side_jobs ORVALIS_WINDOWS_OPTIMIZE="-O1 -g1" bash scripts/build-windows.sh "$root/build-windows"
  echo "$(($(date +%s) - start)) Windows build (beside)" >"$side_times"
  start=$(date +%s)
  ORVALIS_FUZZ_JOBS=$side_jobs bash scripts/fuzz.sh --build-only
  echo "$(($(date +%s) - start)) fuzz build (beside)" >>"$side_times"
}
rm -f "$side_times"
side_builds >"$side_log" 2>&1 &
side_pid=$!
trap 'kill $side_pid 2>/dev/null || true' EXIT

step "plain build" build build-test all "$test_flags" -DORVALIS_E2E=ON -DORVALIS_WINDOWS_BUILD="$root/build-windows"
# -O0: half the compile time of -O1 under AddressSanitizer (measured on the
# relay's WebSocket session: 91 to 44 user-s), for tests that wait far more
# than they compute.
step "ASan+UBSan build" build build-asan orvalis-tests -DORVALIS_SANITIZE=address,undefined -DORVALIS_SANITIZE_OPTIMIZE=-O0 \
  -DORVALIS_E2E=OFF
step "TSan build" build build-tsan orvalis-tests -DORVALIS_SANITIZE=thread -DORVALIS_SANITIZE_OPTIMIZE=-O1 -DORVALIS_E2E=OFF

# The Linux tests run while the side builds finish; only the end-to-end tests
# of the Windows host wait for them. The ThreadSanitizer build holds the tests
# of the concurrent parts only. The sanitizer builds hold no end-to-end test,
# and their tests spend most of their time waiting (for time-outs, peers and
# processes): twice as many at once as there are cores.
#
# A plain or ASan test that fails runs once more, and the run names it: a test
# that raced a busy machine's load has failed CI now and then. A failure
# under ThreadSanitizer is never run again, as a race may show only once.
#
# With six cores or more, the three folders' tests run at the same time, each
# as many at once as there are cores: on eight cores the three one after the
# other left most of the cores idle, waiting on a few long tests in each.
windows_e2e='^e2e\.Windows'
again='--repeat until-pass:2'
sanitized_jobs=$((jobs * 2)) at_once=0
if ((jobs >= 6)); then sanitized_jobs=$jobs at_once=1; fi
linux_tests() {
  as_root env ORVALIS_TEST_FOLDERS_AT_ONCE=$at_once unshare --net bash "$root/scripts/test-in-netns.sh" \
    "build-test:-E $windows_e2e $again" "build-asan:-j$sanitized_jobs $again" "build-tsan:-j$sanitized_jobs"
}
wait_side() {
  local seconds name
  if ! wait "$side_pid"; then
    tail -n 60 "$side_log"
    echo "the Windows or fuzz build failed (log $side_log)" >&2
    return 1
  fi
  trap - EXIT
  while read -r seconds name; do step_names+=("$name") step_seconds+=("$seconds"); done <"$side_times"
}
windows_e2e_tests() { as_root unshare --net bash "$root/scripts/test-in-netns.sh" "build-test:-R $windows_e2e"; }
# As root, as the namespaced runs above: the Windows peer link tests make a
# test network of their own. Wine wants a prefix that its user owns.
windows_tests() {
  as_root env ORVALIS_WINDOWS_JOBS="$jobs" WINEPREFIX="$root/build-windows/wine-prefix" \
    bash scripts/test-windows.sh "$root/build-windows"
}
# Each fuzz target for a short, fixed time: a crash or a broken property fails the run.
fuzzing() { env ORVALIS_FUZZ_JOBS="$jobs" bash scripts/fuzz.sh "${ORVALIS_FUZZ_SECONDS:-20}"; }

if ((at_once)); then
  # Many cores: the side builds are done by now, and the Windows tests and the
  # fuzzing run beside the Linux tests, their output shown once they end.
  step "wait for the Windows and fuzz builds" wait_side
  later_log=$root/build-later.log later_times=$root/build-later.times
  rm -f "$later_times"
  later() {
    local name start
    for name in windows_e2e_tests windows_tests fuzzing; do
      start=$(date +%s)
      "$name" || return
      echo "$(($(date +%s) - start)) $name (beside)" >>"$later_times"
    done
  }
  later >"$later_log" 2>&1 &
  later_pid=$!
  trap 'kill $later_pid 2>/dev/null || true' EXIT
  step "Linux tests (plain, ASan+UBSan, TSan)" linux_tests
  wait_later() {
    local status=0 seconds name
    wait "$later_pid" || status=$?
    trap - EXIT
    cat "$later_log"
    [[ -f $later_times ]] && while read -r seconds name; do step_names+=("$name") step_seconds+=("$seconds"); done <"$later_times"
    return "$status"
  }
  step "Windows tests and fuzzing, beside the Linux tests" wait_later
else
  step "Linux tests (plain, ASan+UBSan, TSan)" linux_tests
  step "wait for the Windows and fuzz builds" wait_side
  step "end-to-end tests of the Windows host (Wine)" windows_e2e_tests
  step "Windows tests (Wine)" windows_tests
  step "fuzzing" fuzzing
fi
report_times
