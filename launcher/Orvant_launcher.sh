#!/bin/zsh
# Starts the programs that the bundle holds. The launcher runs this script in a
# process group of its own and forwards SIGINT, SIGTERM and SIGHUP to the group,
# so every program started here ends with it.
here=${0:A:h}
contents=${here:h}
pids=()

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

# Stay while any program runs; the status is that of the last one to end.
status_all=0
for pid in $pids; do
  wait $pid
  status_all=$?
done
exit $status_all
