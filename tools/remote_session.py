#!/usr/bin/env python3
"""Hand-held remote emulator for the robot's serial Bluetooth receiver.

Opens a pseudo-terminal, links a path to its slave side (the device the robot
program opens as its remote port, "/dev/remote" on the robot) and writes the
receiver module's 9-byte frames into the master side, every --period-ms like a
real remote: key presses and releases, and the two stick positions.

Modes:
  remote_session.py SESSION.txt --link PATH [--replace] [--hold-seconds S]
      play a scripted session (format below), then keep the pty open S seconds
      (S < 0: until interrupted), then remove the link.
  remote_session.py --interactive --link PATH [--replace] [--watch-log LOG]
      drive the robot by typing keys (press ? for the list). With --watch-log the
      key list comes once the start text is in LOG, and the robot's control
      on/off lines there are answered with what the keys can do.
  remote_session.py SESSION.txt --frames [--all-ticks]
      print the frames the session would send, in hex, without opening a pty.
  remote_session.py SESSION.txt --print-expected
      print the session's `expect` lines (console lines the robot should print).

Without --link the pty's own path (/dev/pts/N) is printed and nothing is linked.
--replace moves an existing file at the link path aside (and says so) and puts it
back on exit.

Session file, one step per line; `#` starts a comment; durations are in
milliseconds ("400", "400ms") or seconds ("1.5s"):
  wait D                    keep sending the current state for D
  press BUTTONS for D       press, hold for D, then release those buttons
  hold BUTTONS              press and keep holding (no time passes)
  release [BUTTONS] [for D] release those buttons, or with none every button
                            and both sticks back to centre; then send for D
  stick FORWARD YAW [for D] set the sticks (-1..1); with `for`, hold them for D
                            and let them spring back to centre, else keep them
  disconnect                send the receiver module's disconnect text; the
                            remote then stays silent until the next button or
                            stick step
  expect TEXT               sends nothing: a console line the robot should print
BUTTONS joins with `+` any of: a button index of the robot's remote sample
(1, 2, 5..12), a raw key code `kN` (e.g. k136), or an action name:
  start (9, control on/off)  stand (2+10)  walk (2+5)  run (2+6)
  falltostand (2+7)  swing (7)  shake (8)  cheer (6)  position (11, back to stand)
Button 2 is the modifier: it is always pressed first and released last, so the
controller never samples the partner button alone (which would select a gesture).
The controller samples the remote every 200 ms and a held button acts once until
it is released: hold presses and leave gaps of at least 250 ms (warnings say so).
"""

import argparse
import collections
import dataclasses
import os
import re
import select
import signal
import sys
import termios
import time
import tty
from typing import Optional

FRAME_HEADER = b"\x55\xaa"
FRAME_LENGTH = 9
FRAME_SPARE_BYTE = 0x00  # byte 2: not interpreted by the receiver, covered by the CRC

MSG_KEY = 1
MSG_STICK = 2
KEY_PRESSED = 1
KEY_RELEASED = 0

STICK_FORWARD = 0  # lands in axes[1], the forward-speed command
STICK_YAW = 1  # lands in axes[0], the yaw-rate command
STICK_NAMES = {STICK_FORWARD: "forward", STICK_YAW: "yaw"}

# Raw stick scale of the receiver: low values push forward/left (+1), high
# values back/right (-1), with a dead band around the centre.
STICK_RAW_FULL_POSITIVE = 900
STICK_RAW_BAND_LOW = 1748
STICK_RAW_CENTRE = 2048
STICK_RAW_BAND_HIGH = 2348
STICK_RAW_FULL_NEGATIVE = 3196
STICK_RAW_SPAN = 848.0

# Key code sent by the remote for each button index of the robot's sample.
BUTTON_KEY_CODES = {2: 2, 5: 3, 6: 4, 7: 5, 11: 6, 8: 7, 1: 8, 9: 9, 10: 10, 12: 11}
KEY_BUTTONS = {key: button for button, key in BUTTON_KEY_CODES.items()}
LATCH_ONLY_KEY = 136  # accepted by the receiver, moves no button
MODIFIER_KEY = BUTTON_KEY_CODES[2]

ACTIONS = {
    "start": (9,),
    "stand": (2, 10),
    "walk": (2, 5),
    "run": (2, 6),
    "falltostand": (2, 7),
    "swing": (7,),
    "shake": (8,),
    "cheer": (6,),
    "position": (11,),
}

# The receiver module's texts when the phone/remote link drops: a status line
# and an "OK+D..." notice, sent in one write so both land in a single read.
DISCONNECT_TEXT = b"\xff\r\nSTA:disconnected\r\nOK+DISCONNECT\r\n"

DEFAULT_PERIOD_MS = 20
SAMPLING_GATE_MS = 200
# A press must span one sampling and a release another; the margin covers the
# controller's cycle granularity and the receiver's parse pauses.
MIN_PRESS_MS = 250
MIN_RELEASE_GAP_MS = 250
# Release frames are repeated for a while: the receiver drops frames split
# across its parse passes, and a lost release would leave a button held.
RELEASE_REPEAT_MS = 100


