#!/usr/bin/env bash
# The cursor that the Windows input sink places is the X display's pointer
# under Wine: the probe moves it, xdotool reads it back from outside Wine.
#
#   cursor_reaches_x.sh EMULATOR PROBE.exe
set -euo pipefail

emulator=$1
probe=$2
command -v xdotool >/dev/null || { echo "xdotool is missing"; exit 1; }

# xdotool with a bound: Xvfb was seen to leave a newly connected client
# unanswered for ever, while a fresh connection got through.
x() {
  local attempt
  for attempt in 1 2 3 4 5; do
    timeout 10 xdotool "$@" && return
  done
  echo "xdotool $* did not answer"
  return 1
}

read -r width height < <(x getdisplaygeometry)

coproc PROBE { "$emulator" "$probe" --cursor-probe; }
probe_in=${PROBE[1]}
probe_out=${PROBE[0]}

# Each move goes somewhere other than the last: Wine skips a move to where it
# last saw the cursor.
positions=("37 $((height - 5))" "$((width - 1)) $((height - 1))" "$((width / 2)) $((height / 3))" "0 0")
for position in "${positions[@]}"; do
  echo "$position" >&"$probe_in"
  answer=
  read -r -t 120 answer <&"$probe_out" || true
  answer=${answer%$'\r'}
  [[ $answer == "moved $position" ]] || { echo "probe answered '$answer' to '$position'"; exit 1; }
  # The probe's move went to the X server before its answer; a few reads
  # allow for the server taking requests of two clients in its own order.
  seen=
  for _ in $(seq 50); do
    X=; Y=
    eval "$(x getmouselocation --shell)"
    seen="$X $Y"
    [[ $seen == "$position" ]] && break
    sleep 0.1
  done
  [[ $seen == "$position" ]] || { echo "pointer at '$seen', expected '$position'"; exit 1; }
  echo "pointer at $seen"
done
exec {probe_in}>&-
wait "$PROBE_PID"
