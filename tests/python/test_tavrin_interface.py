"""Tests of the Python module tavrin_interface.

Records and argument checking run in this process (importing starts nothing); everything that
starts the controller runs as a script in a process of its own on the virtual robot (conftest).
"""

import json
import re
import subprocess
import sys

import numpy as np
import pytest

import remote_session
import tavrin_interface as ti
from conftest import REPO, SCRIPT_TIMEOUT_S, assert_clean_end, wait_for

JOINT_NAMES = [
    "arm_l1_joint", "arm_l2_joint", "arm_l3_joint", "arm_l4_joint",
    "leg_l1_joint", "leg_l2_joint", "leg_l3_joint", "leg_l4_joint", "leg_l5_joint",
    "arm_r1_joint", "arm_r2_joint", "arm_r3_joint", "arm_r4_joint",
    "leg_r1_joint", "leg_r2_joint", "leg_r3_joint", "leg_r4_joint", "leg_r5_joint",
]


# --- records ----------------------------------------------------------------------------------

def test_new_records_are_zero_with_their_attributes_in_joint_order():
    state = ti.JointState()
    names = [name for name in vars(ti.JointState) if not name.startswith("_")]
    assert names == JOINT_NAMES
    assert all(getattr(state, name) == 0.0 for name in JOINT_NAMES)
    state.leg_r5_joint = 2  # float fields take ints
    assert state.leg_r5_joint == 2.0

    cmd = ti.MotorCmd()
    assert (cmd.pos, cmd.vel, cmd.tau, cmd.kp, cmd.kd, cmd.motor_id) == (0.0,) * 5 + (0,)
    motor = ti.MotorState()
    assert (motor.pos, motor.vel, motor.tau, motor.motor_id, motor.error) == (0.0,) * 3 + (0, 0)
    assert not hasattr(motor, "temperature")


@pytest.mark.parametrize("record, field, value", [
    (ti.MotorCmd, "motor_id", 70000),
    (ti.MotorCmd, "motor_id", -1),
    (ti.MotorCmd, "motor_id", 1.5),
    (ti.MotorState, "motor_id", 65536),
    (ti.MotorState, "error", 256),
    (ti.MotorState, "error", -1),
    (ti.MotorCmd, "kp", "20"),
])
def test_fields_refuse_values_out_of_their_type(record, field, value):
    item = record()
    with pytest.raises(TypeError):
        setattr(item, field, value)
    assert getattr(item, field) == 0


@pytest.mark.parametrize("record, field, length, dtype", [
    (ti.VoraImuData, "ori", 4, np.float64),
    (ti.VoraImuData, "ori_cov", 9, np.float64),
    (ti.VoraImuData, "angular_vel", 3, np.float64),
    (ti.VoraImuData, "angular_vel_cov", 9, np.float64),
    (ti.VoraImuData, "linear_acc", 3, np.float64),
    (ti.VoraImuData, "linear_acc_cov", 9, np.float64),
    (ti.joydata, "axes", 2, np.float64),
    (ti.joydata, "button", 14, np.int32),
])
def test_array_fields_are_read_only_copies(record, field, length, dtype):
    item = record()
    array = getattr(item, field)
    assert isinstance(array, np.ndarray)
    assert array.shape == (length,) and array.dtype == dtype
    assert not array.any()
    assert array.base is None  # its own memory, no view of the record
    array[0] = 7
    assert getattr(item, field)[0] == 0
    with pytest.raises(AttributeError):
        setattr(item, field, np.ones(length, dtype=dtype))


def test_control_mode_is_a_closed_enumeration():
    assert not hasattr(ti, "USERMODE") and not hasattr(ti, "DEFAULT")
    assert ti.ControlMode.USERMODE.value == 0 and ti.ControlMode.DEFAULT.value == 1
    assert ti.ControlMode.USERMODE == ti.ControlMode.USERMODE
    assert ti.ControlMode.USERMODE != 0 and ti.ControlMode.DEFAULT != 1
    assert ti.ControlMode.USERMODE != ti.ControlMode.DEFAULT


def test_controller_methods_in_binding_order():
    methods = [name for name in vars(ti.Controllerbase) if not name.startswith("_")]
    assert methods == ["init", "loadModel", "get_joint_state", "set_joint", "get_jsdata",
                       "get_imu_data", "start", "setcallback", "setpycallback"]
    assert ti.__doc__ is None


