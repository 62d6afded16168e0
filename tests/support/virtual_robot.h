#pragma once
// The robot the policy tests drive: the hardware singleton started on the virtual EtherCAT
// segment with the example configuration. Tests place joints and tilt the IMU through the
// segment's test control, run the hardware read of a cycle, let a controller's handler command
// the joints, and read back the commands it stored.
//
// The simulated motors only hold still while at rest under a damping command, so a joint is
// placed at rest and its velocity reads 0. Positions pass the motor payload encoding, so tests
// take the measured values from `joints()` rather than the numbers they asked for.

#include "Hardwarebase.h"
#include "robot_hardware_test_support.h"
#include "virtual_segment_control.h"

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <stdexcept>

namespace policytest {

class VirtualRobot {
 public:
  VirtualRobot() {
    if (!hardware_test::startHardware()) throw std::runtime_error("virtual robot did not start");
    cycle();
  }

  // Places facade joint `joint` at `position` (facade orientation), at rest.
  void setJoint(int joint, double position) {
    const auto motor = hardware_test::motorSlotOf(joint);
    virtual_segment::set_slot_silent(motor.slave, motor.slot, false);
    virtual_segment::set_motor_position(motor.slave, motor.slot,
                                        position / hardware_test::facadePerMotor(joint));
  }
  // The joint's payload goes silent: it reads the disconnected value (+-12.5).
  void disconnectJoint(int joint) {
    const auto motor = hardware_test::motorSlotOf(joint);
    virtual_segment::set_slot_silent(motor.slave, motor.slot, true);
  }
  void setAttitude(const Eigen::Quaterniond& q) {
    virtual_segment::set_imu_attitude(q.w(), q.x(), q.y(), q.z());
  }
  void setAngularVelocity(double x, double y, double z) { virtual_segment::set_imu_rates(x, y, z); }
  // Every joint off zero, tilted and turning, and read in: a frame taken now has no trivial entries.
  void placeAwayFromRest() {
    for (int j = 0; j < legged::kJointCount; ++j) setJoint(j, 0.05 * std::sin(j + 1.0));
    setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX())));
    setAngularVelocity(0.2, -0.1, 0.05);
    cycle();
  }

  // The hardware read of a control cycle, on the robot as placed: one exchange under the read's
  // damping commands (so placed joints stay put) brings the feedback in, and the read decodes it
  // and leaves every joint on its damping command until a handler commands it.
  void cycle() {
    hw_.read();
    hw_.write();
    hw_.read();
  }

  std::array<legged::MotorState, legged::kJointCount> joints() { return hw_.get_joint_state(); }
  legged::VoraImuData imu() { return hw_.get_imu_data(); }
  // The commands stored since the last read (motor_id is not filled in).
  std::array<legged::MotorCmd, legged::kJointCount> commands() { return hw_.get_joint_cmd(); }

 private:
  legged::Hardwarebase hw_;
};

}  // namespace policytest
