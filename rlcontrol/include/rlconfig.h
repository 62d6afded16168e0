#pragma once
// Records shared by every policy controller: the policy configuration read from a section of
// "/config/vora_ac.yaml" and the proprioceptive state estimated each cycle. They live apart from
// rlcontroller.h so that the policy controllers do not depend on the control core.

#include "common.h"

#include <Eigen/Dense>

#include <array>
#include <map>
#include <string>

namespace legged {

// The 18 joint names in canonical joint order; keys of the gain maps and text of fault lines.
inline const std::array<std::string, kJointCount>& canonicalJointNames() {
  static const std::array<std::string, kJointCount> names = {
      "arm_l1_joint", "arm_l2_joint", "arm_l3_joint", "arm_l4_joint", "leg_l1_joint",
      "leg_l2_joint", "leg_l3_joint", "leg_l4_joint", "leg_l5_joint", "arm_r1_joint",
      "arm_r2_joint", "arm_r3_joint", "arm_r4_joint", "leg_r1_joint", "leg_r2_joint",
      "leg_r3_joint", "leg_r4_joint", "leg_r5_joint"};
  return names;
}

// Joint of leg value i (0-4 left leg, 5-9 right leg) and of arm value k (0-3 left, 4-7 right).
constexpr int legJointOf(int i) { return i < 5 ? i + 4 : i + 8; }
constexpr int armJointOf(int k) { return k < 4 ? k : k + 5; }
inline constexpr int kLegJointCount = 10;
inline constexpr int kArmJointCount = 8;

// A policy's configuration. Plain data: the reader fills it while a model loads, the handlers only
// read it afterwards.
struct RLRobotCfg {
  // Default joint angles, named like the joints, in canonical joint order.
  using InitState = JointState;


  // Each scale multiplies one group of entries of an observation frame.
  struct ObsScales {
    double linVel = 0.0;
    double angVel = 0.0;
    double dofPos = 0.0;
    double dofVel = 0.0;
    double quat = 0.0;
    // Read only for the fall-to-stand policy, in place of `quat`. Kept in every build: the
    // fall-to-stand controller of the arm64 build needs it as much as the x86-64 one.
    double gravity = 0.0;
    double heightMeasurements = 0.0;
  };

  struct ControlCfg {
    // Position and damping gain by joint name. A reload overwrites or adds entries, never removes.
    std::map<std::string, float> stiffness;
    std::map<std::string, float> damping;
    float actionScale = 0.0f;
    int decimation = 0;
    float user_torque_limit = 0.0f;
    float user_power_limit = 0.0f;
    // Seconds: the running gait clock's period and the boxing gesture's wave period.
    float cycle_time = 0.0f;
  };

  bool encoder_nomalize = false;
  double clipActions = 0.0;
  double clipObs = 0.0;
  InitState initState;
  ObsScales obsScales;
  ControlCfg controlCfg;
  int loophz = 0;
  double cycletimeerrorThreshold = 0.0;
  int ThreadPriority = 0;
};

// State estimated from the joints and the IMU at the start of every policy cycle.
struct Proprioception {
  vector_t jointPos;                     // observed joints, in the controller's own joint order
  vector_t jointVel;                     // their velocities
  Eigen::Vector3d baseAngVel = Eigen::Vector3d::Zero();        // IMU angular velocity as delivered
  Eigen::Vector3d baseEulerXyz = Eigen::Vector3d::Zero();      // roll, pitch, yaw (rad)
  Eigen::Vector3d projectedGravity = Eigen::Vector3d::Zero();  // (0, 0, -1) in the body frame
};

}  // namespace legged
