#!/bin/bash
# Screenshots of the real vantrel under a virtual X server: the status page
# at start-up, and the calibration window (windowed) during a calibration run
# fed by the scripted engine.
#
#   xvfb-run -a -s "-screen 0 1600x1000x24" vantrel/app/tests/take_screenshots.sh \
#       build/Orvant.app/Contents/MacOS/vantrel OUTDIR
set -u
vantrel=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
home=$(mktemp -d)
export HOME=$home
export XDG_DATA_HOME=$home/data
export XDG_CONFIG_HOME=$home/config
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

python3 "$here/scripted_engine.py" "$port" &
engine=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
  sleep 0.1
done

"$vantrel" --remote "127.0.0.1:$port" --windowed --engine onnx --release-id 2026.12-r3 --model-id gaze-v25 \
  >"$out/vantrel.log" 2>&1 &
app=$!
sleep 4
import -window root "$out/status_page.png"

# "Start calibration" on the centred status page.
status=$(xdotool search --name '^Orvant$' | head -1)
eval "$(xdotool getwindowgeometry --shell "$status")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + 297)) click 1
sleep 1.5
# A click is the trigger: collect the first target, then arm the second one.
xdotool mousemove 700 600 click 1
sleep 2
xdotool click 1
sleep 0.3
import -window root "$out/calibration_run.png"

kill "$app" "$engine"
wait
rm -rf "$home"