class ScriptError(ValueError):
    """A session file line that cannot be understood."""


class LinkError(OSError):
    """The link path cannot be set up."""


# --- frame encoding -------------------------------------------------------

def crc16_xmodem(data):
    """CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def encode_frame(msg_type, ident, value):
    if not 0 <= value <= 0xFFFF:
        raise ValueError(f"frame value {value} does not fit 16 bits")
    body = bytes([FRAME_SPARE_BYTE, msg_type, ident, value >> 8, value & 0xFF])
    return FRAME_HEADER + body + crc16_xmodem(body).to_bytes(2, "big")


def key_frame(key_code, pressed):
    return encode_frame(MSG_KEY, key_code, KEY_PRESSED if pressed else KEY_RELEASED)


def stick_raw_value(position):
    """Raw 16-bit stick value that the receiver decodes back to `position`."""
    if not -1.0 <= position <= 1.0:
        raise ValueError(f"stick position {position} is outside -1..1")
    if position == 0.0:
        return STICK_RAW_CENTRE
    if position > 0.0:
        return STICK_RAW_BAND_LOW - round(position * STICK_RAW_SPAN)
    return STICK_RAW_BAND_HIGH + round(-position * STICK_RAW_SPAN)


def stick_frame(stick, position):
    return encode_frame(MSG_STICK, stick, stick_raw_value(position))


def stick_position(raw):
    """The receiver's reading of a raw stick value."""
    if STICK_RAW_BAND_LOW < raw < STICK_RAW_BAND_HIGH:
        return 0.0
    if raw <= STICK_RAW_FULL_POSITIVE:
        return 1.0
    if raw <= STICK_RAW_BAND_LOW:
        return (STICK_RAW_BAND_LOW - raw) / STICK_RAW_SPAN
    if raw < STICK_RAW_FULL_NEGATIVE:
        return -(raw - STICK_RAW_BAND_HIGH) / STICK_RAW_SPAN
    return -1.0


def decode_frame(frame):
    """(type, ident, value) of one 9-byte frame; ValueError if it is not valid."""
    if len(frame) != FRAME_LENGTH or frame[:2] != FRAME_HEADER:
        raise ValueError(f"not a frame: {frame.hex(' ')}")
    if crc16_xmodem(frame[2:7]) != int.from_bytes(frame[7:9], "big"):
        raise ValueError(f"bad check value: {frame.hex(' ')}")
    return frame[3], frame[4], int.from_bytes(frame[5:7], "big")


def find_frames(data):
    """Every valid frame in a byte stream, in order, as the receiver scans for them."""
    frames = []
    for i in range(len(data) - FRAME_LENGTH + 1):
        candidate = data[i:i + FRAME_LENGTH]
        if candidate[:2] == FRAME_HEADER:
            try:
                decode_frame(candidate)
            except ValueError:
                continue
            frames.append(bytes(candidate))
    return frames


def describe_frame(frame):
    msg_type, ident, value = decode_frame(frame)
    if msg_type == MSG_KEY:
        state = "pressed" if value == KEY_PRESSED else "released"
        button = KEY_BUTTONS.get(ident)
        target = f"button {button}" if button is not None else "no button"
        return f"key {ident} ({target}) {state}"
    if msg_type == MSG_STICK:
        axis = "axes[1]" if ident == STICK_FORWARD else "axes[0]"
        return (f"stick {ident} ({STICK_NAMES.get(ident, '?')}, {axis}) raw {value}"
                f" = {stick_position(value):+.3f}")
    return f"type {msg_type} id {ident} value {value}"


# --- buttons and remote state ---------------------------------------------

def parse_buttons(spec):
    """Key codes of a `+`-joined button list (indices, kN codes, action names)."""
    keys = []
    for token in spec.split("+"):
        token = token.strip().lower()
        if not token:
            raise ScriptError(f"empty button in '{spec}'")
        if token in ACTIONS:
            codes = [BUTTON_KEY_CODES[b] for b in ACTIONS[token]]
        elif re.fullmatch(r"k\d+", token):
            code = int(token[1:])
            if code > 0xFF:
                raise ScriptError(f"key code {code} does not fit a byte")
            codes = [code]
        elif token.isdigit():
            button = int(token)
            if button not in BUTTON_KEY_CODES:
                known = ", ".join(str(b) for b in sorted(BUTTON_KEY_CODES))
                raise ScriptError(f"button {button} has no key on the remote (buttons: {known})")
            codes = [BUTTON_KEY_CODES[button]]
        else:
            raise ScriptError(f"unknown button '{token}' (actions: {', '.join(ACTIONS)})")
        keys.extend(code for code in codes if code not in keys)
    return keys


def modifier_first(keys):
    return sorted(keys, key=lambda key: key != MODIFIER_KEY)


