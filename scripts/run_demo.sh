#!/usr/bin/env bash
# Runs demo_controller on the virtual robot in example/, driven by the remote-control emulator on a
# pseudo-terminal, stops it with SIGINT when the session is over and prints a summary.
#
#   bash scripts/run_demo.sh                  play example/remote_session.txt
#   bash scripts/run_demo.sh SESSION.txt      play another session file
#   bash scripts/run_demo.sh --interactive    drive the robot from the keyboard (q ends the run)
#   bash scripts/run_demo.sh --program PATH --config DIR [--interactive | SESSION.txt]
#       run another program (your own, built against the kit) the same way, in the working
#       directory DIR, which holds config/hwconfig.yaml; without a session the remote idles and
#       the program runs until it ends or Ctrl-C. Sessions start at "hardware init success".
#
# The program opens its configured remote_port, and only the exact value "/dev/remote" selects the
# serial receiver. The run gives the program a private mount namespace (unshare -m) whose /dev
# holds the machine's devices plus "remote", the emulator's pseudo-terminal: the machine's own /dev
# is never changed, so several runs, the test suite and a real receiver at /dev/remote coexist.
# Each run keeps its full console and the program's log in runs/<time>-<pid>/ of the working
# directory (example/runs for the demonstration).
#
# For tests: TAVRIN_DEMO_RUNS sets the folder the run folders go to, TAVRIN_DEMO_JITTER_CYCLES the
# cycles of the latency measurement after the run (0: none).
set -uo pipefail

# A non-interactive bash cannot trap a signal that was ignored when it started (a background job of
# a script, nohup): the run's Ctrl-C handling and summary need SIGINT and SIGTERM, so the script
# starts itself once more with both at their default actions.
if [ -z "${TAVRIN_DEMO_SIGNALS_SET:-}" ]; then
  exec env --default-signal=INT,TERM TAVRIN_DEMO_SIGNALS_SET=1 "$BASH" "${BASH_SOURCE[0]}" "$@"
fi
unset TAVRIN_DEMO_SIGNALS_SET

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY=$ROOT/.deps/venv/bin/python
PROGRAM=$ROOT/build/src/demo_controller
JITTER_PROBE=$ROOT/build/bench/jitter_probe
WORKDIR=$ROOT/example
REMOTE=$ROOT/tools/remote_session.py
SUMMARY=$ROOT/tools/demo_summary.py
USAGE="usage: bash scripts/run_demo.sh [--program PATH] [--config DIR] [--interactive | SESSION.txt]"

say() { printf '[run_demo] %s\n' "$*"; }
usage_error() { echo "run_demo.sh: $*" >&2; echo "$USAGE" >&2; exit 2; }
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

# ---- Arguments ----------------------------------------------------------------------------------
ARGS=("$@")  # for the second start inside the namespace
SESSION=""
INTERACTIVE=0
OWN_PROGRAM=0  # 1: --program, a program other than the demonstration
while [ $# -gt 0 ]; do
  case "$1" in
    --interactive) INTERACTIVE=1 ;;
    --program)
      [ $# -ge 2 ] || usage_error "--program needs the program's path"
      if [ -d "$2" ]; then usage_error "'$2' is a folder, not a program"
      elif [ ! -e "$2" ]; then usage_error "no program '$2'"
      elif [ ! -f "$2" ]; then usage_error "'$2' is not a regular file, so not a program"
      elif [ ! -x "$2" ]; then usage_error "'$2' is not executable (chmod +x '$2' makes it so)"
      fi
      PROGRAM=$(absolute "$2"); OWN_PROGRAM=1; shift ;;
    --config)
      [ $# -ge 2 ] || usage_error "--config needs the program's working directory"
      [ -d "$2" ] || usage_error "no folder '$2'"
      WORKDIR=$(cd "$2" && pwd); shift ;;
    -h|--help) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) usage_error "unknown option '$1'" ;;
    *)
      [ -z "$SESSION" ] || usage_error "one session file only"
      [ -f "$1" ] || usage_error "no session file '$1'"
      SESSION=$(absolute "$1") ;;
  esac
  shift
done
[ "$INTERACTIVE" = 1 ] && [ -n "$SESSION" ] && usage_error "--interactive or a session file, not both"
NAME=$(basename "$PROGRAM")
HWCONFIG=$WORKDIR/config/hwconfig.yaml
# The demonstration plays its session once it has switched control on; another program's session
# starts when the controller's start-up has reached the remote, and without one the remote idles.
START_TEXT="Start Control"
[ "$OWN_PROGRAM" = 1 ] && START_TEXT="hardware init success"
[ "$OWN_PROGRAM" = 0 ] && [ -z "$SESSION" ] && SESSION=$ROOT/example/remote_session.txt

