/*
 * Builds a throwaway policy setup for controller tests. PolicyWorkdir creates a per-test directory
 * and makes it the working directory. writeConfig renders Section values into config/vora_ac.yaml,
 * and installModel copies models made by writeConstantModel into the vora folder as
 * policy_<name>.onnx. Models and reference outputs come from Python scripts run through runPython
 * with the TAVRIN_PYTHON interpreter, so these tests need numpy and onnx there. PolicyTestAccess
 * exposes controller state, and controlCycle replays one cycle's calls under the model mutex.
 */
#pragma once
// Helpers of the policy controller tests: a private working directory with a policy
// configuration, model folders, generated models, an independent evaluation of a model file and
// access to the controllers' internals.

#if !defined(TAVRIN_SDK_129)  // the 1.2.9 library has no fall-to-stand controller
#include "falltostandcontroller.h"
#endif
#include "runcontroller.h"
#include "walkcontroller.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace legged {

// Reads and drives what the controllers keep to themselves.
struct PolicyTestAccess {
  // Most accessors return references to the members themselves, so a test can overwrite controller
  // state as well as read it.
  static PolicyControllerBase& base(PolicyControllerBase& c) { return c; }
  static std::vector<float>& actions(PolicyControllerBase& c) { return c.actions_; }
  static std::vector<float>& observations(PolicyControllerBase& c) { return c.policyObservations_; }
  static std::vector<float>& history(PolicyControllerBase& c) { return c.proprioHistoryBuffer_; }
  static std::vector<float>& outputs(PolicyControllerBase& c) { return c.policyOutputs_; }
  static vector_t& lastActions(PolicyControllerBase& c) { return c.lastActions_; }
  static vector_t& command(PolicyControllerBase& c) { return c.command_; }
  static int64_t& count(PolicyControllerBase& c) { return c.count; }
  static RLRobotCfg& config(PolicyControllerBase& c) { return c.robotconfig; }
  static Proprioception& propri(PolicyControllerBase& c) { return c.propri_; }
  // The accessors from here to modelname return copies or const references: read-only views.
  static double phase(PolicyControllerBase& c) { return c.phase_; }
  static int observationSize(PolicyControllerBase& c) { return c.observationSize_; }
  static int stackSize(PolicyControllerBase& c) { return c.stackSize_; }
  static int actionsSize(PolicyControllerBase& c) { return c.actionsSize_; }
  static bool isfirstCompAct(PolicyControllerBase& c) { return c.isfirstCompAct_; }
  static int modelType(PolicyControllerBase& c) { return c.model_type; }
  static std::vector<uint16_t>& inputfp16(PolicyControllerBase& c) { return c.inputfp16; }
  static const std::string& modelname(PolicyControllerBase& c) { return c.modelname; }
  static std::shared_ptr<Ort::Env>& env(PolicyControllerBase& c) { return c.onnxEnvPrt_; }
  // The session stays owned by the controller; the raw pointer must not outlive it or be deleted.
  static Ort::Session* session(PolicyControllerBase& c) { return c.policySessionPtr.get(); }
  static std::vector<const char*>& inputNames(PolicyControllerBase& c) { return c.policyInputNames_; }
  static std::vector<const char*>& outputNames(PolicyControllerBase& c) { return c.policyOutputNames_; }
  static std::vector<std::vector<int64_t>>& inputShapes(PolicyControllerBase& c) { return c.policyInputShapes_; }
  static const vector_t& defaultAngles(PolicyControllerBase& c) { return c.defaultJointAngles_; }

  // Runs the walk controller's observation and action steps one at a time, outside a full cycle.
  static void computeObservation(WalkController& c) { c.computeObservation(); }
  static void computeActions(WalkController& c) { c.computeActions(); }
  static double& startphase(WalkController& c) { return c.startphase; }
  static const vector_t& walkDefaults(WalkController& c) { return c.walkdefaultJointAngles_; }
  static double& startPhase(RunController& c) { return c.start_phase_; }
};

}  // namespace legged

