"""The installed kit, as a user gets it: `cmake --install` of build/ into a prefix, the tree copied
elsewhere as it would be copied to a robot (the prefix it was installed to is gone), the README's
example program (example/user_program) built there as an outside project with find_package(tavrin)
and run on the virtual robot through scripts/run_demo.sh --program, and the RUNPATHs of the
installed programs. The kit taken in with add_subdirectory by another project is configured too,
and so are builds whose dependency folders are laid out otherwise or name no usable files.

    TAVRIN_BUILD_DIR        the build to install, relative to the repository (default build)
    TAVRIN_BOARD_BUILD_DIR  an arm64 cross build (build-arm64-soem in the test command): its installed
                            tree is checked too, its demo_controller run under qemu-user
"""

import filecmp
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = (REPO / os.environ.get("TAVRIN_BUILD_DIR", "build")).resolve()
PYTHON = REPO / ".deps" / "venv" / "bin" / "python"
RUN_DEMO = REPO / "scripts" / "run_demo.sh"
EXAMPLE = REPO / "example" / "user_program"
# Generous, for a loaded machine: building the example and a run of a few seconds.
PATIENCE_S = 300

# A short session for the example program: it prints its start line, the forward stick swings
# its arms, and the run then stops it with SIGINT.
SESSION = """expect user_program: running, Ctrl-C ends it
wait 1500
stick 0.8 0.0 for 1000
wait 500
"""


def run(command, **kwargs):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                            timeout=PATIENCE_S, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def clean_environment():
    """No library path of the build machine may help a program find its libraries."""
    return {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}


