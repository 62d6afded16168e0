#pragma once
// The lie and stand poses that the pose moves blend to, in one place for every controller that
// uses them (the control core and the example user controller). Joints not named stay at 0 rad.

#include "common.h"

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

}  // namespace legged
