"""Tests of the remote-control emulator (tools/remote_session.py) and the demo summary."""

import os
import pathlib
import re
import subprocess
import sys
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

import demo_summary  # noqa: E402
import remote_session as rs  # noqa: E402

EXAMPLE_SESSION = REPO / "example" / "remote_session.txt"


# --- encoding ------------------------------------------------------------------

def test_crc_check_value():
    assert rs.crc16_xmodem(b"123456789") == 0x31C3


@pytest.mark.parametrize("frame, expected_hex", [
    (rs.stick_frame(rs.STICK_FORWARD, 1.0), "55 aa 00 02 00 03 84 69 37"),
    (rs.key_frame(8, True), "55 aa 00 01 08 00 01 cf 34"),
])
def test_reference_frames_byte_for_byte(frame, expected_hex):
    assert frame == bytes.fromhex(expected_hex)


@pytest.mark.parametrize("position, raw", [
    (1.0, 900), (0.5, 1324), (0.0, 2048), (-0.5, 2772), (-1.0, 3196),
])
def test_stick_raw_values_at_extremes_centre_and_half(position, raw):
    assert rs.stick_raw_value(position) == raw
    assert rs.stick_position(raw) == position


def test_stick_positions_survive_the_receivers_decoding():
    for step in range(-100, 101):
        position = step / 100
        decoded = rs.stick_position(rs.stick_raw_value(position))
        assert abs(decoded - position) <= 0.5 / 848 + 1e-12, position
        assert (decoded > 0) == (position > 0) and (decoded < 0) == (position < 0)


@pytest.mark.parametrize("position", [1.01, -1.5, float("nan")])
def test_stick_positions_outside_the_range_are_refused(position):
    with pytest.raises(ValueError):
        rs.stick_raw_value(position)


def test_receiver_centre_band_reads_zero():
    for raw in (1749, 2000, 2048, 2347):
        assert rs.stick_position(raw) == 0.0
    assert rs.stick_position(1748) == 0.0


@pytest.mark.parametrize("spec, keys", [
    ("start", [9]), ("stand", [2, 10]), ("walk", [2, 3]), ("run", [2, 4]),
    ("falltostand", [2, 5]), ("swing", [5]), ("shake", [7]), ("cheer", [4]),
    ("position", [6]), ("1", [8]), ("12", [11]), ("2+10", [2, 10]), ("k136", [136]),
    ("walk+2", [2, 3]),
])
def test_buttons_map_to_the_remotes_key_codes(spec, keys):
    assert rs.parse_buttons(spec) == keys


@pytest.mark.parametrize("spec", ["3", "0", "13", "jump", "k256", "2+", ""])
def test_buttons_without_a_key_are_refused(spec):
    with pytest.raises(rs.ScriptError):
        rs.parse_buttons(spec)


def test_decode_rejects_a_wrong_check_value():
    frame = bytearray(rs.key_frame(9, True))
    frame[8] ^= 1
    with pytest.raises(ValueError):
        rs.decode_frame(bytes(frame))
    assert rs.find_frames(b"\x00\x55" + bytes(frame) + rs.key_frame(9, False)) == [rs.key_frame(9, False)]


def test_disconnect_text_matches_both_receiver_patterns_in_one_read():
    text = rs.DISCONNECT_TEXT
    assert len(text) > 30 and b"OK+D" in text
    status = [i for i in range(len(text) - 7)
              if text[i:i + 5] == b"\xff\r\nST" and text[i + 7:i + 8] == b"d"]
    assert status
    assert not rs.find_frames(text)


# --- session scripts -------------------------------------------------------------

def frames_of(data):
    return [rs.decode_frame(f) for f in rs.find_frames(data)]


CENTRE = [(rs.MSG_STICK, 0, 2048), (rs.MSG_STICK, 1, 2048)]


def test_script_compiles_into_the_expected_writes():
    session = rs.compile_session(rs.parse_script(
        "# comment\n"
        "press walk for 40   # modifier first\n"
        "stick 0.5 -1 for 20\n"
        "disconnect\n"
        "wait 40\n"
        "expect STAND2WALK\n"), period_ms=20)
    pressed = [(1, 2, 1), (1, 3, 1)]
    released = [(1, 3, 0), (1, 2, 0)]
    assert [(t, frames_of(d) if d != rs.DISCONNECT_TEXT else "text") for t, d in session.writes] == [
        (0, pressed + CENTRE),
        (20, pressed + CENTRE),
        (40, released + [(2, 0, 1324), (2, 1, 3196)]),
        (60, "text"),
    ]
    assert session.duration_ms == 100
    assert session.expected == ["STAND2WALK"]
    assert session.final_state.connected is False


