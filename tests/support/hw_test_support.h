#pragma once
// Helpers for tests of the hardware layer's records, codec and configuration.

#include "ControlFSMData.h"

#include <memory>

namespace hwtest {

// Control data built the way the hardware start builds it: default model, zeroed parameters.
inline std::shared_ptr<ControlFSMData> makeControlData() {
  auto model = std::make_shared<RobotModel>();
  auto params = std::make_shared<RemoteUserParameter>();
  return std::make_shared<ControlFSMData>(std::make_shared<Frame>(model, params));
}

// Sets one bus joint's velocity and torque range and direction.
inline void setJoint(ControlFSMData& d, int joint, double vel_min, double vel_max, double tor_min,
                     double tor_max, double dir) {
  d.joint_min_velocity_[joint] = vel_min;
  d.joint_max_velocity_[joint] = vel_max;
  d.joint_min_torque_[joint] = tor_min;
  d.joint_max_torque_[joint] = tor_max;
  d.joint_dir_[joint] = dir;
}

}  // namespace hwtest