@pytest.mark.parametrize("call", [
    lambda c: c.init(1),
    lambda c: c.init(None),
    lambda c: c.set_joint(None),
    lambda c: c.set_joint(3),
    lambda c: c.setcallback(lambda: None),
    lambda c: c.setcallback(None),
    lambda c: c.setcallback(0),
    lambda c: c.loadModel("walk"),
    lambda c: c.setpycallback(5),
], ids=["init-int", "init-none", "set_joint-none", "set_joint-int", "setcallback-callable",
        "setcallback-none", "setcallback-int", "loadModel-one-arg", "setpycallback-int"])
def test_wrong_argument_types_raise_type_error_before_any_call(call):
    # None of these reaches the controller: this process never starts it.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(ti.Controllerbase())


# --- the controller, one process per script ---------------------------------------------------

def test_default_mode_of_the_1_2_9_library(robot):
    result = robot.run("""
        import tavrin_interface as ti
        c = ti.Controllerbase()
        print("init ->", c.init(ti.ControlMode.DEFAULT))
        print("walk ->", c.loadModel("walk", "vora"))
        for name in ("falltostand", "wlak", "", "Walk"):
            print(repr(name), "->", c.loadModel(name, "vora"))
        try:
            c.loadModel("run", "no-such-folder")
        except RuntimeError as e:
            print("run -> RuntimeError", type(e).__name__)
    """)
    assert_clean_end(result)
    out = result.stdout
    assert "tavrin_sdk ver:  1.2.9   \n" in out
    assert "init -> " in out
    assert "walk -> True" in out
    # The 1.2.9 library knows "walk" and "run" only: any other name loads nothing, says so in one
    # line and gives False, so a script's typo does not read as a loaded model.
    last = "'Walk' -> False\n"
    refusals = out.split("walk -> True\n", 1)[1].split(last, 1)[0] + last
    known = '; this library\'s models are "walk" and "run"\n'
    assert refusals == (
        'Load model refused: this library has no fall-to-stand controller; its models are "walk" '
        'and "run"\n'
        "'falltostand' -> False\n"
        'Load model refused: unknown model "wlak"' + known + "'wlak' -> False\n"
        'Load model refused: unknown model ""' + known + "'' -> False\n"
        'Load model refused: unknown model "Walk"' + known + "'Walk' -> False\n")
    assert "run -> RuntimeError" in out


def test_two_facades_share_one_controller(robot):
    result = robot.run("""
        import time
        import tavrin_interface as ti
        a, b = ti.Controllerbase(), ti.Controllerbase()
        a.init(ti.ControlMode.DEFAULT)
        a.start()                   # control on: the robot lies down (arm_l2 to 0.3)
        # Until the move is through, however slowly a loaded machine runs the cycles.
        deadline = time.monotonic() + 30
        while abs(b.get_joint_state()[1].pos - 0.3) > 0.01 and time.monotonic() < deadline:
            time.sleep(0.05)
        print("b sees", b.get_joint_state()[1].pos)
        b.start()                   # the same toggle: control off again
    """)
    assert_clean_end(result)
    assert "Start Control\n" in result.stdout
    assert float(result.stdout.split("b sees ", 1)[1].split()[0]) == pytest.approx(0.3, abs=0.03)
    assert "ShutDown Control\n" in result.stdout


# (file, the first text to replace or None to remove the file, replacement, the call that fails,
#  what the error says after the file's name)
FILE_FAULTS = [
    ("hwconfig.yaml", "loop_frequency: 1000\n", "", "init",
     'the key "loop_frequency" is missing'),
    ("hwconfig.yaml", None, "", "init", "the file cannot be opened"),
    ("vora_ac.yaml", "    cycle_time: 0.64", "", "walk",
     'the key "walk: control: cycle_time" is missing'),
    ("vora_ac.yaml", "      leg_l4_joint: 0.55\n", "", "walk",
     'the key "walk: init_state: default_joint_angle: leg_l4_joint" is missing'),
    ("vora_ac.yaml", "    cycle_time: 0.5", "    cycle_time: short", "run",
     'the value of "run: control: cycle_time" (line '),
    ("vora_ac.yaml", None, "", "walk", "the file cannot be opened"),
    # the joints' entries that followed the map are left under a key nothing reads
    ("vora_ac.yaml", "    stiffness:  # kp by joint name\n", "    stiffness: [60, 60]\n    unused:\n",
     "walk", 'the value of "walk: control: stiffness" (line 28) is a list; it must map joint names '
     "to values (leg_l1_joint: 60)"),
]


