#!/usr/bin/env bash
# Runs inside a fresh network namespace (see test.sh): brings up loopback and a
# veth pair with test addresses, starts the services, and runs ctest in each
# build folder given as an argument.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# A private mount namespace too, so that the tests' name server replaces
# /etc/resolv.conf for this run only.
if [[ -z ${ORVALIS_TEST_MOUNTNS:-} ]]; then
  ORVALIS_TEST_MOUNTNS=1 exec unshare --mount --propagation private bash "$root/scripts/test-in-netns.sh" "$@"
fi

source scripts/services.sh
make_test_network

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Each argument is a build folder, optionally followed by ":" and extra ctest
# arguments for that folder alone.
start_services "$work" "${1%%:*}"
start_name_server "$work"

export ORVALIS_TEST_NETNS=1 ORVALIS_TEST_REQUIRE_DISPLAY=1 ORVALIS_TEST_REQUIRE_WAYLAND=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# GLib and GStreamer are not built with the sanitizers; see the files for what
# they hide. Whole stacks through them, and GLib objects in blocks of their own,
# let the leak checker report what our code loses through them (tests/lsan.supp).
export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0
export G_SLICE=always-malloc
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp

# Runs the tests of one build folder ("dir" or "dir:extra ctest arguments").
test_folder() {  # folder (with its extra ctest arguments), a name for its files
  local folder=$1 name=$2 dir extra=() junit log report passed_again crashed again
  dir=${folder%%:*}
  [[ $folder == *:* ]] && read -r -a extra <<<"${folder#*:}"
  echo "== tests in $dir ${extra[*]}"
  junit="$work/$name.xml"
  log="$work/$name.log"
  # ORVALIS_CTEST_ARGS narrows a run while developing (for example "-R Store").
  # shellcheck disable=SC2086
  if ! (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 900 --output-junit "$junit" \
          "${extra[@]}" ${ORVALIS_CTEST_ARGS:-}) | tee "$log"; then
    # Tests that passed but whose leak check could not run (the leak checker
    # itself crashed) run again, up to three times, until their leak check has
    # run; any other failure fails at once.
    report=$junit
    passed_again=0
    for again in 1 2 3; do
      crashed=$(python3 scripts/leak_checker_crashes.py "$dir" "$report") || break
      echo "== the leak checker crashed after tests $crashed passed; running them again"
      report="$work/$name-again-$again.xml"
      if (cd "$dir" && ctest --output-on-failure --timeout 900 --output-junit "$report" -I "0,0,0,$crashed"); then
        passed_again=1
        break
      fi
    done
    ((passed_again)) || return 1
  fi
  # A folder run with "--repeat until-pass:N" passes a test that failed and
  # then passed; name each such test, so that a flaky one is not lost.
  if grep -qE '\*\*\*(Failed|Timeout|Exception)' "$log" && ! grep -q '^The following tests FAILED' "$log"; then
    echo "== in $dir, failed once and then passed:"
    grep -E '\*\*\*(Failed|Timeout|Exception)' "$log" | sed 's/^/==   /'
  fi
}

status=0
if [[ ${ORVALIS_TEST_FOLDERS_AT_ONCE:-0} == 1 ]]; then
  # The folders' tests at the same time (most of them wait rather than
  # compute); each folder's output is shown whole once it has finished.
  folder_pids=() outputs=() n=0
  for folder in "$@"; do
    n=$((n + 1))
    test_folder "$folder" "folder-$n" >"$work/folder-$n.out" 2>&1 &
    folder_pids+=($!) outputs+=("$work/folder-$n.out")
  done
  for i in "${!folder_pids[@]}"; do
    wait "${folder_pids[i]}" || status=1
    cat "${outputs[i]}"
  done
else
  n=0
  for folder in "$@"; do
    n=$((n + 1))
    test_folder "$folder" "folder-$n" || status=1
  done
fi
exit $status