namespace policytest {

using legged::kJointCount;

// For example, "walk" gives TAVRIN_POLICY_DIR + "/policy_walk.onnx".
inline std::string policyFile(const std::string& name) {
  return std::string(TAVRIN_POLICY_DIR) + "/policy_" + name + ".onnx";
}

// The shell then passes a path with spaces to Python as one argument.
inline std::string shellQuote(const std::string& s) { return "'" + s + "'"; }

// One section of the policy configuration, rendered as YAML. Every key is present unless named
// in `omit` (a key path such as "control/cycle_time"); `raw` replaces a scalar's text.
struct Section {
  std::string name = "walk";
  std::array<double, kJointCount> defaults{};
  std::map<std::string, std::string> stiffness;
  std::map<std::string, std::string> damping;
  // Scalars are kept as text, so a test can write any text, numeric or not, into the YAML.
  std::string actionScale = "0.25";
  std::string decimation = "1";
  std::string cycleTime = "0.64";
  std::string clipObs = "100.0";
  std::string clipActions = "100.0";
  std::string linVel = "2.0";
  std::string angVel = "0.25";
  std::string dofPos = "1.0";
  std::string dofVel = "0.05";
  std::string quat = "1.0";
  std::string gravity = "1.0";
  std::string heightMeasurements = "5.0";
  // Whether obs_scales carries the quat and gravity keys; fallSection swaps one for the other.
  bool withQuat = true;
  bool withGravity = false;
  std::string actionsSize = "10";
  std::string observationsSize = "38";
  std::string stackSize = "5";
  std::string scalex = "1.0";
  std::string scaley = "1.0";
  std::string scalez = "1.0";
  // Key paths are "default/<joint>", "control/stiffness", "control/damping",
  // "control/action_scale", "control/decimation" and "control/cycle_time"; all other scalars use
  // their bare key, such as "lin_vel" or "actions_size".
  std::set<std::string> omit;

  bool has(const std::string& path) const { return omit.count(path) == 0; }

