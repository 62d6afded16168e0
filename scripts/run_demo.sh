#!/usr/bin/env bash
# Runs demo_controller on the virtual robot in example/, driven by a remote-control session on a
# pseudo-terminal, stops it with SIGINT when the session is over and prints a short summary.
#
#   bash scripts/run_demo.sh                  play example/remote_session.txt
#   bash scripts/run_demo.sh SESSION.txt      play another session file
#   bash scripts/run_demo.sh --interactive    drive the robot from the keyboard (q ends the run)
#
# The program opens its configured remote_port, and only the exact value "/dev/remote" selects the
# serial receiver, so for the run this script (as root) makes /dev/remote a symlink to the emulator's
# pty and afterwards puts back whatever was there. To drive the robot by hand in two terminals:
#   1) python3 tools/remote_session.py --interactive --link /dev/remote --replace
#   2) cd example && ../build/src/demo_controller        (Ctrl-C stops it)
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY=$ROOT/.deps/venv/bin/python
PROGRAM=$ROOT/build/src/demo_controller
WORKDIR=$ROOT/example
HWCONFIG=$WORKDIR/config/hwconfig.yaml
REMOTE=$ROOT/tools/remote_session.py
SESSION=$WORKDIR/remote_session.txt
INTERACTIVE=0
case "${1:-}" in
  --interactive) INTERACTIVE=1 ;;
  -h|--help) sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) SESSION=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") ;;
esac

say() { printf '[run_demo] %s\n' "$*"; }

if [ ! -x "$PROGRAM" ]; then
  say "build/src/demo_controller does not exist yet, so there is nothing to run."
  say "Build it with: cmake -S . -B build -G Ninja && cmake --build build -j8"
  exit 0
fi
if [ ! -f "$HWCONFIG" ]; then
  say "missing $HWCONFIG: the program reads its remote port and loop rate from it"
  exit 1
fi

yaml_value() {  # the scalar under a top-level key, without quotes or comment
  sed -n "s/^$1:[[:space:]]*//p" "$HWCONFIG" | head -n1 | sed 's/[[:space:]]*#.*$//; s/^["'\'']//; s/["'\'']$//'
}
LINK=$(yaml_value remote_port)
LOOP_HZ=$(yaml_value loop_frequency)
if [ "$LINK" != "/dev/remote" ]; then
  say "remote_port in config/hwconfig.yaml is \"$LINK\"; the serial receiver is used only with \"/dev/remote\""
  exit 1
fi
if [ ! -w "$(dirname "$LINK")" ]; then
  say "$LINK must be linked to the remote's pseudo-terminal, which needs write access to $(dirname "$LINK") (run as root)"
  exit 1
fi
for model in policy_walk.onnx policy_run.onnx; do
  if [ ! -f "$WORKDIR/vora/$model" ]; then
    say "writing the example policies into example/vora"
    "$PY" "$ROOT/tools/make_policies.py" "$WORKDIR/vora" || exit 1
    break
  fi
done

TMP=$(mktemp -d)
CONSOLE=$TMP/console.log
DONE=$TMP/session.done
EXPECTED=$TMP/expected.txt
: >"$CONSOLE"
: >"$EXPECTED"
program_pid=""; session_pid=""; tail_pid=""; interrupted=0; started=""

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
  [ -n "$tail_pid" ] && stop_pid "$tail_pid" TERM 2
  # A session killed hard cannot tidy up after itself.
  if [ -L "$LINK" ] && [[ "$(readlink "$LINK")" == /dev/pts/* ]]; then rm -f "$LINK"; fi
  local saved
  saved=$(dirname "$LINK")/.$(basename "$LINK").remote_session-saved-$session_pid
  if [ -n "$session_pid" ] && [ -e "$saved" ] && [ ! -e "$LINK" ]; then mv "$saved" "$LINK"; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'interrupted=1' INT TERM

# 1. The remote: linked first, so the receiver finds the port when the program starts.
if [ "$INTERACTIVE" = 1 ]; then
  exec 3<&0
  "$PY" -u "$REMOTE" --interactive --link "$LINK" --replace <&3 &
  session_pid=$!
else
  "$PY" "$REMOTE" "$SESSION" --print-expected >"$EXPECTED" || exit 1
  "$PY" -u "$REMOTE" "$SESSION" --link "$LINK" --replace --watch-log "$CONSOLE" \
    --start-text "Start Control" --done-file "$DONE" --hold-seconds -1 &
  session_pid=$!
fi
for _ in $(seq 50); do
  [[ "$(readlink "$LINK" 2>/dev/null)" == /dev/pts/* ]] && break
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ "$(readlink "$LINK" 2>/dev/null)" != /dev/pts/* ]]; then
  say "the remote session could not set up $LINK"
  exit 1
fi

# 2. The program, with its console shown as it comes. Line buffering keeps its lines in order
# with the remote's; SIGINT is set back to its default because background jobs of a script start
# with it ignored.
say "starting demo_controller in example/ (remote on $LINK)"
[ "$INTERACTIVE" = 1 ] || say "to drive it yourself instead: bash scripts/run_demo.sh --interactive"
started=$(date +%s%N)
(cd "$WORKDIR" && exec env --default-signal=INT,TERM stdbuf -oL -eL "$PROGRAM") >"$CONSOLE" 2>&1 &
program_pid=$!
tail -n +1 -F --pid="$program_pid" "$CONSOLE" 2>/dev/null &
tail_pid=$!

# 3. Run until the session is over, the program ends by itself, or the user interrupts.
while [ "$interrupted" = 0 ] && kill -0 "$program_pid" 2>/dev/null; do
  [ -e "$DONE" ] && break
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.2
done
ended_alone=0
kill -0 "$program_pid" 2>/dev/null || ended_alone=1
if [ "$ended_alone" = 0 ]; then
  sleep 1  # the last mode change's line
  say "stopping demo_controller with SIGINT"
  stop_pid "$program_pid" INT 10 || { say "no exit after SIGINT; sending SIGTERM"; stop_pid "$program_pid" TERM 5; } \
    || { say "no exit after SIGTERM; sending SIGKILL"; stop_pid "$program_pid" KILL 5; }
fi
wait "$program_pid" 2>/dev/null
status=$?
program_pid=""
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
elapsed=$(printf '%d.%03d' $((elapsed_ms / 1000)) $((elapsed_ms % 1000)))
stop_pid "$session_pid" TERM 5 || stop_pid "$session_pid" KILL 5
wait "$session_pid" 2>/dev/null
wait "$tail_pid" 2>/dev/null
tail_pid=""

if [ "$status" -gt 128 ]; then
  end="stopped by signal $((status - 128))$([ "$status" = 130 ] && echo ' (SIGINT)')"
else
  end="exit status $status"
fi
[ "$ended_alone" = 1 ] && end="$end, before the session was over"
[ "$interrupted" = 1 ] && end="$end, run interrupted by the user"

"$PY" "$ROOT/tools/demo_summary.py" "$CONSOLE" --expected "$EXPECTED" --program-end "$end" \
  ${LOOP_HZ:+--loop-hz "$LOOP_HZ"} ${elapsed:+--elapsed "$elapsed"}
result=$?
[ "$ended_alone" = 1 ] && result=1
exit $result
