#!/usr/bin/env bash
# Installs the browser viewer's npm packages (programs/web/node_modules) exactly
# as package-lock.json names them, when they are missing or the lock changed.
set -euo pipefail
web="$(cd "$(dirname "$0")/../programs/web" && pwd)"
stamp=$web/node_modules/.package-lock.json
if [[ -f $stamp && $stamp -nt $web/package-lock.json ]]; then exit 0; fi
cd "$web"
npm ci --no-audit --no-fund --loglevel=error
touch "$stamp"