@pytest.mark.parametrize("name, line, replacement, failing, message", FILE_FAULTS,
                         ids=["hw-key", "hw-file", "walk-key", "walk-joint", "run-value", "ac-file",
                              "walk-gain-list"])
def test_configuration_errors_name_the_file_and_the_key(robot, name, line, replacement, failing,
                                                        message):
    path = robot.workdir / "config" / name
    if line is None:
        path.unlink()
    else:
        text = path.read_text()
        assert line in text
        path.write_text(text.replace(line, replacement, 1))
    result = robot.run("""
        import tavrin_interface as ti
        c = ti.Controllerbase()
        try:
            print("init ->", c.init(ti.ControlMode.DEFAULT))
            print("walk ->", c.loadModel("walk", "vora"))
            print("run ->", c.loadModel("run", "vora"))
        except RuntimeError as e:    # the type callers catch stays the same
            print("RuntimeError:", e)
    """)
    assert_clean_end(result)
    out = result.stdout
    assert f"RuntimeError: cannot read the configuration file {path.resolve()}: {message}" in out, out
    loaded = {"init": [], "walk": ["init"], "run": ["init", "walk"]}[failing]
    assert [step for step in ("init", "walk", "run") if f"{step} -> " in out] == loaded, out


def test_values_the_motors_cannot_take_are_refused_at_load(robot):
    # The motor codec would clamp them every cycle: kp to 500, the position to +-12.5 rad.
    result = robot.run("""
        import pathlib
        import tavrin_interface as ti
        path = pathlib.Path("config/vora_ac.yaml")
        shipped = path.read_text()
        c = ti.Controllerbase()
        c.init(ti.ControlMode.DEFAULT)
        for old, new in (("      leg_l4_joint: 200\\n", "      leg_l4_joint: 1e30\\n"),
                         ("      leg_l4_joint: 0.55\\n", "      leg_l4_joint: 100\\n"),
                         ("", "")):
            path.write_text(shipped.replace(old, new, 1))
            print("walk ->", c.loadModel("walk", "vora"))
    """)
    assert_clean_end(result)
    out = result.stdout
    refused = "Load model refused (vora/policy_walk.onnx): "
    assert refused + "stiffness leg_l4_joint is 1e+30, above the largest kp 500 its motor takes\n" in out, out
    assert (refused + "default_joint_angle leg_l4_joint is 100 rad, outside its motor's position range "
            "-12.5 to 12.5\n") in out, out
    assert [line for line in out.splitlines() if line.startswith("walk -> ")] == [
        "walk -> False", "walk -> False", "walk -> True"], out


# Settings the start cannot run with: init prints one line naming the key and the value and
# returns False before the hardware starts. The module's library starts the serial receiver
# whatever remote_port names, so its rate is checked with any remote_port.
START_REFUSALS = [
    ("loop_frequency", "0", "invalid loop_frequency 0 in config/hwconfig.yaml: it must be a positive "
     "rate in Hz"),
    ("remote_baudrate", "57600", "invalid remote_baudrate 57600 in config/hwconfig.yaml: the serial "
     "remote receiver takes 115200 or 9600"),
    ("remote_baudrate", "12345", "invalid remote_baudrate 12345 in config/hwconfig.yaml: the serial "
     "remote receiver takes 115200 or 9600"),
]


@pytest.mark.parametrize("key, value, line", START_REFUSALS, ids=["loop", "baud-57600", "baud-12345"])
def test_settings_the_start_cannot_run_with_make_init_return_false(robot, key, value, line):
    robot.set_hw(key, value)
    result = robot.run("""
        import tavrin_interface as ti
        print("init ->", ti.Controllerbase().init(ti.ControlMode.DEFAULT))
    """)
    assert_clean_end(result)
    out = result.stdout
    assert f"tavrin_sdk ver:  1.2.9   \n{line}\ninit -> False\n" in out, out
    assert "hardware init" not in out and "serial port" not in out, out


def test_a_missing_model_file_is_named(robot):
    result = robot.run("""
        import tavrin_interface as ti
        c = ti.Controllerbase()
        c.init(ti.ControlMode.DEFAULT)
        try:
            c.loadModel("walk", "no-such-folder")
        except RuntimeError as e:
            print("RuntimeError:", e)
    """)
    assert_clean_end(result)
    assert "RuntimeError: cannot load the model file no-such-folder/policy_walk.onnx: " in result.stdout