def test_releases_repeat_for_a_while_then_stop():
    session = rs.compile_session(rs.parse_script("press 9 for 300\nwait 300"), period_ms=20)
    release_times = [t for t, d in session.writes if (1, 9, 0) in frames_of(d)]
    assert release_times == list(range(300, 300 + rs.RELEASE_REPEAT_MS, 20))
    assert all(frames_of(d)[-2:] == CENTRE for _, d in session.writes)


def test_hold_and_release_keep_buttons_down_across_steps():
    session = rs.compile_session(rs.parse_script(
        "hold 2\nwait 300\nhold 10\nwait 300\nrelease 10\nwait 300\nrelease\nwait 300"), period_ms=100)
    keys = [[f[1:] for f in frames_of(d) if f[0] == rs.MSG_KEY] for _, d in session.writes]
    assert keys[0] == [(2, 1)]
    assert keys[3] == [(2, 1), (10, 1)]
    assert keys[6] == [(10, 0), (2, 1)]
    assert keys[9] == [(2, 0)]
    assert keys[-1] == []
    assert not session.warnings


@pytest.mark.parametrize("script, warning", [
    ("press walk for 100\nwait 400", "held only 100 ms"),
    ("press walk for 400\nwait 100\npress run for 400", "after 100 ms"),
    ("press swing for 400\npress walk for 400", "after 0 ms"),
])
def test_presses_the_sampling_can_miss_are_warned(script, warning):
    warnings = rs.compile_session(rs.parse_script(script)).warnings
    assert len(warnings) == 1 and warning in warnings[0]


@pytest.mark.parametrize("line, message", [
    ("jump 100", "unknown step"),
    ("wait", "wait takes one duration"),
    ("wait 1.5m", "bad duration"),
    ("press walk", "press takes"),
    ("press walk for 100 200", "`for` takes exactly one duration"),
    ("stick 1.5 0", "outside -1..1"),
    ("stick 0.5", "stick takes"),
    ("expect", "expect needs"),
    ("press 4 for 100", "button 4 has no key"),
])
def test_bad_lines_name_their_line_number(line, message):
    with pytest.raises(rs.ScriptError) as error:
        rs.parse_script(f"wait 10\n{line}\n")
    assert str(error.value).startswith("line 2: ") and message in str(error.value)


def test_durations_accept_milliseconds_and_seconds():
    assert [rs.parse_duration(d) for d in ("400", "400ms", "1.5s", "0")] == [400, 400, 1500, 0]


# --- the example session under the controller's sampling rules --------------------

ROWS = [  # (down, not down, flag button, callback)
    ((9,), (), 9, "start"), ((7,), (2,), 7, "swing"), ((8,), (2,), 8, "shake"),
    ((6,), (2, 1), 6, "cheer"), ((11,), (), 11, "position"), ((2, 10), (), 10, "switch"),
    ((2, 5), (), 5, "walk"), ((2, 6), (), 6, "run"), ((2, 7), (), 7, "falltostand"),
]
GESTURES_AND_WALK = {"WALK", "SWING", "SHAKE", "CHEER"}
CALLBACKS = {  # callback: (allowed source modes, target, console line)
    "walk": ({"STAND", "RUN", "SWING", "SHAKE", "CHEER", "FALLTOSTAND"}, "WALK", "STAND2WALK"),
    "run": ({"STAND", "WALK"}, "RUN", "STAND2RUN"),
    "falltostand": ({"STAND"}, "FALLTOSTAND", "STAND2 FALLTOSTAND"),
    "position": (GESTURES_AND_WALK | {"RUN", "FALLTOSTAND"}, "STAND", "position walktostand"),
    "swing": (GESTURES_AND_WALK - {"SWING"}, "SWING", "WALK2SWING"),
    "shake": (GESTURES_AND_WALK - {"SHAKE"}, "SHAKE", "WALK2SHARK"),
    "cheer": (GESTURES_AND_WALK - {"CHEER"}, "CHEER", "WALK2CHEER"),
}


