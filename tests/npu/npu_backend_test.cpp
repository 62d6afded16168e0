// The NPU backend of the walking and running controllers on the RKNN runtime stand-in: the load's
// lines and failures, and the inference compared with ONNX Runtime on the same network.
#include "npu_runtime_tools.h"
#include "policy_test_support.h"
#include "rknn_standin_control.h"
#include "virtual_robot.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

using legged::PolicyTestAccess;
using legged::RunController;
using legged::WalkController;
using policytest::captureOutput;
using rknn_standin::Call;

// Builds the path of a compiled NPU policy under the policy directory fixed at build time; for
// example, "walk" gives <dir>/policy_walk.rknn.
std::string rknnFile(const std::string& name) {
  return std::string(TAVRIN_POLICY_DIR) + "/policy_" + name + ".rknn";
}

// Builds the first line a successful NPU load prints. The rknn_standin runtime reports the ONNX
// Runtime version it runs on, so the expected text is taken from the linked library rather than
// written out.
std::string apiVersionLine() {
  return std::string("sdk version : 1.0.0 (stand-in on ONNX Runtime ") +
         OrtGetApiBase()->GetVersionString() + ") driver version : stand-in\n";
}

// The observations as the NPU receives them: rounded to half precision.
std::vector<float> halfRounded(const std::vector<float>& values) {
  // Each value goes through the same float_to_half the backend applies, then its bits are decoded
  // back to a float. The reference network then sees exactly the inputs the NPU sees.
  std::vector<float> rounded;
  for (float v : values) {
    const uint16_t h = legged::float_to_half(v);
    // An exponent field of 0 is a subnormal, worth mantissa × 2^-24. Otherwise the implicit
    // leading 1024 is added and the sum is scaled by 2^(exponent-25); for example, 0x3c00 has
    // exponent 15 and mantissa 0, giving 1024 × 2^-10 = 1.0.
    const int exponent = (h >> 10) & 0x1f;
    const double magnitude = exponent == 0 ? std::ldexp(h & 0x3ff, -24)
                                           : std::ldexp((h & 0x3ff) + 1024, exponent - 25);
    // The sign bit is applied last, after the magnitude is decoded, so negative values keep their
    // sign.
    rounded.push_back(static_cast<float>((h & 0x8000) ? -magnitude : magnitude));
  }
  return rounded;
}

// Fixture with a working directory holding the walking and running configuration, a virtual robot
// off its rest pose and a nonzero command. Each step therefore feeds the policy inputs that differ
// from the rest state.
class NpuBackendTest : public policytest::PolicyWorkdir {
 protected:
  void SetUp() override {
    PolicyWorkdir::SetUp();
    writeConfig({policytest::walkSection(), policytest::runSection()});
    robot.placeAwayFromRest();
    cmd.x.store(0.4);
    cmd.y.store(-0.2);
    cmd.yaw.store(0.3);
  }
  void TearDown() override {
    // Clears any failure queued with failCall and the runtime's recorded state, so the next test
    // starts with every call succeeding.
    rknn_standin::reset();
    PolicyWorkdir::TearDown();
  }

  // Runs the NPU load on the walking controller and returns its console text. `loaded` starts as
  // the opposite of the expectation, so the check passes only if the call really returns the
  // expected value.
  std::string loadNpu(const std::string& path, bool expected = true) {
    bool loaded = !expected;
    const std::string out = captureOutput([&] { loaded = walk->loadrknnmodel(path); }).out;
    EXPECT_EQ(loaded, expected) << out;
    return out;
  }
  // Advances the virtual robot by one cycle, then runs one control cycle through the walking
  // handler and returns what that cycle printed.
  std::string walkCycle(bool expected = true) {
    robot.cycle();
    bool ok = !expected;
    const std::string out = captureOutput([&] {
      ok = policytest::controlCycle(*walk, cmd, &modeChanged, &WalkController::handleWalkMode);
    }).out;
    EXPECT_EQ(ok, expected);
    return out;
  }
  // Returns a copy of the current actions, which lets a test keep a snapshot and compare it after
  // a later step.
  std::vector<float> actions() const { return PolicyTestAccess::actions(*walk); }