def modifier_last(keys):
    return sorted(keys, key=lambda key: key == MODIFIER_KEY)


class RemoteState:
    """What the hand-held remote holds right now, and the frames that say so."""

    def __init__(self):
        self.held = []
        self.forward = 0.0
        self.yaw = 0.0
        self.recent_releases = {}
        self.connected = True

    def press(self, keys):
        self.connected = True
        for key in keys:
            self.recent_releases.pop(key, None)
            if key not in self.held:
                self.held.append(key)

    def release(self, keys, now_ms):
        self.connected = True
        for key in keys:
            if key in self.held:
                self.held.remove(key)
                self.recent_releases[key] = now_ms

    def release_all(self, now_ms):
        self.release(list(self.held), now_ms)
        self.set_sticks(0.0, 0.0)

    def set_sticks(self, forward, yaw):
        stick_raw_value(forward)
        stick_raw_value(yaw)
        self.connected = True
        self.forward = forward
        self.yaw = yaw

    def disconnect(self):
        self.held.clear()
        self.recent_releases.clear()
        self.forward = self.yaw = 0.0
        self.connected = False

    def frames(self, now_ms):
        """One periodic write: recent releases, held keys, both sticks."""
        if not self.connected:
            return b""
        self.recent_releases = {key: t for key, t in self.recent_releases.items()
                                if now_ms - t < RELEASE_REPEAT_MS}
        out = [key_frame(key, False) for key in modifier_last(self.recent_releases)]
        out += [key_frame(key, True) for key in modifier_first(self.held)]
        out.append(stick_frame(STICK_FORWARD, self.forward))
        out.append(stick_frame(STICK_YAW, self.yaw))
        return b"".join(out)


# --- session scripts -------------------------------------------------------

@dataclasses.dataclass
class Step:
    kind: str
    line: int
    keys: list = dataclasses.field(default_factory=list)
    duration_ms: Optional[int] = None
    forward: float = 0.0
    yaw: float = 0.0
    text: str = ""
    source: str = ""


def parse_duration(token):
    match = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s)?", token.strip().lower())
    if not match:
        raise ScriptError(f"bad duration '{token}' (use e.g. 400, 400ms or 1.5s)")
    value = float(match.group(1))
    return round(value * 1000 if match.group(2) == "s" else value)


def parse_stick_value(token):
    try:
        value = float(token)
    except ValueError:
        raise ScriptError(f"bad stick value '{token}'") from None
    if not -1.0 <= value <= 1.0:
        raise ScriptError(f"stick value {value} is outside -1..1")
    return value


def split_for(words):
    """(words before `for`, duration or None)."""
    if "for" not in words:
        return words, None
    at = words.index("for")
    if at != len(words) - 2:
        raise ScriptError("`for` takes exactly one duration at the end of the line")
    return words[:at], parse_duration(words[-1])


def parse_step(text, line):
    stripped = text.split("#", 1)[0].strip()
    words = stripped.split()
    kind, args = words[0].lower(), words[1:]
    step = Step(kind, line, source=stripped)
    if kind == "expect":
        step.text = stripped[len(words[0]):].strip()
        if not step.text:
            raise ScriptError("expect needs the console line it expects")
        return step
    if kind == "wait":
        if len(args) != 1:
            raise ScriptError("wait takes one duration")
        step.duration_ms = parse_duration(args[0])
    elif kind == "press":
        before, duration = split_for(args)
        if len(before) != 1 or duration is None:
            raise ScriptError("press takes BUTTONS for DURATION")
        step.keys, step.duration_ms = parse_buttons(before[0]), duration
    elif kind == "hold":
        if len(args) != 1:
            raise ScriptError("hold takes BUTTONS")
        step.keys = parse_buttons(args[0])
    elif kind == "release":
        before, duration = split_for(args)
        if len(before) > 1:
            raise ScriptError("release takes at most one BUTTONS list")
        step.keys = parse_buttons(before[0]) if before else []
        step.duration_ms = duration
    elif kind == "stick":
        before, duration = split_for(args)
        if len(before) != 2:
            raise ScriptError("stick takes FORWARD YAW [for DURATION]")
        step.forward, step.yaw = (parse_stick_value(v) for v in before)
        step.duration_ms = duration
    elif kind == "disconnect":
        if args:
            raise ScriptError("disconnect takes no arguments")
    else:
        raise ScriptError(f"unknown step '{kind}'")
    return step


def parse_script(text):
    steps = []
    for number, raw in enumerate(text.splitlines(), start=1):
        content = raw.strip()
        if not content or content.startswith("#"):
            continue
        try:
            steps.append(parse_step(content, number))
        except ScriptError as error:
            raise ScriptError(f"line {number}: {error}") from None
    return steps


@dataclasses.dataclass
class CompiledSession:
    writes: list  # (time in ms, bytes) in time order, one os.write each
    notes: list  # (time in ms, step text) as each step begins
    duration_ms: int
    final_state: RemoteState
    warnings: list
    expected: list


