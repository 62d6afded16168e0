#pragma once
// A controller started on the virtual robot in a temporary working directory, for tests that
// watch the control thread at work. Observations are taken under the mode lock: the control
// thread holds it from the remote sampling through the hardware read to the end of the mode
// dispatch, so what a test sees there (mode, pose progress, joint commands) belongs to whole
// cycles.

#include "robot_session.h"
#include "rlcontroller.h"
#include "virtual_segment_control.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>

namespace tavrin_test {

using ModeLock = std::lock_guard<legged::PiMutex>;

struct CycleView {
  legged::Mode mode;
  double standPercent;
  std::array<double, legged::kJointCount> snapshot;
  std::array<legged::MotorCmd, legged::kJointCount> commands;
};

// The mode state and the commands of the latest dispatched cycle, taken together.
inline CycleView viewCycle() {
  ModeLock lock(legged::modeStateMutex);
  CycleView view;
  view.mode = legged::mode_.load();
  view.standPercent = legged::standPercent_;
  for (int i = 0; i < legged::kJointCount; ++i) {
    view.snapshot[i] = i < static_cast<int>(legged::currentJointAngles_.size())
                           ? legged::currentJointAngles_[i]
                           : 0.0;
  }
  legged::Hardwarebase hw;
  view.commands = hw.get_joint_cmd();
  return view;
}

// Waits until the control thread has finished `cycles` more cycles, counted by their bus
// exchanges; false if it has not within the patience. A cycle that was already running when this
// was called counts for nothing: what a test set before the call is seen by every counted cycle.
inline bool waitForCycles(int cycles) {
  const int start = virtual_segment::counters().sends;
  return waitUntil([&] { return virtual_segment::counters().sends >= start + cycles + 1; });
}

inline void setModeLocked(legged::Mode mode) {
  ModeLock lock(legged::modeStateMutex);
  legged::mode_.store(mode);
}

// Runs `step` on the mode state under the mode lock, as the control thread's sampling would.
template <typename Step>
void withModeLock(Step&& step) {
  ModeLock lock(legged::modeStateMutex);
  step();
}

// The working directory, the optional pty remote, the captured console and the controller.
// Without a remote the configuration names no receiver.
class RobotFixture : public ::testing::Test {
 protected:
  explicit RobotFixture(bool withRemote = false) {
    if (withRemote) {
      remote = std::make_unique<PtyRemote>();
    }
    workdir = std::make_unique<WorkingDirectory>();
    if (!withRemote) {
      workdir->setHw("remote_port", "\"none\"");
    }
    controller = legged::AcController::Instance();
  }
  bool startController(legged::ControlMode mode = legged::ControlMode::DEFAULT) {
    return controller->init(mode);
  }
  std::string console() const { return capture.text(); }

  std::unique_ptr<PtyRemote> remote;
  std::unique_ptr<WorkingDirectory> workdir;
  StdoutCapture capture;
  legged::AcController* controller = nullptr;
};

}  // namespace tavrin_test
