#!/usr/bin/env bash
# Installs what is needed, builds the project three ways (plain; address and
# undefined-behaviour sanitizers; thread sanitizer) and runs every test inside a
# private network namespace, with the relay, the STUN server and an X display
# started there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)
build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}
build build-test
build build-asan -DORVALIS_SANITIZE=address,undefined
build build-tsan -DORVALIS_SANITIZE=thread

exec unshare --net bash "$root/scripts/test-in-netns.sh" build-test build-asan build-tsan