  policytest::VirtualRobot robot;
  WalkController* walk = WalkController::Instance();
  legged::Command cmd;
  // Starts true, so the first cycle is treated as entering the mode; the marker test sets it again
  // to make the marker print a second time.
  bool modeChanged = true;
};

// Expects the version line, the tensor counts, then one line per tensor. The input holds 190 FP16
// elements, which is 380 bytes; the output holds 10 FP32 elements, which is 40 bytes.
TEST_F(NpuBackendTest, LoadPrintsVersionCountsAndOneLinePerTensor) {
  // Neither the decimation counter nor the cheer's start time belongs to the NPU load.
  PolicyTestAccess::count(*walk) = 3;
  PolicyTestAccess::startphase(*walk) = 12.5;
  const std::string out = loadNpu(rknnFile("walk"));
  EXPECT_EQ(PolicyTestAccess::count(*walk), 3);
  EXPECT_EQ(PolicyTestAccess::startphase(*walk), 12.5);
  EXPECT_EQ(out, apiVersionLine() +
                     "model input num: 1,output num: 1 \n"
                     " input info: index=0, name=obs, n_dims=2, dims=[1, 190], n_elems=190, "
                     "size=380, fmt=UNDEFINED, type=FP16\n"
                     " output info: index=0, name=actions, n_dims=2, dims=[1, 10], n_elems=10, "
                     "size=40, fmt=UNDEFINED, type=FP32\n");
  // A successful load sets modelType to 1; the failure tests expect 0 when the NPU backend was not
  // taken. The load also sets the model name, a zero-filled 190-entry half-precision input buffer
  // and 10 actions.
  EXPECT_TRUE(walk->isLoaded());
  EXPECT_EQ(PolicyTestAccess::modelType(*walk), 1);
  EXPECT_EQ(PolicyTestAccess::modelname(*walk), "walk");
  EXPECT_EQ(PolicyTestAccess::inputfp16(*walk), std::vector<uint16_t>(190, 0));
  EXPECT_EQ(PolicyTestAccess::actions(*walk).size(), 10u);
  // Checks the core mask that the rknn_standin runtime recorded from the load.
  EXPECT_EQ(rknn_standin::newestCoreMask(), 7);
}

// One scripted load failure: the runtime call that fails, how many calls of that kind succeed
// before it, the status it returns, and the line the load must end with.
struct LoadFailure {
  Call call;
  int skip;  // successful calls of that kind first
  int status;
  const char* line;
};

// Each runtime call of the load failing in turn: its line with the status, false, and the
// controller as it was, first unloaded, then loaded with ONNX Runtime.
TEST_F(NpuBackendTest, EachFailingLoadCallPrintsItsLineAndKeepsTheController) {
  // The QueryOutputAttr row skips one call, so the two-output model's first output is described
  // before the second query fails; that is why that row also checks output 0's info line.
  const LoadFailure rows[] = {
      {Call::Init, 0, -1, "rknn init error -1 \n"},
      {Call::SetCoreMask, 0, -3, "rknn rknn_set_core_maskerror -3 \n"},
      {Call::QuerySdkVersion, 0, -4, "rknn RKNN_QUERY_SDK_VERSION error -4 \n"},
      {Call::QueryInOutNum, 0, -5, "rknn RKNN_QUERY_IN_OUT_NUM error -5 \n"},
      {Call::QueryInputAttr, 0, -6, "rknn RKNN_QUERY_INPUT_ATTR error -6 \n"},
      {Call::QueryOutputAttr, 1, -7, "rknn RKNN_QUERY_OUTPUT_ATTR error -7 \n"},  // output 1 of 2
  };
  // Every row runs twice: first on an unloaded controller, then after a successful ONNX load,
  // showing that a failed NPU load leaves either state as it found it.
  for (bool onnxFirst : {false, true}) {
    if (onnxFirst) {
      installModel(policytest::policyFile("walk"), "walk");
      captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
    }
    for (const LoadFailure& row : rows) {
      SCOPED_TRACE(std::string(row.line) + (onnxFirst ? " after an ONNX load" : ""));
      // Each status is distinct, so the printed number identifies which call failed.
      rknn_standin::failCall(row.call, row.status, row.skip);
      const std::string out = loadNpu(policytest::policyFile("walk_two_outputs"), false);
      // Only the tail of the output is compared, because earlier successful calls print their own
      // lines. The size assertion keeps substr from throwing; Init fails before anything is
      // printed, so its output must match the line exactly.
      ASSERT_GE(out.size(), std::string(row.line).size());
      EXPECT_EQ(out.substr(out.size() - std::string(row.line).size()), row.line) << out;
      if (row.call == Call::Init) {
        EXPECT_EQ(out, row.line);
      }
      if (row.call == Call::QueryOutputAttr) {
        EXPECT_NE(out.find(" output info: index=0, name=actions"), std::string::npos) << out;
      }
      // isLoaded reflects only the earlier ONNX load. modelType 0 and an empty half buffer show
      // the NPU backend was never installed.
      EXPECT_EQ(walk->isLoaded(), onnxFirst);
      EXPECT_EQ(PolicyTestAccess::modelType(*walk), 0);
      EXPECT_TRUE(PolicyTestAccess::inputfp16(*walk).empty());
    }
  }
  // Still on ONNX Runtime: the step prints no NPU marker.
  EXPECT_EQ(walkCycle().find("rknn"), std::string::npos);
}

