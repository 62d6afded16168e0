"""Tests of the demonstration run (scripts/run.sh, scripts/run_demo.sh and their helpers): the
private /dev, runs side by side, the cycle count and the folded console."""

import os
import pathlib
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

import demo_console  # noqa: E402
import demo_summary  # noqa: E402
import hardware_config  # noqa: E402
import remote_session  # noqa: E402

PROGRAM = REPO / "build" / "src" / "demo_controller"
RUN_DEMO = REPO / "scripts" / "run_demo.sh"
# Generous, for a loaded machine: a run ends as soon as its session is over.
RUN_PATIENCE_S = 180

SHORT_SESSION = """expect Start Control
wait 600
press start for 400
expect ShutDown Control
wait 600
"""


# --- the pieces --------------------------------------------------------------------

def fold(lines):
    folder = demo_console.ConsoleFolder()
    shown = [out for line in lines for out in folder.feed(line)]
    return shown + folder.finish()


def test_console_folds_the_slave_listing_into_one_line():
    shown = fold(["[EtherCAT Init] Mapped slaves.",
                  "[SLAVE 1]", "  IN  112 bytes, 896 bits", "  OUT 88 bytes, 704 bits", "  medulla ", "",
                  "[SLAVE 2]", "  IN  80 bytes, 640 bits", "  OUT 8 bytes, 64 bits", "  imu_rc ", "",
                  "[EtherCAT Init] segments : 1 : 688 0 0 0",
                  "[EtherCAT Init] Requesting operational state for all slaves..."])
    assert shown == ["[EtherCAT Init] Mapped slaves.",
                     "[run_demo] (bus slaves: medulla, imu_rc; listing in the log)",
                     "[EtherCAT Init] Requesting operational state for all slaves..."]


def test_console_folds_observation_histories_and_later_cycle_time_lines():
    late = "Cycle time exceeded error threshold by: 0.0001s, cycle time: 0.0021s, threshold: 0.001s"
    shown = fold(["STAND2WALK", "0 0 0 0", "-0.0002 1.5e-05 0.1", "STAND2RUN", "0 0",
                  late, late, late, late, late, "ShutDown Control"])
    history = "[run_demo] (observation history printed by the policy: in the log)"
    assert shown == ["STAND2WALK", history, "STAND2RUN", history, late, late, late,
                     "[run_demo] (further cycle-time lines: in the log only; the summary counts them)",
                     "ShutDown Control"]


def test_frame_counts_come_from_the_published_file(tmp_path):
    published = tmp_path / "frames"
    published.write_bytes(struct.pack("<QQ", 1234, 2))
    counts = demo_summary.read_frame_counts(published)
    assert (counts.frames, counts.cycles) == (1234, 1232)
    published.write_bytes(b"\0" * 5)
    assert demo_summary.read_frame_counts(published) is None


PROBE_TABLES = """jitter probe: 1000 cycles per mode at 1000 Hz, both loops SCHED_FIFO 90
[SLAVE 1]
  IN  112 bytes, 896 bits

            late p50       p99     p99.9       max     rate Hz  work p99       max    >1ms
idle (damping)
  bare          40.1     100.2     300.5     800.1     1000.00
  control       41.0     120.3     310.2     900.4     1000.00     150.0     300.0       0
  lateness p99 ratio control/bare: 1.20   rate error: +0.000 %
walking (test policy)
  bare          42.1     110.2     320.5    2500.0     1000.00
  control       45.0     130.3     330.2     950.4     1000.00     400.0     700.0       0
  lateness p99 ratio control/bare: 1.18   rate error: +0.000 %
""".splitlines()


def test_cycle_time_lines_are_set_against_the_bare_loop_of_the_walking_mode():
    probe = demo_summary.read_probe(PROBE_TABLES)
    assert probe["mode"] == "walking (test policy)" and probe["bare"][3] == 2500.0
    late = "Cycle time exceeded error threshold by: {}s, cycle time: {}s, threshold: 0.001s"
    lines = [late.format(0.0005, 0.0025), late.format(0.003, 0.005)]
    text = "\n".join(demo_summary.cycle_time_report(
        lines, demo_summary.FrameCounts(1002, 2), demo_summary.LoopConfig(1000, 0.001), probe))
    assert "cycle-time lines: 2, in 0.2% of the cycles; worst: 5 ms" in text
    assert "at worst 2.5 ms late; the kit's control loop (walking (test policy)): p99 130 us" in text
    assert "1 of the lines are later than the bare loop's worst" in text


