# Sourced by the run and test scripts: starts the local set-up's services.
# start_services WORKDIR BUILDDIR sets SSL_CERT_FILE, DISPLAY and the test
# variables, and records the services' process ids in the array `pids`.

start_xvfb() {  # workdir
  local display=:99
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$1/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "Xvfb did not start" >&2; return 1
}

start_services() {  # workdir builddir
  local work=$1 build=$2
  if [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo >/dev/null 2>&1; then start_xvfb "$work"; fi
  export ORVALIS_TEST_DISPLAY=$DISPLAY
}