// Three files the runtime cannot use. All three end with init failing with -1; the absent and
// empty files first print a line from the file reader, while the garbage file prints nothing
// extra.
TEST_F(NpuBackendTest, UnreadableModelFileFailsAtInitWithItsOwnLine) {
  std::ofstream(root() / "empty.rknn").close();
  std::ofstream(root() / "garbage.rknn") << "not a model";
  const struct {
    std::string path;
    std::string line;
  } rows[] = {
      {(root() / "absent.rknn").string(),
       "Open model file " + (root() / "absent.rknn").string() + " failed: No such file or directory\n"},
      {(root() / "empty.rknn").string(),
       "Model file " + (root() / "empty.rknn").string() + " has an unusable size of 0 bytes\n"},
      {(root() / "garbage.rknn").string(), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(loadNpu(row.path, false), row.line + "rknn init error -1 \n");
    EXPECT_FALSE(walk->isLoaded());
  }
  // A path that is no regular file never reaches the runtime: the load refuses it first.
  EXPECT_EQ(loadNpu(root().string(), false), "Load model refused (" + root().string() + "): " +
                                                 root().string() + " is not a regular file (a directory)\n");
  EXPECT_FALSE(walk->isLoaded());
  // `size` starts at 7 to show that load_model sets it to 0 on failure instead of leaving it
  // unchanged.
  int size = 7;
  EXPECT_EQ(legged::load_model((root() / "absent.rknn").c_str(), &size), nullptr);
  EXPECT_EQ(size, 0);
  // Called directly on a directory, load_model returns null and prints its own line, which is
  // shorter than the controller's refusal above.
  const std::string directoryLine =
      policytest::captureOutput([&] { EXPECT_EQ(legged::load_model(root().c_str(), &size), nullptr); }).out;
  EXPECT_EQ(directoryLine, "Model file " + root().string() + " is not a regular file\n");
}

// The backend switches only once the whole load succeeded: a configuration error after an ONNX
// load leaves the ONNX backend running its own session.
TEST_F(NpuBackendTest, ConfigurationErrorOfAnNpuLoadKeepsTheOnnxBackend) {
  // A working ONNX load comes first; the configuration written next lacks control/cycle_time.
  installModel(policytest::policyFile("walk"), "walk");
  captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  policytest::Section broken = policytest::walkSection();
  broken.omit.insert("control/cycle_time");
  writeConfig({broken});
  // The missing key surfaces as an exception out of loadrknnmodel, not as a false return.
  EXPECT_ANY_THROW(captureOutput([&] { walk->loadrknnmodel(rknnFile("walk")); }));
  EXPECT_EQ(PolicyTestAccess::modelType(*walk), 0);
  EXPECT_TRUE(PolicyTestAccess::inputfp16(*walk).empty());
  EXPECT_EQ(walkCycle().find("rknn"), std::string::npos);
  // The ONNX session still computes the actions: they match the reference network on the same
  // observations within 1e-4.
  const auto expected = policytest::referenceOutputs(policytest::policyFile("walk"),
                                                     PolicyTestAccess::observations(*walk));
  ASSERT_EQ(expected.size(), 10u);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actions()[i], expected[i], 1e-4) << i;
}

