#!/usr/bin/env python3
"""Summary of a demo_controller run, for scripts/run_demo.sh.

Reports whether both policy models loaded, the mode changes the controller announced (its own
console lines, in order), whether a session's expected lines were all reached in order, the
control cycles counted by the virtual EtherCAT segment, and what the cycle-time lines mean.
Exit status 0 when the models loaded, control was switched on and every expected line was
reached in order.

With --program NAME the run was of another program (scripts/run_demo.sh --program): its
session's expected lines may be any console lines, and it succeeded when they were all reached
in order and the program ended cleanly (exit status 0, or the SIGINT of the run or of the
user's Ctrl-C).

A program that ends by itself with a failure status before its start was through (control on for
the demonstration, "hardware init success" for another program) failed to start: the result
says so and shows the program's last lines, which say why.
"""

import argparse
import dataclasses
import re
import struct
import sys
from typing import Optional

import hardware_config

# The controller's mode-change lines and the mode each one leads to.
MODE_LINES = {
    "Start Control": "LIE (control on)",
    "ShutDown Control": "DEFAULT (control off, joints damped)",
    "STAND2WALK": "WALK",
    "STAND2RUN": "RUN",
    "STAND2 FALLTOSTAND": "FALLTOSTAND",
    "position walktostand": "STAND",
    "TO protect MODLE": "PROTECT",
    "WALK2SWING": "SWING",
    "WALK2SHARK": "SHAKE",
    "WALK2CHEER": "CHEER",
    "WALK2BOXING": "BOXING",
    "WALK2NEWYG": "NEWYG",
    "STAND2JUMP": "JUMP",
    "STAND2SINGLEJUMP": "SINGLEJUMP",
    "STAND2MOTION": "MOTION",
    "MOTION2WALK": "WALK",
    "STAND MOTION": "MOTION",
}
CYCLE_TIME_LINE = re.compile(
    r"Cycle time exceeded error threshold by: (\S+)s, cycle time: (\S+)s, threshold: (\S+)s")
# The lines that end a model's load, by model name.
LOAD_DONE_LINE = "Load {} model successfully !!!"
LOAD_FAILED_LINE = "Load {} model failed !!!"
WALK_LOADED = LOAD_DONE_LINE.format("walk")
WALK_FAILED = LOAD_FAILED_LINE.format("walk")
RUN_RESULT_PREFIX = "loadModel ret "
# A model whose load failed leaves its mode without a policy: the robot still enters it on its key,
# and the joints get only the hardware read's damping command there. (model, mode, key)
LOAD_FAILED_MODES = [("walk", "walking", "walk key (buttons 2 + 5)"),
                     ("run", "running", "run key (buttons 2 + 6)")]
HARDWARE_INIT_SUCCESS = "hardware init success"
LAST_LINES_SHOWN = 3
NOTABLE_TEXTS = {
    "hardware init failed,please check joint status": "hardware init failed",
    "unable to open serial port": "remote port could not be opened",
    "bluetooth disconnet ": "remote disconnect seen",
    "Unexpected mode encountered": "unexpected mode lines",
}
# The virtual segment's published frame counts: every frame, and the bus start's frames.
FRAME_COUNTS = struct.Struct("<QQ")
PROBE_ROWS = {"bare": "bare clock_nanosleep loop", "control": "control loop (virtual robot)"}


def read_lines(path):
    with open(path, encoding="utf-8", errors="replace") as handle:
        return [line.rstrip("\r\n") for line in handle]


def mode_lines(lines):
    return [line.strip() for line in lines if line.strip() in MODE_LINES]


def missing_in_order(expected, seen):
    """Expected lines not found as an in-order subsequence of `seen`."""
    missing = []
    position = 0
    for line in expected:
        try:
            position = seen.index(line, position) + 1
        except ValueError:
            missing.append(line)
    return missing


