#!/usr/bin/env python3
"""Writes deterministic ONNX test policies of the sizes the policy controllers expect.

Each policy is a multilayer perceptron (ELU hidden layers) from one float input of shape
[1, stack_size * observations_size] named "obs" to one float output [1, actions] named "actions".
Weights come from fixed seeds, so the same command always writes the same files.

With --rknn it also writes policy_walk.rknn and policy_run.rknn, the NPU model files of the arm64
build's tests: the NPU runtime stand-in reads ONNX, so they hold the same networks as the .onnx
files. --run-observations sets the running policy's frame (62 in the arm64 build and in the Python
module's library). --config-dir also writes the example configuration (example/config) sized for
these policies: every section's stack_size, and the running section's observations_size. With
--run-observations 62 that makes a working directory for the Python module's default mode:

    make_policies.py DIR/vora --run-observations 62 --config-dir DIR/config

    make_policies.py OUTPUT_DIR [--stack N] [--hidden 512,256,128] [--run-observations N] [--rknn]
                     [--config-dir DIR]
"""
import argparse
import os
import pathlib
import re

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# name -> (observations per frame, model outputs, seed)
POLICIES = {
    "walk": (38, 10, 1001),
    "run": (64, 18, 1002),
    "falltostand": (48, 14, 1003),
    "user": (40, 10, 1004),
}


def make_policy(obs_size, out_size, stack, hidden, seed, extra_output=False, extra_input=False):
    rng = np.random.RandomState(seed)
    inputs = obs_size * stack
    nodes, inits = [], []
    prev, prev_name = inputs, "obs"
    for i, width in enumerate(hidden + [out_size]):
        # Scaled so activations stay in a realistic range through the stack.
        w = (rng.randn(prev, width) / np.sqrt(prev)).astype(np.float32)
        b = (0.1 * rng.randn(width)).astype(np.float32)
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(b, f"b{i}")]
        last = i == len(hidden)
        gemm_out = "actions" if last else f"h{i}_lin"
        nodes.append(helper.make_node("Gemm", [prev_name, f"w{i}", f"b{i}"], [gemm_out]))
        if not last:
            nodes.append(helper.make_node("Elu", [gemm_out], [f"h{i}"], alpha=1.0))
            prev_name = f"h{i}"
        prev = width
    outputs = [helper.make_tensor_value_info("actions", TensorProto.FLOAT, [1, out_size])]
    inputs_info = [helper.make_tensor_value_info("obs", TensorProto.FLOAT, [1, inputs])]
    if extra_input:
        # A second input added to the actions: a load must refuse it, since no policy feeds it.
        nodes[-1].output[0] = "actions_lin"
        nodes.append(helper.make_node("Add", ["actions_lin", "bias_in"], ["actions"]))
        inputs_info.append(helper.make_tensor_value_info("bias_in", TensorProto.FLOAT, [1, out_size]))
    if extra_output:
        nodes.append(helper.make_node("Neg", ["actions"], ["negated"]))
        outputs.append(helper.make_tensor_value_info("negated", TensorProto.FLOAT, [1, out_size]))
    graph = helper.make_graph(
        nodes, "policy", inputs_info, outputs, inits)
    model = helper.make_model(graph, producer_name="tavrin-tools",
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8  # readable by ONNX Runtime 1.19
    onnx.checker.check_model(model)
    return model


EXAMPLE_CONFIG = pathlib.Path(__file__).resolve().parents[1] / "example" / "config"


def sized_section(text, section, key, value, note=None):
    """`text` with `key` of the top-level `section` set to `value` (the key must be there)."""
    match = re.search(rf"^{section}:\n(?:(?:[ #].*)?\n)*", text, flags=re.M)
    if match is None:
        raise SystemExit(f"no section {section!r} in the example configuration")
    block, count = re.subn(rf"^(\s+{key}:)[^\n]*", rf"\g<1> {value}", match.group(0), flags=re.M)
    if count != 1:
        raise SystemExit(f"no single {key!r} in section {section!r} of the example configuration")
    if note:
        block = re.sub(r"^(  #[^\n]*\n)*", f"  # {note}\n", block.split("\n", 1)[1], count=1)
        block = f"{section}:\n" + block
    return text[:match.start()] + block + text[match.end():]


def write_config(config_dir, stack, run_observations):
    """Copies the policy files of example/config (and hwconfig.yaml as it is) into config_dir,
    sized for the policies written with them."""
    os.makedirs(config_dir, exist_ok=True)
    for source in sorted(EXAMPLE_CONFIG.glob("*.yaml")):
        text = source.read_text()
        if source.name.startswith("vora_"):
            text = re.sub(r"history of \d+ frames", f"history of {stack} frames", text)
            for section in re.findall(r"^(\w+):\n", text, flags=re.M):
                text = sized_section(text, section, "stack_size", stack)
        if source.name == "vora_ac.yaml":
            text = sized_section(
                text, "run", "observations_size", run_observations,
                note=f"18 actions, one per joint; a {run_observations}-entry frame, as the "
                     "policy written with this file.")
        (pathlib.Path(config_dir) / source.name).write_text(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--stack", type=int, default=5, help="frames of history (stack_size)")
    parser.add_argument("--hidden", default="512,256,128", help="hidden layer widths")
    parser.add_argument("--run-observations", type=int, default=POLICIES["run"][0],
                        help="observations per frame of the running policy")
    parser.add_argument("--rknn", action="store_true", help="also write the NPU model files")
    parser.add_argument("--config-dir", help="also write example/config there, sized for these policies")
    args = parser.parse_args()
    hidden = [int(h) for h in args.hidden.split(",") if h]
    os.makedirs(args.out_dir, exist_ok=True)
    for name, (obs, out, seed) in POLICIES.items():
        if name == "run":
            obs = args.run_observations
        model = make_policy(obs, out, args.stack, hidden, seed)
        onnx.save(model, os.path.join(args.out_dir, f"policy_{name}.onnx"))
        if args.rknn and name in ("walk", "run"):
            onnx.save(model, os.path.join(args.out_dir, f"policy_{name}.rknn"))
    # A walking-sized model with a second output, to prove only the first output is read.
    onnx.save(make_policy(38, 10, args.stack, hidden, 1001, extra_output=True),
              os.path.join(args.out_dir, "policy_walk_two_outputs.onnx"))
    # And one with a second input, which both backends refuse.
    onnx.save(make_policy(38, 10, args.stack, hidden, 1001, extra_input=True),
              os.path.join(args.out_dir, "policy_walk_two_inputs.onnx"))
    if args.config_dir:
        write_config(args.config_dir, args.stack, args.run_observations)


if __name__ == "__main__":
    main()