class SampledController:
    """The controller's view of the remote: latest buttons, sampled every 200 ms."""

    def __init__(self):
        self.buttons = [0] * 14
        self.down, self.used = set(), set()
        self.mode, self.control_on = "LIE", True  # demo_controller's own start
        self.lines = ["Start Control"]

    def receive(self, data):
        if data == rs.DISCONNECT_TEXT:
            self.buttons = [0] * 14
        for msg_type, key, value in frames_of(data):
            if msg_type == rs.MSG_KEY and key in rs.KEY_BUTTONS:
                self.buttons[rs.KEY_BUTTONS[key]] = 1 if value == 1 else 0

    def sample(self):
        for index, value in enumerate(self.buttons):
            if value == 0:
                self.down.discard(index)
                self.used.discard(index)
            else:
                self.down.add(index)
        for down, not_down, flag, callback in ROWS:
            if set(down) <= self.down and not set(not_down) & self.down and flag not in self.used:
                self.act(callback)
                self.used.add(flag)

    def act(self, callback):
        if callback == "start":
            self.control_on = not self.control_on
            self.mode = "LIE" if self.control_on else "DEFAULT"
            self.lines.append("Start Control" if self.control_on else "ShutDown Control")
        elif callback == "switch":
            if self.control_on and self.mode != "STAND":
                self.mode = "STAND"
        else:
            sources, target, line = CALLBACKS[callback]
            if self.mode in sources:
                self.mode = target
                self.lines.append(line)


def play_sampled(session, first_sample_ms, gate_ms=201):
    controller = SampledController()
    writes = iter(session.writes)
    pending = next(writes, None)
    t = first_sample_ms
    while t <= session.duration_ms + 1000:
        while pending is not None and pending[0] <= t:
            controller.receive(pending[1])
            pending = next(writes, None)
        controller.sample()
        t += gate_ms
    return controller


@pytest.mark.parametrize("first_sample_ms", range(0, 200, 13))
def test_example_session_reaches_its_expected_lines_at_any_sampling_phase(first_sample_ms):
    session = rs.load_session(EXAMPLE_SESSION, rs.DEFAULT_PERIOD_MS)
    assert not session.warnings
    controller = play_sampled(session, first_sample_ms)
    assert controller.lines == session.expected
    assert controller.mode == "DEFAULT" and controller.control_on is False


def test_example_session_expects_the_demo_tour():
    expected = rs.load_session(EXAMPLE_SESSION, rs.DEFAULT_PERIOD_MS).expected
    assert expected == ["Start Control", "STAND2WALK", "WALK2SWING", "STAND2WALK", "STAND2RUN",
                        "position walktostand", "ShutDown Control"]


# --- the pseudo-terminal end to end ------------------------------------------------

# Generous, for a loaded machine: every wait ends as soon as its process or link is there.
PATIENCE_S = 30.0
# The pty's input is gone once the tool closes it: the hold keeps it open long enough for a reader
# that a loaded machine runs late to take the last frames.
READER_HOLD_S = "1.5"


