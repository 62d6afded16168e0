// A user-mode program: the control thread calls cycle() once per control cycle, and cycle()
// commands all 18 joints. It blends the robot from where it is to the standing pose over three
// seconds, holds it, and lets the remote's forward stick swing both arms. Ctrl-C (SIGINT) or
// SIGTERM ends it.
#include <controllerbase.h>
#include <joint_map.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>

namespace {

legged::Controllerbase robot;

// Standing pose, in the joint order arm_l1..arm_l4, leg_l1..leg_l5, arm_r1..arm_r4, leg_r1..leg_r5.
constexpr std::array<double, legged::kJointCount> kStand = {
    0, 0.3, 0, 0, 0, 0, -0.1495, 0.3215, -0.172, 0, -0.3, 0, 0, 0, 0, -0.1495, 0.3215, -0.172};
constexpr int kBlendCycles = 3000;  // 3 s at loop_frequency 1000

std::atomic<bool> stopRequested{false};

// Touched only by the control thread.
std::array<double, legged::kJointCount> startPose{};
int cycles = 0;            // since the blend started from startPose
int reportedJoint = -1;    // the disconnected joint last reported

// Runs on the control thread between the read and the write of each cycle: a joint left out here
// gets the damping command this cycle. Keep it short; it must not block, and it prints only on a
// fault.
void cycle() {
  if (stopRequested) return;  // every joint gets the damping command
  const auto joints = robot.get_joint_state();
  // A joint that does not answer reads the disconnected value (+-12.5, the end of the position
  // encoding), not where it is: command nothing, and start the blend again from the first
  // reading in which every joint answers.
  for (int i = 0; i < legged::kJointCount; ++i) {
    if (legged::isDisconnectedJointPosition(joints[i].pos)) {
      if (reportedJoint != i) {
        reportedJoint = i;
        std::printf("user_program: %s reads the disconnected value: joints damped until every "
                    "joint answers\n", legged::kJointMap[i].name);
      }
      cycles = 0;
      return;  // every joint gets the damping command
    }
  }
  if (cycles == 0) {
    for (int i = 0; i < legged::kJointCount; ++i) startPose[i] = joints[i].pos;
  }
  const double progress = std::min(1.0, double(cycles++) / kBlendCycles);
  const double forward = robot.get_jsdata().axes[1];
  for (int i = 0; i < legged::kJointCount; ++i) {
    const double swing = i == 0 ? 0.5 * forward : i == 9 ? -0.5 * forward : 0.0;
    legged::MotorCmd cmd;
    cmd.motor_id = i;
    cmd.pos = startPose[i] + (kStand[i] + swing - startPose[i]) * progress;
    cmd.kp = 20.0;
    cmd.kd = 0.5;
    robot.set_joint(cmd);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines reach a log file as they are printed
  // Ctrl-C, and a stop from outside (kill, a service manager): both damp the joints first.
  const auto stop = [](int) { stopRequested = true; };
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);

  robot.setcallback(cycle);  // before init: the control thread calls it from its first cycle on
  try {
    // Reads config/hwconfig.yaml below the working directory, starts the bus and the control thread.
    if (!robot.init(legged::ControlMode::USERMODE)) {
      std::puts("user_program: the hardware did not start");
      return 1;
    }
  } catch (const std::exception& e) {
    std::printf("user_program: cannot start: %s\n", e.what());
    return 1;
  }
  std::puts("user_program: running, Ctrl-C ends it");
  while (!stopRequested) usleep(100 * 1000);
  // Damp the joints for a while: once the process has ended the motors keep the last command.
  usleep(500 * 1000);
  std::puts("user_program: stopped, joints damped");
  return 0;
}