def model_status(lines):
    if any(WALK_LOADED in line for line in lines):
        walk = "loaded"
    elif any(WALK_FAILED in line for line in lines):
        walk = "FAILED"
    else:
        walk = "no load line"
    run_results = [line[line.find(RUN_RESULT_PREFIX) + len(RUN_RESULT_PREFIX):]
                   for line in lines if RUN_RESULT_PREFIX in line]
    if not run_results:
        run = "no \"loadModel ret\" line"
    else:
        run = "loaded" if run_results[-1].strip() == "1" else "FAILED"
    return walk, run


@dataclasses.dataclass
class FrameCounts:
    frames: int
    bus_start_frames: int

    @property
    def cycles(self):
        return self.frames - self.bus_start_frames


def read_frame_counts(path):
    """The virtual segment's counts, or None when the file holds none."""
    try:
        with open(path, "rb") as handle:
            data = handle.read(FRAME_COUNTS.size)
    except OSError:
        return None
    if len(data) < FRAME_COUNTS.size:
        return None
    return FrameCounts(*FRAME_COUNTS.unpack(data))


@dataclasses.dataclass
class LoopConfig:
    loop_hz: Optional[float] = None
    threshold_s: Optional[float] = None


def read_loop_config(path):
    """loop_frequency and cycle_time_error_threshold from the hardware configuration; a value the
    figures cannot use (missing, not a number, not finite, a rate not above 0) is left out, and
    so is every value of a file that cannot be read."""
    try:
        values = hardware_config.read(path)
    except hardware_config.ConfigError:
        return LoopConfig()
    loop_hz = hardware_config.number(values.get("loop_frequency"))
    return LoopConfig(loop_hz=loop_hz if loop_hz is not None and loop_hz > 0 else None,
                      threshold_s=hardware_config.number(values.get("cycle_time_error_threshold")))


def read_probe(lines):
    """jitter_probe's lateness figures in microseconds: {'bare': (p50, p99, p999, max),
    'control': (...), 'mode': name}. The probe prints one table per robot mode (rows "bare" and
    "control" under a mode line); the walking mode's is taken, as the demonstration walks. An
    older probe printed one table with long row labels."""
    tables, mode = {}, None
    for line in lines:
        words = line.split()
        if not words:
            continue
        label = next((key for key, long_label in PROBE_ROWS.items() if line.startswith(long_label)), None)
        if label is not None:
            values = line[len(PROBE_ROWS[label]):].split()
            table = tables.setdefault("", {})
        elif line.startswith("  ") and words[0] in PROBE_ROWS and mode is not None:
            label, values, table = words[0], words[1:], tables.setdefault(mode, {})
        else:
            if not line.startswith(" ") and not line.startswith("jitter probe"):
                mode = line.strip()
            continue
        try:
            numbers = tuple(float(v) for v in values[:4])
        except ValueError:
            continue
        if len(numbers) == 4:
            table[label] = numbers
    complete = {name: table for name, table in tables.items() if "bare" in table}
    if not complete:
        return {}
    name = next((n for n in complete if n.startswith("walking")), list(complete)[-1])
    return dict(complete[name], mode=name)


def milliseconds(seconds):
    return f"{seconds * 1000:.3g} ms"


