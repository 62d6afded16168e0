// Loading a policy: the session, its printed names and shapes, the refusals and the failures
// that must leave the controller as it was.
#include "policy_test_support.h"
#include "virtual_robot.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <functional>

namespace {

// Reads the whole file into one string with its newlines kept, so a test can edit the YAML text by
// hand.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using legged::PolicyTestAccess;
using legged::WalkController;
using policytest::Section;
using policytest::captureOutput;

// Declared ahead so the fixture can declare expectWalkLoadRefused; the full type follows before
// that method's definition.
struct RefusalCase;

// Fixture for every load test. SetUp writes one configuration holding the walk, run and
// fall-to-stand sections and installs a generated model for each. A test can then load any of the
// three, or overwrite one file or section to provoke a refusal.
class PolicyLoadTest : public policytest::PolicyWorkdir {
 protected:
  void expectWalkLoadRefused(const RefusalCase& c);
  void SetUp() override {
    PolicyWorkdir::SetUp();
    writeConfig({policytest::walkSection(), policytest::runSection(), policytest::fallSection()});
    installModel(policytest::policyFile("walk"), "walk");
    installModel(policytest::policyFile("run"), "run");
    installModel(policytest::policyFile("falltostand"), "falltostand");
  }
};

// The shape line is split on purpose: prefix and separators on standard error, the dimensions
// and the closing bracket on standard output.
TEST_F(PolicyLoadTest, WalkLoadPrintsPathNamesAndSplitShapeLines) {
  auto* walk = WalkController::Instance();
  bool loaded = false;
  // captureOutput returns standard output and standard error apart, and the printed shape lines
  // are split across the two.
  const auto [out, err] = captureOutput([&] { loaded = walk->loadModel(modelFolder()); });
  ASSERT_TRUE(loaded);
  // Standard output holds the path, then the dimensions of each tensor with no separator: "1" and
  // "190]" make "1190]" for input [1, 190]. Only the output's name is printed, "actions", followed
  // by "110]" for [1, 10].
  EXPECT_EQ(out, "Load Onnx model from path : " + modelFolder() + "/policy_walk.onnx\n"
                 "1190]\nactions\n110]\n");
  // Standard error holds, for each tensor, the "Policy Shape: [" prefix and the ", " between its
  // two dimensions.
  EXPECT_EQ(err, "Policy Shape: [, Policy Shape: [, ");
  EXPECT_TRUE(walk->isLoaded());
  EXPECT_EQ(PolicyTestAccess::modelname(*walk), "walk");
  // A walk load through loadModel reports model type 0.
  EXPECT_EQ(PolicyTestAccess::modelType(*walk), 0);
  ASSERT_EQ(PolicyTestAccess::inputShapes(*walk).size(), 1u);
  EXPECT_EQ(PolicyTestAccess::inputShapes(*walk)[0], (std::vector<int64_t>{1, 190}));
  // The buffers match the shapes: 190 observations for input [1, 190] and 10 actions for output
  // [1, 10].
  EXPECT_EQ(PolicyTestAccess::observations(*walk).size(), 190u);
  EXPECT_EQ(PolicyTestAccess::actions(*walk).size(), 10u);
}

TEST_F(PolicyLoadTest, FolderIsJoinedToTheFileNameUnchanged) {
  bool loaded = false;
  const auto printed =
      captureOutput([&] { loaded = WalkController::Instance()->loadModel(modelFolder() + "/"); });
  ASSERT_TRUE(loaded);
  EXPECT_NE(printed.out.find(modelFolder() + "//policy_walk.onnx\n"), std::string::npos);
}

TEST_F(PolicyLoadTest, RunAndFallToStandLoadWithTheirOwnLines) {
  bool loaded = false;
  const std::string run =
      captureOutput([&] { loaded = legged::RunController::Instance()->loadModel(modelFolder()); }).out;
  ASSERT_TRUE(loaded);
  EXPECT_NE(run.find("/policy_run.onnx\n"), std::string::npos);
  const std::string success = "Load Onnx run model successfully !!!\n";
  ASSERT_GE(run.size(), success.size());
  EXPECT_EQ(run.substr(run.size() - success.size()), success);
  EXPECT_NE(run.find("1320]\n"), std::string::npos);

  // Fall-to-stand prints its path and shapes, input [1, 240] and output actions [1, 14], but no
  // success line.
  const std::string fall = captureOutput([&] {
    loaded = legged::FalltostandController::Instance()->loadModel(modelFolder());
  }).out;
  ASSERT_TRUE(loaded);
  EXPECT_NE(fall.find("/policy_falltostand.onnx\n"), std::string::npos);
  EXPECT_NE(fall.find("1240]\nactions\n114]\n"), std::string::npos);
  EXPECT_EQ(fall.find("successfully"), std::string::npos);
}

TEST_F(PolicyLoadTest, LoadingTwiceReplacesSessionAndEnvironment) {
  auto* walk = WalkController::Instance();
  captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  // The weak_ptr watches the first environment without keeping it alive, so it expires once the
  // second load releases it.
  std::weak_ptr<Ort::Env> firstEnv = PolicyTestAccess::env(*walk);
  Ort::Session* firstSession = PolicyTestAccess::session(*walk);
  // The walk file is overwritten with a two-output model, so the second load must pick up new
  // names.
  installModel(policytest::policyFile("walk_two_outputs"), "walk");
  bool loaded = false;
  const std::string out = captureOutput([&] { loaded = walk->loadModel(modelFolder()); }).out;
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(firstEnv.expired());
  EXPECT_NE(PolicyTestAccess::session(*walk), firstSession);
  // Names of the second model only, and the shape lines printed again.
  EXPECT_EQ(PolicyTestAccess::inputNames(*walk).size(), 1u);
  ASSERT_EQ(PolicyTestAccess::outputNames(*walk).size(), 2u);
  EXPECT_STREQ(PolicyTestAccess::outputNames(*walk)[1], "negated");
  // Both output names are printed, each followed by its shape [1, 10].
  EXPECT_NE(out.find("actions\n110]\nnegated\n110]\n"), std::string::npos);
}

TEST_F(PolicyLoadTest, MissingModelRaisesTheRuntimeErrorAndKeepsThePreviousModel) {
  auto* walk = WalkController::Instance();
  // The exception passes through captureOutput. A folder without the model throws Ort::Exception
  // from the runtime rather than returning false.
  const auto loadAbsent = [&] { captureOutput([&] { walk->loadModel(modelFolder() + "/absent"); }); };
  EXPECT_THROW(loadAbsent(), Ort::Exception);
  // There is no earlier model, so the controller stays unloaded.
  EXPECT_FALSE(walk->isLoaded());

  captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  Ort::Session* session = PolicyTestAccess::session(*walk);
  auto env = PolicyTestAccess::env(*walk);
  // After a good load, a failed one keeps the same session pointer and environment, so the earlier
  // model stays in use.
  EXPECT_THROW(loadAbsent(), Ort::Exception);
  EXPECT_TRUE(walk->isLoaded());
  EXPECT_EQ(PolicyTestAccess::session(*walk), session);
  EXPECT_EQ(PolicyTestAccess::env(*walk), env);
}

// A configuration error leaves every controller unloaded, the fall-to-stand one included.
TEST_F(PolicyLoadTest, ConfigurationErrorRaisesAndLeavesTheControllerUnloaded) {
  // Omitting cycle_time makes the float read fail, and a decimation of 1.5 makes the int read
  // fail. Each YAML exception leaves its load, and neither controller is loaded afterwards.
  Section walk = policytest::walkSection();
  walk.omit.insert("control/cycle_time");
  Section fall = policytest::fallSection();
  fall.decimation = "1.5";
  writeConfig({walk, fall});
  EXPECT_THROW(captureOutput([&] { WalkController::Instance()->loadModel(modelFolder()); }),
               YAML::TypedBadConversion<float>);
  EXPECT_THROW(captureOutput([&] {
                 legged::FalltostandController::Instance()->loadModel(modelFolder());
               }),
               YAML::TypedBadConversion<int>);
  EXPECT_FALSE(WalkController::Instance()->isLoaded());
  EXPECT_FALSE(legged::FalltostandController::Instance()->isLoaded());
}

// One refusal: a label for failure messages, an edit of the walking section, and the reason
// expected in the refusal line.
struct RefusalCase {
  const char* what;
  void (*edit)(Section&);
  const char* reason;
};

// Loads the walking policy with one edit of its section: refused with the case's reason, and the
// controller left unloaded.
void PolicyLoadTest::expectWalkLoadRefused(const RefusalCase& c) {
  auto* walk = WalkController::Instance();
  Section s = policytest::walkSection();
  c.edit(s);
  writeConfig({s});
  bool loaded = true;
  // The reason is looked for inside the output, after the refusal prefix naming the model path, so
  // other printed lines do not matter.
  const std::string out = captureOutput([&] { loaded = walk->loadModel(modelFolder()); }).out;
  EXPECT_FALSE(loaded) << c.what;
  EXPECT_NE(out.find("Load model refused (" + modelFolder() + "/policy_walk.onnx): " + c.reason + "\n"),
            std::string::npos)
      << c.what << ": " << out;
  EXPECT_FALSE(walk->isLoaded()) << c.what;
}

TEST_F(PolicyLoadTest, SizesOrShapesThatDoNotFitAreRefusedWithAReason) {
  // Worked sizes: a walk frame is 38 values. A stack of 4 gives 4 × 38 = 152, but model input [1,
  // 190] holds 190, which is a stack of 5.
  const RefusalCase cases[] = {
      {"frame", [](Section& s) { s.observationsSize = "40"; },
       "observations_size must be 38 for this policy's frame, got 40"},
      {"actions", [](Section& s) { s.actionsSize = "12"; }, "actions_size must be 10, got 12"},
      {"decimation", [](Section& s) { s.decimation = "0"; }, "decimation must be at least 1, got 0"},
      {"stack", [](Section& s) { s.stackSize = "4"; },
       "model input 0 [1, 190] holds 190 values, the policy needs 152"},
  };
  for (const auto& c : cases) expectWalkLoadRefused(c);
}

// Every value the policy multiplies, adds or clips with must be a finite number: a NaN gain or
// scale would reach the joints as a NaN target, and a negative clip bound flips every action.
TEST_F(PolicyLoadTest, NonFiniteOrNegativeConfigurationValuesAreRefused) {
  const RefusalCase cases[] = {
      {"clip actions", [](Section& s) { s.clipActions = ".nan"; },
       "clip_actions must be a finite number, got nan"},
      {"clip observations", [](Section& s) { s.clipObs = ".inf"; },
       "clip_observations must be a finite number, got inf"},
      {"negative clip", [](Section& s) { s.clipActions = "-1"; }, "clip_actions must be at least 0, got -1"},
      {"action scale", [](Section& s) { s.actionScale = "-.inf"; },
       "action_scale must be a finite number, got -inf"},
      {"observation scale", [](Section& s) { s.dofVel = ".nan"; }, "dof_vel must be a finite number, got nan"},
      {"command scale", [](Section& s) { s.scalex = ".inf"; }, "scalex must be a finite number, got inf"},
      {"gain", [](Section& s) { s.damping["leg_r5_joint"] = ".nan"; },
       "damping leg_r5_joint must be a finite number, got nan"},
  };
  for (const auto& c : cases) expectWalkLoadRefused(c);
  // The default angles are written as numbers; the YAML text of a NaN is put in by hand.
  auto* walk = WalkController::Instance();
  writeConfig({policytest::walkSection()});
  // Section writes default angles as numbers, so the NaN goes in by replacing the text after the
  // key.
  const auto configPath = root() / "config" / "vora_ac.yaml";
  std::string text = readText(configPath);
  const std::string angle = "      arm_l3_joint: ";
  const auto at = text.find(angle);
  ASSERT_NE(at, std::string::npos);
  // Everything from after "arm_l3_joint: " up to the end of that line becomes ".nan"; the first
  // match in the file is the one edited.
  text.replace(at + angle.size(), text.find('\n', at) - at - angle.size(), ".nan");
  // The temporary ofstream truncates the file, writes the edited text, and closes at the end of
  // the statement.
  std::ofstream(configPath) << text;
  const std::string out = captureOutput([&] { EXPECT_FALSE(walk->loadModel(modelFolder())); }).out;
  EXPECT_NE(out.find("default_joint_angle arm_l3_joint must be a finite number, got nan\n"),
            std::string::npos)
      << out;

  // A gain for a name that is no joint is never looked up.
  Section s = policytest::walkSection();
  // A NaN stiffness under an unknown name must not block the load.
  s.stiffness["not_a_joint"] = ".nan";
  writeConfig({s});
  captureOutput([&] { EXPECT_TRUE(walk->loadModel(modelFolder())); });
}

// A negative gain pushes a joint away from its target: every policy refuses it, naming the joint
// and the key, and stays as it was.
TEST_F(PolicyLoadTest, NegativeGainIsRefusedByEveryPolicy) {
  // Each controller's load and isLoaded are callables over its shared instance, paired with the
  // section it loads from.
  struct Case {
    const char* model;
    std::function<bool()> load;
    std::function<bool()> isLoaded;
    Section section;
  };
  const Case controllers[] = {
      {"walk", [&] { return WalkController::Instance()->loadModel(modelFolder()); },
       [] { return WalkController::Instance()->isLoaded(); }, policytest::walkSection()},
      {"run", [&] { return legged::RunController::Instance()->loadModel(modelFolder()); },
       [] { return legged::RunController::Instance()->isLoaded(); }, policytest::runSection()},
      {"falltostand",
       [&] { return legged::FalltostandController::Instance()->loadModel(modelFolder()); },
       [] { return legged::FalltostandController::Instance()->isLoaded(); },
       policytest::fallSection()},
  };
  // One negative stiffness and one negative damping, each tried against all three controllers: six
  // refusals in all.
  const struct {
    bool stiffness;
    const char* joint;
    const char* value;
    const char* reason;
  } gains[] = {{true, "leg_l4_joint", "-150", "stiffness leg_l4_joint must be at least 0, got -150"},
               {false, "arm_r2_joint", "-0.5", "damping arm_r2_joint must be at least 0, got -0.5"}};
  for (const Case& c : controllers) {
    for (const auto& g : gains) {
      SCOPED_TRACE(std::string(c.model) + " " + g.reason);
      Section s = c.section;
      (g.stiffness ? s.stiffness : s.damping)[g.joint] = g.value;
      // Only this controller's section is written, so its load reads the edited gains.
      writeConfig({s});
      bool loaded = true;
      const std::string out = captureOutput([&] { loaded = c.load(); }).out;
      EXPECT_FALSE(loaded);
      EXPECT_NE(out.find("Load model refused (" + modelFolder() + "/policy_" + c.model + ".onnx): " +
                         g.reason + "\n"),
                std::string::npos)
          << out;
      // A refused load leaves the controller unloaded.
      EXPECT_FALSE(c.isLoaded());
    }
  }
  // A gain of 0 is a choice, not a fault.
  Section s = policytest::walkSection();
  // Zero stiffness must still load, unlike any negative value.
  s.stiffness["leg_l4_joint"] = "0";
  writeConfig({s});
  captureOutput([&] { EXPECT_TRUE(WalkController::Instance()->loadModel(modelFolder())); });
}

// The motor codec limits every command to what the joint's motor can be sent (position +-12.5
// rad, kp up to 500, kd up to 5): a default angle or gain beyond that would load and then run
// clamped, the joint driven to the end of its range or held at the largest gain. The bounds
// themselves load.
TEST_F(PolicyLoadTest, DefaultAnglesAndGainsTheMotorsCannotTakeAreRefused) {
  // The cases come in pairs around each motor bound: the bound itself loads, and a value just past
  // it is refused. 1e30 is printed back in stream form as "1e+30". defaults indexes 0, 7 and 16
  // are arm_l1_joint, leg_l4_joint and leg_r4_joint, as their reasons show.
  const struct {
    const char* what;
    void (*edit)(Section&);
    const char* reason;  // nullptr: the load succeeds
  } cases[] = {
      {"largest kp", [](Section& s) { s.stiffness["leg_l4_joint"] = "500"; }, nullptr},
      {"kp just above", [](Section& s) { s.stiffness["leg_l4_joint"] = "500.01"; },
       "stiffness leg_l4_joint is 500.01, above the largest kp 500 its motor takes"},
      {"kp far above", [](Section& s) { s.stiffness["arm_l2_joint"] = "1e30"; },
       "stiffness arm_l2_joint is 1e+30, above the largest kp 500 its motor takes"},
      {"largest kd", [](Section& s) { s.damping["arm_r2_joint"] = "5"; }, nullptr},
      {"kd just above", [](Section& s) { s.damping["arm_r2_joint"] = "5.001"; },
       "damping arm_r2_joint is 5.001, above the largest kd 5 its motor takes"},
      {"angle at the top", [](Section& s) { s.defaults[7] = 12.5; }, nullptr},
      {"angle just above", [](Section& s) { s.defaults[7] = 12.51; },
       "default_joint_angle leg_l4_joint is 12.51 rad, outside its motor's position range -12.5 "
       "to 12.5"},
      {"angle at the bottom", [](Section& s) { s.defaults[0] = -12.5; }, nullptr},
      {"angle just below", [](Section& s) { s.defaults[0] = -12.51; },
       "default_joint_angle arm_l1_joint is -12.51 rad, outside its motor's position range -12.5 "
       "to 12.5"},
      {"angle far off", [](Section& s) { s.defaults[16] = 100; },
       "default_joint_angle leg_r4_joint is 100 rad, outside its motor's position range -12.5 to "
       "12.5"},
  };
  auto* walk = WalkController::Instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Section s = policytest::walkSection();
    c.edit(s);
    writeConfig({s});
    bool loaded = false;
    const std::string out = captureOutput([&] { loaded = walk->loadModel(modelFolder()); }).out;
    // loaded must be true exactly for the cases whose reason is nullptr.
    EXPECT_EQ(loaded, c.reason == nullptr) << out;
    if (c.reason != nullptr) {
      EXPECT_NE(out.find("Load model refused (" + modelFolder() + "/policy_walk.onnx): " +
                         c.reason + "\n"),
                std::string::npos)
          << out;
    }
  }
}