class GateChecker:
    """Warns where a press or a release is too short to be sampled."""

    def __init__(self):
        self.warnings = []
        self.pressed_at = {}
        self.all_released_at = None

    def on_press(self, keys, now_ms, line, holding):
        if not holding and self.all_released_at is not None:
            gap = now_ms - self.all_released_at
            if gap < MIN_RELEASE_GAP_MS:
                self.warnings.append(
                    f"line {line}: press follows a release after {gap} ms; the controller samples every "
                    f"{SAMPLING_GATE_MS} ms and may never see the buttons released "
                    f"(leave >= {MIN_RELEASE_GAP_MS} ms)")
        for key in keys:
            self.pressed_at.setdefault(key, (now_ms, line))

    def on_release(self, keys, now_ms):
        released = [key for key in keys if key in self.pressed_at]
        # Keys pressed by one step share one (time, line) entry: one warning per step.
        for since, line in sorted({self.pressed_at.pop(key) for key in released}, key=lambda p: p[1]):
            if now_ms - since < MIN_PRESS_MS:
                self.warnings.append(
                    f"line {line}: buttons held only {now_ms - since} ms; the controller samples every "
                    f"{SAMPLING_GATE_MS} ms and may miss them (hold >= {MIN_PRESS_MS} ms)")
        if released and not self.pressed_at:
            self.all_released_at = now_ms

    def on_disconnect(self, now_ms):
        if self.pressed_at:
            self.pressed_at.clear()
            self.all_released_at = now_ms


def compile_session(steps, period_ms=DEFAULT_PERIOD_MS):
    """Turn steps into timed writes, as a real remote would send them."""
    if period_ms <= 0:
        raise ValueError("the frame period must be positive")
    remote = RemoteState()
    gate = GateChecker()
    writes, notes, expected = [], [], []
    now = 0

    def send_for(duration):
        nonlocal now
        if duration is None:
            return
        end = now + duration
        tick = now
        while tick < end:
            writes.append((tick, remote.frames(tick)))
            tick += period_ms
        now = end

    def release(keys):
        remote.release(keys, now)
        gate.on_release(keys, now)

    for step in steps:
        if step.kind == "expect":
            expected.append(step.text)
            continue
        notes.append((now, step.source))
        if step.kind == "wait":
            send_for(step.duration_ms)
        elif step.kind == "press":
            gate.on_press(step.keys, now, step.line, bool(remote.held))
            remote.press(step.keys)
            send_for(step.duration_ms)
            release(step.keys)
        elif step.kind == "hold":
            gate.on_press(step.keys, now, step.line, bool(remote.held))
            remote.press(step.keys)
        elif step.kind == "release":
            if step.keys:
                release(step.keys)
            else:
                release(list(remote.held))
                remote.set_sticks(0.0, 0.0)
            send_for(step.duration_ms)
        elif step.kind == "stick":
            remote.set_sticks(step.forward, step.yaw)
            if step.duration_ms is not None:
                send_for(step.duration_ms)
                remote.set_sticks(0.0, 0.0)
        elif step.kind == "disconnect":
            remote.disconnect()
            gate.on_disconnect(now)
            writes.append((now, DISCONNECT_TEXT))
    # State changed by the last steps still has to go out once.
    writes.append((now, remote.frames(now)))
    writes = [(t, data) for t, data in writes if data]
    return CompiledSession(writes, notes, now, remote, gate.warnings, expected)


def load_session(path, period_ms):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    try:
        return compile_session(parse_script(text), period_ms)
    except ScriptError as error:
        raise ScriptError(f"{path}: {error}") from None


# --- the pseudo-terminal -----------------------------------------------------