  std::string yaml() const {
    const auto& names = legged::canonicalJointNames();
    std::ostringstream y;
    // Seventeen significant digits let a default such as 0.01 * 3 read back as the identical
    // double.
    y.precision(17);
    y << name << ":\n";
    y << "  init_state:\n    default_joint_angle:\n";
    // Defaults follow canonical joint order; gains below follow the map's order, which is sorted
    // by joint name.
    for (int j = 0; j < kJointCount; ++j) {
      if (has("default/" + names[j])) {
        y << "      " << names[j] << ": " << defaults[j] << "\n";
      }
    }
    y << "  control:\n";
    // Omitting a gain drops its whole block, header included; an empty map leaves just the header.
    auto gains = [&](const char* key, const std::map<std::string, std::string>& m) {
      if (!has(std::string("control/") + key)) return;
      y << "    " << key << ":\n";
      for (const auto& [joint, value] : m) y << "      " << joint << ": " << value << "\n";
    };
    gains("stiffness", stiffness);
    gains("damping", damping);
    auto scalar = [&](const char* indent, const std::string& path, const char* key,
                      const std::string& value) {
      if (has(path)) y << indent << key << ": " << value << "\n";
    };
    scalar("    ", "control/action_scale", "action_scale", actionScale);
    scalar("    ", "control/decimation", "decimation", decimation);
    scalar("    ", "control/cycle_time", "cycle_time", cycleTime);
    y << "  normalization:\n    clip_scales:\n";
    scalar("      ", "clip_observations", "clip_observations", clipObs);
    scalar("      ", "clip_actions", "clip_actions", clipActions);
    y << "    obs_scales:\n";
    scalar("      ", "lin_vel", "lin_vel", linVel);
    scalar("      ", "ang_vel", "ang_vel", angVel);
    scalar("      ", "dof_pos", "dof_pos", dofPos);
    scalar("      ", "dof_vel", "dof_vel", dofVel);
    // Both the flag and the omit set must allow the key.
    if (withQuat) scalar("      ", "quat", "quat", quat);
    if (withGravity) scalar("      ", "gravity", "gravity", gravity);
    scalar("      ", "height_measurements", "height_measurements", heightMeasurements);
    y << "  size:\n";
    scalar("    ", "actions_size", "actions_size", actionsSize);
    scalar("    ", "observations_size", "observations_size", observationsSize);
    scalar("    ", "stack_size", "stack_size", stackSize);
    y << "  axis_mappings:\n";
    scalar("    ", "scalez", "scalez", scalez);
    scalar("    ", "scaley", "scaley", scaley);
    scalar("    ", "scalex", "scalex", scalex);
    return y.str();
  }
};

// Gains 30 + j for stiffness and 1 + j/10 for damping, so every joint's gains are distinct.
inline void setDistinctGains(Section& s) {
  const auto& names = legged::canonicalJointNames();
  for (int j = 0; j < kJointCount; ++j) {
    // Joint 3 gets stiffness "33" and damping "1.300000", the six decimals that std::to_string
    // prints.
    s.stiffness[names[j]] = std::to_string(30 + j);
    s.damping[names[j]] = std::to_string(1.0 + j / 10.0);
  }
}

// Defaults 0.01 * (j + 1) * (-1)^j: small, distinct, of both signs.
inline void setDistinctDefaults(Section& s) {
  for (int j = 0; j < kJointCount; ++j) {
    // j = 0, 1, 2 give 0.01, -0.02, 0.03.
    s.defaults[j] = 0.01 * (j + 1) * ((j % 2) ? -1.0 : 1.0);
  }
}

// Walk layout: 10 actions, 38 observations, a stack of 5.
inline Section walkSection() {
  Section s;
  setDistinctGains(s);
  setDistinctDefaults(s);
  return s;
}
inline Section runSection() {
  Section s = walkSection();
  s.name = "run";
  s.actionsSize = "18";
  // 62 observations in the 1.2.9 legacy or NPU build, 64 otherwise; every other value is copied
  // from walk.
  s.observationsSize = legged::build::kLegacy129 || legged::build::kNpuBuild ? "62" : "64";
  return s;
}
inline Section fallSection() {
  Section s = walkSection();
  s.name = "falltostand";
  // Gravity replaces quat in obs_scales, with 18 actions and 48 observations.
  s.withQuat = false;
  s.withGravity = true;
  s.actionsSize = "18";
  s.observationsSize = "48";
  return s;
}

// A private working directory holding config/vora_ac.yaml and a model folder; the process
// works in it for the test's duration.
class PolicyWorkdir : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    // Parameterized test names contain '/', which would otherwise make nested directories.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    // The process id keeps concurrent test processes apart; remove_all clears a leftover directory
    // from an earlier run with the same id and name.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("policy_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "vora");
    // From here on, relative paths resolve inside root_ until TearDown.
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    // The process leaves the directory before deleting it, so it never keeps working in a removed
    // path.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
  }

  void writeConfig(const std::vector<Section>& sections) {
    // Truncates the file and concatenates every section; an empty list gives an empty file.
    std::ofstream out(root_ / "config" / "vora_ac.yaml");
    for (const auto& s : sections) out << s.yaml();
  }
  // Copies a generated policy into the model folder under the name the controller opens.
  void installModel(const std::string& generated, const std::string& as) {
    // Overwriting lets a test swap in a second model under the same name.
    std::filesystem::copy_file(generated, root_ / "vora" / ("policy_" + as + ".onnx"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::string modelFolder() const { return (root_ / "vora").string(); }
  std::filesystem::path root() const { return root_; }

  std::filesystem::path previous_;
  std::filesystem::path root_;
};

inline int runPython(const std::string& script, const std::vector<std::string>& args) {
  // One script file per process, overwritten on each call.
  const std::string path = ::testing::TempDir() + "policy_helper_" + std::to_string(::getpid()) + ".py";
  std::ofstream(path) << script;
  std::string cmd = shellQuote(TAVRIN_PYTHON) + " " + shellQuote(path);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  // Returns std::system's status, which is 0 only when the shell and Python both exit with 0.
  return std::system(cmd.c_str());
}

// Writes a model "obs" [1, inputs] -> "actions" [1, values.size()] that ignores its input and
// returns `values` (NaN allowed). `inputDim0` replaces the batch dimension, e.g. "N" for a free one.
inline void writeConstantModel(const std::string& path, int inputs, const std::vector<float>& values,
                               const std::string& inputDim0 = "1") {
  std::ostringstream list;
  // Nine digits give each float back exactly; NaN prints as "nan", which Python's float() accepts.
  list.precision(9);
  for (size_t i = 0; i < values.size(); ++i) list << (i ? "," : "") << values[i];
  // The Gemm node computes obs times an all-zero weight plus b, so the output is the bias
  // `values`.
  const std::string script =
      "import sys, numpy as np, onnx\n"
      "from onnx import helper, numpy_helper, TensorProto\n"
      "path, n, vals, d0 = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]\n"
      "v = np.array([float(x) for x in vals.split(',')], dtype=np.float32)\n"
      "w = numpy_helper.from_array(np.zeros((n, v.size), np.float32), 'w')\n"
      "b = numpy_helper.from_array(v, 'b')\n"
      "dim0 = int(d0) if d0.isdigit() else d0\n"
      "g = helper.make_graph([helper.make_node('Gemm', ['obs', 'w', 'b'], ['actions'])], 'c',\n"
      "  [helper.make_tensor_value_info('obs', TensorProto.FLOAT, [dim0, n])],\n"
      "  [helper.make_tensor_value_info('actions', TensorProto.FLOAT, [1, v.size])], [w, b])\n"
      "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 17)]); m.ir_version = 8\n"
      "onnx.save(m, path)\n";
  // ASSERT_EQ leaves this void function at once when the script fails.
  ASSERT_EQ(runPython(script, {path, std::to_string(inputs), list.str(), inputDim0}), 0);
}

// Outputs of the model file's first output on `input`, by the onnx package's reference evaluator.
inline std::vector<float> referenceOutputs(const std::string& model, const std::vector<float>& input) {
  // Input and output files are named per process and reused across calls.
  const std::string base = ::testing::TempDir() + "policy_ref_" + std::to_string(::getpid());
  {
    std::ofstream in(base + "_in.txt");
    in.precision(9);
    for (float v : input) in << v << '\n';
  }
  // The input is reshaped to one batch row and only the first output is kept, flattened.
  const std::string script =
      "import sys, numpy as np, onnx\n"
      "from onnx.reference import ReferenceEvaluator\n"
      "m = onnx.load(sys.argv[1]); x = np.loadtxt(sys.argv[2], dtype=np.float32).reshape(1, -1)\n"
      "name = m.graph.input[0].name\n"
      "y = ReferenceEvaluator(m).run(None, {name: x})[0]\n"
      "np.savetxt(sys.argv[3], y.reshape(-1), fmt='%.9g')\n";
  // EXPECT_EQ is used here because ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(runPython(script, {model, base + "_in.txt", base + "_out.txt"}), 0);
  std::vector<float> out;
  std::ifstream result(base + "_out.txt");
  // Reading stops at the end of the file or at the first token that is not a number.
  for (float v; result >> v;) out.push_back(v);
  return out;
}

// Standard output and error of `f`, restored even when `f` throws (the exception passes on).
struct Captured {
  std::string out;
  std::string err;
};
template <typename F>
Captured captureOutput(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both captures are ended before rethrowing, so gtest stops capturing and the captured text is
  // dropped.
  try {
    f();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  Captured c;
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

// The control core's per-cycle call order, with a mode-change flag the test owns.
template <typename Controller, typename Handler>
bool controlCycle(Controller& c, legged::Command& cmd, bool* modeChanged, Handler handler) {
  // The model mutex stays held across both calls, so the parameters and the handler see one
  // consistent state.
  std::lock_guard<legged::PiMutex> lock(c.modelMutex());
  c.setparameter(cmd, modeChanged);
  // handler is a pointer to a bool-returning member function of Controller, called on c.
  return (c.*handler)();
}

}  // namespace policytest
