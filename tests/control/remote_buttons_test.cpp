// The remote's button table and the mode changes, driven sample by sample on a controller whose
// control thread is not running (the samples and callbacks are what the control thread would
// run), plus the road from real remote frames to a mode change on the running virtual robot.
#include "rlcontroller.h"
#include "running_controller.h"
#include "virtual_segment_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using legged::AcController;
using legged::Mode;

Mode mode() { return legged::mode_.load(); }

void setMode(Mode m) {
  std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
  legged::mode_.store(m);
}

// Feeds remote samples to analysis_data the way the control thread does, each past the 200 ms
// gate, and records the console lines the mode changes print.
class ButtonSampling : public ::testing::Test {
 protected:
  void sample(std::initializer_list<int> held, double forward = 0.0, double yaw = 0.0) {
    legged::joydata data;
    for (int b : held) data.button[b] = 1;
    data.axes[1] = forward;
    data.axes[0] = yaw;
    std::this_thread::sleep_for(std::chrono::milliseconds(205));
    std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
    controller->analysis_data(&data);
  }
  std::string lines() { return capture.text(); }

  AcController* controller = AcController::Instance();
  tavrin_test::StdoutCapture capture;
};

TEST_F(ButtonSampling, HeldStartButtonTogglesOnceUntilReleased) {
  setMode(Mode::DEFAULT);
  for (int i = 0; i < 4; ++i) sample({9});
  EXPECT_EQ(tavrin_test::countOccurrences(lines(), "Start Control\n"), 1);
  EXPECT_EQ(mode(), Mode::LIE);
  EXPECT_TRUE(legged::start_control.load());

  sample({});
  sample({9});
  EXPECT_EQ(tavrin_test::countOccurrences(lines(), "ShutDown Control\n"), 1);
  EXPECT_EQ(mode(), Mode::DEFAULT);
  EXPECT_FALSE(legged::start_control.load());
}

TEST_F(ButtonSampling, DisallowedComboIsUsedUpUntilReleased) {
  setMode(Mode::LIE);
  sample({2, 5});
  EXPECT_EQ(mode(), Mode::LIE);
  setMode(Mode::STAND);
  sample({2, 5});  // still the same press
  EXPECT_EQ(mode(), Mode::STAND);
  sample({2});
  sample({2, 5});
  EXPECT_EQ(mode(), Mode::WALK);
  EXPECT_TRUE(legged::isChangeMode_);
  EXPECT_EQ(tavrin_test::countOccurrences(lines(), "STAND2WALK\n"), 1);
}

TEST_F(ButtonSampling, SampleWithinTwoHundredMillisecondsChangesNothing) {
  sample({}, 0.5, -0.2);
  EXPECT_DOUBLE_EQ(controller->command_.x.load(), 0.5);
  EXPECT_DOUBLE_EQ(controller->command_.y.load(), 0.0);
  EXPECT_DOUBLE_EQ(controller->command_.yaw.load(), -0.2);

  setMode(Mode::DEFAULT);
  std::this_thread::sleep_for(std::chrono::milliseconds(205));
  legged::joydata first;
  first.axes = {0.1, 0.3};
  legged::joydata early;
  early.axes = {-0.9, -0.9};
  early.button[9] = 1;
  {
    std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
    controller->analysis_data(&first);
    // Well inside the gate: a loaded machine (sanitizer builds, parallel tests) can wake this
    // thread 100 ms late, and the sample must still fall within the 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(controller->analysis_data(&early));
  }
  EXPECT_DOUBLE_EQ(controller->command_.x.load(), 0.3);
  EXPECT_DOUBLE_EQ(controller->command_.yaw.load(), 0.1);
  EXPECT_EQ(mode(), Mode::DEFAULT);
  // The early sample did not even mark button 9 as down: the next one sees a fresh press.
  sample({9});
  EXPECT_EQ(mode(), Mode::LIE);
}

TEST_F(ButtonSampling, ModifierDecidesBetweenGestureAndPolicy) {
  // 7 pressed first in WALK: swing; adding 2 later does not fire fall-to-stand.
  setMode(Mode::WALK);
  sample({7});
  EXPECT_EQ(mode(), Mode::SWING);
  setMode(Mode::STAND);
  sample({2, 7});
  EXPECT_EQ(mode(), Mode::STAND);

  // 2 held first, then 7 in STAND: fall-to-stand only.
  sample({});
  sample({2});
  sample({2, 7});
  EXPECT_EQ(mode(), Mode::FALLTOSTAND);
  const std::string out = lines();
  EXPECT_EQ(tavrin_test::countOccurrences(out, "WALK2SWING\n"), 1);
  EXPECT_EQ(tavrin_test::countOccurrences(out, "STAND2 FALLTOSTAND\n"), 1);

  // 1 held blocks cheer, 2 + 6 from WALK runs.
  setMode(Mode::WALK);
  sample({});
  sample({1, 6});
  EXPECT_EQ(mode(), Mode::WALK);
  sample({});
  sample({2});
  sample({2, 6});
  EXPECT_EQ(mode(), Mode::RUN);
}