def cycle_time_report(lines, counts, config, probe):
    overruns = [CYCLE_TIME_LINE.search(line) for line in lines]
    gaps = [float(m.group(2)) for m in overruns if m]
    if not gaps:
        return ["cycle-time lines: 0"]
    share = ""
    if counts is not None and counts.cycles > 0:
        share = f", in {100.0 * len(gaps) / counts.cycles:.2g}% of the cycles"
    out = [f"cycle-time lines: {len(gaps)}{share}; worst: {milliseconds(max(gaps))} from one cycle "
           "start to the next"]
    period = 1.0 / config.loop_hz if config.loop_hz else None
    if period is not None and config.threshold_s is not None:
        out += [f"  A cycle should start every {milliseconds(period)}; the line comes when one starts more "
                f"than {milliseconds(config.threshold_s)}",
                f"  (cycle_time_error_threshold) late, i.e. over {milliseconds(period + config.threshold_s)} "
                "after the previous one. Lateness is this machine's",
                "  scheduling latency (no real-time kernel, other work running) plus any stall of the "
                "cycle itself."]
    if "bare" in probe:
        bare, control = probe["bare"], probe.get("control")
        out.append("  bench/jitter_probe just after the run: a bare clock_nanosleep loop at the same "
                   "priority woke")
        beside = f"the kit's control loop ({probe['mode']})" if probe.get("mode") else "the kit's control loop"
        out.append(f"  p99 {bare[1]:.0f} us and at worst {milliseconds(bare[3] / 1e6)} late"
                   + (f"; {beside}: p99 {control[1]:.0f} us, worst "
                      f"{milliseconds(control[3] / 1e6)}." if control else "."))
        if period is not None:
            beyond = sum(gap - period > bare[3] / 1e6 for gap in gaps)
            if beyond:
                out.append(f"  {beyond} of the lines are later than the bare loop's worst: stalls that "
                           "this machine's latency alone does not explain.")
            else:
                out.append("  Every line is within the bare loop's worst: this machine's scheduling "
                           "latency.")
    else:
        out.append("  To measure this machine: build/bench/jitter_probe (a bare sleep loop beside the "
                   "control loop).")
    return out


SIGINT_STATUS = 128 + 2


def failed_loads(lines):
    """Notes on the modes whose model failed to load (the last load of a model counts)."""
    notes = []
    for model, mode, key in LOAD_FAILED_MODES:
        failed = LOAD_FAILED_LINE.format(model)
        results = [line.strip() for line in lines
                   if line.strip() in (failed, LOAD_DONE_LINE.format(model))]
        if results and results[-1] == failed:
            notes.append(f"{model} load failed: the {key} still switches to {mode}, and with no "
                         "model every joint stays on the damping command (kp 0, kd 0.1), as the "
                         "fall-to-stand key does without its model; on a real robot that drops a "
                         "standing robot")
    return notes


def describe_status(status):
    return f"was ended by signal {status - 128}" if status > 128 else f"ended with exit status {status}"


def last_lines(lines):
    """The program's last lines (its start's error lines when it failed), cycle-time lines left out."""
    shown = [line.strip() for line in lines if line.strip() and not CYCLE_TIME_LINE.search(line)]
    return shown[-LAST_LINES_SHOWN:]


