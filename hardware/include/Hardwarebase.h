#pragma once
// Front of the robot hardware layer. Every controller object holds one; each call forwards to the
// one process-wide RobotHardware singleton, so all fronts see the same robot.
//
// Lifecycle: constructing a front creates the singleton. `init` starts the hardware (records,
// joint limits, EtherCAT bus) and `remoteinit` the remote receiver, both once, on the caller's
// thread, before the control thread starts. Afterwards the control thread runs `read`, the
// behaviour's `set_joint` calls and `write` every cycle; the getters may also be called from other
// threads and return copies.

#include "HwConfig.h"
#include "common.h"

#include <array>

namespace legged {

class Hardwarebase {
 public:
  Hardwarebase();
  ~Hardwarebase() = default;

  bool init(HwConfig hw_config);
  bool remoteinit(HwConfig hw_config);

  std::array<MotorState, kJointCount> get_joint_state();
  std::array<MotorCmd, kJointCount> get_joint_cmd();
  void set_joint(MotorCmd cmd);
  void read();
  void write();

  joydata get_jsdata();
  VoraImuData get_imu_data();

 protected:
  // Never filled: the configuration travels as a parameter.
  HwConfig _hw_config;
};

}  // namespace legged
