#pragma once
// The walking policy: the ten leg joints follow a learned policy on the velocity command while
// the eight arms are held near their measured positions, or make one of five arm gestures.
//
// Lifecycle: `Instance()` constructs it unloaded; `loadModel` (caller's thread) makes it loaded.
// Per control cycle, on the control thread and under `modelMutex()`: `setparameter`, then one
// handler. Every handler returns false on a fault (not loaded, disconnected joint, tilt), after
// which the control core enters the protect mode.

#include "policycontroller.h"

#include <spdlog/common.h>

#include <array>
#include <string>

namespace legged {

struct PolicyTestAccess;

class WalkController : public PolicyControllerBase {
 public:
  static WalkController* Instance();

  // Loads "<folder>/policy_walk.onnx" and the "walk" section of the policy configuration.
  bool loadModel(std::string folder);
#if !defined(TAVRIN_SDK_129)
  // NPU load of the arm64 build; elsewhere it refuses with a line (false) and changes nothing, so
  // the control core does not mark a model loaded that would send the robot to protect.
  bool loadrknnmodel(std::string path);
#endif

  bool handleWalkMode();
  // Gestures: walking legs, gesture arms. Boxing and newyg have no mode that calls them.
  bool handleSwingMode();
  bool handleHandShakeMode();
  bool handleCheerMode();
  bool handleBoxingMode();
  bool handleNewygMode();

  // Builds the frame, shifts it into the history and refreshes the clipped network input.
  void computeObservation();
  // Hook for a simulator, called at the end of every successful cycle.
  void sim_dataprocess() {}

  // Shape of the gesture tables in walkcontroller.cpp.
  // One arm's gesture target: blend * (d + offset) + follow * p + waveGain * wave, with d the
  // default angle and p the measured position; follow 0 commands the offset pose directly.
  struct ArmTarget {
    double blend;
    double offset;
    double follow;
    double waveGain;
  };
  using ArmTargets = std::array<ArmTarget, 8>;
  enum class Wave { None, HalfSecond, CycleTime };
  struct Gesture {
    const ArmTargets* targets;
    const ArmTargets* holdTargets;  // cheer only: the pose after its wave
    Wave wave;
    bool resetsCount;          // swing, boxing, newyg restart the counter on a policy step
    bool rechecksConsole;      // ... and check the console again after it
  };

 protected:
  bool updateStateEstimation();
  void computeActions();
  void computeActionsrknn();

 private:
  friend struct PolicyTestAccess;

  static const Gesture kSwing;
  static const Gesture kHandShake;
  static const Gesture kCheer;
  static const Gesture kBoxing;
  static const Gesture kNewyg;

  WalkController();
  void copyLegDefaults();
  // `handler` is the calling handler's source location: the fault lines name the handler.
  bool runGesture(const Gesture& gesture, const spdlog::source_loc& handler);
  // Observation, inference and clip of one policy step; false when the policy output is unusable.
  bool runPolicyStep();
  void commandLegs();
  double waveValue(Wave wave) const;
  static double gestureTarget(const ArmTarget& t, double d, double p, double wave);

  vector_t walkdefaultJointAngles_;
  // Start of the current cheer on the wall clock; 0 = not started. Every walking cycle clears it.
  double startphase = 0.0;
};

}  // namespace legged
