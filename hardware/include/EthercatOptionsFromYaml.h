#pragma once
// Bus and motor options in the shape of an older configuration reader. Nothing fills it; only
// read_motor_setting (JointLimits.h) accepts it.

#include <string>
#include <vector>

struct EthercatOptionsFromYaml {
  std::string net_card;
  int ctr_freq = 0;
  int robot_type = 0;
  std::vector<int> node_motor_num;
  std::vector<double> motor_max_torque;
  std::vector<double> motor_min_torque;
  std::vector<double> motor_max_current;
  std::vector<double> motor_min_current;
  std::vector<double> motor_max_velocity;
  std::vector<double> motor_min_velocity;
  std::vector<int> right_arm_motor_type;
  std::vector<int> right_leg_motor_type;
  std::vector<int> left_arm_motor_type;
  std::vector<int> left_leg_motor_type;
  std::vector<int> right_leg_motor_dir;
  std::vector<int> left_leg_motor_dir;
  std::vector<int> right_arm_motor_dir;
  std::vector<int> left_arm_motor_dir;
};