// Opening a FIFO nobody writes would block the load for good; a directory is no model either.
TEST_F(PolicyLoadTest, ModelOrConfigurationThatIsNotARegularFileIsRefused) {
  // Each case moves the real file aside to ".saved", puts a FIFO or a directory in its place,
  // loads, then removes it and moves the file back.
  const std::string model = modelFolder() + "/policy_walk.onnx";
  const std::string config = (root() / "config" / "vora_ac.yaml").string();
  struct Case {
    const char* what;
    std::string path;
    bool fifo;
    const char* kind;
  };
  const Case cases[] = {{"model FIFO", model, true, "a FIFO"},
                        {"model directory", model, false, "a directory"},
                        {"configuration FIFO", config, true, "a FIFO"}};
  auto* walk = WalkController::Instance();
  for (const Case& c : cases) {
    const std::string saved = c.path + ".saved";
    std::filesystem::rename(c.path, saved);
    if (c.fifo) {
      // Mode 0600 gives read and write to the owner only; mkfifo returns 0 on success.
      ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0) << c.what;
    } else {
      std::filesystem::create_directory(c.path);
    }
    bool loaded = true;
    const std::string out = captureOutput([&] { loaded = walk->loadModel(modelFolder()); }).out;
    EXPECT_FALSE(loaded) << c.what;
    // Even for the configuration file, the prefix names the model path; the reason names the
    // offending path and its kind.
    EXPECT_NE(out.find("Load model refused (" + model + "): " + c.path + " is not a regular file (" +
                       c.kind + ")\n"),
              std::string::npos)
        << c.what << ": " << out;
    // remove deletes the FIFO or the empty directory before the saved file returns.
    std::filesystem::remove(c.path);
    std::filesystem::rename(saved, c.path);
  }
  EXPECT_FALSE(walk->isLoaded());
  // The final load succeeds, which shows every file was restored.
  captureOutput([&] { EXPECT_TRUE(walk->loadModel(modelFolder())); });
}