USER_MODE_SCRIPT = """
    import json, sys, time
    import tavrin_interface as ti

    LEFT_OUT = 6                    # leg_l3: commanded to move, then left out of every cycle
    stand = ti.JointState()
    stand.arm_l2_joint, stand.arm_r2_joint = 0.3, -0.3
    stand.leg_l4_joint = stand.leg_r4_joint = 0.3215
    targets = [getattr(stand, name) for name in {names!r}]

    c = ti.Controllerbase()
    seen = {{"calls": 0, "axes": [0, 0], "button": [0] * 14, "ori_norm": 0.0, "left_out": False}}

    def cycle():
        seen["calls"] += 1
        joints = c.get_joint_state()
        imu = c.get_imu_data()
        remote = c.get_jsdata()
        seen["ori_norm"] = float((imu.ori ** 2).sum())
        if remote.axes.any():
            seen["axes"] = remote.axes.tolist()
        if remote.button.any():
            seen["button"] = remote.button.tolist()
        for i in range(18):
            cmd = ti.MotorCmd()
            cmd.motor_id = i
            if i == LEFT_OUT:
                if seen["left_out"]:
                    continue        # this joint gets the damping command
                cmd.vel, cmd.kd = -0.5, 2.0   # keeps moving while commanded
            else:
                cmd.pos, cmd.kp, cmd.kd = targets[i], 20.0, 0.5
            c.set_joint(cmd)
        return "ignored"

    def wait_cycles(count):         # counted, not timed: a loaded machine runs fewer per second
        until = seen["calls"] + count
        while seen["calls"] < until:
            time.sleep(0.01)

    c.setpycallback(cycle)
    assert c.init(ti.ControlMode.USERMODE) is True
    wait_cycles(1500)
    moving = c.get_joint_state()[LEFT_OUT]
    seen["left_out"] = True
    wait_cycles(1000)
    before = c.get_joint_state()[LEFT_OUT].pos
    wait_cycles(500)
    after = c.get_joint_state()[LEFT_OUT]
    joints = c.get_joint_state()
    seen.update(moving_vel=moving.vel, still_vel=after.vel, drift=after.pos - before,
                positions=[j.pos for j in joints], ids=[j.motor_id for j in joints])
    print("RESULT " + json.dumps(seen))
"""


def result_of(result):
    line = next(l for l in result.stdout.splitlines() if l.startswith("RESULT "))
    return json.loads(line[len("RESULT "):])


def test_user_mode_script_drives_all_joints_from_the_callable(robot):
    remote = robot.with_remote()
    remote.hold(remote_session.stick_frame(remote_session.STICK_FORWARD, 1.0),
                remote_session.key_frame(remote_session.BUTTON_KEY_CODES[9], True))
    result = robot.run(USER_MODE_SCRIPT.format(names=JOINT_NAMES))
    assert_clean_end(result)
    seen = result_of(result)
    assert seen["calls"] > 3000           # one call per cycle: the waits count 3000 cycles
    assert seen["ids"] == list(range(18))
    stand = {"arm_l2_joint": 0.3, "arm_r2_joint": -0.3, "leg_l4_joint": 0.3215, "leg_r4_joint": 0.3215}
    for i, name in enumerate(JOINT_NAMES):
        if i != 6:
            assert seen["positions"][i] == pytest.approx(stand.get(name, 0.0), abs=0.02), name
    # Commanded, the left-out joint moved; left out, it is damped to a stop.
    assert seen["moving_vel"] < -0.1
    assert abs(seen["still_vel"]) < 0.01 and abs(seen["drift"]) < 0.005
    assert seen["ori_norm"] == pytest.approx(1.0, abs=1e-3)
    # The remote on the test's pseudo-terminal, though remote_port is no /dev/remote.
    assert seen["axes"] == [0.0, 1.0]
    assert seen["button"][9] == 1


def test_set_joint_refuses_a_motor_id_beyond_the_joint_records(robot):
    result = robot.run("""
        import tavrin_interface as ti
        c = ti.Controllerbase()
        c.init(ti.ControlMode.USERMODE)
        before = [j.pos for j in c.get_joint_state()]
        cmd = ti.MotorCmd()
        cmd.motor_id, cmd.pos, cmd.kp = 25, 1.0, 50.0
        c.set_joint(cmd)
        c.set_joint(cmd)
        print("unchanged", [j.pos for j in c.get_joint_state()] == before)
    """)
    assert_clean_end(result)
    assert result.stdout.count("set_joint: motor_id 25 is out of range (0-17 joints, 18-19 spare records), command ignored\n") == 1
    assert "unchanged True" in result.stdout


