/*
 * Front object that passes every call on unchanged to the RobotHardware singleton, so all
 * Hardwarebase instances share one hardware state.
 */
#include "Hardwarebase.h"

#include "RobotHardware.h"

namespace legged {

// Creating the singleton here means any front object finds the hardware in place.
Hardwarebase::Hardwarebase() { RobotHardware::Instance(); }

// Both init and remoteinit take the configuration by value and return the singleton's result
// unchanged.
bool Hardwarebase::init(HwConfig hw_config) { return RobotHardware::Instance()->init(hw_config); }

bool Hardwarebase::remoteinit(HwConfig hw_config) {
  return RobotHardware::Instance()->remoteinit(hw_config);
}

// Returns the singleton's arrays by value, so the caller gets its own copy of all kJointCount
// entries.
std::array<MotorState, kJointCount> Hardwarebase::get_joint_state() {
  return RobotHardware::Instance()->get_joint_state();
}

std::array<MotorCmd, kJointCount> Hardwarebase::get_joint_cmd() {
  return RobotHardware::Instance()->get_joint_cmd();
}

void Hardwarebase::set_joint(MotorCmd cmd) { RobotHardware::Instance()->set_joint(cmd); }

void Hardwarebase::read() { RobotHardware::Instance()->read(); }

void Hardwarebase::write() { RobotHardware::Instance()->write(); }

joydata Hardwarebase::get_jsdata() { return RobotHardware::Instance()->get_jsdata(); }

VoraImuData Hardwarebase::get_imu_data() { return RobotHardware::Instance()->get_imu_data(); }

}  // namespace legged
