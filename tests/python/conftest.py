"""Helpers for the tavrin_interface tests.

Starting the controller makes process-wide singletons and a real-time control thread, so every
script that calls `init` runs in a process of its own (`robot.run`), in a temporary working
directory that holds config/ (the example configuration) and vora/ (the generated test policies),
on the virtual EtherCAT segment of the default build. The remote is a pseudo-terminal of the test:
the 1.2.9 library opens the serial receiver on whatever remote_port names, so no global device
path is touched.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time
import tty

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
# Another build (e.g. an AddressSanitizer one) with TAVRIN_BUILD_DIR, relative to the repository.
BUILD = (REPO / os.environ.get("TAVRIN_BUILD_DIR", "build")).resolve()
MODULE_DIR = BUILD / "bindings"
POLICY_DIR = BUILD / "policies"

sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(MODULE_DIR))

import remote_session  # noqa: E402

# A script that hangs (the fault these tests look for at exit) is ended after this long.
SCRIPT_TIMEOUT_S = 60

# Reports the kit's own threads may print at any moment, between any two lines of a script: a
# starved machine's overrun lines and the link check's pass over the healthy bus. The scripts'
# output is read without them, so that texts and counts can be matched exactly.
ASYNC_REPORTS = re.compile(r"Cycle time exceeded error threshold by: [^\n]*\n"
                           r"|\[EtherCAT Status\] All slaves resumed OPERATIONAL\.\n")


def without_async_reports(text):
    return ASYNC_REPORTS.sub("", text)


# Runs a script with its print() lines written whole: unbuffered (so its lines and the kit's keep
# their order), print() would write each piece on its own, and a line of the control thread could
# land between them. Line buffering writes each line in one go.
LINE_WRITER = ("import runpy, sys\n"
               "sys.stdout.reconfigure(line_buffering=True, write_through=False)\n"
               "sys.argv = sys.argv[1:]\n"
               "runpy.run_path(sys.argv[0], run_name='__main__')\n")


def script_command(script_path, *args):
    return [sys.executable, "-c", LINE_WRITER, str(script_path), *map(str, args)]


class PtyRemote:
    """The remote's receiver module on a pseudo-terminal: sends frames every 20 ms (as the real
    module repeats its state) and drains whatever the receiver writes back."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self._frames = b""
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def hold(self, *frames):
        """Repeat these frames from now on (replacing earlier ones)."""
        with self._lock:
            self._frames = b"".join(frames)

    def _pump(self):
        import select
        while not self._stop.is_set():
            readable, _, _ = select.select([self.master], [], [], 0.02)
            if readable:
                try:
                    os.read(self.master, 4096)
                except OSError:
                    pass
            with self._lock:
                frames = self._frames
            if frames:
                try:
                    os.write(self.master, frames)
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        self._thread.join(timeout=2)
        os.close(self.master)
        os.close(self.slave)


class Robot:
    """A working directory for one controller process."""

    def __init__(self, workdir):
        self.workdir = workdir
        shutil.copytree(REPO / "example" / "config", workdir / "config")
        vora = workdir / "vora"
        vora.mkdir()
        for model in ("walk", "run", "falltostand", "user"):
            source = POLICY_DIR / f"policy_{model}.onnx"
            if source.exists():
                shutil.copy(source, vora)
        self.set_hw("remote_port", '"none"')
        self.remote = None

    def set_hw(self, key, value):
        path = self.workdir / "config" / "hwconfig.yaml"
        text = path.read_text()
        text, count = re.subn(rf"^{key}:.*$", f"{key}: {value}", text, flags=re.M)
        assert count == 1, key
        path.write_text(text)

    def with_remote(self):
        self.remote = PtyRemote()
        self.set_hw("remote_port", f'"{self.remote.path}"')
        return self.remote

    def _env(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(MODULE_DIR), env.get("PYTHONPATH")]))
        env["PYTHONUNBUFFERED"] = "1"
        return env

    def spawn(self, script, console):
        """Starts a script in the background with its output (both streams) going to `console`."""
        script_path = self.workdir / "script.py"
        script_path.write_text(textwrap.dedent(script))
        with open(console, "wb") as out:
            return subprocess.Popen(script_command(script_path), cwd=self.workdir,
                                    env=self._env(), stdout=out, stderr=subprocess.STDOUT)

    def run(self, script, *args, timeout=SCRIPT_TIMEOUT_S, script_path=None):
        """Runs a Python script (source text, or a file with script_path) in the working
        directory; a script that does not end within `timeout` fails the test."""
        if script_path is None:
            script_path = self.workdir / "script.py"
            script_path.write_text(textwrap.dedent(script))
        try:
            result = subprocess.run(script_command(script_path, *args),
                                    cwd=self.workdir, env=self._env(), capture_output=True,
                                    text=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"script did not end within {timeout} s (hang at exit?)\n"
                        f"stdout:\n{e.stdout}\nstderr:\n{e.stderr}")
        result.stdout = without_async_reports(result.stdout)
        return result


def assert_clean_end(result, status=0):
    """The process ended by itself with `status`: no abort, no crash, no fatal interpreter error."""
    output = result.stdout + result.stderr
    assert result.returncode == status, output
    for fault in ("Fatal Python error", "terminate called", "Aborted", "Segmentation fault",
                  "AddressSanitizer", "ThreadSanitizer"):
        assert fault not in output, output


@pytest.fixture
def robot(tmp_path):
    robot = Robot(tmp_path)
    yield robot
    if robot.remote is not None:
        robot.remote.close()


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