def test_a_later_setpycallback_replaces_the_callable(robot):
    result = robot.run("""
        import time
        import tavrin_interface as ti
        calls = {"a": 0, "b": 0}
        class A:
            def __call__(self):
                calls["a"] += 1
                return 42           # discarded
            def __del__(self):
                print("a dropped", flush=True)
        a = A()
        def b():
            calls["b"] += 1
        c = ti.Controllerbase()
        c.setpycallback(a)
        c.init(ti.ControlMode.USERMODE)
        print("during init", calls["a"])   # init lets the lock go for its one-second wait
        time.sleep(0.3)
        c.setpycallback(b)
        del a                       # the controller held the last reference
        a_then = calls["a"]
        deadline = time.monotonic() + 30
        while calls["b"] <= 100 and time.monotonic() < deadline:
            time.sleep(0.01)
        print("a after", calls["a"] - a_then, "b", calls["b"])
    """)
    assert_clean_end(result)
    # Called through init's wait (a loaded machine runs fewer of its 1000 cycles).
    assert int(result.stdout.split("during init ", 1)[1].split()[0]) > 100
    words = result.stdout.split("a after ", 1)[1].split()
    assert int(words[0]) == 0 and int(words[2]) > 100
    assert result.stdout.index("a dropped") < result.stdout.index("a after")


def test_a_raising_callable_is_reported_once_and_called_again(robot):
    result = robot.run("""
        import time
        import tavrin_interface as ti
        calls = [0]
        def cycle():
            calls[0] += 1
            if calls[0] % 2:
                raise ValueError("odd cycle " + "x" * 3)
        c = ti.Controllerbase()
        c.setpycallback(cycle)
        c.init(ti.ControlMode.USERMODE)
        deadline = time.monotonic() + 30
        while calls[0] <= 500 and time.monotonic() < deadline:
            time.sleep(0.01)
        print("calls", calls[0])
    """)
    assert_clean_end(result)
    assert int(result.stdout.split("calls ", 1)[1].split()[0]) > 500
    # Once through the interpreter's hook, traceback included ...
    assert result.stderr.count("Exception ignored in: 'the per-cycle callable of tavrin_interface'") == 1
    assert "Traceback (most recent call last):" in result.stderr
    assert 'in cycle\n    raise ValueError("odd cycle " + "x" * 3)' in result.stderr
    assert result.stderr.count("ValueError: odd cycle xxx") == 1
    # ... and once by the control cycle, which damps the joints for that cycle.
    line = "per-cycle user function failed: ValueError: odd cycle xxx; joints damped for that cycle\n"
    assert result.stdout.count(line) == 1
    log = (robot.workdir / "logs" / "log.txt").read_text()
    assert "per-cycle user function failed: ValueError: odd cycle xxx" in log


def test_numpy_imported_by_the_callable_adds_no_real_time_thread(robot):
    # The first array read imports NumPy on the control thread, and its BLAS library starts a
    # worker pool there. Had the workers inherited the control thread's SCHED_FIFO priority, they
    # would spin on every core at that priority (about 100 ms after each use), stalling every
    # real-time loop of the machine. Only the kit's own threads may run at real-time priority.
    result = robot.run("""
        import os, threading, time
        import tavrin_interface as ti
        c = ti.Controllerbase()
        seen = {}
        def cycle():
            if "tid" not in seen:
                seen["tid"] = threading.get_native_id()
                c.get_jsdata().axes
                seen["numpy"] = "numpy" in __import__("sys").modules
        c.setpycallback(cycle)
        c.init(ti.ControlMode.USERMODE)
        time.sleep(0.3)
        print("numpy", seen.get("numpy"))
        for tid in os.listdir("/proc/self/task"):
            stat = open(f"/proc/self/task/{tid}/stat").read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[38]) != 0:  # policy: not SCHED_OTHER
                role = "control" if int(tid) == seen["tid"] else name
                print("real-time", role, fields[37])
    """)
    assert_clean_end(result)
    assert "numpy True\n" in result.stdout
    real_time = sorted(l.split(" ", 1)[1] for l in result.stdout.splitlines()
                       if l.startswith("real-time "))
    if real_time == []:
        pytest.skip("this machine grants no SCHED_FIFO")
    roles = [entry.split()[0] for entry in real_time]
    assert "control 90" in real_time
    assert set(roles) <= {"control", "ecat_check", "remote-read", "remote-parse"}, real_time


