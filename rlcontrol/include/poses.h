#pragma once
// The lie and stand poses that the pose moves blend to, and the blend's joint command, in one place
// for every controller that uses them (the control core and the example user controller). Joints
// not named stay at 0 rad.

#include "common.h"

#include <cstdint>

namespace legged {

inline JointState lyingPose() {
  JointState pose;
  pose.arm_l2_joint = 0.3;
  pose.arm_r2_joint = -0.3;
  return pose;
}

inline JointState standingPose() {
  JointState pose = lyingPose();
  pose.leg_l3_joint = -0.1495;
  pose.leg_r3_joint = -0.1495;
  pose.leg_l4_joint = 0.3215;
  pose.leg_r4_joint = 0.3215;
  pose.leg_l5_joint = -0.172;
  pose.leg_r5_joint = -0.172;
  return pose;
}

// The command of joint `joint` on its way from `from` to `to`, `share` (0..1) of the way there, with
// the pose moves' gains: softer on the arms, stiffer on the legs that carry the robot.
inline MotorCmd poseBlendCommand(int joint, double from, double to, double share) {
  const bool arm = joint <= 3 || (joint >= 9 && joint <= 12);  // arm_l1..arm_l4, arm_r1..arm_r4
  MotorCmd cmd;
  cmd.pos = from * (1.0 - share) + to * share;
  cmd.kp = arm ? 20.0 : 50.0;
  cmd.kd = arm ? 0.1 : 1.0;
  cmd.motor_id = static_cast<uint16_t>(joint);
  return cmd;
}

}  // namespace legged
