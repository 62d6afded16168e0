#!/usr/bin/env python3
"""Short summary of a demo_controller console log, for scripts/run_demo.sh.

Reports whether both policy models loaded, the mode changes the controller
announced (its own console lines, in order), whether a session's expected lines
were all reached in order, and the cycle-time overrun lines seen.
Exit status 0 when the models loaded and every expected line was reached.
"""

import argparse
import sys

# The controller's mode-change lines and the mode each one leads to.
MODE_LINES = {
    "Start Control": "LIE (control on)",
    "ShutDown Control": "DEFAULT (control off)",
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
CYCLE_TIME_TEXT = "Cycle time exceeded error threshold by: "
WALK_LOADED = "Load walk model successfully !!!"
WALK_FAILED = "Load walk model failed !!!"
RUN_RESULT_PREFIX = "loadModel ret "
NOTABLE_TEXTS = {
    "hardware init failed,please check joint status": "hardware init failed",
    "unable to open serial port": "remote port could not be opened",
    "bluetooth disconnet ": "remote disconnect seen",
    "Unexpected mode encountered": "unexpected mode lines",
}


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


def summarize(lines, expected, loop_hz=None, elapsed=None, program_end=None):
    """(summary text, success)."""
    out = ["=== demo summary"]
    walk, run = model_status(lines)
    models_ok = walk == "loaded" and run == "loaded"
    out.append(f"models: walk {walk}, run {run}")

    seen = mode_lines(lines)
    if seen:
        out.append("mode changes (console lines, in order):")
        out.extend(f"  {line:<22} -> {MODE_LINES[line]}" for line in seen)
        out.append("  (the stand-up move after lying down prints no line of its own)")
    else:
        out.append("mode changes: none seen")

    missing = missing_in_order(expected, seen)
    if expected:
        reached = len(expected) - len(missing)
        verdict = "all reached" if not missing else "MISSING " + ", ".join(f'"{m}"' for m in missing)
        out.append(f"session expectations: {reached} of {len(expected)} in order, {verdict}")

    overruns = [line for line in lines if CYCLE_TIME_TEXT in line]
    out.append(f"cycle-time lines: {len(overruns)}")
    out.extend(f"  {line}" for line in overruns[:3])
    if len(overruns) > 3:
        out.append(f"  ... and {len(overruns) - 3} more")

    for text, meaning in NOTABLE_TEXTS.items():
        count = sum(text in line for line in lines)
        if count:
            out.append(f"{meaning}: {count} line(s) with \"{text}\"")

    if elapsed is not None:
        run_time = f"program ran {elapsed:.1f} s"
        if loop_hz and "Start Control" in seen:
            run_time += f", about {round(elapsed * loop_hz)} control cycles at {loop_hz} Hz"
        out.append(run_time)
    if program_end:
        out.append(f"program end: {program_end}")

    success = models_ok and not missing
    out.append("result: " + ("the demonstration worked" if success else "the demonstration did NOT complete"))
    return "\n".join(out), success


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", help="the program's console output")
    parser.add_argument("--expected", help="file with the expected console lines, one per line")
    parser.add_argument("--loop-hz", type=int, help="the configured loop_frequency")
    parser.add_argument("--elapsed", type=float, help="seconds the program ran")
    parser.add_argument("--program-end", help="how the program ended, for the report")
    args = parser.parse_args(argv)
    expected = [line for line in read_lines(args.expected) if line.strip()] if args.expected else []
    text, success = summarize(read_lines(args.log), expected, args.loop_hz, args.elapsed, args.program_end)
    print(text)
    return 0 if success else 1


if __name__ == "__main__":
    sys.exit(main())
