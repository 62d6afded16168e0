#pragma once
// The robot state record graph: model numbers, operator parameters, state, phase data and
// commands. Built once per hardware start on the caller's thread; afterwards only the control
// thread stamps the global time into it.

#include "RemoteUserParameter.h"
#include "cppTypes.h"

#include <memory>

struct RobotModel {
  int robot_type = 1;
  int single_arm_freedom = 4;
  int single_leg_freedom = 5;
  int total_joint_freedom = 18;
};

class Frame {
 public:
  // With an empty model or parameter pointer the frame reports it and keeps only its Command:
  // the state records cannot be sized without a model.
  Frame(const std::shared_ptr<RobotModel>& robot_model,
        const std::shared_ptr<RemoteUserParameter>& user_param);

  void setGlobalTime(const double& t) { global_time = t; }
  double getGlobalTime() const { return global_time; }

  std::shared_ptr<RobotModel>& mutableRobotModel() { return robot_model_; }
  std::shared_ptr<RobotState> mutableRobotState() { return robot_state; }
  std::shared_ptr<WalkPhaseTransitionData>& mutableWalkPhaseTransitionData() {
    return walk_phase_trans_data;
  }
  std::shared_ptr<RemoteUserParameter>& mutableUserParam() { return user_param_; }
  std::shared_ptr<Command>& mutableCommand() { return command_; }
  std::shared_ptr<JointCommand>& mutableJointCommand() { return joint_cmd_; }

 private:
  std::shared_ptr<RobotState> robot_state;
  std::shared_ptr<RobotModel> robot_model_;
  std::shared_ptr<RemoteUserParameter> user_param_;
  double global_time = 0.0;
  std::shared_ptr<WalkPhaseTransitionData> walk_phase_trans_data;
  std::shared_ptr<Command> command_;
  std::shared_ptr<JointCommand> joint_cmd_;
};
