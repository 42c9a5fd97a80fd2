#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 (address and
# undefined-behaviour sanitizers) and runs each for a fixed time:
#   scripts/fuzz.sh [SECONDS [TARGET...]]    (30 seconds, every target)
#   scripts/fuzz.sh --build-only             (build every target, run none)
# Each run starts from the seed corpus in fuzz/corpus/TARGET and the inputs
# that earlier runs kept in build-fuzz/corpus/TARGET. ORVALIS_FUZZ_JOBS targets
# run at a time (2 by default), each on one core. A crash or a property that
# does not hold ends the script with status 1; the input that did it is kept in
# build-fuzz/artifacts/ (replay it: build-fuzz/fuzz-TARGET FILE).
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
[[ ${1:-} == --build-only ]] && { build_only=1; shift; }
seconds=${1:-30}
shift || true
jobs=${ORVALIS_FUZZ_JOBS:-2}
build=${ORVALIS_FUZZ_BUILD:-build-fuzz}

# The longest input of each target: a little past the limits its reader checks.
declare -A max_len=(
  [event]=9000 [signal]=8500 [frame_assembler]=1024
  [relay_url]=1100 [console]=4096 [device_file]=8192 [cluster_message]=9000
)
targets=("$@")
((${#targets[@]})) || targets=(event signal frame_assembler relay_url console device_file cluster_message)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
source scripts/ninja_folder.sh
forget_make_configuration "$build"
CXX=${CXX:-clang++-16} cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
programs=()
for t in "${targets[@]}"; do programs+=("fuzz-${t//_/-}"); done
cmake --build "$build" -j"$jobs" --target "${programs[@]}"
((build_only)) && exit 0

mkdir -p "$build/artifacts" "$build/logs"
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
fuzz_one() {  # target: runs it, prints one line, and fails if it found something
  local t=$1 corpus=$build/corpus/$1 log=$build/logs/$1.log
  mkdir -p "$corpus"
  if "$build/fuzz-${t//_/-}" "$corpus" "fuzz/corpus/$t" -dict="fuzz/$t.dict" -max_len="${max_len[$t]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" >"$log" 2>&1; then
    echo "fuzz $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds} s, no failure"
  else
    { echo "fuzz $t: FAILED (log $log)"; tail -n 40 "$log"; } >"$log.failed"
    return 1
  fi
}

# Up to $jobs targets at a time; each report waits for its own target's end.
failed=0 running=()
finish_one() {
  wait "${running[0]}" || failed=1
  running=("${running[@]:1}")
}
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.log.failed"
  ((${#running[@]} < jobs)) || finish_one
  fuzz_one "$t" &
  running+=($!)
done
while ((${#running[@]})); do finish_one; done
for t in "${targets[@]}"; do
  [[ -f $build/logs/$t.log.failed ]] && cat "$build/logs/$t.log.failed"
done
exit "$failed"
