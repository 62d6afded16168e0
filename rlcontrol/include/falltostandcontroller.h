#pragma once
// The stand-up policy: all 18 joints follow a learned policy that raises the robot after a fall.
// The control core reads `getprojectedGravity` before each cycle of the fall-to-stand mode and
// switches to walking once the robot is upright (below -0.9).
//
// Lifecycle: `Instance()` constructs it unloaded; `loadModel` (caller's thread) makes it loaded.
// On entering the fall-to-stand mode the control core calls `resetProjectedGravity` (control
// thread), so the upright test is decided on this stay's readings, not on the last stand-up's.
// Per cycle, on the control thread and under `modelMutex()`: `getprojectedGravity`, then
// `setparameter` and `handleFallToStandMode`, which returns false when no model is loaded or a
// joint is disconnected. No tilt limit applies: the robot is expected to lie on the ground.

#include "build_config.h"
#include "policycontroller.h"

static_assert(!legged::build::kLegacy129,
              "the 1.2.9 library has no fall-to-stand controller; keep its uses out of that build");

#include <atomic>
#include <string>

namespace legged {

class FalltostandController : public PolicyControllerBase {
 public:
  static FalltostandController* Instance();

  // Loads "<folder>/policy_falltostand.onnx" and the "falltostand" section.
  bool loadModel(std::string folder);
#if !defined(TAVRIN_SDK_129)
  // This controller has no NPU backend: refuses with a line (false) and changes nothing.
  bool loadrknnmodel(std::string path);
#endif

  bool handleFallToStandMode();

  // Vertical component of the projected gravity at the last successful state update since the
  // last reset; 0.0 before any. About -1 when upright.
  double getprojectedGravity() const { return projectedGravity.load(std::memory_order_acquire); }
  // Back to the start value 0.0. Call on every entry into the fall-to-stand mode.
  void resetProjectedGravity() { projectedGravity.store(0.0, std::memory_order_release); }

 protected:
  bool updateStateEstimation();
  void computeObservation();
  void computeActions();

 private:
  friend struct PolicyTestAccess;

  FalltostandController();

  std::atomic<double> projectedGravity{0.0};
};

}  // namespace legged