EXAMPLE_HWCONFIG = (REPO / "example" / "config" / "hwconfig.yaml").read_bytes()


def hwconfig_with(key, value):
    return re.sub(rb"(?m)^" + key.encode() + rb":.*$", f"{key}: {value}".encode(), EXAMPLE_HWCONFIG)


def make_special(path, kind):
    if kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/null")


# What the run scripts make of a hardware configuration: the remote port's problem (None: the
# emulator can stand in), and the loop figures the summary uses.
@pytest.mark.parametrize("content, problem, loop", [
    (EXAMPLE_HWCONFIG, None, (1000, 0.001)),
    # Read as the program reads it: CRLF line ends, another quoting, a comment after the value.
    (EXAMPLE_HWCONFIG.replace(b"\n", b"\r\n"), None, (1000, 0.001)),
    (hwconfig_with("remote_port", "'/dev/remote'   # the emulator"), None, (1000, 0.001)),
    (hwconfig_with("cycle_time_error_threshold", ".inf"), None, (1000, None)),
    (hwconfig_with("cycle_time_error_threshold", ".nan"), None, (1000, None)),
    (hwconfig_with("loop_frequency", "1e3"), None, (1000, 0.001)),
    (hwconfig_with("loop_frequency", "0"), None, (None, 0.001)),
    (hwconfig_with("remote_port", '"/dev/ttyUSB0"'),
     'remote_port in H is "/dev/ttyUSB0"; the emulator stands in for the serial receiver, which'
     ' is used only with "/dev/remote"', (1000, 0.001)),
    (hwconfig_with("remote_port", ""), 'remote_port in H is ""', (1000, 0.001)),
    (re.sub(rb"(?m)^remote_port:.*\n", b"", EXAMPLE_HWCONFIG),
     "H has no remote_port; the emulator stands in", (1000, 0.001)),
    (EXAMPLE_HWCONFIG + b"loop_frequency: 500\n",
     "H is not valid YAML at line 50, column 1: duplicated key 'loop_frequency'", (None, None)),
    (hwconfig_with("net_card", '"eth0'), "H is not valid YAML at line 14, column 15: ", (None, None)),
    (b"- remote_port\n", "H holds no map of keys", (None, None)),
    ("directory", "H is a directory, not a file", (None, None)),
    ("fifo", "H is a FIFO (named pipe), not a file", (None, None)),
    ("device", "H is a character device, not a file", (None, None)),
], ids=["example", "crlf", "quoting", "inf", "nan", "1e3", "rate 0", "another port", "empty port",
        "no port", "duplicated key", "unclosed quote", "a list", "directory", "fifo", "device"])
def test_hardware_configuration_is_read_as_yaml_and_its_faults_named(tmp_path, content, problem, loop):
    path = tmp_path / "hwconfig.yaml"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        make_special(path, content)
    # A reader that opened a FIFO would wait for a writer: this one lets it go on, and tells.
    writer_opened = threading.Event()
    if content == "fifo":
        def writer():
            with open(path, "wb"):
                writer_opened.set()
        threading.Thread(target=writer, daemon=True).start()
    try:
        found = hardware_config.remote_port_problem(hardware_config.read(path, "H"), "H")
    except hardware_config.ConfigError as error:
        found = str(error)
    config = demo_summary.read_loop_config(path)
    if content == "fifo":
        opened_by_reader = writer_opened.is_set()
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))  # the writer's partner, at last
        assert not opened_by_reader, "the FIFO was opened"
    assert (found is None) == (problem is None), found
    assert problem is None or found.startswith(problem), found
    assert (config.loop_hz, config.threshold_s) == loop


def isolated_script(tmp_path, script):
    """A copy of a run script whose set-up is a stub that fails at once: a script that starts its
    work in spite of a usage error ends quickly, without installing or building anything."""
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    shutil.copy(REPO / "scripts" / script, scripts / script)
    (scripts / "setup.sh").write_text('echo "[setup] stub"; exit 1\n')
    return scripts / script