// The policy feeds one float tensor: a model that wants more, or something else, would fail its
// first step (and send the robot to protect) instead of its load.
TEST_F(PolicyLoadTest, ModelWithAnInputThePolicyDoesNotFeedIsRefused) {
  // Python with numpy and onnx builds three single-output models that fail the policy's one-input
  // rule. "two" adds a second float input, "sequence" takes a tensor sequence, and any other kind
  // takes an int64 input cast to float. Each graph passes the ONNX checker, so only the policy's
  // own check refuses it.
  const std::string script =
      "import sys, numpy as np, onnx\n"
      "from onnx import helper, numpy_helper, TensorProto\n"
      "path, kind = sys.argv[1], sys.argv[2]\n"
      "w = numpy_helper.from_array(np.zeros((190, 10), np.float32), 'w')\n"
      "obs = helper.make_tensor_value_info('obs', TensorProto.FLOAT, [1, 190])\n"
      "out = helper.make_tensor_value_info('actions', TensorProto.FLOAT, [1, 10])\n"
      "if kind == 'two':\n"
      "  extra = helper.make_tensor_value_info('hidden', TensorProto.FLOAT, [1, 10])\n"
      "  nodes = [helper.make_node('MatMul', ['obs', 'w'], ['m']),\n"
      "           helper.make_node('Add', ['m', 'hidden'], ['actions'])]\n"
      "  inputs = [obs, extra]\n"
      "elif kind == 'sequence':\n"
      "  seq = helper.make_tensor_sequence_value_info('obs_seq', TensorProto.FLOAT, [1, 190])\n"
      "  nodes = [helper.make_node('SequenceAt', ['obs_seq', 'zero'], ['obs']),\n"
      "           helper.make_node('MatMul', ['obs', 'w'], ['actions'])]\n"
      "  inputs = [seq]\n"
      "else:\n"
      "  obs = helper.make_tensor_value_info('obs', TensorProto.INT64, [1, 190])\n"
      "  nodes = [helper.make_node('Cast', ['obs'], ['f'], to=TensorProto.FLOAT),\n"
      "           helper.make_node('MatMul', ['f', 'w'], ['actions'])]\n"
      "  inputs = [obs]\n"
      "zero = numpy_helper.from_array(np.array(0, np.int64), 'zero')\n"
      "g = helper.make_graph(nodes, 'p', inputs, [out], [w, zero])\n"
      "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 17)]); m.ir_version = 8\n"
      "onnx.checker.check_model(m)\n"
      "onnx.save(m, path)\n";
  // Each kind is paired with the reason it must print; sequence and int64 share one.
  const std::pair<const char*, const char*> cases[] = {
      {"two", "the model has 2 inputs and 1 outputs, the policy feeds exactly one input and reads "
              "the first output"},
      {"sequence", "the model's first input and first output must be float tensors"},
      {"int64", "the model's first input and first output must be float tensors"},
  };
  auto* walk = WalkController::Instance();
  for (const auto& [kind, reason] : cases) {
    // The script overwrites policy_walk.onnx in place, and a nonzero exit stops the test.
    ASSERT_EQ(policytest::runPython(script, {modelFolder() + "/policy_walk.onnx", kind}), 0) << kind;
    bool loaded = true;
    const std::string out = captureOutput([&] { loaded = walk->loadModel(modelFolder()); }).out;
    EXPECT_FALSE(loaded) << kind;
    EXPECT_NE(out.find("Load model refused (" + modelFolder() + "/policy_walk.onnx): " + reason +
                       "\n"),
              std::string::npos)
        << kind << ": " << out;
  }
  // None of the three models leaves the controller loaded.
  EXPECT_FALSE(walk->isLoaded());
}