@pytest.mark.parametrize("ending, status", [
    ("pass", 0),
    ("sys.exit(3)", 3),
    ("raise RuntimeError('script failed')", 1),
])
def test_the_script_ends_while_the_callable_runs(robot, ending, status):
    # The callable lets the interpreter lock go inside each call, so the main thread reaches the
    # interpreter's end while a call is in progress.
    result = robot.run(f"""
        import sys, time
        import tavrin_interface as ti
        c = ti.Controllerbase()
        class Cycle:
            def __call__(self):
                c.get_joint_state()
                time.sleep(0.002)
                c.get_imu_data().ori
            def __del__(self):
                print("callable dropped", flush=True)
        c.setpycallback(Cycle())
        c.init(ti.ControlMode.USERMODE)
        time.sleep(0.3)
        {ending}
    """, timeout=30)
    assert_clean_end(result, status)
    # Released while the interpreter still ran, by the module's exit hook.
    assert result.stdout.count("callable dropped\n") == 1
    if status == 1:
        assert "RuntimeError: script failed" in result.stderr
    assert "Exception ignored" not in result.stderr


def test_the_write_guard_of_the_1_2_9_library(robot):
    # A commanded position beyond 3.0 on any joint makes that write send kp 0 to all 18 joints:
    # no joint is pulled toward its target any more.
    result = robot.run("""
        import json, time
        import tavrin_interface as ti
        c = ti.Controllerbase()
        guard = [False]
        def cycle():
            for i in range(18):
                cmd = ti.MotorCmd()
                cmd.motor_id, cmd.kp, cmd.kd = i, 20.0, 0.5
                if i == 0:
                    cmd.pos = 3.5 if guard[0] else 0.0
                elif i == 1:
                    cmd.pos = 0.0 if guard[0] else 0.3
                c.set_joint(cmd)
        c.setpycallback(cycle)
        c.init(ti.ControlMode.USERMODE)
        deadline = time.monotonic() + 30
        while abs(c.get_joint_state()[1].pos - 0.3) > 0.01 and time.monotonic() < deadline:
            time.sleep(0.05)
        held = c.get_joint_state()[1].pos
        guard[0] = True
        time.sleep(0.5)
        joints = c.get_joint_state()
        print("RESULT " + json.dumps({"held": held, "after": joints[1].pos, "joint0": joints[0].pos}))
    """)
    assert_clean_end(result)
    seen = result_of(result)
    assert seen["held"] == pytest.approx(0.3, abs=0.03)
    assert seen["after"] == pytest.approx(seen["held"], abs=0.02)  # not pulled back to 0.0
    assert seen["joint0"] == pytest.approx(0.0, abs=0.02)          # not driven toward 3.5


def test_the_example_user_mode_script_runs(robot):
    remote = robot.with_remote()
    remote.hold(remote_session.stick_frame(remote_session.STICK_YAW, -0.5))
    result = robot.run(None, 3, script_path=REPO / "example" / "user_mode.py")
    assert_clean_end(result)
    assert "tavrin_sdk ver:  1.2.9" in result.stdout
    assert "stand pose reached" in result.stdout


def readme_python_section():
    text = (REPO / "README.md").read_text()
    return text.split("\n## Python module\n", 1)[1].split("\n## ", 1)[0]


def run_until_control_is_on(robot, script, console):
    """Starts a script that never ends by itself; its console once control came on."""
    program = robot.spawn(script, console)
    try:
        wait_for(lambda: "Start Control" in console.read_text(), timeout=30)
    finally:
        program.kill()
        program.wait()
    return console.read_text()


def test_the_readme_deploy_loop_runs_on_its_own(robot):
    """The snippet whose main loop leaves targets for the per-cycle function, as a user copies it
    into a file of its own; its endless loop is bounded here and the left arm's joint read after."""
    recipe = next(block for block in re.findall(r"```python\n(.*?)```", readme_python_section(), flags=re.S)
                  if "targets = [0.0] * 18" in block)
    assert recipe.count("while True:") == 1
    recipe = recipe.replace("while True:", "for _ in range(150):")
    recipe += 'print("RESULT " + json.dumps({"arm_l1": robot.get_joint_state()[0].pos}))\n'
    remote = robot.with_remote()
    remote.hold(remote_session.stick_frame(remote_session.STICK_FORWARD, 0.8))
    result = robot.run("import json\n" + recipe)
    assert_clean_end(result)
    assert result_of(result)["arm_l1"] == pytest.approx(0.3 * 0.8, abs=0.03)


