#!/usr/bin/env bash
# Installs what is needed, builds the project three ways and runs the tests
# inside a private network namespace, with the relay, the STUN server and an X
# display started there:
#   build-test     plain build: every program and every test, end-to-end included
#                  (the Windows host's too, under Wine);
#   build-asan     address and undefined-behaviour sanitizers: every unit test;
#   build-tsan     thread sanitizer: the tests of the concurrent parts;
#   build-windows  orvalis-host.exe and its tests, cross-built with MinGW-w64
#                  and run under Wine.
# Works as root or as a user with sudo (asked for only where root is needed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/as_root.sh

bash scripts/install-deps.sh

jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root
fi
build() {  # dir, targets (comma-separated, or "all"), extra cmake args...
  local dir=$1 targets=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
  if [[ $targets == all ]]; then
    cmake --build "$dir" -j"$jobs"
  else
    cmake --build "$dir" -j"$jobs" --target ${targets//,/ }
  fi
}
# The Windows build comes first: the plain build's end-to-end tests run its host.
ORVALIS_WINDOWS_JOBS=$jobs bash scripts/build-windows.sh "$root/build-windows"
build build-test all -DORVALIS_WINDOWS_BUILD="$root/build-windows"
build build-asan orvalis-tests -DORVALIS_SANITIZE=address,undefined -DORVALIS_E2E=OFF
build build-tsan orvalis-tests -DORVALIS_SANITIZE=thread -DORVALIS_E2E=OFF

# The concurrent parts: queues, scopes and tasks; the console, its listeners and
# invitations; the relay connection; the peer link and the sharing session.
concurrent='^([A-Za-z]+/)?(BoundedQueue|Scope|ScopeExit|TaskGroup|Timer|LineReader|ConsoleTest|ListenerTest|EndDuringSessionTest|PairingTest|ResetDuringInvitationTest|Commands|HostLookup|SilentHostLookup|SocketTest|RelaySilenceTest|RelaySilenceListenerTest|SocketProxyTest|SealedSignalTest|LinkTest|LinkLifetime|SessionTest|PeerConnection|PeerCertificate|PeerLink|PeerLinkSetup|PeerLinkEnd|PeerLinkCertificate|PeerAccept|PeerShare)\.'

as_root unshare --net bash "$root/scripts/test-in-netns.sh" build-test build-asan "build-tsan:-R $concurrent"
# As root, as the namespaced run above: the Windows peer link tests make a test
# network of their own. Wine wants a prefix that its user owns.
as_root env ORVALIS_WINDOWS_JOBS="$jobs" WINEPREFIX="$root/build-windows/wine-prefix" \
  bash scripts/test-windows.sh "$root/build-windows"

# Each fuzz target for a short, fixed time: a crash or a broken property fails the run.
ORVALIS_FUZZ_JOBS=$jobs bash scripts/fuzz.sh "${ORVALIS_FUZZ_SECONDS:-20}"