TEST_F(PolicyLoadTest, ModelWithAFreeDimensionIsRefused) {
  // The named dimension "N" makes the first input dimension free, and it prints as -1 in [-1,
  // 190].
  policytest::writeConstantModel(modelFolder() + "/policy_walk.onnx", 190,
                                 std::vector<float>(10, 0.0f), "N");
  bool loaded = true;
  const std::string out =
      captureOutput([&] { loaded = WalkController::Instance()->loadModel(modelFolder()); }).out;
  EXPECT_FALSE(loaded);
  EXPECT_NE(out.find("model input 0 has a free or empty dimension in its shape [-1, 190]"),
            std::string::npos)
      << out;
}

TEST_F(PolicyLoadTest, FallToStandNeedsFourteenModelOutputs) {
  // A constant model with input 240 and 13 outputs is one short of the 14 fall-to-stand needs.
  policytest::writeConstantModel(modelFolder() + "/policy_falltostand.onnx", 240,
                                 std::vector<float>(13, 0.0f));
  bool loaded = true;
  const std::string out = captureOutput([&] {
    loaded = legged::FalltostandController::Instance()->loadModel(modelFolder());
  }).out;
  EXPECT_FALSE(loaded);
  EXPECT_NE(out.find("model output 0 [1, 13] holds 13 values, the policy needs at least 14"),
            std::string::npos)
      << out;
}

