// A model reloaded on the caller's thread while the control thread keeps walking: the reload
// swaps session and configuration under the controller's reload lock, so every cycle sees one
// whole model (run under ThreadSanitizer too).
#include "policy_test_support.h"
#include "virtual_robot.h"

#include <atomic>
#include <thread>

namespace {

using legged::PolicyTestAccess;
using legged::WalkController;

class ModelReloadTest : public policytest::PolicyWorkdir {};

// A control thread that runs walking cycles on the virtual robot until it is stopped, counting
// its cycles and the cycles the walking handler failed.
class WalkingControlThread {
 public:
  explicit WalkingControlThread(WalkController& walk)
      : thread_([this, &walk] {
          legged::Command cmd;
          bool modeChanged = false;  // no history print from this thread
          while (!stop_.load(std::memory_order_acquire)) {
            robot_.cycle();
            if (!policytest::controlCycle(walk, cmd, &modeChanged, &WalkController::handleWalkMode)) {
              failures_.fetch_add(1);
            }
            cycles_.fetch_add(1, std::memory_order_release);
          }
        }) {}
  ~WalkingControlThread() { stop(); }

  void stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }
  int cycles() const { return cycles_.load(std::memory_order_acquire); }
  int failures() const { return failures_.load(); }

 private:
  policytest::VirtualRobot robot_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cycles_{0};
  std::atomic<int> failures_{0};
  std::thread thread_;  // last: starts once the members it uses exist
};

TEST_F(ModelReloadTest, ReloadWhileTheControlThreadWalksNeverTearsACycle) {
  policytest::Section section = policytest::walkSection();
  writeConfig({section});
  installModel(policytest::policyFile("walk"), "walk");
  auto* walk = WalkController::Instance();
  policytest::captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });

  WalkingControlThread control(*walk);

  policytest::captureOutput([&] {
    for (int reload = 0; reload < 6; ++reload) {
      section.decimation = std::to_string(1 + reload % 3);
      section.stackSize = "5";
      writeConfig({section});
      installModel(policytest::policyFile(reload % 2 ? "walk_two_outputs" : "walk"), "walk");
      const int before = control.cycles();
      EXPECT_TRUE(walk->loadModel(modelFolder())) << reload;
      while (control.cycles() < before + 3) std::this_thread::yield();
    }
  });
  control.stop();
  EXPECT_EQ(control.failures(), 0);
  std::lock_guard<legged::PiMutex> lock(walk->modelMutex());
  EXPECT_EQ(PolicyTestAccess::config(*walk).controlCfg.decimation, 3);
  EXPECT_EQ(PolicyTestAccess::outputNames(*walk).size(), 2u);
}

TEST_F(ModelReloadTest, LoadsFromTwoThreadsRunOneAfterTheOtherWhileTheRobotWalks) {
  const policytest::Section section = policytest::walkSection();
  writeConfig({section});
  installModel(policytest::policyFile("walk"), "walk");
  auto* walk = WalkController::Instance();
  policytest::captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });

  WalkingControlThread control(*walk);

  // Each load copies the configuration at its start and swaps the new one in at its end; two
  // loads interleaved would copy a configuration (and its gain maps) while the other replaces it.
  std::atomic<int> refused{0};
  policytest::captureOutput([&] {
    auto loader = [&] {
      for (int load = 0; load < 4; ++load) {
        if (!walk->loadModel(modelFolder())) refused.fetch_add(1);
      }
    };
    std::thread first(loader);
    std::thread second(loader);
    first.join();
    second.join();
  });
  control.stop();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(control.failures(), 0);
  std::lock_guard<legged::PiMutex> lock(walk->modelMutex());
  const legged::RLRobotCfg& config = PolicyTestAccess::config(*walk);
  EXPECT_EQ(config.controlCfg.stiffness.size(), static_cast<std::size_t>(legged::kJointCount));
  EXPECT_EQ(config.controlCfg.stiffness.at("leg_l3_joint"),
            std::stof(section.stiffness.at("leg_l3_joint")));
}

}  // namespace