def runpaths(binary):
    """The RUNPATH and RPATH entries of an ELF file."""
    dynamic = run(["readelf", "-d", binary])
    entries = []
    for match in re.finditer(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", dynamic):
        entries += match.group(1).split(":")
    return entries


def resolved_onnxruntime(binary):
    """Where the dynamic loader finds ONNX Runtime for `binary`."""
    listing = run(["ldd", binary], env=clean_environment())
    match = re.search(r"libonnxruntime\.so\.1 => (\S+)", listing)
    assert match, listing
    return pathlib.Path(match.group(1)).resolve()


def namespaces_allowed():
    command = ["unshare", "--mount", "--propagation", "private", "true"]
    if os.geteuid() != 0:
        command[1:1] = ["--user", "--map-root-user"]
    return shutil.which("unshare") and subprocess.run(command, capture_output=True).returncode == 0


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    """The installed tree, moved away from where it was installed."""
    if not (BUILD / "src" / "demo_controller").exists():
        pytest.fail(f"{BUILD} holds no demo_controller: build it first (cmake --build {BUILD})")
    prefix = tmp_path_factory.mktemp("install") / "prefix"
    run(["cmake", "--install", BUILD, "--prefix", prefix])
    robot = tmp_path_factory.mktemp("robot") / "opt" / "tavrin"
    shutil.copytree(prefix, robot, symlinks=True)
    shutil.rmtree(prefix)
    return robot.resolve()


@pytest.fixture(scope="module")
def user_program(kit, tmp_path_factory):
    """example/user_program built as an outside project against the installed kit."""
    build = tmp_path_factory.mktemp("user-build")
    run(["cmake", "-S", EXAMPLE, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={kit}"])
    run(["cmake", "--build", build])
    return build / "user_program"


def python_module(kit):
    modules = list((kit / "lib" / "python").glob("tavrin_interface*.so"))
    assert len(modules) == 1, sorted(str(p) for p in kit.rglob("*"))
    return modules[0]


def test_installed_programs_find_the_installed_onnx_runtime_through_their_own_place(kit, user_program):
    ort = (kit / "lib" / "libonnxruntime.so.1").resolve()
    assert ort.parent == kit / "lib"
    installed = {"demo_controller": kit / "bin" / "demo_controller", "module": python_module(kit)}
    for name, binary in installed.items():
        entries = runpaths(binary)
        assert entries and all(entry.startswith("$ORIGIN") for entry in entries), (name, entries)
        assert resolved_onnxruntime(binary) == ort, name
    # The outside program may name the tree it was built against, but nothing of the kit's checkout.
    entries = runpaths(user_program)
    assert not [entry for entry in entries if str(REPO) in entry or ".deps" in entry], entries
    assert resolved_onnxruntime(user_program) == ort
    # The module imports from the copied tree with no help from the build machine's paths.
    imported = run([PYTHON, "-c", "import tavrin_interface as ti; print(ti.__file__)"],
                   env=dict(clean_environment(), PYTHONPATH=str(kit / "lib" / "python")))
    assert pathlib.Path(imported.strip()) == python_module(kit)


@pytest.mark.skipif(not namespaces_allowed(),
                    reason="needs a private mount namespace (root, or user namespaces)")
def test_user_program_runs_on_the_virtual_robot_and_ends_cleanly(kit, user_program, tmp_path):
    version = re.search(r'set\(PACKAGE_VERSION "([^"]+)"\)',
                        (kit / "lib" / "cmake" / "tavrin" / "tavrin-config-version.cmake").read_text())
    workdir = tmp_path / "work"
    shutil.copytree(kit / "share" / "tavrin" / "config", workdir / "config")
    session = tmp_path / "session.txt"
    session.write_text(SESSION)
    result = subprocess.run(
        ["bash", str(RUN_DEMO), "--program", str(user_program), "--config", str(workdir), str(session)],
        env=dict(clean_environment(), TAVRIN_DEMO_RUNS=str(tmp_path / "runs"), TAVRIN_DEMO_JITTER_CYCLES="0"),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=PATIENCE_S)
    output = result.stdout
    assert result.returncode == 0, output
    assert "virtual robot: the EtherCAT bus is the segment simulated inside user_program" in output
    # The banner of the libraries reports the version the package declares.
    assert f"tavrin_sdk ver:  {version.group(1)}   " in output
    assert "session expectations: 1 of 1 in order, all reached" in output
    assert int(re.search(r"^control cycles: (\d+)", output, re.M).group(1)) > 1000, output
    assert "user_program: stopped, joints damped" in output
    assert re.search(r"^program: ran [0-9.]+ s, exit status 0$", output, re.M), output
    assert "result: user_program ran and ended cleanly" in output


def test_user_program_stopped_with_sigterm_damps_and_ends_cleanly(kit, user_program, tmp_path):
    """A stop from outside (kill, a service manager) is answered as Ctrl-C is."""
    workdir = tmp_path / "work"
    shutil.copytree(kit / "share" / "tavrin" / "config", workdir / "config")
    hwconfig = workdir / "config" / "hwconfig.yaml"
    hwconfig.write_text(re.sub(r"(?m)^remote_port:.*$", 'remote_port: "none"', hwconfig.read_text()))
    log = tmp_path / "user_program.out"
    with open(log, "w") as out:
        program = subprocess.Popen([str(user_program)], cwd=workdir, env=clean_environment(),
                                   stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + PATIENCE_S
        while "user_program: running, Ctrl-C ends it\n" not in log.read_text():
            assert program.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.05)
        program.send_signal(signal.SIGTERM)
        assert program.wait(timeout=PATIENCE_S) == 0, log.read_text()
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    # The last line (a loaded machine may add cycle-time lines before it).
    assert log.read_text().endswith("\nuser_program: stopped, joints damped\n"), log.read_text()


def test_kit_configures_as_a_subdirectory_of_another_project(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "CMakeLists.txt").write_text(f"""cmake_minimum_required(VERSION 3.25)
project(outside LANGUAGES C CXX)
add_subdirectory("{REPO}" tavrin)
add_executable(user_program "{EXAMPLE}/main.cpp")
target_link_libraries(user_program PRIVATE tavrin::tavrin_control)
""")
    run(["cmake", "-S", outside, "-B", tmp_path / "build", "-G", "Ninja"])
    cache = (tmp_path / "build" / "CMakeCache.txt").read_text()
    # Another project gets the libraries, not the kit's tests or install rules.
    assert "TAVRIN_BUILD_TESTS:BOOL=OFF" in cache and "TAVRIN_INSTALL:BOOL=OFF" in cache
    targets = run(["ninja", "-C", tmp_path / "build", "-t", "targets", "all"])
    assert "user_program" in targets and "libtavrin_control.a" in targets


# A configuration of the libraries alone: the kit's tests, benchmarks and module stay out.
LIBRARIES_ONLY = ["-DTAVRIN_BUILD_TESTS=OFF", "-DTAVRIN_BUILD_BENCH=OFF", "-DTAVRIN_BUILD_PYTHON=OFF",
                  "-DTAVRIN_BUILD_LEGACY=OFF"]


def test_onnx_runtime_folder_of_links_into_another_folder_installs_the_library_and_its_soname(tmp_path):
    """ONNXRUNTIME_ROOT/lib holding only links into a folder of its own (a shared SDK, a package
    store) that has the library under its full name alone: the installed lib/ holds the library
    and libonnxruntime.so.1, the name the programs ask for, leading to it inside the tree."""
    shipped = REPO / ".deps" / "onnxruntime"
    library = (shipped / "lib" / "libonnxruntime.so.1").resolve()
    store = tmp_path / "store" / "onnxruntime-x64"
    store.mkdir(parents=True)
    shutil.copy(library, store / library.name)
    root = tmp_path / "onnxruntime"
    (root / "lib").mkdir(parents=True)
    (root / "include").symlink_to(shipped / "include")
    for name in ("libonnxruntime.so", "libonnxruntime.so.1"):
        (root / "lib" / name).symlink_to(store / library.name)

    build = tmp_path / "build"
    run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", f"-DONNXRUNTIME_ROOT={root}", *LIBRARIES_ONLY])
    # Only ONNX Runtime's part of the install: the rest would need the whole build.
    prefix = tmp_path / "prefix"
    run(["cmake", "--install", build, "--prefix", prefix, "--component", "onnxruntime"])
    lib = prefix / "lib"
    installed = {path.name: path for path in lib.iterdir()}
    assert sorted(installed) == ["libonnxruntime.so", "libonnxruntime.so.1", library.name], installed
    for path in installed.values():
        assert path.resolve() == lib / library.name, path
    assert filecmp.cmp(lib / library.name, library, shallow=False)
    # The package imports the file that is there.
    assert f'"${{_tavrin_prefix}}/lib/{library.name}"' in (build / "tavrin-config.cmake").read_text()


@pytest.mark.parametrize("present, missing", [
    ((), "include/rknn_api.h"),
    (("include/rknn_api.h",), "lib/librknnrt.so"),
    (("lib/librknnrt.so",), "include/rknn_api.h"),
    (("include/rknn_api.h", "lib/librknnrt.so/"), "lib/librknnrt.so"),
], ids=["empty folder", "header only", "library only", "library is a folder"])
def test_rknn_root_without_the_runtime_files_stops_naming_the_missing_file(tmp_path, present, missing):
    rknn = tmp_path / "rknn"
    rknn.mkdir()
    for name in present:
        (rknn / name).parent.mkdir(parents=True, exist_ok=True)
        if name.endswith("/"):
            (rknn / name).mkdir()
        else:
            (rknn / name).write_bytes(b"")
    result = subprocess.run(
        ["cmake", "-S", str(REPO), "-B", str(tmp_path / "build"), "-G", "Ninja", "-DTAVRIN_NPU_BUILD=ON",
         f"-DTAVRIN_RKNN_ROOT={rknn}", *LIBRARIES_ONLY],
        capture_output=True, text=True, timeout=PATIENCE_S)
    assert result.returncode != 0, result.stdout
    message = " ".join(result.stderr.split())
    assert (f"TAVRIN_RKNN_ROOT {rknn} holds no {missing}: it must name the board's RKNN runtime folder, "
            "with include/rknn_api.h and lib/librknnrt.so (empty: the stand-in)") in message, result.stderr
    assert "non-existent path" not in message, result.stderr


def test_readme_quotes_the_example_program_as_it_is():
    readme = (REPO / "README.md").read_text()
    for name, language in (("CMakeLists.txt", "cmake"), ("main.cpp", "cpp")):
        quoted = re.search(rf"`example/user_program/{re.escape(name)}`[^`]*?```{language}\n(.*?)```",
                           readme, re.S)
        assert quoted, f"README.md quotes no example/user_program/{name}"
        assert quoted.group(1) == (EXAMPLE / name).read_text(), f"README.md quotes an old {name}"


BOARD_BUILD = os.environ.get("TAVRIN_BOARD_BUILD_DIR")
# What the board's own system provides (the C library, yaml-cpp, spdlog, fmt): here the cross
# toolchain's C library and the unpacked arm64 packages. ONNX Runtime is not among them: the
# installed program must find the copy installed beside it.
ARM64_LIBC = pathlib.Path("/usr/aarch64-linux-gnu")
ARM64_SYSTEM_LIBS = REPO / ".deps" / "sysroot-arm64" / "usr" / "lib" / "aarch64-linux-gnu"


@pytest.mark.skipif(not BOARD_BUILD, reason="TAVRIN_BOARD_BUILD_DIR names no arm64 build")
def test_board_build_installs_a_tree_that_runs_where_it_is_copied(tmp_path):
    build = (REPO / BOARD_BUILD).resolve()
    prefix = tmp_path / "prefix"
    run(["cmake", "--install", build, "--prefix", prefix])
    board = tmp_path / "board" / "opt" / "tavrin"
    shutil.copytree(prefix, board, symlinks=True)
    shutil.rmtree(prefix)

    program = board / "bin" / "demo_controller"
    entries = runpaths(program)
    assert entries and all(entry.startswith("$ORIGIN") for entry in entries), entries
    for binary in (program, board / "lib" / "libonnxruntime.so.1"):
        assert "AArch64" in run(["readelf", "-h", binary]), binary

    # On a card that does not exist the program gives up the bus start and ends with status 1 (a
    # failed start); that it gets there shows the loader found ONNX Runtime through the program's
    # own place.
    workdir = tmp_path / "work"
    shutil.copytree(board / "share" / "tavrin" / "config", workdir / "config")
    hwconfig = workdir / "config" / "hwconfig.yaml"
    text = re.sub(r"(?m)^net_card:.*$", 'net_card: "tavrin-nocard"', hwconfig.read_text())
    hwconfig.write_text(re.sub(r"(?m)^remote_port:.*$", 'remote_port: "none"', text))
    result = subprocess.run(
        ["qemu-aarch64", "-L", str(ARM64_LIBC), "-E", f"LD_LIBRARY_PATH={ARM64_SYSTEM_LIBS}", str(program)],
        cwd=workdir, env=clean_environment(), capture_output=True, text=True, timeout=PATIENCE_S)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "No socket connection on tavrin-nocard" in result.stdout, result.stdout + result.stderr
    assert result.stdout.endswith("ethercat init failed\nhardware init failed\n"), result.stdout
