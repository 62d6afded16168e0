/*
 * Runs the jump policy as one shared controller instance. loadModel commits an ONNX policy of the
 * run layout, and each handleJumpMode call first checks joints, attitude and tilt. On policy steps
 * it then builds the observation, runs the model and clips the actions; the joints are commanded
 * on every accepted cycle.
 */
#include "jumpcontroller.h"

#include "Logger.h"

#include <cstdio>

namespace legged {

namespace {

const PolicyLayout kJumpLayout = runPolicyLayout(false);

}  // namespace

JumpController* JumpController::Instance() {
  static JumpController jumpcontrol;
  return &jumpcontrol;
}

JumpController::JumpController() = default;

JumpController::~JumpController() = default;

bool JumpController::loadModel(std::string folder) {
  {
    CommittedLoad load = loadOnnxPolicy(folder, kJumpLayout);
    if (!load) return false;
    count = 0;
    // Only guards the handler: without a session the cycle has nothing to run.
    init_finish_ = 1;
  }
  std::puts("Load Onnx run model successfully !!!");
  return true;
}

bool JumpController::updateStateEstimation() {
  const StateReading reading = readState();
  if (reading.disconnectedJoint >= 0) {
    LOGGER_ERROR(" {} disconnect", jointNames[static_cast<size_t>(reading.disconnectedJoint)]);
    return false;
  }
  // Refreshed every cycle although the older frame has no gait clock to feed.
  phase_ = wallClockSeconds(reading.micros);
  if (!reading.attitude.isAttitude) {
    LOGGER_ERROR("IMU attitude is no unit quaternion (length {}): tilt unknown", reading.attitude.norm);
    return false;
  }
  if (reading.tilt.exceedsLimit()) {
    LOGGER_ERROR("robot faild down roll {},pitch {}", reading.tilt.rollDeg, reading.tilt.pitchDeg);
    return false;
  }
  return true;
}

bool JumpController::handleJumpMode() {
  if (!isLoaded()) return false;
  if (!updateStateEstimation()) return false;
  repairConsole();
  if (isPolicyStep()) {
    count = 0;
    computeObservation();
    computeActions();
    // A non-finite output puts the last actions back and skips this cycle's joint command.
    if (!acceptPolicyOutput()) return false;
    clipActionsInPlace();
  }
  commandJointsFromActions();
  ++count;
  return true;
}

void JumpController::computeObservation() {
  vector_t& frame = frame_;
  // A first frame fills every history slot with a zeroed frame, so no slot keeps an older one.
  if (firstFrameRequested()) {
    frame.setZero();
    fillHistory(frame);
    clearFirstFrameRequest();
  }
  writeOlderCommand(frame);
  writeStateEntries(frame, kRunCommandValues);
  pushHistoryFrame(frame);
  updatePolicyInput();
}

void JumpController::computeActions() { runOnnxActions(); }

}  // namespace legged