def test_the_readme_default_mode_recipe_runs_as_written(robot, tmp_path):
    section = readme_python_section()
    recipe = next(block for block in re.findall(r"```python\n(.*?)```", section, flags=re.S)
                  if "ControlMode.DEFAULT" in block)
    command = next(line.split() for line in section.splitlines()
                   if line.startswith("    ") and "tools/make_policies.py" in line)
    assert command[0] == ".deps/venv/bin/python"

    # In example/'s configuration with its 64-entry running policy the module refuses "run".
    out = run_until_control_is_on(robot, recipe, tmp_path / "example.log")
    assert "walk loaded: True\n" in out, out
    assert ("/policy_run.onnx): observations_size must be 62 for this policy's frame with "
            "actions_size 18, got 64\n") in out, out
    assert "run loaded: False\n" in out, out

    # The working directory the README's command writes (here in the test's directory).
    folder = command[2].rsplit("/", 1)[0]
    subprocess.run([sys.executable] + [word.replace(folder, str(robot.workdir))
                                       for word in command[1:]], cwd=REPO, check=True)
    robot.set_hw("remote_port", '"none"')
    out = run_until_control_is_on(robot, recipe, tmp_path / "generated.log")
    assert "walk loaded: True\n" in out and "run loaded: True\n" in out, out
    assert "Load model refused" not in out, out
    assert "Start Control\n" in out, out


REMOTE_SESSION = """
wait 1500                       # lie-down move after start
press stand for 400
wait 1600
press falltostand for 400       # 2+7 standing: the 1.2.9 library has no fall-to-stand mode
wait 800
press walk for 400
wait 1000
press falltostand for 400       # 2+7 walking: swing, which the modifier does not block here
wait 800
"""


# The module's 1.2.9 library keeps no loaded flags: its init drops no model, so the loads may come
# before it too (and it prints no line about dropping one); the walking model then drives the walk.
@pytest.mark.parametrize("loads_first", [False, True], ids=["loads-after-init", "loads-before-init"])
def test_default_mode_driven_by_the_remote_on_the_1_2_9_library(robot, tmp_path, loads_first):
    # The remote emulator links its pseudo-terminal inside the test's directory; the 1.2.9
    # library's serial receiver opens whatever remote_port names.
    link, console, done = tmp_path / "remote", tmp_path / "console.log", tmp_path / "session.done"
    session = tmp_path / "session.txt"
    session.write_text(REMOTE_SESSION)
    robot.set_hw("remote_port", f'"{link}"')
    emulator = subprocess.Popen(
        [sys.executable, str(REPO / "tools" / "remote_session.py"), str(session), "--link", str(link),
         "--watch-log", str(console), "--start-text", "Start Control", "--done-file", str(done),
         "--hold-seconds", "-1", "--quiet"])
    try:
        assert wait_for(link.exists, timeout=SCRIPT_TIMEOUT_S), \
            "the remote emulator did not link its pseudo-terminal"
        loads = 'c.loadModel("walk", "vora"); c.loadModel("run", "vora")'
        program = robot.spawn(f"""
            import os, time
            import tavrin_interface as ti
            c = ti.Controllerbase()
            {loads if loads_first else ""}
            c.init(ti.ControlMode.DEFAULT)
            {"" if loads_first else loads}
            c.start()
            while not os.path.exists("session.done"):
                time.sleep(0.05)
            time.sleep(0.5)
        """, console)
        try:
            status = program.wait(timeout=60)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
            pytest.fail("the script did not end:\n" + console.read_text())
    finally:
        emulator.terminate()
        emulator.wait(timeout=10)
    out = console.read_text()
    assert status == 0, out
    assert "Start Control\n" in out
    assert out.count("STAND2WALK") == 1 and out.count("WALK2SWING") == 1, out
    assert "FALLTOSTAND" not in out
    assert out.index("STAND2WALK") < out.index("WALK2SWING")
    assert "dropped" not in out and "TO protect MODLE" not in out, out