def run_tool(*args, **kwargs):
    return subprocess.Popen([sys.executable, str(REPO / "tools" / "remote_session.py"), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def wait_for_link(path, process, timeout=PATIENCE_S):
    deadline = time.monotonic() + timeout
    while not os.path.islink(path):
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, "the link did not appear"
        time.sleep(0.01)


def read_port(path, keep_reading):
    """Everything the port delivers while keep_reading() holds or until the pty goes away."""
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    data = b""
    try:
        while keep_reading():
            try:
                chunk = os.read(fd, 4096)
            except BlockingIOError:
                time.sleep(0.01)
                continue
            except OSError:  # EIO: the emulator closed the master side
                break
            if not chunk:
                break
            data += chunk
    finally:
        os.close(fd)
    return data


def test_reading_the_linked_port_yields_the_sessions_frames(tmp_path):
    script = tmp_path / "session.txt"
    script.write_text("press walk for 300\nstick 0.5 0 for 200\ndisconnect\n")
    link = tmp_path / "remote"
    process = run_tool(str(script), "--link", str(link), "--hold-seconds", READER_HOLD_S, "--quiet")
    wait_for_link(link, process)
    data = read_port(link, lambda: process.poll() is None)
    assert process.wait(timeout=PATIENCE_S) == 0
    assert not os.path.lexists(link)
    frames = rs.find_frames(data)
    assert sum(len(f) for f in frames) + len(rs.DISCONNECT_TEXT) == len(data)
    decoded = [rs.decode_frame(f) for f in frames]
    assert decoded[:2] == [(1, 2, 1), (1, 3, 1)]
    assert (1, 3, 0) in decoded and (2, 0, 1324) in decoded
    assert rs.DISCONNECT_TEXT in data


def test_an_existing_file_at_the_link_is_refused_or_put_back(tmp_path):
    script = tmp_path / "session.txt"
    script.write_text("wait 50\n")
    link = tmp_path / "remote"
    link.write_text("original")
    refused = run_tool(str(script), "--link", str(link), "--quiet")
    assert refused.wait(timeout=PATIENCE_S) == 1
    assert "--replace" in refused.communicate()[1].decode()
    replaced = run_tool(str(script), "--link", str(link), "--replace", "--hold-seconds", "-1", "--quiet")
    wait_for_link(link, replaced)
    assert os.readlink(link).startswith("/dev/pts/")
    replaced.terminate()
    assert replaced.wait(timeout=PATIENCE_S) == 0
    assert link.read_text() == "original"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["remote", "session.txt"]


def test_typed_keys_go_out_as_taps(tmp_path):
    link = tmp_path / "remote"
    process = run_tool("--interactive", "--link", str(link), "--hold-seconds", READER_HOLD_S,
                       stdin=subprocess.PIPE)
    wait_for_link(link, process)
    process.stdin.write(b"wi")
    process.stdin.close()
    data = read_port(link, lambda: process.poll() is None)
    assert process.wait(timeout=PATIENCE_S) == 0
    decoded = [rs.decode_frame(f) for f in rs.find_frames(data)]
    assert decoded.index((1, 2, 1)) < decoded.index((1, 3, 1)) < decoded.index((1, 3, 0))
    assert (2, 0, rs.stick_raw_value(0.1)) in decoded
    assert decoded[-2:] == CENTRE


@pytest.mark.parametrize("unloaded, control_on, action, note", [
    # An unloaded model's mode is still entered, and its ways out leave out modes as undriven.
    (["falltostand"], True, "falltostand",
     "the robot program loaded no stand-up model, yet from standing the robot enters the"
     " fall-to-stand mode: without its model every joint is only damped (kp 0, kd 0.1) until a key"
     " leads out (p or u stand, w walks, s switches control off); on a real robot it falls"),
    (["walk", "falltostand"], True, "falltostand", "(p or u stand, s switches control off)"),
    (["run"], True, "run", "from standing or walking the robot enters the running mode"),
    (["walk"], True, "swing", "from walking or another gesture the robot enters the arm-swing mode"),
    (["falltostand"], True, "walk", None),
    # With control off nothing but the start button acts.
    (["falltostand"], False, "falltostand", "control is off, so this does nothing: press s first"),
    ([], False, "position", "control is off, so this does nothing: press s first"),
    ([], False, "start", None),
    ([], None, "walk", None),  # no console watched: nothing known
])
def test_key_notes_say_what_the_robot_does(unloaded, control_on, action, note):
    robot = rs.RobotView(unloaded)
    robot.control_on = control_on
    given = robot.note_for(action)
    assert (given is None) == (note is None), given
    assert note is None or note in given


def test_a_failed_load_seen_in_the_console_is_said_and_noted_on_its_keys():
    robot = rs.RobotView()
    robot.control_on = True
    assert robot.see("Load model refused (vora/policy_run.onnx): observations_size ...") is None
    assert robot.see("Load run model failed !!!") == (
        "the running model did not load, yet r still enters the running mode, where every joint"
        " is only damped (kp 0, kd 0.1); on a real robot that drops a standing robot")
    assert "loaded no running model, yet from standing or walking" in robot.note_for("run")
    assert robot.note_for("walk") is None
    # A later load that succeeds drives the mode again.
    assert robot.see("Load run model successfully !!!") is None
    assert robot.note_for("run") is None


def test_arrow_keys_arrive_as_names_even_when_split():
    read_fd, write_fd = os.pipe()
    reader = rs.KeyReader(read_fd)
    try:
        os.write(write_fd, b"\x1b[Aw\x1b")
        assert reader.read_available(1.0) == ["up", "w"]
        os.write(write_fd, b"[D")
        assert reader.read_available(1.0) == ["left"]
    finally:
        os.close(read_fd)
        os.close(write_fd)


def test_frames_mode_prints_hex_without_a_pty(tmp_path):
    script = tmp_path / "session.txt"
    script.write_text("press 1 for 300\n")
    process = run_tool(str(script), "--frames")
    out, _ = process.communicate(timeout=PATIENCE_S)
    assert process.returncode == 0
    assert "55 AA 00 01 08 00 01 CF 34  key 8 (button 1) pressed" in out.decode()


# --- the summary -------------------------------------------------------------------

DEMO_LOG = """cur path is /work/example
Load walk model successfully !!!
Load run model successfully !!!
loadModel ret 1
Start Control
Cycle time exceeded error threshold by: 0.000123s, cycle time: 0.001623s, threshold: 0.0005s
STAND2WALK
WALK2SWING
STAND2WALK
STAND2RUN
position walktostand
ShutDown Control
""".splitlines()


def test_summary_of_a_complete_demo():
    counts = demo_summary.FrameCounts(frames=25002, bus_start_frames=2)
    config = demo_summary.LoopConfig(loop_hz=1000, threshold_s=0.0005)
    text, ok = demo_summary.summarize(DEMO_LOG, DEMO_LOG[4:5] + DEMO_LOG[6:], counts=counts,
                                      config=config, elapsed=25.0)
    assert ok
    assert "models: walk loaded, run loaded" in text
    assert "7 of 7 in order, all reached" in text
    assert "control cycles: 25000 at 1000 Hz, counted by the virtual EtherCAT segment" in text
    assert "cycle-time lines: 1, in 0.004% of the cycles; worst: 1.62 ms" in text


@pytest.mark.parametrize("log, expected, fragment", [
    ([l.replace("ret 1", "ret 0") for l in DEMO_LOG], [], "run FAILED"),
    (DEMO_LOG[:1], [], "walk no load line, run no \"loadModel ret\" line"),
    (DEMO_LOG, ["STAND2RUN", "STAND2WALK", "WALK2CHEER"], "1 of 3 in order"),
])
def test_summary_reports_what_is_missing(log, expected, fragment):
    text, ok = demo_summary.summarize(log, expected)
    assert not ok and fragment in text


INIT_FAILED_LOG = """cur path is /work/example
[EtherCAT Init] Initializing on eth0
ethercat init failed
hardware init failed
""".splitlines()


# A start that failed: the program ended by itself with a failure status before its start was
# through; the result says so and the last lines say why.
@pytest.mark.parametrize("log, program, status, stopped, failed", [
    (INIT_FAILED_LOG, None, 1, False, True),
    (INIT_FAILED_LOG, "toy", 1, False, True),
    (INIT_FAILED_LOG, "toy", 134, False, True),
    (INIT_FAILED_LOG + ["hardware init success", "user: fault"], "toy", 1, False, False),
    (DEMO_LOG, None, 1, False, False),       # control had come on: not its start
    (INIT_FAILED_LOG, None, 130, True, False),  # stopped by the run
    (INIT_FAILED_LOG, "toy", 0, False, False),
])
def test_summary_says_when_the_start_failed(log, program, status, stopped, failed):
    text, ok = demo_summary.summarize(log, [], program=program, exit_status=status,
                                      stopped_by_run=stopped)
    name = program or "demo_controller"
    ended = f"was ended by signal {status - 128}" if status > 128 else f"ended with exit status {status}"
    before = 'before "hardware init success"' if program else "before control came on"
    assert (f"start failed: {name} {ended} {before}; its last lines:\n"
            "  [EtherCAT Init] Initializing on eth0\n  ethercat init failed\n  hardware init failed\n"
            in text) == failed, text
    assert (f"the start failed ({name} {ended} {before}; why: its last lines above)" in text) == failed, text
    if failed:
        assert not ok


@pytest.mark.parametrize("log, notes", [
    (DEMO_LOG, []),
    ([l.replace("Load run model successfully", "Load run model failed") for l in DEMO_LOG], ["run"]),
    (["Load walk model failed !!!", "Load run model failed !!!"], ["walk", "run"]),
    # A later load that succeeded counts.
    (["Load walk model failed !!!", "Load walk model successfully !!!"], []),
])
def test_summary_points_out_that_a_mode_whose_load_failed_leaves_the_joints_damped(log, notes):
    text, _ = demo_summary.summarize(log, [])
    found = re.findall(r"^(\w+) load failed: the \w+ key \(buttons 2 \+ \d\) still switches to \w+, "
                       r"and with no model every joint stays on the damping command \(kp 0, kd 0.1\), "
                       r"as the fall-to-stand key does without its model; on a real robot that drops a "
                       r"standing robot$", text, re.M)
    assert found == notes, text
