#!/bin/zsh
# Starts Orvant from its bundle. The launcher runs this script in a process
# group of its own and forwards SIGINT, SIGTERM and SIGHUP to the group, so
# every program started here ends with it.
#
# With a model service configured (KELVO_MODEL_SERVICE_URL set, or an account
# token already stored), doskin first makes the user's model release ready and
# reports it on its result line; brevix then runs that release's models and
# vantrel learns the release. Without one, or when no release is usable,
# brevix runs the models the bundle ships. brevix and vantrel then run side by
# side until one of them ends; the others are stopped and the script ends with
# the status of the first one that ended.
#
# Every path is found from this script's own place, so a copied or moved
# bundle still starts.
zmodload zsh/zselect
# A stream redirected inside a pipeline goes only where it is sent.
setopt no_multios

here=${0:A:h}                  # Contents/Resources
contents=${here:h}
brevix=$here/brevix
vantrel=$contents/MacOS/vantrel
doskin=$contents/MacOS/doskin

say() { print -r -u2 -- "Orvant: $*" }

# The folder doskin keeps its model store in; the accuracy outbox lives there
# too.
support=${KELVO_GAZE_SUPPORT_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/Orvant}

# http is allowed only to this machine, and then only with the flag.
is_loopback_http() {
  local url=${(L)1}
  [[ $url == http://* ]] || return 1
  local host=${${url#http://}%%[/?#]*}
  host=${host##*@}
  if [[ $host == \[* ]]; then
    host=${${host#\[}%%\]*}
  else
    host=${host%%:*}
  fi
  [[ $host == 127.0.0.1 || $host == localhost || $host == ::1 ]]
}

# Whether an account token is stored: doskin hands it over a pipe that
# discards it.
token_stored() {
  [[ -x $doskin ]] || return 1
  "$doskin" --token-fd 3 3> >(cat >/dev/null) >/dev/null 2>&1
}

brevix_args=()
vantrel_args=()

# Runs doskin and, when it reports a release whose models exist, fills the
# arguments of brevix and vantrel. Returns non-zero to fall back to the
# bundled models.
prepare_release() {
  local service=$KELVO_MODEL_SERVICE_URL
  if [[ ! -x $doskin ]]; then
    say "doskin is missing from the bundle; starting with the bundled models."
    return 1
  fi
  if ! command -v jq >/dev/null; then
    say "jq is missing (run scripts/setup); starting with the bundled models."
    return 1
  fi
  local -a args=(--json)
  local insecure=0
  if [[ -n $service ]] && is_loopback_http $service; then
    insecure=1
    args+=(--allow-insecure-service-url)
  fi
  if [[ ( -n $DISPLAY || -n $WAYLAND_DISPLAY ) && $QT_QPA_PLATFORM != offscreen ]]; then
    :  # doskin's window asks for what it needs
  else
    args+=(--headless)
    [[ -n $KELVO_ACCOUNT_EMAIL ]] && args+=(--email "$KELVO_ACCOUNT_EMAIL")
  fi

  # doskin's result line is read from its standard output; its log goes on to
  # the user and is kept, so a failure can name its cause.
  local out log
  log=$(mktemp "${TMPDIR:-/tmp}/orvant-doskin.XXXXXX") || log=/dev/null
  out=$( { "$doskin" "${args[@]}" 2>&1 1>&3 3>&- | tee -a "$log" 1>&2 3>&- } 3>&1 )
  local -a logged=("${(@f)$(<$log)}")
  [[ $log != /dev/null ]] && rm -f -- "$log"
  local result
  result=$(print -r -- "$out" | jq -R -c 'fromjson? | select(type == "object" and .type == "bootstrap")' | tail -n 1)
  field() { print -r -- "$result" | jq -r --arg key "$1" '.[$key] // "" | tostring' }

  # The last thing doskin reported before any failure line is the cause.
  local line cause=
  for line in ${(Oa)logged}; do
    [[ $line == "[bootstrap] "* && $line != "[bootstrap] 失败"* ]] || continue
    cause=${line#\[bootstrap\] }
    break
  done

  if [[ -z $result ]]; then
    say "doskin gave no result${cause:+ after: $cause}; starting with the bundled models."
    return 1
  fi
  if [[ $(field result) != ok ]]; then
    local why=$(field message)
    [[ -n $(field detail) ]] && why+=" ($(field detail))"
    [[ -n $cause ]] && why+=" after: $cause"
    say "no model release is usable: ${why:-$(field kind)}; starting with the bundled models."
    return 1
  fi

  local encoder=$(field coreml_encoder) head=$(field coreml_gru_head) fixture=$(field fixture_dir)
  if [[ ! -d $encoder || ! -d $head ]]; then
    say "release $(field release_id) holds no models this engine runs; starting with the bundled models."
    return 1
  fi
  [[ -n $(field warning) ]] && say "$(field warning)"
  brevix_args=(--encoder "$encoder" --head "$head" --model-id "$(field model_id)")
  [[ -d $fixture ]] && brevix_args+=(--fixture-dir "$fixture")
  vantrel_args=(--engine "$(field engine)" --release-id "$(field release_id)" --model-id "$(field model_id)"
                --calibration "$(field calibration_path)"
                --accuracy-outbox "$support/accuracy_outbox" --accuracy-uploader "$doskin")
  [[ $(field needs_calibration) == true ]] && vantrel_args+=(--pinned-calibration)
  if [[ -n $service ]]; then
    vantrel_args+=(--accuracy-service-url "$service")
    (( insecure )) && vantrel_args+=(--accuracy-allow-insecure-service-url)
  fi
  return 0
}

if [[ -n $KELVO_MODEL_SERVICE_URL ]] || token_stored; then
  prepare_release || { brevix_args=(); vantrel_args=() }
fi

typeset -A pids  # program name -> process id

# Programs started in the background of a script ignore SIGINT, so an
# interrupt is passed on to them as SIGTERM.
trap 'kill -TERM ${(v)pids} 2>/dev/null' INT

if [[ -x $brevix ]]; then
  "$brevix" "${brevix_args[@]}" &
  started=$!
  pids[brevix]=$started
else
  say "brevix is missing from the bundle."
fi
if [[ -x $vantrel ]]; then
  "$vantrel" "${vantrel_args[@]}" &
  started=$!
  pids[vantrel]=$started
else
  say "vantrel is missing from the bundle."
fi
if (( ${#pids} == 0 )); then
  say "this bundle holds no programs to start."
  exit 70
fi

# Stay while any program runs. When the first one ends, stop the others; the
# script's status is that of the first one.
first_status=
while (( ${#pids} )); do
  for name in ${(k)pids}; do
    pid=$pids[$name]
    kill -0 $pid 2>/dev/null && continue
    wait $pid
    program_status=$?
    unset "pids[$name]"
    if [[ -z $first_status ]]; then
      first_status=$program_status
      (( program_status != 0 )) && say "$name ended with status $program_status; stopping the others."
      (( ${#pids} )) && kill -TERM ${(v)pids} 2>/dev/null
    fi
  done
  (( ${#pids} )) && zselect -t 20
done
exit ${first_status:-0}
