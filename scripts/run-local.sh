#!/usr/bin/env bash
# Installs what is needed, builds Orvalis Host, starts the local default set-up
# (an X display when none is usable, the relay with a certificate of a local
# authority, a STUN server on loopback and on the machine's own address) and
# runs the host console in this terminal. The services stop when the console
# ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

# The ICE agent pins each socket to its network interface, so a STUN server on
# 127.0.0.1 never hears from it; one on the address of the interface that leads
# out does. Without such an address the build has no STUN server at all.
stun_address=$(ip -4 route get 192.0.2.1 2>/dev/null | sed -n 's/.* src \([0-9.]*\).*/\1/p' | head -n1)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVALIS_STUN_HOST="$stun_address" >/dev/null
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
ORVALIS_STUN_LISTEN=$stun_address start_services "$state" build
echo "Relay log: $state/relay.log   Trust anchor for viewers: $SSL_CERT_FILE   DISPLAY=$DISPLAY"
echo "Browser viewer: https://localhost:$relay_port/ (trust $SSL_CERT_FILE in the browser first; see README.md)"
if [[ -n $stun_address ]]; then
  echo "STUN server: $stun_address (viewers: --stun $stun_address)"
else
  echo "No network address: built without a STUN server (viewers: --no-stun)"
fi

# Not exec: the trap must stop the services when the console ends.
"$root/build/programs/orvalis-host" "$@"
