/*
 * Runs the fall-to-stand policy through a singleton controller that loads an ONNX policy and then
 * drives the joints once per control tick. loadModel must succeed before handleFallToStandMode
 * does anything. Each tick, handleFallToStandMode first samples the joints, the IMU and the clock
 * through updateStateEstimation. On policy steps, computeObservation then builds a 48-value frame
 * for 14 of the joints and pushes it into the history and policy input, and computeActions runs
 * the model. computeActions maps the model's outputs back to body-joint order, and every actuated
 * joint is then commanded from its action.
 */
#include "falltostandcontroller.h"

#include "Logger.h"

#include <cstdio>

namespace legged {

namespace {

constexpr int kDrivenJointCount = 14;
// 3 angular-velocity values and 3 projected-gravity values come first. Then come 14 each of
// joint-position offsets, velocities and last actions: 6 + 42 = 48.
constexpr int kFallFrameSize = 3 + 3 + 3 * kDrivenJointCount;
// The joints the stand-up policy observes and drives; position k is model output k. The second
// and third joints of each arm stay out and are held at their defaults.
constexpr std::array<int, kDrivenJointCount> kDrivenJoints{0, 3, 4, 5, 6, 7, 8,
                                                           9, 12, 13, 14, 15, 16, 17};

const PolicyLayout kFallLayout{"LeggedOnnxController", "/policy_falltostand.onnx", "falltostand",
                               OrientationScale::Gravity, kFallFrameSize, false, kJointCount,
                               kJointCount, kDrivenJointCount, false};

}  // namespace

FalltostandController* FalltostandController::Instance() {
  static FalltostandController falltostandcontrol;
  return &falltostandcontrol;
}

FalltostandController::FalltostandController() : PolicyControllerBase(kJointCount) {}

// init_finish_ is set only on success, so after a failed load handleFallToStandMode keeps
// returning false.
bool FalltostandController::loadModel(std::string folder) {
  CommittedLoad load = loadOnnxPolicy(folder, kFallLayout);
  if (!load) return false;
  // Marked loaded only now, after the configuration was read completely.
  init_finish_ = 1;
  return true;
}

#if !defined(TAVRIN_SDK_129)
bool FalltostandController::loadrknnmodel(std::string path) {
  return refuseNpuLoad(path, "fall-to-stand");
}
#endif

// Fails at the first disconnected actuated joint, naming it in the log and on the console.
// Otherwise it copies all kJointCount joints and publishes the gravity z component for other
// threads.
bool FalltostandController::updateStateEstimation() {
  const int64_t micros = sampleJointsAndClock();
  const int disconnected = firstDisconnectedJoint(jointStates_, actuatedDofNum_);
  if (disconnected >= 0) {
    const std::string& name = jointNames[static_cast<size_t>(disconnected)];
    LOGGER_ERROR(" {} disconnect", name);
    std::printf("%s disconnect\n", name.c_str());
    return false;
  }
  for (int j = 0; j < kJointCount; ++j) {
    propri_.jointPos[j] = jointStates_[static_cast<size_t>(j)].pos;
    propri_.jointVel[j] = jointStates_[static_cast<size_t>(j)].vel;
  }
  estimateBaseOrientation(hw.get_imu_data(), propri_);
  phase_ = wallClockSeconds(micros);
  projectedGravity.store(propri_.projectedGravity[2], std::memory_order_release);
  return true;
}

// Returns false, without commanding joints, before a model is loaded, on a disconnected joint, or
// when the policy output is rejected. Between policy steps, `count` grows and the last actions are
// sent again.
bool FalltostandController::handleFallToStandMode() {
  if (init_finish_ == 0) return false;
  if (!updateStateEstimation()) return false;
  repairConsole();
  if (isPolicyStep()) {
    count = 0;
    computeObservation();
    if (model_type == 0) computeActions();
    if (!acceptPolicyOutput()) return false;
    clipActionsInPlace();
  }
  for (int j = 0; j < actionsSize_; ++j) {
    sendJointCommand(j, actionTarget(j, actions_[static_cast<size_t>(j)]));
    // Recording what was sent lets the next observation's last-action segment match the commands.
    lastActions_[j] = actions_[static_cast<size_t>(j)];
  }
  ++count;
  return true;
}

void FalltostandController::computeObservation() {
  vector_t& frame = frame_;
  const RLRobotCfg::ObsScales& scales = robotconfig.obsScales;
  frame.segment<3>(0) = propri_.baseAngVel * scales.angVel;
  frame.segment<3>(3) = propri_.projectedGravity * scales.gravity;
  for (int k = 0; k < kDrivenJointCount; ++k) {
    const int joint = kDrivenJoints[static_cast<size_t>(k)];
    // Driven position k reads body joint kDrivenJoints[k]; e.g. k = 1 is joint 3, written at frame
    // entries 7, 21 and 35.
    frame[6 + k] = (propri_.jointPos[joint] - defaultJointAngles_[joint]) * scales.dofPos;
    frame[6 + kDrivenJointCount + k] = propri_.jointVel[joint] * scales.dofVel;
    frame[6 + 2 * kDrivenJointCount + k] = lastActions_[joint];
  }
  // On a first frame, entries 34 to 47 are zeroed and the whole history is filled with this frame
  // before the push.
  if (firstFrameRequested()) {
    // Unlike walking, the history restarts from the current state, with zero last actions.
    frame.segment<kDrivenJointCount>(6 + 2 * kDrivenJointCount).setZero();
    fillHistory(frame);
    clearFirstFrameRequest();
  }
  pushHistoryFrame(frame);
  updatePolicyInput();
}

// Every action starts at zero, and model output k goes to joint kDrivenJoints[k] when that joint
// is below actionsSize_. Joints 1, 2, 10 and 11 therefore keep action 0.
void FalltostandController::computeActions() {
  runOnnxSession();
  std::fill(actions_.begin(), actions_.end(), 0.0f);
  for (int k = 0; k < kDrivenJointCount; ++k) {
    const int joint = kDrivenJoints[static_cast<size_t>(k)];
    if (joint < actionsSize_) {
      actions_[static_cast<size_t>(joint)] = policyOutputs_[static_cast<size_t>(k)];
    }
  }
}

}  // namespace legged