def summarize(lines, expected, counts=None, config=None, probe=None, elapsed=None,
              program_end=None, log_path=None, interactive=False, program=None, exit_status=None,
              stopped_by_run=False):
    """(summary text, success). `program` names a program other than the demonstration."""
    config = config or LoopConfig()
    probe = probe or {}
    out = [f"=== {program} summary" if program else "=== demo summary"]
    walk, run = model_status(lines)
    models_ok = walk == "loaded" and run == "loaded"
    if not program:
        out.append(f"models: walk {walk}, run {run}")

    seen = mode_lines(lines)
    if seen:
        out.append("mode changes (console lines, in order):")
        out.extend(f"  {line:<22} -> {MODE_LINES[line]}" for line in seen)
        out.append("  (the stand-up move after lying down prints no line of its own)")
    elif not program:
        out.append("mode changes: none seen")

    # Another program's session may expect any line it prints.
    missing = missing_in_order(expected, [line.strip() for line in lines] if program else seen)
    if expected:
        reached = len(expected) - len(missing)
        verdict = "all reached" if not missing else "MISSING " + ", ".join(f'"{m}"' for m in missing)
        out.append(f"session expectations: {reached} of {len(expected)} in order, {verdict}")

    if counts is not None:
        rate = f" at {config.loop_hz:g} Hz" if config.loop_hz else ""
        out.append(f"control cycles: {counts.cycles}{rate}, counted by the virtual EtherCAT segment "
                   f"(one bus frame per cycle; the {counts.bus_start_frames} frames of the bus start "
                   "not included)")
    else:
        out.append("control cycles: not counted (no frame counts from a virtual EtherCAT segment)")
    out.extend(cycle_time_report(lines, counts, config, probe))

    for text, meaning in NOTABLE_TEXTS.items():
        count = sum(text in line for line in lines)
        if count:
            out.append(f"{meaning}: {count} line(s) with \"{text}\"")
    out.extend(failed_loads(lines))

    ran = f"ran {elapsed:.1f} s" if elapsed is not None else ""
    if ran or program_end:
        out.append("program: " + ", ".join(part for part in (ran, program_end) if part))
    if log_path:
        out.append(f"full console (slave listing, observation histories, every cycle-time line): {log_path}")

    # Ended by itself with a failure status before its start was through: the start failed.
    control_on = "Start Control" in seen
    started = control_on or (program is not None and any(
        line.strip() == HARDWARE_INIT_SUCCESS for line in lines))
    start_failed = not stopped_by_run and exit_status not in (None, 0) and not started
    failure = ""
    if start_failed:
        before = "before control came on" if not program else f"before \"{HARDWARE_INIT_SUCCESS}\""
        name = program or "demo_controller"
        shown = last_lines(lines)
        out.append(f"start failed: {name} {describe_status(exit_status)} {before}"
                   + ("; its last lines:" if shown else ", and printed nothing"))
        out.extend(f"  {line}" for line in shown)
        failure = f": the start failed ({name} {describe_status(exit_status)} {before}; why: its last lines above)"

    if program:
        clean_end = exit_status == 0 or (stopped_by_run and exit_status == SIGINT_STATUS)
        success = clean_end and not missing
        if success:
            verdict = (f"{program} ran and ended cleanly"
                       + (" after every expected line of the session" if expected else ""))
        else:
            verdict = f"{program} did NOT run as expected" + failure
        out.append("result: " + verdict)
        return "\n".join(out), success

    success = models_ok and control_on and not missing
    if success:
        verdict = ("the demonstration worked: both policies loaded, control came on"
                   + ("" if interactive else " and every mode change of the session followed"))
    else:
        verdict = "the demonstration did NOT complete" + failure
    out.append("result: " + verdict)
    return "\n".join(out), success


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", help="the program's console output")
    parser.add_argument("--expected", help="file with the expected console lines, one per line")
    parser.add_argument("--frames", help="the virtual segment's published frame counts")
    parser.add_argument("--config", help="the hardware configuration the program ran with")
    parser.add_argument("--jitter-probe", help="output of bench/jitter_probe on this machine")
    parser.add_argument("--elapsed", type=float, help="seconds the program ran")
    parser.add_argument("--program-end", help="how the program ended, for the report")
    parser.add_argument("--log-path", help="where the full console is kept, for the report")
    parser.add_argument("--interactive", action="store_true", help="a run without a session file")
    parser.add_argument("--program", help="name of the program, when it is not demo_controller")
    parser.add_argument("--exit-status", type=int, help="the program's exit status (128 + N: signal N)")
    parser.add_argument("--stopped-by-run", action="store_true", help="the run (or the user's Ctrl-C) stopped the program")
    args = parser.parse_args(argv)
    expected = [line for line in read_lines(args.expected) if line.strip()] if args.expected else []
    text, success = summarize(
        read_lines(args.log), expected,
        counts=read_frame_counts(args.frames) if args.frames else None,
        config=read_loop_config(args.config) if args.config else None,
        probe=read_probe(read_lines(args.jitter_probe)) if args.jitter_probe else None,
        elapsed=args.elapsed, program_end=args.program_end, log_path=args.log_path,
        interactive=args.interactive, program=args.program, exit_status=args.exit_status,
        stopped_by_run=args.stopped_by_run)
    print(text)
    return 0 if success else 1


if __name__ == "__main__":
    sys.exit(main())
