// The older "1.2.9" library's controller: its banner, no fall-to-stand mode (DEFAULT is 13), swing
// on button 7 whatever the modifier, the position button lying the robot down from DEFAULT, and
// policy handlers called without loaded flags.
#include "rlcontroller.h"
#include "running_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using legged::AcController;
using legged::Mode;

// Sleeps just past the 200 ms sample gate so every call is handled, then calls analysis_data under
// modeStateMutex, which is the lock the control thread holds when it does the same. Buttons not in
// held stay 0 and so read as released.
void sample(std::initializer_list<int> held) {
  legged::joydata data;
  for (int b : held) data.button[b] = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(205));
  std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
  AcController::Instance()->analysis_data(&data);
}

// The store is made under the mode lock so it follows the same locking as the controller's own
// mode changes.
void setMode(Mode m) {
  std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
  legged::mode_.store(m);
}

TEST(LegacyButtons, DefaultIsThirteen) { EXPECT_EQ(static_cast<int>(Mode::DEFAULT), 13); }

// From WALK, 2 + 7 still gives SWING because the modifier is ignored here. From STAND the same
// combination gives nothing, because there is no fall-to-stand row. The captured text therefore
// holds only the one WALK2SWING line.
TEST(LegacyButtons, SwingIgnoresTheModifierAndThereIsNoFallToStandRow) {
  tavrin_test::StdoutCapture capture;
  setMode(Mode::WALK);
  sample({2, 7});
  EXPECT_EQ(legged::mode_.load(), Mode::SWING);
  setMode(Mode::STAND);
  // The release between the two presses matters: it makes the next 2 + 7 a fresh press rather than
  // the one already used up.
  sample({});
  sample({2, 7});
  EXPECT_EQ(legged::mode_.load(), Mode::STAND);
  EXPECT_EQ(capture.text(), "WALK2SWING\n");
}

// standPercent_ is preset to 0.4 and isChangeMode_ to false, so the test can see button 11 reset
// the first and set the second when it lies the robot down.
TEST(LegacyButtons, PositionButtonLiesDownFromDefault) {
  tavrin_test::StdoutCapture capture;
  setMode(Mode::DEFAULT);
  {
    std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
    legged::standPercent_ = 0.4;
    legged::isChangeMode_ = false;
  }
  sample({11});
  // These values are read under the mode lock, which is where the controller writes them.
  std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
  EXPECT_EQ(legged::mode_.load(), Mode::LIE);
  EXPECT_TRUE(legged::isChangeMode_);
  EXPECT_EQ(legged::standPercent_, 0.0);
  EXPECT_EQ(capture.text(), "deftolie\n");
}

// The start button toggles: the first press prints "Start Control", the release re-arms it, and
// the second press prints "ShutDown Control" and leaves the mode at 13.
TEST(LegacyButtons, StartButtonSwitchesOffToThirteen) {
  tavrin_test::StdoutCapture capture;
  setMode(Mode::DEFAULT);
  sample({9});
  sample({});
  sample({9});
  EXPECT_EQ(static_cast<int>(legged::mode_.load()), 13);
  EXPECT_EQ(capture.text(), "Start Control\nShutDown Control\n");
}

// init_finish_ is set so that update gets as far as the mode dispatch. It is set back to 0
// afterwards so the flag does not carry into other tests on the same Instance().
TEST(LegacyButtons, UnexpectedModesIncludeTheGapsOfTheOldTable) {
  AcController* controller = AcController::Instance();
  controller->init_finish_ = 1;
  for (int m : {5, 6, 10, 11, 14, 200}) {
    tavrin_test::StdoutCapture capture;
    std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
    legged::mode_.store(static_cast<Mode>(m));
    controller->update();
    EXPECT_EQ(capture.text(), "Unexpected mode encountered: " + std::to_string(m) + "\n");
  }
  controller->init_finish_ = 0;
}

class LegacyController : public tavrin_test::RobotFixture {};

// Each joint command in the idle cycle has kp 0 and kd 0.1: pure damping, no position hold.
TEST_F(LegacyController, BannerCarriesTheOlderVersionAndIdlesInThirteen) {
  ASSERT_TRUE(startController());
  EXPECT_EQ(console().rfind("tavrin_sdk ver:  1.2.9   \n", 0), 0u) << console();
  EXPECT_EQ(static_cast<int>(legged::mode_.load()), 13);
  ASSERT_TRUE(tavrin_test::waitForCycles(1));
  for (const auto& cmd : tavrin_test::viewCycle().commands) {
    EXPECT_EQ(cmd.kp, 0.0);
    EXPECT_EQ(cmd.kd, 0.1);
  }
}

// No policy model is loaded, so the walk handler fails and the controller drops into PROTECT.
TEST_F(LegacyController, WalkWithoutAModelCallsTheFailingHandlerAndProtects) {
  ASSERT_TRUE(startController());
  controller->start();
  tavrin_test::withModeLock([&] {
    controller->switchModeCallback();
    controller->walkModeCallback();
  });
  EXPECT_TRUE(tavrin_test::waitUntil([] { return legged::mode_.load() == Mode::PROTECT; }));
  EXPECT_NE(console().find("TO protect MODLE\n"), std::string::npos);
}

}  // namespace
