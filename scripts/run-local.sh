#!/usr/bin/env bash
# Installs what is needed, builds Orvalis Host, starts the local default set-up
# (an X display when none is usable, the relay with a certificate of a local
# authority, a STUN server on 127.0.0.1) and runs the host console in this
# terminal. The services stop when the console ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"

state=${ORVALIS_LOCAL_STATE:-$HOME/.local/share/orvalis-local}
mkdir -p "$state"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

source scripts/services.sh
start_services "$state" build
echo "Relay log: $state/relay.log   Trust anchor for viewers: $SSL_CERT_FILE   DISPLAY=$DISPLAY"
echo "Browser viewer: https://localhost:$relay_port/ (trust $SSL_CERT_FILE in the browser first; see README.md)"

# Not exec: the trap must stop the services when the console ends.
"$root/build/programs/orvalis-host" "$@"
