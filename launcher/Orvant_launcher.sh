#!/bin/zsh
# Starts Orvant from its bundle. The launcher runs this script in a process
# group of its own and forwards SIGINT, SIGTERM and SIGHUP to the group, so
# every program started here ends with it.
#
# The model service is the one named by KELVO_MODEL_SERVICE_URL, else the one
# the stored account token came from (doskin's record of it), else the one
# remembered from the last start that made a release ready (the settings file
# below). With a service, doskin first makes the user's model release ready
# and reports it on its result line; brevix then runs that release's models
# and vantrel learns the release. With no service named at all but an account
# token stored, the installed active release is used as it is, without
# contacting anything; so it is when doskin cannot do its work for a local
# reason (the disk, a temporary folder, a keyring locked or out of reach).
# Otherwise, or when no release is usable, brevix runs the models the bundle
# ships. Quitting doskin's window stops Orvant there. Where the account token
# is kept is doskin's business alone (its keychain keeps it on every desktop).
#
# brevix and vantrel then run side by side until one of them ends; the others
# are stopped and the script ends with the status of the first one that ended.
# When brevix cannot load a release's models, both are started again, once, on
# the bundled models. A stop asked for by a signal ends every program (SIGKILL
# after a grace period for one that ignores SIGTERM) and the script with
# 128 + that signal's number.
#
# Every path is found from this script's own place, so a copied or moved
# bundle still starts.
zmodload zsh/zselect
zmodload zsh/datetime
# A stream redirected inside a pipeline goes only where it is sent.
setopt no_multios

here=${0:A:h}                  # Contents/Resources
contents=${here:h}
brevix=$here/brevix
vantrel=$contents/MacOS/vantrel
doskin=$contents/MacOS/doskin

say() { print -r -u2 -- "Orvant: $*" }

