// Loading a policy: the session, its printed names and shapes, the refusals and the failures
// that must leave the controller as it was.
#include "policy_test_support.h"
#include "virtual_robot.h"

#include <yaml-cpp/yaml.h>

namespace {

using legged::PolicyTestAccess;
using legged::WalkController;
using policytest::Section;
using policytest::captureOutput;

class PolicyLoadTest : public policytest::PolicyWorkdir {
 protected:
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
  const auto [out, err] = captureOutput([&] { loaded = walk->loadModel(modelFolder()); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(out, "Load Onnx model from path : " + modelFolder() + "/policy_walk.onnx\n"
                 "1190]\nactions\n110]\n");
  EXPECT_EQ(err, "Policy Shape: [, Policy Shape: [, ");
  EXPECT_TRUE(walk->isLoaded());
  EXPECT_EQ(PolicyTestAccess::modelname(*walk), "walk");
  EXPECT_EQ(PolicyTestAccess::modelType(*walk), 0);
  ASSERT_EQ(PolicyTestAccess::inputShapes(*walk).size(), 1u);
  EXPECT_EQ(PolicyTestAccess::inputShapes(*walk)[0], (std::vector<int64_t>{1, 190}));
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
  std::weak_ptr<Ort::Env> firstEnv = PolicyTestAccess::env(*walk);
  Ort::Session* firstSession = PolicyTestAccess::session(*walk);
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
  EXPECT_NE(out.find("actions\n110]\nnegated\n110]\n"), std::string::npos);
}

TEST_F(PolicyLoadTest, MissingModelRaisesTheRuntimeErrorAndKeepsThePreviousModel) {
  auto* walk = WalkController::Instance();
  const auto loadAbsent = [&] { captureOutput([&] { walk->loadModel(modelFolder() + "/absent"); }); };
  EXPECT_THROW(loadAbsent(), Ort::Exception);
  EXPECT_FALSE(walk->isLoaded());

  captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  Ort::Session* session = PolicyTestAccess::session(*walk);
  auto env = PolicyTestAccess::env(*walk);
  EXPECT_THROW(loadAbsent(), Ort::Exception);
  EXPECT_TRUE(walk->isLoaded());
  EXPECT_EQ(PolicyTestAccess::session(*walk), session);
  EXPECT_EQ(PolicyTestAccess::env(*walk), env);
}

// A configuration error leaves every controller unloaded, the fall-to-stand one included.
TEST_F(PolicyLoadTest, ConfigurationErrorRaisesAndLeavesTheControllerUnloaded) {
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

struct RefusalCase {
  const char* what;
  void (*edit)(Section&);
  const char* reason;
};

TEST_F(PolicyLoadTest, SizesOrShapesThatDoNotFitAreRefusedWithAReason) {
  const RefusalCase cases[] = {
      {"frame", [](Section& s) { s.observationsSize = "40"; },
       "observations_size must be 38 for this policy's frame, got 40"},
      {"actions", [](Section& s) { s.actionsSize = "12"; }, "actions_size must be 10, got 12"},
      {"decimation", [](Section& s) { s.decimation = "0"; }, "decimation must be at least 1, got 0"},
      {"stack", [](Section& s) { s.stackSize = "4"; },
       "model input 0 [1, 190] holds 190 values, the policy needs 152"},
  };
  auto* walk = WalkController::Instance();
  for (const auto& c : cases) {
    Section s = policytest::walkSection();
    c.edit(s);
    writeConfig({s});
    bool loaded = true;
    const std::string out = captureOutput([&] { loaded = walk->loadModel(modelFolder()); }).out;
    EXPECT_FALSE(loaded) << c.what;
    EXPECT_NE(out.find("Load model refused (" + modelFolder() + "/policy_walk.onnx): " + c.reason +
                       "\n"),
              std::string::npos)
        << c.what << ": " << out;
    EXPECT_FALSE(walk->isLoaded()) << c.what;
  }
}

TEST_F(PolicyLoadTest, ModelWithAFreeDimensionIsRefused) {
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

// The x86-64 NPU entry points report success and load nothing; the handlers keep failing, and
// a command handed over before any load has somewhere to go.
TEST_F(PolicyLoadTest, NpuLoadOfThisBuildLeavesTheControllersUnloaded) {
  policytest::VirtualRobot robot;
  robot.cycle();
  legged::Command cmd;
  cmd.x.store(0.3);
  bool changed = true;
  auto* walk = WalkController::Instance();
  EXPECT_TRUE(walk->loadrknnmodel("/nowhere/policy.rknn"));
  EXPECT_FALSE(walk->isLoaded());
  EXPECT_FALSE(policytest::controlCycle(*walk, cmd, &changed, &WalkController::handleWalkMode));
  EXPECT_FALSE(policytest::controlCycle(*walk, cmd, &changed, &WalkController::handleCheerMode));
  EXPECT_DOUBLE_EQ(PolicyTestAccess::command(*walk)[0], 0.3);

  auto* run = legged::RunController::Instance();
  EXPECT_TRUE(run->loadrknnmodel("/nowhere/policy.rknn"));
  EXPECT_FALSE(policytest::controlCycle(*run, cmd, &changed, &legged::RunController::handleRunMode));
  auto* fall = legged::FalltostandController::Instance();
  EXPECT_TRUE(fall->loadrknnmodel("/nowhere/policy.rknn"));
  EXPECT_FALSE(policytest::controlCycle(*fall, cmd, &changed,
                                        &legged::FalltostandController::handleFallToStandMode));
  EXPECT_TRUE(changed);  // no handler ran far enough to take the flag
  for (const auto& c : robot.commands()) EXPECT_EQ(c.kp, 0.0);
}

}  // namespace
