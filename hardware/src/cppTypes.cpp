/*
 * Sizes and zeroes the per-limb joint vectors of robot state and joint commands from the arm and
 * leg freedom counts, and later resets the command values in place. Arm vectors get
 * single_arm_freedom entries and leg vectors single_leg_freedom entries, so both arms share one
 * size and both legs another.
 */
#include "cppTypes.h"

RobotState::RobotState(int single_arm_freedom, int single_leg_freedom) {
  // Assigning Vector::Zero(n) both resizes and fills, so any earlier size does not matter.
  for (Vector* arm : {&left_arm_joint_pos, &right_arm_joint_pos, &left_arm_joint_vel,
                      &right_arm_joint_vel, &left_arm_joint_tor, &right_arm_joint_tor}) {
    *arm = Vector::Zero(single_arm_freedom);
  }
  for (Vector* leg : {&left_leg_joint_pos, &right_leg_joint_pos, &left_leg_joint_vel,
                      &right_leg_joint_vel, &left_leg_joint_tor, &right_leg_joint_tor}) {
    *leg = Vector::Zero(single_leg_freedom);
  }
}

// The state saved at the end of a walk phase gets the same shapes as the live RobotState.
WalkPhaseTransitionData::WalkPhaseTransitionData(int single_arm_freedom, int single_leg_freedom)
    : last_phase_end_robot_state(single_arm_freedom, single_leg_freedom) {}

JointCommand::JointCommand(int single_arm_freedom, int single_leg_freedom) {
  // Torque, position, velocity and both gains for each arm; the leg loop below mirrors it.
  for (Vector* arm : {&left_arm_joint_torcmd, &right_arm_joint_torcmd, &left_arm_joint_poscmd,
                      &right_arm_joint_poscmd, &left_arm_joint_velcmd, &right_arm_joint_velcmd,
                      &left_arm_joint_kp, &right_arm_joint_kp, &left_arm_joint_kd,
                      &right_arm_joint_kd}) {
    *arm = Vector::Zero(single_arm_freedom);
  }
  for (Vector* leg : {&left_leg_joint_torcmd, &right_leg_joint_torcmd, &left_leg_joint_poscmd,
                      &right_leg_joint_poscmd, &left_leg_joint_velcmd, &right_leg_joint_velcmd,
                      &left_leg_joint_kp, &right_leg_joint_kp, &left_leg_joint_kd,
                      &right_leg_joint_kd}) {
    *leg = Vector::Zero(single_leg_freedom);
  }
}

void JointCommand::zero_joint_cmd() {
  for (Vector* v : {&left_arm_joint_torcmd, &right_arm_joint_torcmd, &left_leg_joint_torcmd,
                    &right_leg_joint_torcmd, &left_arm_joint_poscmd, &right_arm_joint_poscmd,
                    &left_leg_joint_poscmd, &right_leg_joint_poscmd, &left_arm_joint_velcmd,
                    &right_arm_joint_velcmd, &left_leg_joint_velcmd, &right_leg_joint_velcmd,
                    &left_arm_joint_kp, &right_arm_joint_kp, &left_leg_joint_kp,
                    &right_leg_joint_kp, &left_arm_joint_kd, &right_arm_joint_kd,
                    &left_leg_joint_kd, &right_leg_joint_kd}) {
    // setZero keeps each vector's current size, so the sizes set by the constructor still hold.
    v->setZero();
  }
}

// Leg commands keep their values.
void JointCommand::zero_arm_joint_cmd() {
  for (Vector* v : {&left_arm_joint_torcmd, &right_arm_joint_torcmd, &left_arm_joint_poscmd,
                    &right_arm_joint_poscmd, &left_arm_joint_velcmd, &right_arm_joint_velcmd,
                    &left_arm_joint_kp, &right_arm_joint_kp, &left_arm_joint_kd,
                    &right_arm_joint_kd}) {
    v->setZero();
  }
}