# Text from outside (a service's message, a release's id) on its way to the
# terminal, escaped the way doskin escapes its log: "\\", "\n", "\r" and
# "\t" C-style; other C0 and C1 controls, DEL, bidirectional controls and
# line or paragraph separators as "\u{XXXX}"; bytes that are not UTF-8 as
# "\xNN". Such text can neither forge a line of its own nor reorder the
# line it is shown in.
escaped() {
  emulate -L zsh
  setopt no_multibyte
  local text=$1 out= c piece
  local -i i=1 n=${#text} b len cp least k next
  while (( i <= n )); do
    c=$text[i]
    b=$(( #c ))
    if (( b < 0x80 )); then
      case $b in
        (92) out+='\\' ;;
        (10) out+='\n' ;;
        (13) out+='\r' ;;
        (9) out+='\t' ;;
        (*)
          if (( b < 0x20 || b == 0x7F )); then
            printf -v piece '\\u{%04X}' $b
            out+=$piece
          else
            out+=$c
          fi ;;
      esac
      (( i++ ))
      continue
    fi
    len=0
    if (( (b & 0xE0) == 0xC0 )); then
      len=2 cp=$(( b & 0x1F )) least=0x80
    elif (( (b & 0xF0) == 0xE0 )); then
      len=3 cp=$(( b & 0x0F )) least=0x800
    elif (( (b & 0xF8) == 0xF0 )); then
      len=4 cp=$(( b & 0x07 )) least=0x10000
    fi
    (( i + len - 1 > n )) && len=0
    for (( k = 1; k < len; k++ )); do
      c=$text[i+k]
      next=$(( #c ))
      if (( (next & 0xC0) != 0x80 )); then
        len=0
        break
      fi
      cp=$(( (cp << 6) | (next & 0x3F) ))
    done
    (( len && (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) )) && len=0
    if (( len == 0 )); then
      printf -v piece '\\x%02X' $b
      out+=$piece
      (( i++ ))
      continue
    fi
    if (( cp <= 0x9F || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
          (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029 )); then
      printf -v piece '\\u{%04X}' $cp
      out+=$piece
    else
      out+=$text[i,i+len-1]
    fi
    (( i += len ))
  done
  print -r -- "$out"
}

# How long a program may take to end after SIGTERM before it gets SIGKILL.
grace_seconds=5
# doskin holds a stop back while it claims the account token and saves it:
# at most 20 s for the claim's answer and then 10 s for the save, so it has
# ended on its own well within its grace period.
doskin_grace_seconds=40

# ONNX Runtime, which brevix and the vision library load, would otherwise
# report usage over the network and keep a session file in the home folder.
export ORT_DISABLE_TELEMETRY=1

# The user's home folder, found the way doskin finds it: HOME when it holds an
# absolute path, else the password database's entry for the real user. With
# neither there is none (never a shared folder such as /tmp).
user_home() {
  if [[ $HOME == /* ]]; then
    print -r -- "$HOME"
    return 0
  fi
  local entry
  entry=$(getent passwd $UID 2>/dev/null) || return 1
  local -a fields=("${(@s.:.)${entry%%$'\n'*}}")
  [[ $fields[6] == /* ]] || return 1
  print -r -- "$fields[6]"
}
home=$(user_home)

# An XDG folder variable counts only when it holds an absolute path, else the
# folder under the home folder; nothing without either.
xdg_folder() {
  local value=$1 fallback=$2
  if [[ $value == /* ]]; then
    print -r -- "$value"
  elif [[ -n $home ]]; then
    print -r -- "$home/$fallback"
  fi
}

# The folder doskin keeps its model store in (the accuracy outbox lives there
# too), by doskin's rule: KELVO_GAZE_SUPPORT_DIR with a leading "~" for the
# home folder, else the data folder's "Orvant". A relative folder is made
# absolute here, once, against the working folder, and handed on that way,
# so every program names the same files.
data=$(xdg_folder "$XDG_DATA_HOME" .local/share)
# "." and ".." are taken by name, as doskin takes them.
[[ -n $data ]] && data=${data:a}
support=
if [[ -n $KELVO_GAZE_SUPPORT_DIR ]]; then
  case $KELVO_GAZE_SUPPORT_DIR in
    ('~'|'~/'*) [[ -n $home ]] && support=$home${KELVO_GAZE_SUPPORT_DIR#\~} ;;
    (*) support=$KELVO_GAZE_SUPPORT_DIR ;;
  esac
  if [[ -n $support ]]; then
    support=${support:a}
    export KELVO_GAZE_SUPPORT_DIR=$support
  fi
elif [[ -n $data ]]; then
  support=$data/Orvant
fi
# The launcher's settings: the model service remembered from earlier starts,
# which doskin also takes as the owner of a token stored before tokens kept
# a record of their service.
settings=$(xdg_folder "$XDG_CONFIG_HOME" .config)
[[ -n $settings ]] && settings+=/Orvant/launcher.conf

# The remembered service address, or nothing. The file holds one line
# "model_service_url=ADDRESS"; anything else in it is ignored.
remembered_service() {
  [[ -f $settings && -r $settings ]] || return 0
  local line
  while IFS= read -r line || [[ -n $line ]]; do
    [[ $line == model_service_url=?* && $line != *[[:cntrl:]]* ]] || continue
    print -r -- "${line#model_service_url=}"
    return 0
  done < "$settings"
}

# doskin's record of the stored token's service, kept beside the data folder's
# files because the launcher cannot read the keychain: {"service": ADDRESS}.
token_record=
[[ -n $data ]] && token_record=$data/Orvant/model_access_token_record.json
recorded_service() {
  [[ -n $token_record && -f $token_record && -r $token_record ]] && command -v jq >/dev/null || return 0
  local value
  value=$(jq -r '.service // "" | strings' "$token_record" 2>/dev/null) || return 0
  [[ $value != *[[:cntrl:]]* ]] && print -r -- "$value"
}

# An installed release of any account: the store's pointer names one.
release_installed() {
  [[ -n $support ]] || return 1
  local -a pointers=($support/models/*/active.json(N))
  (( ${#pointers} ))
}

# Without a session bus, a program asking for one would start a bus daemon of
# its own that outlives Orvant. Name a bus that does not exist instead, so
# nothing is left running; doskin's keychain then keeps the token where it
# can, and says so.
if [[ -z $DBUS_SESSION_BUS_ADDRESS && ! -S ${XDG_RUNTIME_DIR:-/nonexistent}/bus ]]; then
  export DBUS_SESSION_BUS_ADDRESS=disabled:
fi

# ---- stopping ---------------------------------------------------------------

typeset -A pids         # program name -> process id
typeset -A signal_numbers=(HUP 1 INT 2 TERM 15)
stop_signal=            # the signal that asked for the stop, once one came
doskin_work=            # the folder of doskin's result line and log while it runs
relay_pid=              # the relay of doskin's log while it runs

cleanup() { [[ -n $doskin_work ]] && rm -rf -- "$doskin_work" }
trap cleanup EXIT

# Programs started in the background of a script ignore SIGINT, so every stop
# is passed on to them as SIGTERM by stop_programs.
on_signal() {
  [[ -n $stop_signal ]] && return
  stop_signal=$1
  say "stopping on SIG$1"
}
for name in INT TERM HUP; do
  trap "on_signal $name" $name
done

# Ends the script for a signal that asked for the stop, once every program
# is gone and doskin's last lines are passed on.
exit_if_signalled() {
  [[ -n $stop_signal ]] || return 0
  stop_programs
  wait_for_relay
  exit $(( 128 + signal_numbers[$stop_signal] ))
}

typeset -A statuses     # program name -> exit status, once it ended

# Collects the programs that ended.
reap_ended() {
  local name pid
  for name in ${(k)pids}; do
    pid=$pids[$name]
    kill -0 $pid 2>/dev/null && continue
    wait $pid
    statuses[$name]=$?
    unset "pids[$name]"
  done
}

# SIGTERM to every program still running, SIGKILL to those still there after
# the grace period (doskin's own while it runs); returns once all have ended.
stop_programs() {
  (( ${#pids} )) || return 0
  kill -TERM ${(v)pids} 2>/dev/null
  local grace=$grace_seconds name
  (( ${+pids[doskin]} )) && grace=$doskin_grace_seconds
  local deadline=$(( EPOCHREALTIME + grace ))
  while :; do
    reap_ended
    (( ${#pids} )) || return 0
    if (( EPOCHREALTIME >= deadline )); then
      for name in ${(k)pids}; do
        say "$name did not stop within $grace s; killing it."
      done
      kill -KILL ${(v)pids} 2>/dev/null
      deadline=$(( EPOCHREALTIME + 3600 ))
    fi
    zselect -t 5
  done
}

# Waits until doskin's log relay has passed on everything doskin wrote: it
# ends once doskin's standard error closes. Only something that inherited
# that descriptor from doskin could keep it open, so the wait is bounded.
wait_for_relay() {
  [[ -n $relay_pid ]] || return 0
  local deadline=$(( EPOCHREALTIME + grace_seconds ))
  while kill -0 $relay_pid 2>/dev/null && (( EPOCHREALTIME < deadline )); do
    zselect -t 5
  done
  kill -KILL $relay_pid 2>/dev/null
  wait $relay_pid 2>/dev/null
  relay_pid=
}

# ---- the model service and the release ----------------------------------------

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
# discards it. Returns 0 when one is, 1 when none is, 2 when the store could
# not be read (a keyring locked or out of reach), which says nothing either
# way; the reason is then in `token_unreadable`.
token_unreadable=
token_stored() {
  [[ -x $doskin ]] || return 1
  local said
  said=$("$doskin" --token-fd 3 3> >(cat >/dev/null) 2>&1 >/dev/null)
  case $? in
    (0) return 0 ;;
    (4) [[ $said == *"钥匙串里没有模型凭证"* ]] && return 1 ;;
  esac
  # doskin's own line, escaped by doskin; anything else (a library's
  # warning) is left out.
  local line
  for line in "${(@f)said}"; do
    [[ $line == "[bootstrap] "* ]] || continue
    token_unreadable=${line#\[bootstrap\] }
    break
  done
  return 2
}

# Remembers `service` for later starts, replacing the settings file in one
# step.
remember_service() {
  local service=$1 folder=${settings:h}
  [[ -n $settings ]] || return 0
  [[ $(remembered_service) == "$service" ]] && return 0
  mkdir -p -- "$folder" 2>/dev/null || return 0
  local temporary="$folder/.launcher.conf.$$"
  if print -r -- "model_service_url=$service" > "$temporary" 2>/dev/null &&
     mv -f -- "$temporary" "$settings" 2>/dev/null; then
    return 0
  fi
  rm -f -- "$temporary"
  say "cannot remember the model service in $settings."
}

brevix_args=()
vantrel_args=()
release_id=

# A value of the result line or store entry (see `field`) as it may be shown,
# a line feed at its end included.
shown() {
  local value
  value=$(field "$1"; print -n .)
  value=${${value%.}%$'\n'}
  escaped "$value"
}

# Fills the arguments of brevix and vantrel for a usable release. Every value
# is read through `field`, which answers from a result line or a store entry.
# Returns 1 with the reason in `refusal` when the release cannot run here.
refusal=
use_release() {
  local service=$1 encoder=$(field coreml_encoder) head=$(field coreml_gru_head) fixture=$(field fixture_dir)
  if [[ ! -d $encoder || ! -d $head ]]; then
    refusal="release $(shown release_id) holds no models this engine runs"
    return 1
  fi
  release_id=$(field release_id)
  brevix_args=(--encoder "$encoder" --head "$head" --model-id "$(field model_id)")
  [[ -d $fixture ]] && brevix_args+=(--fixture-dir "$fixture")
  vantrel_args=(--engine "$(field engine)" --release-id "$release_id" --model-id "$(field model_id)"
                --calibration "$(field calibration_path)")
  [[ -n $support ]] && vantrel_args+=(--accuracy-outbox "$support/accuracy_outbox" --accuracy-uploader "$doskin")
  [[ $(field needs_calibration) == true ]] && vantrel_args+=(--pinned-calibration)
  if [[ -n $service ]]; then
    vantrel_args+=(--accuracy-service-url "$service")
    is_loopback_http $service && vantrel_args+=(--accuracy-allow-insecure-service-url)
  fi
  return 0
}

# A folder for doskin's result line and log while it runs: in TMPDIR, else the
# usual temporary folders, else the user's runtime folder; a missing or full
# one is skipped. Sets doskin_work; fails when none takes a folder and a pipe.
make_doskin_work() {
  local base
  for base in ${TMPDIR:+$TMPDIR} /tmp /var/tmp ${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR}; do
    doskin_work=$(mktemp -d "$base/orvant-doskin.XXXXXX" 2>/dev/null) || continue
    mkfifo -m 600 -- "$doskin_work/log.pipe" 2>/dev/null && return 0
    cleanup
  done
  doskin_work=
  return 1
}

# Runs doskin against `service` and, when it reports a release whose models
# exist, fills the arguments of brevix and vantrel. Returns 1 to fall back to
# the bundled models, 2 when the user quit doskin's window, 3 when doskin
# could not run or ended in a local failure (the disk, the store's lock, the
# keyring, a temporary folder), which is no reason to leave the installed
# release.
prepare_release() {
  local service=$1
  if ! command -v jq >/dev/null; then
    say "jq is missing (run scripts/setup); starting with the bundled models."
    return 1
  fi
  local -a args=(--json --server "$service")
  is_loopback_http $service && args+=(--allow-insecure-service-url)
  local window=0
  if [[ ( -n $DISPLAY || -n $WAYLAND_DISPLAY ) && $QT_QPA_PLATFORM != offscreen ]]; then
    window=1  # doskin's window asks for what it needs
  else
    args+=(--headless)
    [[ -n $KELVO_ACCOUNT_EMAIL ]] && args+=(--email "$KELVO_ACCOUNT_EMAIL")
  fi

  # doskin runs in the background like brevix and vantrel, so a stop reaches
  # it the same way: SIGTERM, then SIGKILL after the grace period. Its result
  # line is read from its standard output; its log goes on to the user and is
  # kept until read, so a failure can name its cause.
  if ! make_doskin_work; then
    say "cannot make a temporary folder for doskin (TMPDIR, /tmp, /var/tmp and the runtime folder refused)."
    return 3
  fi
  # The relay ignores every stop signal, as the background job it is ignores
  # SIGINT, so that what doskin says while a stop waits for it (its claim,
  # the save of its token) still reaches the user: it ends only when doskin's
  # standard error closes.
  ( trap '' INT TERM HUP; exec tee -a -- "$doskin_work/log" ) < "$doskin_work/log.pipe" 1>&2 &
  relay_pid=$!
  "$doskin" "${args[@]}" > "$doskin_work/out" 2> "$doskin_work/log.pipe" &
  # (zsh takes "$!" literally in a subscripted assignment.)
  started=$!
  pids[doskin]=$started
  while (( ${+pids[doskin]} )); do
    exit_if_signalled
    reap_ended
    (( ${+pids[doskin]} )) && zselect -t 10
  done
  wait_for_relay
  exit_if_signalled
  local out=$(<"$doskin_work/out")
  local -a logged=("${(@f)$(<"$doskin_work/log")}")
  cleanup
  doskin_work=

  local result
  result=$(print -r -- "$out" | jq -R -c 'fromjson? | select(type == "object" and .type == "bootstrap")' | tail -n 1)
  field() { print -r -- "$result" | jq -r --arg key "$1" '.[$key] // "" | tostring' }

  # doskin may have found no display for its window and run headless.
  local line
  for line in $logged; do
    [[ $line == "[bootstrap] no display for the window"* ||
       $line == "[bootstrap] the window could not be opened"* ]] && window=0
  done

  # The last thing doskin reported before any failure line is the cause.
  local cause=
  for line in ${(Oa)logged}; do
    [[ $line == "[bootstrap] "* && $line != "[bootstrap] 失败"* && $line != "[bootstrap] service="* ]] || continue
    cause=${line#\[bootstrap\] }
    break
  done

  if [[ -z $result ]]; then
    say "doskin gave no result${cause:+ after: $cause}."
    return 3
  fi
  [[ $(field result) == ok ]] && remember_service "$service"
  if [[ $(field result) != ok ]]; then
    # A user who quit the window before any run finished has asked Orvant to
    # stop; a failure they saw and then closed (no service, say) still leaves
    # the bundled models to run on.
    if (( window )) && [[ $(field kind) == cancelled ]]; then
      say "doskin's window was quit; stopping."
      return 2
    fi
    local why=$(shown message)
    [[ -n $(field detail) ]] && why+=" ($(shown detail))"
    if [[ $(field kind) == storage_failed ]]; then
      say "doskin could not finish: ${why:-$(shown kind)}${cause:+ after: $cause}."
      return 3
    fi
    if [[ $(field kind) == cancelled && -z $KELVO_ACCOUNT_EMAIL ]]; then
      why+=": the invited e-mail address is needed and there is no window to ask for it; set KELVO_ACCOUNT_EMAIL"
    elif [[ -n $cause ]]; then
      why+=" after: $cause"
    fi
    say "no model release is usable: ${why:-$(shown kind)}; starting with the bundled models."
    return 1
  fi

  if ! use_release "$service"; then
    say "$refusal; starting with the bundled models."
    return 1
  fi
  [[ -n $(field warning) ]] && say "$(shown warning)"
  return 0
}

# The installed active release, read from the store as doskin's result line
# would give it, for a start with no service to ask. The newest active.json
# of any account names it. Returns 1 with the reason in `refusal` when it
# cannot be used.
installed_release() {
  setopt local_options extended_glob
  refusal="no model store"
  [[ -n $support ]] || return 1
  local -a pointers=($support/models/*/active.json(N.om))
  if (( ! ${#pointers} )); then
    # release_installed found one: a folder, a link or another non-file.
    pointers=($support/models/*/active.json(N))
    refusal="$(escaped "$pointers[1]") is not a file"
    return 1
  fi
  local pointer=$pointers[1]
  refusal="$(escaped "$pointer") cannot be read"
  [[ -r $pointer ]] || return 1
  refusal="jq is missing (run scripts/setup)"
  command -v jq >/dev/null || return 1
  local id=$(jq -r '.release_id // "" | strings' "$pointer" 2>/dev/null)
  refusal="$(escaped "$pointer") names no release"
  [[ -n $id && $id != */* && $id != . && $id != .. ]] || return 1
  local release=${pointer:h}/$id
  refusal="release $(escaped "$id") has no release.json"
  [[ -f $release/release.json ]] || return 1
  local model=$(jq -r '.model_id // "" | strings' "$release/release.json" 2>/dev/null)
  local fixture=$(jq -r '.fixture_directory // "" | strings' "$release/release.json" 2>/dev/null)
  local engine=$(jq -r '.engine // "" | strings' "$release/release.json" 2>/dev/null)
  refusal="release $(escaped "$id") has an unusable release.json"
  [[ -n $model && $model != */* && $fixture != */../* ]] || return 1

  # The release's calibration: the newest of its file in the support folder,
  # in the calibrations folder and its time-stamped copies there; else the
  # name it will get in the calibrations folder.
  local name=calibration_${model}_$id
  local -a found=($support/$name.json(N.) $support/calibrations/$name.json(N.)
                  $support/calibrations/${name}_[0-9](#c8)-[0-9](#c6)-[0-9](#c3)(|-<->).json(N.))
  local calibration=$support/calibrations/$name.json needs=true
  if (( ${#found} )); then
    calibration=$found[1]
    local candidate
    for candidate in $found; do
      [[ $candidate -nt $calibration ]] && calibration=$candidate
    done
    needs=false
  fi
  typeset -gA stored=(release_id "$id" model_id "$model" engine "$engine"
                      coreml_encoder "$release/v25_mptask_encoder.mlmodelc"
                      coreml_gru_head "$release/v25_mptask_gru_head.mlmodelc"
                      fixture_dir "$release/${fixture:-fixtures}"
                      calibration_path "$calibration" needs_calibration "$needs")
  field() { print -r -- "${stored[$1]}" }
  use_release ""
}

# Runs the installed release as it stands, for a start with no service to
# ask or whose doskin could not do its work for a local reason (`why` says
# which); the bundled models only when none is usable, and then it says why.
use_installed_release() {
  local why=$1
  if ! release_installed; then
    say "${why:+$why; }no model release is installed; starting with the bundled models."
  elif installed_release; then
    [[ -n $why ]] && say "$why; running the installed release as it stands."
    return 0
  else
    say "${why:+$why; }the installed release cannot be used ($refusal); starting with the bundled models."
  fi
  brevix_args=(); vantrel_args=(); release_id=
}

# The service named, else the one the stored token came from (so a start
# that kept a token but found no release yet is followed by one that asks
# again), else the one remembered by earlier versions.
service=${KELVO_MODEL_SERVICE_URL:-$(recorded_service)}
[[ -n $service ]] || service=$(remembered_service)
if [[ ! -x $doskin ]]; then
  if [[ -n $service ]]; then
    use_installed_release "doskin is missing from the bundle"
  fi
elif [[ -n $service ]]; then
  prepare_release "$service"
  case $? in
    0) ;;
    2) exit 0 ;;
    3) exit_if_signalled
       use_installed_release "doskin could not do its work" ;;
    *) brevix_args=(); vantrel_args=(); release_id= ;;
  esac
else
  token_stored
  case $? in
    (0) use_installed_release "" ;;
    (2) use_installed_release "the stored account token cannot be read${token_unreadable:+ ($token_unreadable)}" ;;
  esac
fi
exit_if_signalled

# ---- running the programs -------------------------------------------------------

brevix_output=          # descriptor of brevix's standard output
brevix_loaded=0         # brevix reported its models ready

# Starts brevix and vantrel. brevix's standard output passes through this
# script, which watches for its models being ready.
start_programs() {
  brevix_loaded=0
  if [[ -n $brevix_output ]]; then
    exec {brevix_output}<&-
    brevix_output=
  fi
  if [[ -x $brevix ]]; then
    coproc "$brevix" "${brevix_args[@]}"
    # (zsh takes "$!" literally in a subscripted assignment.)
    started=$!
    pids[brevix]=$started
    exec {brevix_output}<&p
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
}

# Passes on what brevix wrote, without waiting for more.
pass_brevix_output() {
  [[ -n $brevix_output ]] || return 0
  local line
  while zselect -t 0 -r $brevix_output 2>/dev/null; do
    if ! IFS= read -r -u $brevix_output line; then
      [[ -n $line ]] && print -r -- "$line"
      exec {brevix_output}<&-
      brevix_output=
      return 0
    fi
    print -r -- "$line"
    [[ $line == *'"state":"model_ready"'* ]] && brevix_loaded=1
  done
}

start_programs
if (( ${#pids} == 0 )); then
  say "this bundle holds no programs to start."
  exit 70
fi

# Stay while any program runs. When the first one ends, stop the others; the
# script's status is that of the first one.
first_status=
while (( ${#pids} )); do
  exit_if_signalled
  pass_brevix_output
  for name in ${(k)pids}; do
    pid=$pids[$name]
    kill -0 $pid 2>/dev/null && continue
    wait $pid
    program_status=$?
    unset "pids[$name]"
    [[ -n $first_status ]] && continue
    pass_brevix_output
    if [[ $name == brevix && $program_status == 2 && -n $release_id ]] && (( ! brevix_loaded )); then
      # The release's models did not load: once, start again without them.
      say "brevix could not load the models of release $(escaped "$release_id"); starting again with the bundled models."
      stop_programs
      exit_if_signalled
      brevix_args=(); vantrel_args=(); release_id=
      start_programs
      break
    fi
    first_status=$program_status
    (( program_status != 0 )) && say "$name ended with status $program_status; stopping the others."
    stop_programs
  done
  (( ${#pids} )) && zselect -t 20 ${brevix_output:+-r} $brevix_output
done
pass_brevix_output
exit_if_signalled
exit ${first_status:-0}
