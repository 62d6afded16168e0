#!/usr/bin/env python3
"""Reads a program's hardware configuration (config/hwconfig.yaml) for the run scripts.

A YAML parser reads it as the program does, so line ends (LF or CRLF), quotes and comments mean
what they mean to the program, and a file the scripts cannot use is refused with what is wrong
with it: not a regular file (a FIFO would block the reader), not YAML, or a remote port other
than the one the remote-control emulator stands in for.

    hardware_config.py check-remote HWCONFIG [--shown-as NAME]
        exit status 0 when remote_port is "/dev/remote"; otherwise the problem on standard
        output and status 1
"""

import argparse
import math
import os
import stat
import sys

try:
    import yaml
except ImportError:  # an environment made before the scripts needed it
    yaml = None

EMULATED_PORT = "/dev/remote"

NOT_REGULAR = [
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
]


class ConfigError(Exception):
    """What is wrong with the file, naming it."""


def _unique_key_loader():
    class UniqueKeyLoader(yaml.SafeLoader):
        pass

    def mapping(loader, node):
        seen = set()
        for key_node, _ in node.value:
            key = loader.construct_object(key_node)
            if key in seen:
                raise yaml.constructor.ConstructorError(
                    None, None, f"duplicated key {key!r}", key_node.start_mark)
            seen.add(key)
        return loader.construct_mapping(node)

    UniqueKeyLoader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, mapping)
    return UniqueKeyLoader


def read(path, shown_as=None):
    """The file's top-level map; ConfigError says what keeps it from being read."""
    name = shown_as or str(path)
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise ConfigError(f"missing {name}: the program reads its remote port and loop rate "
                          "from it") from None
    except OSError as e:
        raise ConfigError(f"cannot read {name}: {e.strerror}") from None
    for test, kind in NOT_REGULAR:
        if test(mode):
            raise ConfigError(f"{name} is {kind}, not a file: the program reads its remote port "
                              "and loop rate from a YAML file there")
    if yaml is None:
        raise ConfigError("the kit's Python environment has no PyYAML, which reads "
                          f"{name}: run bash scripts/setup.sh")
    try:
        with open(path, "rb") as handle:
            data = yaml.load(handle, Loader=_unique_key_loader())
    except OSError as e:
        raise ConfigError(f"cannot read {name}: {e.strerror}") from None
    except yaml.YAMLError as e:
        mark = getattr(e, "problem_mark", None)
        where = f" at line {mark.line + 1}, column {mark.column + 1}" if mark else ""
        problem = getattr(e, "problem", None) or str(e)
        raise ConfigError(f"{name} is not valid YAML{where}: {problem}") from None
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise ConfigError(f"{name} holds no map of keys (remote_port: ..., loop_frequency: ...)")
    return data


def remote_port_problem(config, name):
    """None when the emulator can stand in for the program's remote; else what is wrong."""
    because = (f"the emulator stands in for the serial receiver, which is used only with "
               f"\"{EMULATED_PORT}\"")
    if "remote_port" not in config:
        return f"{name} has no remote_port; {because}"
    port = config["remote_port"]
    if port != EMULATED_PORT:
        shown = "" if port is None else str(port)
        return f"remote_port in {name} is \"{shown}\"; {because}"
    return None


def number(value):
    """A finite number from a configuration value, or None. Written as 1e3, a number is a string
    to YAML 1.1 and a number to the program, so strings count too."""
    if isinstance(value, bool):
        return None
    try:
        value = float(value)
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) else None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    check = sub.add_parser("check-remote", help="the remote port is the emulator's")
    check.add_argument("hwconfig")
    check.add_argument("--shown-as", help="the file's name in the messages")
    args = parser.parse_args(argv)
    name = args.shown_as or args.hwconfig
    try:
        problem = remote_port_problem(read(args.hwconfig, name), name)
    except ConfigError as e:
        problem = str(e)
    if problem:
        print(problem)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
