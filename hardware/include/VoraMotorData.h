#pragma once
// One joint as the hardware singleton keeps it: measured state in facade orientation and the
// command stored for the next write.

namespace legged {

struct VoraMotorData {
  double pos_ = 0.0;
  double vel_ = 0.0;
  double tau_ = 0.0;
  double pos_des_ = 0.0;
  double vel_des_ = 0.0;
  double kp_ = 0.0;
  double kd_ = 0.0;
  double ff_ = 0.0;
  int error_ = 0;
  int temperature_ = 0;
};

}  // namespace legged
