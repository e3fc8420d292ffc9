#!/bin/zsh
# Starts the programs that the bundle holds. The launcher runs this script in a
# process group of its own and forwards SIGINT, SIGTERM and SIGHUP to the group,
# so every program started here ends with it.
here=${0:A:h}
contents=${here:h}
pids=()

# Programs started in the background of a script ignore SIGINT, so an
# interrupt is passed on to them as SIGTERM.
trap 'kill -TERM $pids 2>/dev/null' INT

if [[ -x $here/brevix ]]; then
  "$here/brevix" &
  pids+=($!)
fi
if [[ -x $contents/MacOS/vantrel ]]; then
  "$contents/MacOS/vantrel" &
  pids+=($!)
fi

if (( ${#pids} == 0 )); then
  print -u2 "Orvant: this bundle holds no programs to start yet."
  exit 0
fi

# Stay while any program runs; the status is that of the last one to end. A
# wait cut short by the interrupt above is resumed.
status_all=0
for pid in $pids; do
  while kill -0 $pid 2>/dev/null; do
    wait $pid
    status_all=$?
  done
done
exit $status_all
