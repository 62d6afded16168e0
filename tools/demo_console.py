#!/usr/bin/env python3
"""Shows demo_controller's console as it is written, for scripts/run_demo.sh.

Follows the console file until the program (--pid) has ended and prints each line, except the
long listings that tell a newcomer little and stay in the kept file: the bus start's slave
listing (folded into one line naming the slaves), the observation histories the policies print
after a mode change, and the cycle-time lines after the first few.

    demo_console.py CONSOLE_FILE --pid PID
"""

import argparse
import os
import re
import sys
import time

SLAVE_HEADER = re.compile(r"^\[SLAVE \d+\]$")
SLAVE_IMAGE = re.compile(r"^  (IN|OUT) ")
SLAVE_NAME = re.compile(r"^  (\S+)\s*$")
SEGMENTS = "[EtherCAT Init] segments"
NUMBERS_ONLY = re.compile(r"^[-+0-9.e ]*[0-9][-+0-9.e ]*$")
CYCLE_TIME_TEXT = "Cycle time exceeded error threshold by: "
CYCLE_TIME_LINES_SHOWN = 3
POLL_SECONDS = 0.1


class ConsoleFolder:
    """Turns console lines into the lines to show; feed() them in order, then finish()."""

    def __init__(self):
        self.in_slave_listing = False
        self.slave_names = []
        self.in_history = False
        self.cycle_time_lines = 0

    def feed(self, line):
        if SLAVE_HEADER.match(line):
            self.in_slave_listing = True
            return []
        if self.in_slave_listing:
            if not line.strip() or SLAVE_IMAGE.match(line):
                return []
            name = SLAVE_NAME.match(line)
            if name:
                self.slave_names.append(name.group(1))
                return []
        if line.startswith(SEGMENTS):
            return []
        if NUMBERS_ONLY.match(line):
            shown = [] if self.in_history else [
                "[run_demo] (observation history printed by the policy: in the log)"]
            self.in_history = True
            return shown
        shown = self._end_listings()
        if CYCLE_TIME_TEXT in line:
            self.cycle_time_lines += 1
            if self.cycle_time_lines <= CYCLE_TIME_LINES_SHOWN:
                shown.append(line)
            elif self.cycle_time_lines == CYCLE_TIME_LINES_SHOWN + 1:
                shown.append("[run_demo] (further cycle-time lines: in the log only; "
                             "the summary counts them)")
            return shown
        shown.append(line)
        return shown

    def finish(self):
        return self._end_listings()

    def _end_listings(self):
        shown = []
        if self.in_slave_listing and self.slave_names:
            shown.append(f"[run_demo] (bus slaves: {', '.join(self.slave_names)}; "
                         "listing in the log)")
        self.in_slave_listing = False
        self.slave_names = []
        self.in_history = False
        return shown


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def follow(path, pid, out):
    folder = ConsoleFolder()
    pending = ""
    with open(path, encoding="utf-8", errors="replace") as handle:
        while True:
            running = alive(pid)
            chunk = handle.read()
            pending += chunk
            *lines, pending = pending.split("\n")
            for line in lines:
                for shown in folder.feed(line):
                    print(shown, file=out, flush=True)
            if not chunk and not running:
                break
            if not chunk:
                time.sleep(POLL_SECONDS)
    for line in ([pending] if pending else []):
        for shown in folder.feed(line):
            print(shown, file=out, flush=True)
    for shown in folder.finish():
        print(shown, file=out, flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("console", help="the file the program's output goes to")
    parser.add_argument("--pid", type=int, required=True, help="the program's process id")
    args = parser.parse_args(argv)
    try:
        follow(args.console, args.pid, sys.stdout)
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
