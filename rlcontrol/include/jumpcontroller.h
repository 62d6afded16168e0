#pragma once
// The jump controller: a policy controller of the running controller's shape with no jump
// behaviour of its own. It loads the running policy ("/policy_run.onnx", section "run", log id
// "RunController", the running controller's console lines) and feeds it the older 62-entry
// running frame: command without dead zones (forward limited below at -0.8), no gait clock.
// Nothing in the mode machine calls it; no remote button leads to a jump mode.
//
// Lifecycle: constructed unloaded; `handleJumpMode` returns false and touches nothing until a
// `loadModel` succeeded. A load refuses a "run" section that does not fit the older frame
// (observations_size must be 44 + actions_size, 62 with 18 actions). A reload swaps session and
// configuration under `modelMutex()` like the other controllers'.
// Threads: `loadModel` on the caller's thread; `setparameter` then `handleJumpMode` once per
// control cycle on the control thread, under `modelMutex()`.

#include "runpolicy.h"

#include <string>

namespace legged {

class JumpController : public RunPolicyShape {
 public:
  JumpController();
  ~JumpController();

  static JumpController* Instance();

  // Loads "<folder>/policy_run.onnx" and the "run" section of the policy configuration.
  bool loadModel(std::string folder);
  // One control cycle; false on a fault (not loaded, disconnected joint, tilt beyond 30 degrees),
  // on which the caller would protect the robot.
  bool handleJumpMode();

 protected:
  bool updateStateEstimation();
  void computeObservation();
  void computeActions();

 private:
  friend struct PolicyTestAccess;
};

}  // namespace legged