# ---- Outside the namespace: checks, the kept run folder, then the namespace ---------------------
if [ -z "${TAVRIN_DEMO_PRIVATE_DEV:-}" ]; then
  if [ ! -x "$PROGRAM" ]; then
    say "build/src/demo_controller does not exist yet; bash scripts/run.sh builds and runs it"
    exit 1
  fi
  if [ ! -d "$WORKDIR/config" ]; then
    say "$WORKDIR holds no config/: the program reads config/hwconfig.yaml below its working directory"
    exit 1
  fi
  # Read as the program reads it (a YAML parser): what keeps the run from using it, or nothing.
  if ! problem=$("$PY" "$ROOT/tools/hardware_config.py" check-remote "$HWCONFIG" \
                   --shown-as "${HWCONFIG#"$ROOT"/}"); then
    say "${problem:-cannot read ${HWCONFIG#"$ROOT"/} (tools/hardware_config.py failed)}"
    exit 1
  fi
  for model in policy_walk.onnx policy_run.onnx; do
    [ "$WORKDIR" = "$ROOT/example" ] || break  # only the kit's own example gets generated policies
    if [ ! -f "$WORKDIR/vora/$model" ]; then
      say "writing the example policies into example/vora"
      "$PY" "$ROOT/tools/make_policies.py" "$WORKDIR/vora" || exit 1
      break
    fi
  done
  # Root makes the mount namespace directly; anyone else through a user namespace of their own.
  namespace=(unshare --mount --propagation private)
  [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
  if ! "${namespace[@]}" true 2>/dev/null; then
    say "cannot make a private mount namespace (${namespace[*]}): run as root, or allow user namespaces"
    exit 1
  fi

  RUNS=${TAVRIN_DEMO_RUNS:-$WORKDIR/runs}
  RUN_DIR=$RUNS/$(date +%Y%m%d-%H%M%S)-$$
  # The run folder, and logs/ of the working directory, where the run puts the run folder's logs/
  # in its place for the program's log. A folder the user cannot write (an installed tree) is
  # not used in place of another: the run stops and says so.
  for folder in "$RUNS" "$WORKDIR/logs"; do
    if ! mkdir -p "$folder" 2>/dev/null || [ ! -w "$folder" ]; then
      say "cannot write in $folder: a run keeps its folder in runs/ of the working directory, and" \
          "the program writes its log to logs/ there; for a folder you cannot write (an installed" \
          "tree), copy its config/ (and vora/) to a folder of your own and pass that to --config"
      exit 1
    fi
  done
  mkdir -p "$RUN_DIR/logs" || exit 1
  PRIVATE=$(mktemp -d) || exit 1
  # Only the namespace's processes ever see mounts below $PRIVATE; here it is a plain folder.
  trap 'rm -rf --one-file-system "$PRIVATE"' EXIT
  # The namespace's script handles an interrupt and prints the summary. A terminal's Ctrl-C reaches
  # it with the whole group; a signal sent to this script alone (kill, timeout) is passed on.
  inner=""
  trap '[ -n "$inner" ] && kill -INT "$inner" 2>/dev/null' INT
  trap '[ -n "$inner" ] && kill -TERM "$inner" 2>/dev/null' TERM
  # Started in the background so that this script can pass signals on while it waits; a
  # background job's input would be /dev/null, so it gets this script's (the keyboard's) input.
  exec 3<&0
  TAVRIN_DEMO_PRIVATE_DEV=$PRIVATE TAVRIN_DEMO_RUN_DIR=$RUN_DIR \
    "${namespace[@]}" "$BASH" "${BASH_SOURCE[0]}" "${ARGS[@]}" <&3 3<&- &
  inner=$!
  # A trapped signal ends the wait early; the run goes on until the inner script has ended.
  while :; do
    wait "$inner"
    status=$?
    kill -0 "$inner" 2>/dev/null || break
  done
  exit $status
fi

# ---- Inside the private mount namespace ---------------------------------------------------------
PRIVATE=$TAVRIN_DEMO_PRIVATE_DEV
RUN_DIR=$TAVRIN_DEMO_RUN_DIR
CONSOLE=$RUN_DIR/console.log
DONE=$PRIVATE/session.done
EXPECTED=$PRIVATE/expected.txt
: >"$CONSOLE"
: >"$EXPECTED"

# /dev becomes a tmpfs of links to the machine's device nodes (reached through a bind mount of
# the real /dev), without any "remote" the machine may have; the emulator adds its own.
private_dev() {
  local real=$PRIVATE/dev entry name
  mkdir -p "$real" || return 1
  mount --rbind /dev "$real" || return 1
  mount -t tmpfs -o mode=755 tavrin-demo-dev /dev || return 1
  for entry in "$real"/* "$real"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=$(basename "$entry")
    [ "$name" = remote ] && continue
    ln -s "$entry" "/dev/$name" || return 1
  done
  # The program's rotating log goes to this run's folder.
  mount --bind "$RUN_DIR/logs" "$WORKDIR/logs"
}
if ! private_dev; then
  say "cannot set up the private /dev for the remote's pseudo-terminal"
  exit 1
fi

program_pid=""; session_pid=""; view_pid=""; interrupted=0; frames_fd=""

stop_pid() {  # pid signal seconds-to-wait
  local pid=$1 signal=$2 tries=$(( $3 * 10 ))
  kill -0 "$pid" 2>/dev/null || return 0
  kill "-$signal" "$pid" 2>/dev/null
  while [ $tries -gt 0 ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; tries=$((tries - 1)); done
  ! kill -0 "$pid" 2>/dev/null
}

cleanup() {
  [ -n "$program_pid" ] && { stop_pid "$program_pid" INT 10 || stop_pid "$program_pid" TERM 5 || stop_pid "$program_pid" KILL 5; }
  [ -n "$session_pid" ] && { stop_pid "$session_pid" TERM 5 || stop_pid "$session_pid" KILL 5; }
  [ -n "$view_pid" ] && stop_pid "$view_pid" TERM 2
  return 0
}
trap cleanup EXIT
trap 'interrupted=1' INT TERM

# The virtual segment publishes its frame counts in a memory file; holding it open keeps the
# final counts readable after the program has ended.
open_frame_counter() {
  local fd
  for fd in /proc/"$program_pid"/fd/*; do
    if [[ "$(readlink "$fd" 2>/dev/null)" == "/memfd:virtual-ethercat-frames"* ]]; then
      exec {frames_fd}<"$fd" && return 0
    fi
  done
  return 1
}

# 1. The remote, linked first so the receiver finds its port when the program starts.
if [ "$INTERACTIVE" = 1 ]; then
  unloaded=()
  [ "$OWN_PROGRAM" = 0 ] && unloaded=(--unloaded falltostand)
  exec 3<&0
  "$PY" -u "$REMOTE" --interactive --link /dev/remote --watch-log "$CONSOLE" \
    --start-text "$START_TEXT" --done-file "$DONE" --hold-seconds -1 "${unloaded[@]}" <&3 &
  session_pid=$!
elif [ -n "$SESSION" ]; then
  "$PY" "$REMOTE" "$SESSION" --print-expected >"$EXPECTED" || exit 1
  "$PY" -u "$REMOTE" "$SESSION" --link /dev/remote --watch-log "$CONSOLE" \
    --start-text "$START_TEXT" --done-file "$DONE" --hold-seconds -1 &
  session_pid=$!
else
  # No session: sticks centred, no button, until the run ends.
  echo "# idle remote" >"$PRIVATE/idle-session.txt"
  "$PY" -u "$REMOTE" "$PRIVATE/idle-session.txt" --link /dev/remote --quiet --hold-seconds -1 &
  session_pid=$!
fi
for _ in $(seq 100); do
  [ -L /dev/remote ] && break
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -L /dev/remote ]; then
  say "the remote emulator could not set up /dev/remote"
  exit 1
fi

# 2. The program. SIGINT is set back to its default because background jobs of a script start
# with it ignored.
if [ "$OWN_PROGRAM" = 0 ]; then
  say "virtual robot: the EtherCAT bus is the segment simulated inside demo_controller (no network" \
      "card is used) and example/vora holds generated test networks, so the motion is not meaningful"
  say "starting demo_controller in ${WORKDIR#"$ROOT"/}/"
  [ "$INTERACTIVE" = 1 ] || say "to drive it yourself instead: bash scripts/run.sh --interactive"
else
  # The virtual segment names the memory file it publishes its frame counts in.
  if grep -q virtual-ethercat-frames "$PROGRAM"; then
    say "virtual robot: the EtherCAT bus is the segment simulated inside $NAME (no network card is used)"
  else
    say "$NAME was not built with the virtual EtherCAT segment: it starts the real master on the" \
        "net_card of ${HWCONFIG#"$ROOT"/}"
  fi
  say "starting $NAME in $WORKDIR/"
  [ "$INTERACTIVE" = 1 ] || [ -n "$SESSION" ] || say "it runs until it ends by itself or Ctrl-C"
fi
started=$(date +%s%N)
(cd "$WORKDIR" && exec env --default-signal=INT,TERM "$PROGRAM") >"$CONSOLE" 2>&1 &
program_pid=$!
# Shown as it comes, with the long listings left to the kept log.
"$PY" -u "$ROOT/tools/demo_console.py" "$CONSOLE" --pid "$program_pid" &
view_pid=$!

# 3. Run until the session is over, the program ends by itself, or the user interrupts.
while [ "$interrupted" = 0 ] && kill -0 "$program_pid" 2>/dev/null; do
  [ -n "$frames_fd" ] || open_frame_counter
  [ -e "$DONE" ] && break
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.2
done
ended_alone=0
kill -0 "$program_pid" 2>/dev/null || ended_alone=1
if [ "$ended_alone" = 0 ]; then
  sleep 1  # the last mode change's line
  say "stopping $NAME with SIGINT (on a robot: damp the joints first, see the README)"
  stop_pid "$program_pid" INT 10 || { say "no exit after SIGINT; sending SIGTERM"; stop_pid "$program_pid" TERM 5; } \
    || { say "no exit after SIGTERM; sending SIGKILL"; stop_pid "$program_pid" KILL 5; }
fi
wait "$program_pid" 2>/dev/null
status=$?
program_pid=""
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
elapsed=$(printf '%d.%03d' $((elapsed_ms / 1000)) $((elapsed_ms % 1000)))
# The port stays open until the program has stopped, so its receiver never reports it missing.
stop_pid "$session_pid" TERM 5 || stop_pid "$session_pid" KILL 5
wait "$session_pid" 2>/dev/null
session_pid=""
wait "$view_pid" 2>/dev/null
view_pid=""

if [ "$status" -gt 128 ]; then
  end="stopped by signal $((status - 128))$([ "$status" = 130 ] && echo ' (SIGINT)')"
else
  end="exit status $status"
fi
# A program that ends by itself cuts its session short; without a session that is its own choice.
early=$ended_alone
[ "$OWN_PROGRAM" = 1 ] && [ "$INTERACTIVE" = 0 ] && [ -z "$SESSION" ] && early=0
[ "$early" = 1 ] && end="$end, before the session was over"
[ "$interrupted" = 1 ] && end="$end, run interrupted by the user"

# This machine's own wake-up latency, measured right after the run, explains the cycle-time lines.
probe_args=()
probe_cycles=${TAVRIN_DEMO_JITTER_CYCLES:-1000}
if [ "$interrupted" = 0 ] && [ "$probe_cycles" -gt 0 ] && [ -x "$JITTER_PROBE" ]; then
  say "measuring this machine's wake-up latency (build/bench/jitter_probe $probe_cycles, a few seconds)"
  if "$JITTER_PROBE" "$probe_cycles" >"$RUN_DIR/jitter_probe.txt" 2>&1; then
    probe_args=(--jitter-probe "$RUN_DIR/jitter_probe.txt")
  fi
fi

expected_args=(--expected "$EXPECTED")
[ "$INTERACTIVE" = 1 ] && expected_args=(--interactive)
frames_args=()
[ -n "$frames_fd" ] && frames_args=(--frames "/proc/self/fd/$frames_fd")
program_args=(--exit-status "$status")
[ "$OWN_PROGRAM" = 1 ] && program_args+=(--program "$NAME")
# The run's SIGINT, or the user's Ctrl-C, which reaches the program as well: without a session it
# is how the run is meant to end, and a program may end on it with the signal's status. A program
# that ended by itself with a failure status before its start was through failed to start.
if [ "$ended_alone" = 0 ] || [ "$interrupted" = 1 ]; then program_args+=(--stopped-by-run); fi
"$PY" "$SUMMARY" "$CONSOLE" "${expected_args[@]}" "${frames_args[@]}" "${probe_args[@]}" "${program_args[@]}" \
  --config "$HWCONFIG" --program-end "$end" --elapsed "$elapsed" --log-path "${CONSOLE#"$ROOT"/}"
result=$?
[ "$early" = 1 ] && result=1
exit $result
