// One inference of a loaded policy: what the session computes, which output is read, and what
// the first step after a mode change prints.
#include "policy_test_support.h"
#include "virtual_robot.h"

#include <cmath>
#include <sstream>

namespace {

using legged::PolicyTestAccess;
using legged::WalkController;
using policytest::captureOutput;

// Each test starts from a written walking configuration, a virtual robot and a fixed command. walk
// is the controller's shared instance, so each test loads its own model before stepping.
class PolicyInferenceTest : public policytest::PolicyWorkdir {
 protected:
  void SetUp() override {
    PolicyWorkdir::SetUp();
    writeConfig({policytest::walkSection()});
    robot.placeAwayFromRest();
    // The three command axes get distinct nonzero values, so the commands fed to the policy are
    // not all zero.
    cmd.x.store(0.4);
    cmd.y.store(-0.2);
    cmd.yaw.store(0.3);
  }

  void load(const std::string& generated) {
    installModel(policytest::policyFile(generated), "walk");
    // An ASSERT inside the lambda returns only from the lambda; gtest still records the failure
    // against the test.
    captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  }
  bool walkCycle() {
    // modeChanged is passed by pointer. The first cycle sees it true and the handler clears it, as
    // the history test checks.
    return policytest::controlCycle(*walk, cmd, &modeChanged, &WalkController::handleWalkMode);
  }

  policytest::VirtualRobot robot;
  WalkController* walk = WalkController::Instance();
  legged::Command cmd;
  bool modeChanged = true;
};

TEST_F(PolicyInferenceTest, ActionsEqualAnIndependentEvaluationOfTheModelFile) {
  load("walk");
  // Between steps joint 5 moves to 0.1, 0.2 and 0.3 and the robot cycles, so each step compares
  // fresh observations rather than a repeat.
  for (int step = 0; step < 3; ++step) {
    captureOutput([&] { ASSERT_TRUE(walkCycle()); });
    const auto expected =
        policytest::referenceOutputs(modelFolder() + "/policy_walk.onnx", PolicyTestAccess::observations(*walk));
    ASSERT_EQ(expected.size(), 10u);
    const auto& actions = PolicyTestAccess::actions(*walk);
    // Actions must agree with the reference evaluation of the same file and observations to within
    // 1e-4.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actions[i], expected[i], 1e-4) << step << "/" << i;
    robot.setJoint(5, 0.1 * (step + 1));
    robot.cycle();
  }
}

TEST_F(PolicyInferenceTest, TwoOutputModelReadsOnlyTheFirstOutput) {
  // The file keeps the name policy_walk.onnx but now holds two outputs. The reference gives 10
  // values, and the actions must match them.
  load("walk_two_outputs");
  captureOutput([&] { ASSERT_TRUE(walkCycle()); });
  const auto expected = policytest::referenceOutputs(modelFolder() + "/policy_walk.onnx",
                                                     PolicyTestAccess::observations(*walk));
  const auto& actions = PolicyTestAccess::actions(*walk);
  ASSERT_EQ(expected.size(), 10u);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actions[i], expected[i], 1e-4) << i;
}

TEST_F(PolicyInferenceTest, FirstStepAfterAModeChangePrintsTheHistoryOncePerFrame) {
  load("walk");
  const std::string first = captureOutput([&] { ASSERT_TRUE(walkCycle()); }).out;
  EXPECT_FALSE(modeChanged);
  std::istringstream lines(first);
  std::vector<std::string> frames;
  for (std::string line; std::getline(lines, line);) frames.push_back(line);
  // Five lines: four all-zero frames of history before this step, then the newest frame; 5 × 38 =
  // 190 observations.
  ASSERT_EQ(frames.size(), 5u) << first;
  for (size_t f = 0; f < 4; ++f) {
    std::string zeros;
    // Each zero frame is 38 entries of "0 ", trailing space included.
    for (int k = 0; k < 38; ++k) zeros += "0 ";
    EXPECT_EQ(frames[f], zeros) << f;
  }
  std::istringstream newest(frames[4]);
  const auto& observations = PolicyTestAccess::observations(*walk);
  for (size_t k = 0; k < 38; ++k) {
    float v = 0.0f;
    ASSERT_TRUE(newest >> v) << k;
    // The printed text is rounded, so the tolerance grows with the value: 1e-5 for 0, about 2e-5
    // for 1.
    EXPECT_NEAR(v, observations[4 * 38 + k], 1e-5 * (1.0 + std::abs(v))) << k;
  }
  // The flag is now false, so the next step prints nothing.
  EXPECT_EQ(captureOutput([&] { ASSERT_TRUE(walkCycle()); }).out, "");
}

TEST_F(PolicyInferenceTest, NanObservationEntersTheModelAsTheClipLimit) {
  policytest::Section s = policytest::walkSection();
  s.clipObs = "18";
  writeConfig({s});
  load("walk");
  cmd.x.store(std::nan(""));
  captureOutput([&] { ASSERT_TRUE(walkCycle()); });
  const auto& observations = PolicyTestAccess::observations(*walk);
  // Entry 0 of the newest frame is fed by cmd.x. Its NaN reaches the model as the clip limit 18,
  // while the history row keeps the NaN.
  EXPECT_EQ(observations[4 * 38 + 0], 18.0f);
  EXPECT_TRUE(std::isnan(PolicyTestAccess::history(*walk)[4 * 38 + 0]));  // the history keeps it
}

}  // namespace