// This build has no NPU backend: each NPU entry point refuses with its line and loads nothing;
// the handlers keep failing, and a command handed over before any load has somewhere to go.
TEST_F(PolicyLoadTest, NpuLoadOfThisBuildIsRefusedAndLeavesTheControllersUnloaded) {
  // A cycled robot and a 0.3 forward command give the handlers data to read and a command to
  // store.
  policytest::VirtualRobot robot;
  robot.cycle();
  legged::Command cmd;
  cmd.x.store(0.3);
  bool changed = true;
  const std::string path = "/nowhere/policy.rknn";
  // All three NPU entry points must print this same line for the path.
  const std::string line = "Load model refused (" + path + "): this build has no NPU backend\n";
  auto* walk = WalkController::Instance();
  auto* run = legged::RunController::Instance();
  auto* fall = legged::FalltostandController::Instance();
  const std::function<bool()> loads[] = {[&] { return walk->loadrknnmodel(path); },
                                         [&] { return run->loadrknnmodel(path); },
                                         [&] { return fall->loadrknnmodel(path); }};
  for (const auto& load : loads) {
    bool loaded = true;
    EXPECT_EQ(captureOutput([&] { loaded = load(); }).out, line);
    EXPECT_FALSE(loaded);
  }
  EXPECT_FALSE(walk->isLoaded());
  EXPECT_FALSE(policytest::controlCycle(*walk, cmd, &changed, &WalkController::handleWalkMode));
  EXPECT_FALSE(policytest::controlCycle(*walk, cmd, &changed, &WalkController::handleCheerMode));
  // The command still reaches the controller: entry 0 holds 0.3 though no handler could step.
  EXPECT_DOUBLE_EQ(PolicyTestAccess::command(*walk)[0], 0.3);
  EXPECT_FALSE(policytest::controlCycle(*run, cmd, &changed, &legged::RunController::handleRunMode));
  EXPECT_FALSE(policytest::controlCycle(*fall, cmd, &changed,
                                        &legged::FalltostandController::handleFallToStandMode));
  EXPECT_TRUE(changed);  // no handler ran far enough to take the flag
  // No joint is given stiffness: the kp of every command stays 0.
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
}

}  // namespace
