#pragma once
// Helpers for tests that run the hardware singleton on the virtual segment: the example
// configuration, a started robot, one control cycle, and where each facade joint's simulated
// motor sits.

#include <gtest/gtest.h>

#include <string>

#include "HwConfig.h"
#include "RobotHardware.h"
#include "joint_map.h"
#include "stdout_capture.h"

namespace hardware_test {

// The example robot's configuration (example/config/hwconfig.yaml).
inline legged::HwConfig exampleConfig() {
  legged::HwConfig config;
  legged::loadHwConfigFile(std::string(TAVRIN_SOURCE_DIR) + "/example/config/hwconfig.yaml", config);
  return config;
}

// Starts the hardware on the virtual segment; its console lines go to `output`.
inline bool startHardware(const legged::HwConfig& config = exampleConfig(),
                          std::string* output = nullptr) {
  StdoutCapture capture;
  const bool started = legged::RobotHardware::Instance()->init(config);
  if (output) *output = capture.text();
  return started;
}

// One control cycle with no command: read, then write.
inline void runCycle() {
  legged::RobotHardware::Instance()->read();
  legged::RobotHardware::Instance()->write();
}

// The simulated motor of facade joint `joint`: EtherCAT bus position and payload slot.
struct MotorSlot {
  int slave;
  int slot;
};
inline MotorSlot motorSlotOf(int joint) {
  const legged::JointWiring& wiring = legged::kJointMap[joint];
  return {wiring.board + 1, wiring.slot};
}

// Facade value per motor value of joint `joint`: the facade sign times the configured direction
// of its bus joint (the started hardware's control data).
inline double facadePerMotor(int joint) {
  const legged::JointWiring& wiring = legged::kJointMap[joint];
  return wiring.direction * control_fsm_data->joint_dir_[wiring.bus_id];
}

}  // namespace hardware_test
