/*
 * Creates the shared state a control frame passes around, sized by the robot model's arm and leg
 * freedom.
 */
#include "frame.h"

#include <cstdio>

Frame::Frame(const std::shared_ptr<RobotModel>& robot_model,
             const std::shared_ptr<RemoteUserParameter>& user_param)
    : command_(std::make_shared<Command>()) {
  // command_ exists even on this path, but every other pointer stays empty.
  if (!robot_model || !user_param) {
    std::printf("construct frame meet nullptr\n");
    return;
  }
  const int arm = robot_model->single_arm_freedom;
  const int leg = robot_model->single_leg_freedom;
  robot_state = std::make_shared<RobotState>(arm, leg);
  joint_cmd_ = std::make_shared<JointCommand>(arm, leg);
  walk_phase_trans_data = std::make_shared<WalkPhaseTransitionData>(arm, leg);
  robot_model_ = robot_model;
  user_param_ = user_param;
}
