#pragma once
// The running policy: all 18 joints follow a learned policy whose observation carries a gait
// clock on the wall clock and dead zones on the velocity command.
//
// Lifecycle: `Instance()` constructs it unloaded; `loadModel` (caller's thread) makes it loaded
// and restarts the gait clock, which latches at the next state update. Per control cycle, on the
// control thread and under `modelMutex()`: `setparameter`, then `handleRunMode`, which returns
// false on a fault (not loaded, disconnected joint, tilt) so the control core protects the robot.

#include "runpolicy.h"

#include <string>

namespace legged {

class RunController : public RunPolicyShape {
 public:
  static RunController* Instance();

  // Loads "<folder>/policy_run.onnx" and the "run" section of the policy configuration.
  bool loadModel(std::string folder);
#if !defined(TAVRIN_SDK_129)
  // NPU load of the arm64 build; elsewhere it refuses with a line (false) and changes nothing.
  bool loadrknnmodel(std::string path);
#endif

  bool handleRunMode();

 protected:
  bool updateStateEstimation();
  void computeObservation();
  void computeActions();
  void computeActionsrknn();
  void sim_dataprocess() {}

 private:
  friend struct PolicyTestAccess;

  RunController();
  // Observation, inference and clip of one policy step; false when the policy output is unusable.
  bool runPolicyStep();

  // Origin of the gait clock on the wall clock; 0 = latch at the next state update.
  double start_phase_ = 0.0;
};

}  // namespace legged