@pytest.mark.parametrize("script, args", [("run.sh", ["--bogus"]), ("run.sh", ["a", "b"]),
                                          ("run_demo.sh", ["-x"]), ("run.sh", ["no-such-session.txt"]),
                                          ("run_demo.sh", ["--program", "no-such-program"]),
                                          ("test.sh", ["--bogus"]), ("test.sh", ["build"]),
                                          ("test.sh", ["--help", "x"])])
def test_a_mistyped_option_gives_the_usage_line(script, args, tmp_path):
    result = subprocess.run(["bash", str(isolated_script(tmp_path, script)), *args],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert f"usage: bash scripts/{script}" in result.stderr
    assert result.stdout == ""  # nothing was set up or built


@pytest.mark.parametrize("kind, message", [
    ("missing", "no program 'P'"),
    ("folder", "'P' is a folder, not a program"),
    ("not executable", "'P' is not executable (chmod +x 'P' makes it so)"),
    ("fifo", "'P' is not a regular file, so not a program"),
])
def test_a_program_that_cannot_be_run_is_named_with_the_reason(kind, message, tmp_path):
    program = tmp_path / "prog"
    if kind == "folder":
        program.mkdir()
    elif kind == "not executable":
        program.write_text("#!/bin/sh\n")
    elif kind == "fifo":
        os.mkfifo(program)
    result = subprocess.run(["bash", str(isolated_script(tmp_path, "run_demo.sh")), "--program",
                             str(program)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert f"run_demo.sh: {message.replace('P', str(program))}\n" in result.stderr


@pytest.mark.parametrize("script, shown, progress", [
    ("run.sh", "bash scripts/run.sh --interactive", "[run]"),
    # The last form of its header: the listing stops after the whole header, not before.
    ("test.sh", "JOBS=4 bash scripts/test.sh", "==="),
])
def test_help_works_without_building(script, shown, progress, tmp_path):
    result = subprocess.run(["bash", str(isolated_script(tmp_path, script)), "--help"],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    assert shown in result.stdout
    assert progress not in result.stdout and "[setup]" not in result.stdout


# --- whole runs ------------------------------------------------------------------------

def namespaces_allowed():
    command = ["unshare", "--mount", "--propagation", "private", "true"]
    if os.geteuid() != 0:
        command[1:1] = ["--user", "--map-root-user"]
    return shutil.which("unshare") and subprocess.run(command, capture_output=True).returncode == 0


needs_program = pytest.mark.skipif(
    not PROGRAM.exists() or not namespaces_allowed(),
    reason="needs build/src/demo_controller and a private mount namespace (root, or user namespaces)")


def demo_environment(tmp_path):
    return dict(os.environ, TAVRIN_DEMO_RUNS=str(tmp_path / "runs"), TAVRIN_DEMO_JITTER_CYCLES="0")


def start_run(tmp_path, *args, prefix=(), **kwargs):
    return subprocess.Popen([*prefix, "bash", str(RUN_DEMO), *args], env=demo_environment(tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def finish(process):
    output, _ = process.communicate(timeout=RUN_PATIENCE_S)
    return process.returncode, output


def kept_console(output):
    match = re.search(r"^full console \(.*\): (\S+)$", output, re.M)
    assert match, output
    path = pathlib.Path(match.group(1))
    return path if path.is_absolute() else REPO / path


def check_cycle_count(output):
    """The count is the segment's, so it can never exceed the periods the program ran."""
    cycles = int(re.search(r"^control cycles: (\d+) at 1000 Hz", output, re.M).group(1))
    ran_s = float(re.search(r"^program: ran ([0-9.]+) s", output, re.M).group(1))
    # The run time is printed to 0.1 s: allow for its rounding.
    assert 0 < cycles <= (ran_s + 0.05) * 1000 + 1, output


@needs_program
def test_a_run_leaves_a_receiver_at_dev_remote_alone(tmp_path):
    session = tmp_path / "session.txt"
    session.write_text(SHORT_SESSION)
    had_remote = os.path.lexists("/dev/remote")
    # A namespace of the test's own stands for a robot whose /dev holds its receiver.
    robot = tmp_path / "robot-dev"
    robot.mkdir()
    stand_in = f"""set -e
mount --rbind /dev {robot}
mount -t tmpfs tmpfs /dev
for e in {robot}/*; do ln -s "$e" /dev/$(basename "$e"); done
echo receiver > /dev/remote
bash {RUN_DEMO} {session}; status=$?
[ -f /dev/remote ] && [ "$(cat /dev/remote)" = receiver ] || {{ echo "RECEIVER CHANGED"; exit 9; }}
exit $status"""
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace[1:1] = ["--user", "--map-root-user"]
    process = subprocess.Popen([*namespace, "bash", "-c", stand_in], env=demo_environment(tmp_path),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    status, output = finish(process)
    assert status == 0, output
    assert "result: the demonstration worked" in output
    check_cycle_count(output)
    assert os.path.lexists("/dev/remote") == had_remote


@needs_program
def test_two_runs_at_once_each_have_their_own_remote_and_log(tmp_path):
    session = tmp_path / "session.txt"
    session.write_text(SHORT_SESSION)
    had_remote = os.path.lexists("/dev/remote")
    runs = [start_run(tmp_path, str(session)) for _ in range(2)]
    results = [finish(run) for run in runs]
    for status, output in results:
        assert status == 0, output
        assert "session expectations: 2 of 2 in order, all reached" in output
        assert "remote port could not be opened" not in output
        check_cycle_count(output)
    consoles = [kept_console(output) for _, output in results]
    assert consoles[0] != consoles[1]
    for console in consoles:
        text = console.read_text()
        # The kept log holds what the terminal view folded away.
        assert "[SLAVE 4]" in text and "Start Control" in text
    assert os.path.lexists("/dev/remote") == had_remote


needs_namespace = pytest.mark.skipif(
    not namespaces_allowed(), reason="needs a private mount namespace (root, or user namespaces)")


def own_program(tmp_path, body, hwconfig=None):
    """A working directory with the example's hardware configuration (or `hwconfig`, bytes) and a
    shell script as the program; their paths."""
    workdir = tmp_path / "work"
    (workdir / "config").mkdir(parents=True, exist_ok=True)
    if hwconfig is None:
        shutil.copy(REPO / "example" / "config" / "hwconfig.yaml", workdir / "config")
    else:
        (workdir / "config" / "hwconfig.yaml").write_bytes(hwconfig)
    program = tmp_path / "toy"
    program.write_text("#!/bin/sh\n" + body)
    program.chmod(0o755)
    return program, workdir


def ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@needs_namespace
@pytest.mark.parametrize("started, interrupt", [
    ("from a terminal", "ctrl-c"),
    # A background job of a script, or nohup under one: the run starts with SIGINT ignored.
    ("with SIGINT ignored", "ctrl-c"),
    # kill or timeout: the signal reaches the script alone, which passes it on.
    ("with SIGINT ignored", "sigterm to the script"),
])
def test_own_program_without_a_session_ended_by_ctrl_c_is_a_clean_end(tmp_path, started, interrupt):
    # Without a session the run lasts until Ctrl-C, which reaches the program too; a program that
    # keeps SIGINT's default action ends on it with status 130 and has still run as it should.
    program, workdir = own_program(tmp_path, 'echo "toy: running"\nexec sleep 100\n')
    run = start_run(tmp_path, "--program", str(program), "--config", str(workdir),
                    start_new_session=True,
                    preexec_fn=ignore_sigint if started == "with SIGINT ignored" else None)
    console = None
    deadline = time.monotonic() + RUN_PATIENCE_S
    while time.monotonic() < deadline and run.poll() is None:
        found = list((tmp_path / "runs").glob("*/console.log"))
        if found and "toy: running" in found[0].read_text():
            console = found[0]
            break
        time.sleep(0.1)
    assert console is not None, finish(run)[1]
    if interrupt == "ctrl-c":
        os.killpg(run.pid, signal.SIGINT)  # the terminal's Ctrl-C: the whole foreground group
    else:
        run.send_signal(signal.SIGTERM)
    status, output = finish(run)
    assert "stopped by signal 2 (SIGINT), run interrupted by the user" in output, output
    assert "result: toy ran and ended cleanly" in output, output
    assert status == 0, output


@pytest.mark.parametrize("hwconfig, message", [
    ("fifo", "H is a FIFO (named pipe), not a file: the program reads its remote port and loop "
             "rate from a YAML file there"),
    ("directory", "H is a directory, not a file"),
    (None, "missing H: the program reads its remote port and loop rate from it"),
    (hwconfig_with("remote_port", '"/dev/ttyUSB0"').replace(b"\n", b"\r\n"),
     'remote_port in H is "/dev/ttyUSB0"; the emulator stands in for the serial receiver, which'
     ' is used only with "/dev/remote"'),
], ids=["fifo", "directory", "missing", "another port, crlf"])
def test_a_hardware_configuration_the_run_cannot_use_stops_it_before_the_start(tmp_path, hwconfig,
                                                                                message):
    program, workdir = own_program(tmp_path, "touch started\n")
    path = workdir / "config" / "hwconfig.yaml"
    path.unlink()
    if isinstance(hwconfig, bytes):
        path.write_bytes(hwconfig)
    elif hwconfig is not None:
        make_special(path, hwconfig)
    status, output = finish(start_run(tmp_path, "--program", str(program), "--config", str(workdir)))
    assert status == 1, output
    assert output.startswith(f"[run_demo] {message.replace('H', str(path))}"), output
    assert output.count("\n") == 1, output  # one line, however the file's lines end
    assert not (workdir / "started").exists()


@needs_namespace
def test_own_program_with_a_crlf_hardware_configuration_runs(tmp_path):
    # The program reads CRLF line ends as LF; so does the run.
    program, workdir = own_program(tmp_path, 'echo "toy: ran"\n',
                                   hwconfig=EXAMPLE_HWCONFIG.replace(b"\n", b"\r\n"))
    status, output = finish(start_run(tmp_path, "--program", str(program), "--config", str(workdir)))
    assert "result: toy ran and ended cleanly" in output, output
    assert status == 0, output


@needs_namespace
def test_own_program_whose_start_fails_is_reported_as_a_failed_start(tmp_path):
    program, workdir = own_program(
        tmp_path, 'echo "toy: starting"\necho "hardware init failed" >&2\nexit 1\n')
    status, output = finish(start_run(tmp_path, "--program", str(program), "--config", str(workdir)))
    assert status == 1, output
    assert ('start failed: toy ended with exit status 1 before "hardware init success"; its last '
            "lines:\n  toy: starting\n  hardware init failed\n") in output, output
    assert ('result: toy did NOT run as expected: the start failed (toy ended with exit status 1 '
            'before "hardware init success"; why: its last lines above)') in output, output


@needs_namespace
def test_a_working_directory_the_user_cannot_write_stops_the_run_with_a_clear_message(tmp_path):
    # An installed tree: config/ is there, but runs/ and logs/ cannot be made beside it. The
    # folder is made read-only by a bind mount in a namespace of the test's own (root may write
    # any folder whose file system is writable).
    started = tmp_path / "started"  # not in the working directory, which the program cannot write
    program, workdir = own_program(tmp_path, f"touch {started}\n")
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace[1:1] = ["--user", "--map-root-user"]
    read_only = (f"set -e; mount --bind {workdir} {workdir}; mount -o remount,bind,ro {workdir}; "
                 f"exec bash {RUN_DEMO} --program {program} --config {workdir}")
    environment = dict(demo_environment(tmp_path))
    del environment["TAVRIN_DEMO_RUNS"]  # the run folders go below the working directory
    status, output = finish(subprocess.Popen(
        [*namespace, "bash", "-c", read_only], env=environment, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True))
    assert status == 1, output
    assert output == (f"[run_demo] cannot write in {workdir}/runs: a run keeps its folder in runs/ of"
                      " the working directory, and the program writes its log to logs/ there; for a"
                      " folder you cannot write (an installed tree), copy its config/ (and vora/) to"
                      " a folder of your own and pass that to --config\n")
    assert not started.exists()


@needs_program
def test_a_refused_run_policy_is_pointed_out_as_leaving_the_joints_damped(tmp_path):
    # The example's configuration with a running policy whose frame does not fit its section.
    workdir = tmp_path / "work"
    shutil.copytree(REPO / "example" / "config", workdir / "config")
    subprocess.run([sys.executable, str(REPO / "tools" / "make_policies.py"), str(workdir / "vora")],
                   check=True, capture_output=True, timeout=RUN_PATIENCE_S)
    ac = workdir / "config" / "vora_ac.yaml"
    ac.write_text(ac.read_text().replace("observations_size: 64", "observations_size: 63", 1))
    session = tmp_path / "session.txt"
    session.write_text(SHORT_SESSION)
    status, output = finish(start_run(tmp_path, "--config", str(workdir), str(session)))
    assert status == 1, output
    assert "Load run model failed !!!" in output
    assert "models: walk loaded, run FAILED" in output
    assert ("run load failed: the run key (buttons 2 + 6) still switches to running, and with no "
            "model every joint stays on the damping command (kp 0, kd 0.1), as the fall-to-stand "
            "key does without its model; on a real robot that drops a standing robot") in output
    assert "walk load failed" not in output


# Each key from standing (and the ways out of the fall-to-stand mode, entered without its model):
# (key, the controller's mode line it leads to or None, the emulator's note on the key or None).
# The stand-up move prints no line; the second fall-to-stand entry shows that u stood the robot up.
NO_STANDUP_MODEL = ("the robot program loaded no stand-up model, yet from standing the robot enters"
                    " the fall-to-stand mode: without its model every joint is only damped (kp 0,"
                    " kd 0.1) until a key leads out (p or u stand, w walks, s switches control off);"
                    " on a real robot it falls")
CONTROL_OFF_NOTE = "control is off, so this does nothing: press s first"
KEY_TOUR = [
    ("u", None, None),  # lying: the stand-up move
    ("u", None, None), ("g", None, None), ("h", None, None), ("c", None, None), ("p", None, None),
    ("w", "STAND2WALK", None), ("p", "position walktostand", None),
    ("r", "STAND2RUN", None), ("p", "position walktostand", None),
    ("f", "STAND2 FALLTOSTAND", NO_STANDUP_MODEL),
    ("r", None, None), ("u", None, None),
    ("f", "STAND2 FALLTOSTAND", NO_STANDUP_MODEL),
    ("w", "STAND2WALK", None), ("p", "position walktostand", None),
    ("s", "ShutDown Control", None),
]
AFTER_CONTROL_OFF = [("w", None, CONTROL_OFF_NOTE)]
KEY_ECHO = re.compile(r"^\[remote\] (\w+) \(buttons [0-9+]+\)(?:: (.*))?$", re.M)


@needs_program
def test_interactive_keys_from_standing_do_what_the_emulator_says(tmp_path):
    master, slave = os.openpty()
    run = start_run(tmp_path, "--interactive", stdin=slave)
    os.close(slave)
    received = b""
    deadline = time.monotonic() + RUN_PATIENCE_S

    # Reads the pipe's descriptor itself: a buffered readline() after select() would leave lines
    # that arrived in the same chunk in the file object's buffer, where select() never sees them.
    def wait_for(text):
        nonlocal received
        while text not in received.decode(errors="replace"):
            assert time.monotonic() < deadline, received.decode(errors="replace")
            readable, _, _ = select.select([run.stdout], [], [], 1.0)
            if readable:
                chunk = os.read(run.stdout.fileno(), 4096)
                assert chunk, received.decode(errors="replace")
                received += chunk

    try:
        wait_for("press ? for keys, q to quit")
        # The keys queue up as taps; the notes are given as they are typed.
        os.write(master, "".join(key for key, _, _ in KEY_TOUR).encode())
        wait_for("control is off: the joints are damped; press s to switch it on again")
        os.write(master, b"w")
        wait_for(CONTROL_OFF_NOTE)
        os.write(master, b"q")
        output, _ = run.communicate(timeout=RUN_PATIENCE_S)
    finally:
        if run.poll() is None:
            run.kill()
        os.close(master)
    output = received.decode(errors="replace") + output
    assert run.returncode == 0, output
    assert "remote port could not be opened" not in output
    assert "result: the demonstration worked" in output

    tour = KEY_TOUR + AFTER_CONTROL_OFF
    keys = [remote_session.INTERACTIVE_ACTIONS[key] for key, _, _ in tour]
    echoed = KEY_ECHO.findall(output)
    assert [action for action, _ in echoed] == keys, output
    assert [note or None for _, note in echoed] == [note for _, _, note in tour], output
    # The controller's own account, in the kept console: the terminal view interleaves it with the
    # emulator's lines in no fixed order.
    reported = demo_summary.mode_lines(demo_summary.read_lines(kept_console(output)))
    assert reported == ["Start Control"] + [line for _, line, _ in tour if line]