class PtyLink:
    """A pty whose slave side stands in for the receiver's serial device.

    Holds the slave open for the whole session, so bytes written before the
    robot program opens the port wait in the line buffer (the receiver flushes
    them at open) and the master never sees a hang-up. Not thread-safe.
    """

    def __init__(self, link_path=None, replace=False):
        self.link_path = link_path
        self.saved_path = None
        self.master, self.slave = os.openpty()
        # Raw from the start: no echo and no newline translation before the
        # program applies its own settings.
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.slave_path = os.ttyname(self.slave)
        self.dropped_writes = 0
        if link_path:
            try:
                self._link(replace)
            except BaseException:
                self._close_fds()
                raise

    def _link(self, replace):
        if self._is_stale_link():
            # Left by a session that was killed before it could clean up.
            os.unlink(self.link_path)
        if os.path.lexists(self.link_path):
            if not replace:
                raise LinkError(f"{self.link_path} already exists; pass --replace to move it aside "
                                "for the session (it is put back at the end)")
            directory, name = os.path.split(self.link_path)
            self.saved_path = os.path.join(directory, f".{name}.remote_session-saved-{os.getpid()}")
            try:
                os.rename(self.link_path, self.saved_path)
            except OSError as error:
                self.saved_path = None
                raise LinkError(f"cannot move {self.link_path} aside: {error.strerror}") from None
            print(f"remote_session: moved {self.link_path} aside to {self.saved_path} for the "
                  "session; it is put back at the end", file=sys.stderr)
        try:
            os.symlink(self.slave_path, self.link_path)
        except OSError as error:
            self._restore_saved()
            raise LinkError(f"cannot create {self.link_path}: {error.strerror}") from None

    def _is_stale_link(self):
        return (os.path.islink(self.link_path) and not os.path.exists(self.link_path)
                and os.readlink(self.link_path).startswith("/dev/pts/"))

    def _restore_saved(self):
        if self.saved_path is None:
            return
        if os.path.lexists(self.link_path):
            print(f"remote_session: {self.link_path} was replaced meanwhile; "
                  f"the original is left at {self.saved_path}", file=sys.stderr)
        else:
            os.rename(self.saved_path, self.link_path)
        self.saved_path = None

    def write(self, data):
        """Write without blocking; a full line buffer (nobody reading) drops the write."""
        self._discard_input()
        try:
            written = os.write(self.master, data)
        except BlockingIOError:
            written = 0
        if written < len(data):
            self.dropped_writes += 1
        return written == len(data)

    def _discard_input(self):
        try:
            while os.read(self.master, 4096):
                pass
        except OSError:
            pass

    def close(self):
        if self.link_path and os.path.islink(self.link_path) \
                and os.readlink(self.link_path) == self.slave_path:
            os.unlink(self.link_path)
        self._restore_saved()
        self._close_fds()

    def _close_fds(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.master = self.slave = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- playing a session -------------------------------------------------------

class Clock:
    """Milliseconds since construction, on the monotonic clock."""

    def __init__(self):
        self.start = time.monotonic()

    def now_ms(self):
        return (time.monotonic() - self.start) * 1000.0

    def sleep_until(self, t_ms):
        delay = t_ms / 1000.0 - (time.monotonic() - self.start)
        if delay > 0:
            time.sleep(delay)


def say(quiet, text):
    if not quiet:
        print(f"[remote] {text}", flush=True)


def text_in_file(path, text, offset):
    """(found, new offset): looks for `text` in what was appended since `offset`."""
    try:
        with open(path, "rb") as handle:
            handle.seek(max(0, offset - len(text)))
            chunk = handle.read()
            return text.encode() in chunk, handle.tell()
    except FileNotFoundError:
        return False, offset


def wait_for_start(link, args):
    """Idle frames until the start text shows up in the watched log."""
    say(args.quiet, f"waiting for \"{args.start_text}\" in {args.watch_log}")
    idle = RemoteState()
    clock = Clock()
    offset, tick = 0, 0
    while True:
        found, offset = text_in_file(args.watch_log, args.start_text, offset)
        if found:
            return True
        if clock.now_ms() > args.start_timeout * 1000.0:
            print(f"remote_session: \"{args.start_text}\" did not appear in {args.watch_log} "
                  f"within {args.start_timeout:g} s", file=sys.stderr)
            return False
        link.write(idle.frames(tick))
        tick += args.period_ms
        clock.sleep_until(tick)


def play(link, session, args):
    clock = Clock()
    notes = collections.deque(session.notes)
    for t_ms, data in session.writes:
        clock.sleep_until(t_ms)
        while notes and notes[0][0] <= t_ms:
            note_time, source = notes.popleft()
            say(args.quiet, f"{note_time / 1000.0:7.2f} s  {source}")
        link.write(data)
    clock.sleep_until(session.duration_ms)
    for note_time, source in notes:
        say(args.quiet, f"{note_time / 1000.0:7.2f} s  {source}")
    say(args.quiet, f"{session.duration_ms / 1000.0:7.2f} s  session finished")


def hold(link, state, start_ms, seconds, period_ms):
    clock = Clock()
    tick = 0
    while seconds < 0 or tick < seconds * 1000.0:
        link.write(state.frames(start_ms + tick))
        tick += period_ms
        clock.sleep_until(tick)


def touch(path):
    with open(path, "a", encoding="utf-8"):
        pass


def run_scripted(args):
    session = load_session(args.script, args.period_ms)
    report_warnings(session)
    with PtyLink(args.link, args.replace) as link:
        announce_link(link, args)
        if args.watch_log and not wait_for_start(link, args):
            return 3
        play(link, session, args)
        if args.done_file:
            touch(args.done_file)
        if link.dropped_writes:
            say(args.quiet, f"{link.dropped_writes} writes dropped while nobody read the port")
        if args.hold_seconds:
            say(args.quiet, "holding the port open"
                + (" until stopped" if args.hold_seconds < 0 else f" for {args.hold_seconds:g} s"))
        hold(link, session.final_state, session.duration_ms, args.hold_seconds, args.period_ms)
    return 0


def announce_link(link, args):
    where = f"{args.link} -> {link.slave_path}" if args.link else link.slave_path
    say(args.quiet, f"remote port {where}")


def report_warnings(session):
    for warning in session.warnings:
        print(f"remote_session: warning: {warning}", file=sys.stderr)


# --- interactive mode --------------------------------------------------------

STICK_STEP = 0.1
TAP_MS = 400
TAP_GAP_MS = 400
INTERACTIVE_ACTIONS = {
    "s": "start", "u": "stand", "w": "walk", "r": "run", "f": "falltostand",
    "g": "swing", "h": "shake", "c": "cheer", "p": "position",
}
STICK_KEYS = {
    "i": (STICK_STEP, 0.0), "up": (STICK_STEP, 0.0),
    "k": (-STICK_STEP, 0.0), "down": (-STICK_STEP, 0.0),
    "j": (0.0, STICK_STEP), "left": (0.0, STICK_STEP),
    "l": (0.0, -STICK_STEP), "right": (0.0, -STICK_STEP),
}
ARROWS = {"A": "up", "B": "down", "C": "right", "D": "left"}
INTERACTIVE_HELP = """keys:
  s start (control on/off, button 9)   u stand (2+10)   w walk (2+5)   r run (2+6)
  g swing (7)   h hand shake (8)   c cheer (6)   f fall-to-stand (2+7)
  p position: back to stand (11)
  i/k or up/down: forward stick +/-0.1    j/l or left/right: yaw stick +/-0.1 (j = left)
  space or 0: sticks to centre    x: receiver disconnect text    ? help    q quit
each action is a 400 ms press followed by a 400 ms release; presses queue up
modes (control on): u stands up from any mode but standing; w walks from standing, running,
  a gesture or fall-to-stand; g/h/c only while walking or in another gesture; r from standing or
  walking; f from standing only; p back to standing from walking, running, a gesture or
  fall-to-stand; s switches control on or off from anywhere"""
PROMPT = "press ? for keys, q to quit"
# The policy each action's mode runs. Without its model the robot still enters the mode, and
# nothing but the hardware read's damping command reaches the joints there.
ACTION_MODELS = {"walk": "walk", "swing": "walk", "shake": "walk", "cheer": "walk",
                 "run": "run", "falltostand": "falltostand"}
MODEL_NAMES = {"walk": "walking", "run": "running", "falltostand": "stand-up"}
# action: (the mode it enters, the modes it is taken from, the actions that lead out of that mode)
ACTION_MODES = {
    "walk": ("walking", "standing, running, a gesture or fall-to-stand", ("stand", "run", "start")),
    "swing": ("arm-swing", "walking or another gesture", ("stand", "walk", "start")),
    "shake": ("hand-shake", "walking or another gesture", ("stand", "walk", "start")),
    "cheer": ("cheer", "walking or another gesture", ("stand", "walk", "start")),
    "run": ("running", "standing or walking", ("stand", "walk", "start")),
    "falltostand": ("fall-to-stand", "standing", ("stand", "walk", "start")),
}
EXIT_TEXTS = {"stand": "p or u stand", "walk": "w walks", "run": "r runs",
              "start": "s switches control off"}
CONTROL_ON_TEXT = "Start Control"
CONTROL_OFF_TEXT = "ShutDown Control"
# The controller's lines at the end of a model's load (the failed one follows any refusal line).
LOAD_FAILED_TEXT = "Load {} model failed !!!"
LOAD_DONE_TEXTS = ("Load {} model successfully !!!", "Load {} rknn model successfully !!!")
MODEL_KEYS = {"walk": "w", "run": "r", "falltostand": "f"}
LOG_VIEW_LAG_MS = 500


class KeyReader:
    """Single keys from stdin; arrow escape sequences become 'up', 'down', ..."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = ""
        self.eof = False

    def read_available(self, timeout):
        if self.eof:
            time.sleep(max(0.0, timeout))
            return []
        readable, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not readable:
            return []
        chunk = os.read(self.fd, 64)
        if not chunk:
            self.eof = True
            return []
        self.pending += chunk.decode("utf-8", "replace")
        keys = []
        while self.pending:
            if self.pending.startswith("\x1b"):
                if len(self.pending) < 3:
                    break
                keys.append(ARROWS.get(self.pending[2], "escape"))
                self.pending = self.pending[3:]
            else:
                keys.append(self.pending[0])
                self.pending = self.pending[1:]
        return keys


class TapQueue:
    """Queued button taps, each pressed for TAP_MS then released for TAP_GAP_MS."""

    def __init__(self, remote):
        self.remote = remote
        self.waiting = collections.deque()
        self.current = None
        self.next_free_ms = 0.0

    def add(self, keys):
        self.waiting.append(keys)

    def idle(self):
        return self.current is None and not self.waiting

    def advance(self, now_ms):
        if self.current is not None and now_ms >= self.current[1]:
            self.remote.release(self.current[0], now_ms)
            self.next_free_ms = now_ms + TAP_GAP_MS
            self.current = None
        if self.current is None and self.waiting and now_ms >= self.next_free_ms:
            keys = self.waiting.popleft()
            self.remote.press(keys)
            self.current = (keys, now_ms + TAP_MS)


class LogFollower:
    """New whole lines of a growing log file."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def new_lines(self):
        if not self.path:
            return []
        try:
            with open(self.path, "rb") as handle:
                handle.seek(self.offset)
                chunk = handle.read()
        except FileNotFoundError:
            return []
        self.offset += len(chunk)
        *lines, self.partial = (self.partial + chunk).split(b"\n")
        return [line.decode("utf-8", "replace").rstrip("\r") for line in lines]


class RobotView:
    """What the emulator knows of the robot: whether control is on (from its console lines when a
    log is watched, else unknown) and which models it did not load (given, or seen failing)."""

    def __init__(self, unloaded=()):
        self.control_on = None
        self.unloaded = set(unloaded)

    def see(self, line):
        """A note for the user about a console line, or None."""
        text = line.strip()
        if text == CONTROL_ON_TEXT:
            self.control_on = True
        elif text == CONTROL_OFF_TEXT:
            self.control_on = False
            return "control is off: the joints are damped; press s to switch it on again"
        for model, name in MODEL_NAMES.items():
            if text == LOAD_FAILED_TEXT.format(model):
                self.unloaded.add(model)
                mode = ACTION_MODES[model][0]
                return (f"the {name} model did not load, yet {MODEL_KEYS[model]} still enters the "
                        f"{mode} mode, where every joint is only damped (kp 0, kd 0.1); on a real "
                        "robot that drops a standing robot")
            if text in (done.format(model) for done in LOAD_DONE_TEXTS):
                self.unloaded.discard(model)
        return None

    def note_for(self, action):
        """What `action` does beyond what the key list says, or None."""
        if action != "start" and self.control_on is False:
            return "control is off, so this does nothing: press s first"
        model = ACTION_MODELS.get(action)
        if model in self.unloaded:
            mode, sources, exits = ACTION_MODES[action]
            # Only the ways out to a mode whose joints are driven.
            ways_out = ", ".join(EXIT_TEXTS[exit] for exit in exits
                                 if ACTION_MODELS.get(exit) not in self.unloaded)
            return (f"the robot program loaded no {MODEL_NAMES[model]} model, yet from {sources} "
                    f"the robot enters the {mode} mode: without its model every joint is only "
                    f"damped (kp 0, kd 0.1) until a key leads out ({ways_out}); "
                    "on a real robot it falls")
        return None


def handle_key(key, remote, taps, link, robot=None):
    """Apply one typed key; False when the user asked to quit."""
    robot = robot or RobotView()
    if key == "q":
        return False
    if key in INTERACTIVE_ACTIONS:
        action = INTERACTIVE_ACTIONS[key]
        taps.add(parse_buttons(action))
        buttons = "+".join(str(b) for b in ACTIONS[action])
        note = robot.note_for(action)
        print(f"[remote] {action} (buttons {buttons})" + (f": {note}" if note else ""), flush=True)
    elif key in STICK_KEYS:
        d_forward, d_yaw = STICK_KEYS[key]
        forward = min(1.0, max(-1.0, round(remote.forward + d_forward, 2)))
        yaw = min(1.0, max(-1.0, round(remote.yaw + d_yaw, 2)))
        remote.set_sticks(forward, yaw)
        print(f"[remote] sticks forward {forward:+.1f} yaw {yaw:+.1f}", flush=True)
    elif key in (" ", "0"):
        remote.set_sticks(0.0, 0.0)
        print("[remote] sticks centred", flush=True)
    elif key == "x":
        remote.disconnect()
        taps.waiting.clear()
        taps.current = None
        link.write(DISCONNECT_TEXT)
        print("[remote] disconnect text sent; silent until the next key", flush=True)
    elif key == "?":
        print(INTERACTIVE_HELP, flush=True)
    else:
        print(f"[remote] no action on {key!r}; {PROMPT}", flush=True)
    return True


class CbreakTerminal:
    """Single-key input on a terminal for the duration of a with-block."""

    def __init__(self, fd):
        self.fd = fd
        self.saved = termios.tcgetattr(fd) if os.isatty(fd) else None

    def __enter__(self):
        if self.saved is not None:
            tty.setcbreak(self.fd)
        return self

    def __exit__(self, *exc):
        if self.saved is not None:
            termios.tcsetattr(self.fd, termios.TCSADRAIN, self.saved)


def run_interactive(args):
    remote = RemoteState()
    taps = TapQueue(remote)
    reader = KeyReader(sys.stdin.fileno())
    robot = RobotView(args.unloaded)
    log = LogFollower(args.watch_log)
    with PtyLink(args.link, args.replace) as link, CbreakTerminal(reader.fd):
        announce_link(link, args)
        # Keys typed meanwhile wait in the terminal; the list comes after the program's start-up.
        if args.watch_log:
            if not wait_for_start(link, args):
                return 3
            # Whoever shows the watched log to the user polls it: give the start-up lines time to
            # appear before the key list.
            hold(link, remote, 0.0, LOG_VIEW_LAG_MS / 1000.0, args.period_ms)
        print(INTERACTIVE_HELP, flush=True)
        print(f"[remote] {PROMPT}", flush=True)
        clock = Clock()
        tick = 0.0
        running = True
        notes = collections.deque()  # (due time, text): shown after the line they answer
        while running or not taps.idle():
            for line in log.new_lines():
                note = robot.see(line)
                if note:
                    notes.append((clock.now_ms() + LOG_VIEW_LAG_MS, note))
            while notes and notes[0][0] <= clock.now_ms():
                print(f"[remote] {notes.popleft()[1]}", flush=True)
            for key in reader.read_available((tick - clock.now_ms()) / 1000.0):
                running = running and handle_key(key, remote, taps, link, robot)
            running = running and not reader.eof
            now = clock.now_ms()
            if now >= tick:
                taps.advance(now)
                link.write(remote.frames(now))
                tick += args.period_ms
        # Let the last releases reach the robot before the port disappears; with a done file the
        # port stays until whoever waits for it has stopped the robot program.
        remote.release_all(clock.now_ms())
        hold(link, remote, clock.now_ms(), MIN_RELEASE_GAP_MS / 1000.0, args.period_ms)
        if args.done_file:
            touch(args.done_file)
        if args.hold_seconds:
            hold(link, remote, clock.now_ms(), args.hold_seconds, args.period_ms)
    return 0


# --- inspection --------------------------------------------------------------

def print_frames(args):
    session = load_session(args.script, args.period_ms)
    report_warnings(session)
    mode = "every write" if args.all_ticks else "writes whose content changed"
    print(f"# one write every {args.period_ms} ms; showing {mode}; session lasts "
          f"{session.duration_ms} ms")
    previous = None
    for t_ms, data in session.writes:
        if data == previous and not args.all_ticks:
            continue
        previous = data
        if data == DISCONNECT_TEXT:
            print(f"{t_ms:8d} ms  {data.hex(' ').upper()}  receiver disconnect text {data!r}")
            continue
        for frame in find_frames(data):
            print(f"{t_ms:8d} ms  {frame.hex(' ').upper()}  {describe_frame(frame)}")
    return 0


def print_expected(args):
    session = load_session(args.script, args.period_ms)
    for line in session.expected:
        print(line)
    return 0


# --- command line --------------------------------------------------------------

def build_parser():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("script", nargs="?", help="session file to play or inspect")
    parser.add_argument("--link", help="path to link to the pty slave (e.g. /dev/remote)")
    parser.add_argument("--replace", action="store_true",
                        help="move an existing file at --link aside and restore it on exit")
    parser.add_argument("--period-ms", type=int, default=DEFAULT_PERIOD_MS,
                        help="interval between writes (default %(default)s)")
    parser.add_argument("--hold-seconds", type=float, default=0.0,
                        help="keep the pty open this long after the session; < 0: until stopped")
    parser.add_argument("--interactive", action="store_true", help="drive the remote from the keyboard")
    parser.add_argument("--frames", action="store_true", help="print the session's frames in hex and exit")
    parser.add_argument("--all-ticks", action="store_true", help="with --frames: print every periodic write")
    parser.add_argument("--print-expected", action="store_true",
                        help="print the session's expect lines and exit")
    parser.add_argument("--watch-log", help="start the session when --start-text appears in this file")
    parser.add_argument("--start-text", default="Start Control",
                        help="text that starts the session (default \"%(default)s\")")
    parser.add_argument("--start-timeout", type=float, default=120.0,
                        help="seconds to wait for the start text (default %(default)s)")
    parser.add_argument("--done-file", help="create this file when the session has been played")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    parser.add_argument("--unloaded", action="append", default=[], choices=sorted(MODEL_NAMES),
                        help="--interactive: a model the robot program did not load (repeatable); "
                             "its keys say that its mode leaves the joints damped")
    return parser


def stop_on_sigterm(signum, frame):
    raise SystemExit(0)


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.period_ms <= 0:
        parser.error("--period-ms must be positive")
    if not args.interactive and not args.script:
        parser.error("give a session file, or --interactive")
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    signal.signal(signal.SIGHUP, stop_on_sigterm)
    try:
        if args.frames:
            return print_frames(args)
        if args.print_expected:
            return print_expected(args)
        if args.interactive:
            return run_interactive(args)
        return run_scripted(args)
    except (ScriptError, LinkError) as error:
        print(f"remote_session: {error}", file=sys.stderr)
        return 2 if isinstance(error, ScriptError) else 1
    except OSError as error:
        print(f"remote_session: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of --frames output (e.g. `head`) went away early.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