// The run model has 310 inputs and 18 outputs; the walking controller needs 190 inputs and at
// least 10 outputs, so the size check refuses it.
TEST_F(NpuBackendTest, ModelOfTheWrongSizeIsRefused) {
  const std::string out = loadNpu(rknnFile("run"), false);
  EXPECT_NE(out.find("Load model refused (" + rknnFile("run") +
                     "): the model's tensors hold 310 inputs and 18 outputs, the policy needs "
                     "190 and at least 10\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(walk->isLoaded());
}

// The inference sets input 0 alone: a model with a further input is refused as the ONNX load
// refuses it, in the same words, and the controller stays as it was.
TEST_F(NpuBackendTest, ModelWithASecondInputIsRefusedAsOnTheOnnxPath) {
  // Both refusals end with the same reason; only the path before it differs.
  const std::string reason =
      "): the model has 2 inputs and 1 outputs, the policy feeds exactly one input and reads the "
      "first output\n";
  const std::string model = policytest::policyFile("walk_two_inputs");
  const std::string out = loadNpu(model, false);
  // The count line appears before the refusal, so the refusal follows the in/out count query.
  EXPECT_NE(out.find("model input num: 2,output num: 1 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("Load model refused (" + model + reason), std::string::npos) << out;
  EXPECT_FALSE(walk->isLoaded());
  EXPECT_TRUE(PolicyTestAccess::inputfp16(*walk).empty());

  // The same two-input model now goes through the ONNX load.
  installModel(model, "walk");
  bool loaded = true;
  const std::string onnx = captureOutput([&] { loaded = walk->loadModel(modelFolder()); }).out;
  EXPECT_FALSE(loaded);
  EXPECT_NE(onnx.find("Load model refused (" + modelFolder() + "/policy_walk.onnx" + reason),
            std::string::npos)
      << onnx;
  EXPECT_FALSE(walk->isLoaded());
}

// Expects six lines: the marker, four lines of 38 zeros (152 of the 190 inputs), and a last line
// that is not compared.
TEST_F(NpuBackendTest, FirstStepPrintsTheMarkerAndTheHistoryOnce) {
  loadNpu(rknnFile("walk"));
  const std::string first = walkCycle();
  std::istringstream lines(first);
  std::vector<std::string> printed;
  for (std::string line; std::getline(lines, line);) printed.push_back(line);
  ASSERT_EQ(printed.size(), 6u) << first;
  EXPECT_EQ(printed[0], "rknn@@@@@@@@@@@@@@@@");
  std::string zeros;
  for (int k = 0; k < 38; ++k) zeros += "0 ";
  for (size_t f = 1; f < 5; ++f) EXPECT_EQ(printed[f], zeros) << f;
  // A second cycle prints nothing. After modeChanged is set again, the output once more starts
  // with the marker.
  EXPECT_EQ(walkCycle(), "");
  modeChanged = true;
  EXPECT_EQ(walkCycle().rfind("rknn@@@@@@@@@@@@@@@@\n", 0), 0u);
}

// On the NPU the network sees the observations rounded to half precision: its actions equal
// ONNX Runtime's on the rounded input, and ONNX Runtime's on the exact input within the rounding.
TEST_F(NpuBackendTest, WalkActionsEqualTheOnnxActionsOfTheSameNetwork) {
  // Runs three steps, moving joint 5 after each so every step sees different inputs.
  loadNpu(rknnFile("walk"));
  for (int step = 0; step < 3; ++step) {
    walkCycle();
    const auto& observations = PolicyTestAccess::observations(*walk);
    const auto onRounded =
        policytest::referenceOutputs(policytest::policyFile("walk"), halfRounded(observations));
    const auto onExact = policytest::referenceOutputs(policytest::policyFile("walk"), observations);
    ASSERT_EQ(onRounded.size(), 10u);
    ASSERT_EQ(onExact.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_NEAR(actions()[i], onRounded[i], 1e-4) << step << "/" << i;
      EXPECT_NEAR(actions()[i], onExact[i], 5e-3 * (1.0 + std::abs(onExact[i]))) << step << "/" << i;
    }
    robot.setJoint(5, 0.1 * (step + 1));
  }
}

// The running controller on the NPU has 310 observations and 18 actions, compared only with the
// exact-input reference at the relative tolerance.
TEST_F(NpuBackendTest, RunActionsEqualTheOnnxActionsOfTheSameNetwork) {
  RunController* run = RunController::Instance();
  bool loaded = false;
  const std::string out = captureOutput([&] { loaded = run->loadrknnmodel(rknnFile("run")); }).out;
  ASSERT_TRUE(loaded) << out;
  EXPECT_EQ(PolicyTestAccess::modelType(*run), 1);
  EXPECT_EQ(PolicyTestAccess::modelname(*run), "run");
  for (int step = 0; step < 2; ++step) {
    robot.cycle();
    captureOutput([&] {
      ASSERT_TRUE(policytest::controlCycle(*run, cmd, &modeChanged, &RunController::handleRunMode));
    });
    const auto& observations = PolicyTestAccess::observations(*run);
    ASSERT_EQ(observations.size(), 310u);
    const auto onExact = policytest::referenceOutputs(policytest::policyFile("run"), observations);
    ASSERT_EQ(onExact.size(), 18u);
    for (size_t i = 0; i < 18; ++i) {
      EXPECT_NEAR(PolicyTestAccess::actions(*run)[i], onExact[i],
                  5e-3 * (1.0 + std::abs(onExact[i])))
          << step << "/" << i;
    }
    // Moves joint 12 after each step so the second step's inputs differ from the first.
    robot.setJoint(12, -0.1 * (step + 1));
  }
}

struct StepFailure {
  Call call;
  const char* line;
};

// A failing runtime call keeps the previous actions, releases what was fetched, and the next
// step runs normally.
TEST_F(NpuBackendTest, FailingStepKeepsThePreviousActionsAndTheNextStepRuns) {
  // Each row makes one of the three per-step runtime calls fail with status -2; the step then
  // prints exactly that row's line.
  const StepFailure rows[] = {
      {Call::Run, "rknn run failed\n"},
      {Call::InputsSet, "rknn inputs set failed\n"},
      {Call::OutputsGet, "rknn outputs get failed\n"},
  };
  loadNpu(rknnFile("walk"));
  walkCycle();
  for (const StepFailure& row : rows) {
    SCOPED_TRACE(row.line);
    // Takes a snapshot before the failing step; joint 6 is moved so that a step that did run would
    // have changed the actions.
    const std::vector<float> before = actions();
    robot.setJoint(6, 0.2);
    rknn_standin::failCall(row.call, -2);
    EXPECT_EQ(walkCycle(), row.line);
    EXPECT_EQ(actions(), before);
    // Zero held output sets shows that outputs fetched during the failed step were released.
    EXPECT_EQ(rknn_standin::heldOutputSets(), 0);

    // The next step, with joint 6 moved again, prints nothing and matches the reference on
    // half-rounded inputs, so the queued failure hit only one call.
    robot.setJoint(6, -0.2);
    EXPECT_EQ(walkCycle(), "");
    const auto expected = policytest::referenceOutputs(
        policytest::policyFile("walk"), halfRounded(PolicyTestAccess::observations(*walk)));
    ASSERT_EQ(expected.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(actions()[i], expected[i], 1e-4) << i;
  }
}

// An output 0 larger than the policy's actions fills exactly the actions, never past them.
TEST_F(NpuBackendTest, LargerOutputFillsOnlyTheActions) {
  // Builds twelve constant outputs, 0.05 to 0.6, for a model with 190 inputs. After one step the
  // 10 actions must equal exactly the first ten values, 0.05 to 0.5.
  std::vector<float> values;
  for (int i = 0; i < 12; ++i) values.push_back(0.05f * static_cast<float>(i + 1));
  const std::string model = (root() / "wide.rknn").string();
  policytest::writeConstantModel(model, 190, values);
  loadNpu(model);
  walkCycle();
  ASSERT_EQ(actions().size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(actions()[i], values[i]) << i;
}

}  // namespace