TEST_F(ButtonSampling, ValuesOtherThanZeroOrOneLeaveFlagsAsTheyAre) {
  setMode(Mode::DEFAULT);
  legged::joydata data;
  data.button[9] = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(205));
  {
    std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
    controller->analysis_data(&data);
  }
  EXPECT_EQ(mode(), Mode::LIE);
  data.button[9] = 2;  // neither pressed nor released: the press stays used
  std::this_thread::sleep_for(std::chrono::milliseconds(205));
  {
    std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
    controller->analysis_data(&data);
  }
  EXPECT_EQ(mode(), Mode::LIE);
}

TEST_F(ButtonSampling, SwitchNeedsControlOnAndTakesFreshSnapshot) {
  setMode(Mode::DEFAULT);
  sample({2, 10});
  EXPECT_EQ(mode(), Mode::DEFAULT);

  sample({9});  // control on: LIE
  {
    std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
    legged::standPercent_ = 0.7;
  }
  sample({2, 10});
  EXPECT_EQ(mode(), Mode::STAND);
  std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
  EXPECT_EQ(legged::standPercent_, 0.0);
}

// Every mode-change callback from every mode: the target (or no change) and its line.
struct Transition {
  const char* name;
  void (AcController::*callback)();
  std::vector<Mode> sources;
  Mode target;
  const char* line;  // nullptr: prints nothing
  bool flag;
};

TEST(ModeCallbacks, EachActsOnlyFromItsSourceModes) {
  const std::vector<Mode> policyModes = {Mode::WALK,  Mode::RUN,    Mode::SWING, Mode::SHAKE,
                                         Mode::CHEER, Mode::BOXING, Mode::NEWYG, Mode::FALLTOSTAND};
  const std::vector<Transition> table = {
      {"walk", &AcController::walkModeCallback,
       {Mode::STAND, Mode::RUN, Mode::SWING, Mode::SHAKE, Mode::CHEER, Mode::BOXING, Mode::NEWYG,
        Mode::FALLTOSTAND},
       Mode::WALK, "STAND2WALK", true},
      {"run", &AcController::runModeCallback, {Mode::STAND, Mode::WALK}, Mode::RUN, "STAND2RUN", true},
      {"falltostand", &AcController::falltostandModeCallback, {Mode::STAND}, Mode::FALLTOSTAND,
       "STAND2 FALLTOSTAND", true},
      {"position", &AcController::positionModeCallback, policyModes, Mode::STAND,
       "position walktostand", true},
      {"protect", &AcController::protectModeCallback, policyModes, Mode::PROTECT, "TO protect MODLE", true},
      {"swing", &AcController::swingmodeCallback,
       {Mode::WALK, Mode::SHAKE, Mode::CHEER, Mode::BOXING, Mode::NEWYG}, Mode::SWING, "WALK2SWING", true},
      {"shake", &AcController::shakemodeCallback,
       {Mode::WALK, Mode::SWING, Mode::CHEER, Mode::BOXING, Mode::NEWYG}, Mode::SHAKE, "WALK2SHARK", true},
      {"cheer", &AcController::cheermodeCallback,
       {Mode::WALK, Mode::SWING, Mode::SHAKE, Mode::BOXING, Mode::NEWYG}, Mode::CHEER, "WALK2CHEER", true},
      {"boxing", &AcController::boxingmodeCallback,
       {Mode::WALK, Mode::SWING, Mode::SHAKE, Mode::CHEER, Mode::NEWYG}, Mode::BOXING, "WALK2BOXING", true},
      {"newyg", &AcController::newygmodeCallback,
       {Mode::WALK, Mode::SWING, Mode::SHAKE, Mode::CHEER, Mode::BOXING}, Mode::NEWYG, "WALK2NEWYG", true},
      {"jump", &AcController::jumpModeCallback, {Mode::STAND}, Mode::JUMP, "STAND2JUMP", true},
      {"singlejump", &AcController::singlejumpModeCallback, {Mode::STAND}, Mode::SINGLEJUMP,
       "STAND2SINGLEJUMP", true},
  };
  AcController* controller = AcController::Instance();
  for (const Transition& t : table) {
    for (int m = 0; m <= static_cast<int>(Mode::DEFAULT); ++m) {
      const Mode source = static_cast<Mode>(m);
      const bool allowed = std::find(t.sources.begin(), t.sources.end(), source) != t.sources.end();
      tavrin_test::StdoutCapture capture;
      std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
      legged::mode_.store(source);
      legged::isChangeMode_ = false;
      (controller->*t.callback)();
      const std::string out = capture.text();
      SCOPED_TRACE(std::string(t.name) + " from mode " + std::to_string(m));
      EXPECT_EQ(legged::mode_.load(), allowed ? t.target : source);
      EXPECT_EQ(legged::isChangeMode_, allowed && t.flag);
      EXPECT_EQ(out, allowed ? std::string(t.line) + "\n" : std::string());
    }
  }
}

