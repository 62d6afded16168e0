// The joint and IMU tables shared between the control thread and a caller's thread: a control
// thread runs cycles while another thread reads the states and the IMU and sends commands. Run
// under ThreadSanitizer, this shows the tables race-free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "robot_hardware_test_support.h"
#include "virtual_segment_control.h"

namespace {

using legged::MotorCmd;
using legged::RobotHardware;

TEST(HardwareThreads, CallerThreadMeetsRunningCyclesWithoutRaces) {
  ASSERT_TRUE(hardware_test::startHardware());
  RobotHardware& hw = *RobotHardware::Instance();
  virtual_segment::set_imu_attitude(0.0, 0.0, 0.0, 1.0);

  std::atomic<bool> stop{false};
  std::atomic<long> cycles{0};
  std::thread control([&] {
    while (!stop.load(std::memory_order_acquire)) {
      hw.read();
      for (int i = 0; i < legged::kJointCount; ++i) {
        hw.set_joint(MotorCmd{0.1, 0.0, 0.0, 20.0, 1.0, static_cast<std::uint16_t>(i)});
      }
      hw.write();
      cycles.fetch_add(1, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  long checks = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until || cycles.load(std::memory_order_acquire) < 20) {
    const auto states = hw.get_joint_state();
    for (int i = 0; i < legged::kJointCount; ++i) ASSERT_EQ(states[i].motor_id, i);
    const legged::VoraImuData imu = hw.get_imu_data();
    ASSERT_EQ(imu.ori_cov[0], 0.0012);
    hw.set_joint(MotorCmd{0.2, 0.0, 0.0, 10.0, 0.5, 3});
    const auto commands = hw.get_joint_cmd();
    ASSERT_EQ(commands[5].motor_id, 5);
    ++checks;
  }
  stop.store(true, std::memory_order_release);
  control.join();

  EXPECT_GT(checks, 0);
  hw.read();
  EXPECT_EQ(hw.get_imu_data().ori[2], 1.0) << "the upside-down attitude reached the sample";
}

}  // namespace