TEST(ModeCallbacks, MotionCallbacksFollowTheMotionCommand) {
  AcController* controller = AcController::Instance();
  tavrin_test::StdoutCapture capture;
  std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
  legged::mode_.store(Mode::WALK);
  controller->motionModeCallback();
  EXPECT_EQ(legged::mode_.load(), Mode::MOTION);
  controller->motionModeCallback();  // command 0: becomes 1, stays in MOTION
  EXPECT_EQ(legged::mode_.load(), Mode::MOTION);
  EXPECT_EQ(legged::motion_command_.load(), 1);
  controller->motionModeCallback();
  EXPECT_EQ(legged::mode_.load(), Mode::WALK);
  controller->motionCtrlCallback(2);
  controller->motionCtrlCallback(1);
  controller->motionCtrlCallback(7);
  EXPECT_EQ(legged::motion_command_.load(), 7);
  EXPECT_EQ(capture.text(),
            "STAND2MOTION\nSTAND MOTION\nMOTION2WALK\nmotionCtrlCallback\nDANCEING\n"
            "motionCtrlCallback\nSTANDING\nmotionCtrlCallback\n");
}

// From key frames on the pseudo-terminal to mode changes, the velocity command and the joint
// commands on the bus of the virtual robot.
class RemoteRoad : public tavrin_test::RobotFixture {
 protected:
  RemoteRoad() : RobotFixture(/*withRemote=*/true) {}
  // Seen under the mode lock: the sample that changed the mode has also stored its sticks.
  bool reaches(Mode m) {
    return tavrin_test::waitUntil([&] { return tavrin_test::viewCycle().mode == m; });
  }
};

TEST_F(RemoteRoad, KeyFramesSwitchOnStandUpWalkAndBack) {
  ASSERT_TRUE(startController());
  const uint64_t dampingPayload = virtual_segment::command_payload(1, 1);  // leg_l1_joint

  remote->press({9});
  ASSERT_TRUE(reaches(Mode::LIE));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  remote->press({2, 10});
  ASSERT_TRUE(reaches(Mode::STAND));
  ASSERT_TRUE(tavrin_test::waitUntil([] { return tavrin_test::viewCycle().standPercent == 1.0; }));
  // The standing leg joint is commanded with the pose gains, not the idle damping.
  EXPECT_NE(virtual_segment::command_payload(1, 1), dampingPayload);
  EXPECT_EQ(tavrin_test::viewCycle().commands[4].kp, 50.0);

  remote->stick(0, 1324);  // forward half
  remote->stick(1, 3196);  // full yaw to the right
  remote->press({2, 5});
  ASSERT_TRUE(reaches(Mode::WALK));
  EXPECT_NEAR(controller->command_.x.load(), 0.5, 1e-6);
  EXPECT_EQ(controller->command_.y.load(), 0.0);
  EXPECT_EQ(controller->command_.yaw.load(), -1.0);

  remote->press({11});
  ASSERT_TRUE(reaches(Mode::STAND));
  remote->press({9});
  ASSERT_TRUE(reaches(Mode::DEFAULT));
  const std::string out = console();
  const auto on = out.find("Start Control\n");
  const auto walk = out.find("STAND2WALK\n");
  const auto back = out.find("position walktostand\n");
  const auto off = out.find("ShutDown Control\n");
  ASSERT_NE(off, std::string::npos) << out;
  EXPECT_LT(on, walk);
  EXPECT_LT(walk, back);
  EXPECT_LT(back, off);
}

}  // namespace
