#pragma once
// The machinery every policy controller shares: its ONNX Runtime session, its configuration, the
// observation history, the action clip and the joint commands. `WalkController`, `RunController`
// and `FalltostandController` derive from it (no virtual operations) and add their own state
// update, observation frame and handlers.
//
// Lifecycle: constructed unloaded (`init_finish_` 0; every handler returns false). A successful
// load makes it loaded for good; a later load replaces session and configuration as one swap.
// Threads: loads run on the caller's thread. `setparameter` and the handlers run on the control
// thread, which holds `modelMutex()` around them; a load builds the new session and configuration
// without that lock and takes it only to swap them in, so a reload never tears a running cycle.
// Loads on one controller from several threads run one after another, each whole: they share the
// controller's configuration, which a load reads at its start and replaces at its end.

#include "Hardwarebase.h"
#include "OrtApiInit.h"
#include "build_config.h"
#include "common.h"
#include "npupolicy.h"
#include "pi_mutex.h"
#include "policyconfig.h"
#include "rlconfig.h"
#include "stateestimation.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace legged {

struct PolicyTestAccess;  // tests/support: reads the controllers' internals

// What distinguishes one member of the family when it loads.
struct PolicyLayout {
  const char* logId;     // ONNX Runtime environment log id
  const char* fileName;  // appended to the model folder as given, e.g. "/policy_walk.onnx"
  const char* section;   // configuration section, also `modelname`
  OrientationScale orientation;
  // The frame has frameBase values, plus actions_size when the last actions close the frame
  // without a fixed action count.
  int frameBase;
  bool frameGrowsWithActions;
  int minActions;
  int maxActions;
  int modelOutputsNeeded;  // values of the first output the controller reads; 0 = actions_size
  bool needsCycleTime;     // the observation divides by cycle_time
  // Below the working directory; the user controller keeps its own file.
  const char* configFile = kPolicyConfigFile;
};

// Options of every policy session. The inference runs on the calling thread (one intra-op
// thread, no spinning) and the graph on one inter-op thread: the control thread then never waits
// on runtime workers of normal priority, and no runtime thread burns a core while a policy runs.
Ort::SessionOptions policySessionOptions();

// The clip rule of observations and actions: a NaN becomes `hi`, because min(hi, x) keeps x only
// when x < hi.
inline double clipPolicyValue(double x, double lo, double hi) {
  const double upper = x < hi ? x : hi;
  return lo < upper ? upper : lo;
}

class PolicyControllerBase {
 public:
  PolicyControllerBase(const PolicyControllerBase&) = delete;
  PolicyControllerBase& operator=(const PolicyControllerBase&) = delete;

  // The reload lock: the control core holds it around `setparameter` and the handler of a cycle;
  // a load holds it only for its final swap. Priority-inheriting, never held across inference
  // on the loading side.
  PiMutex& modelMutex() { return modelMutex_; }

  // Hands over the velocity command and the address of the control core's mode-change flag;
  // called on the control thread before every handler call.
  void setparameter(Command& command, bool* isChangeMode);

  // Whether a model is in place (`init_finish_`). Read under `modelMutex()` or after loading.
  bool isLoaded() const { return init_finish_ != 0; }

  // Replaces the wall clock behind `phase_`. Tests only; production keeps the system clock.
  void setWallClock(WallClockMicros clock) { wallClock_ = clock; }

 protected:
  friend struct PolicyTestAccess;

  explicit PolicyControllerBase(int observedJoints);
  ~PolicyControllerBase();

  // A load's results, built without the lock and swapped in whole.
  struct StagedPolicy;

  // A finished load: the reload lock, still held so the controller can finish its own resets in
  // the same critical section, and what the swap replaced, released only after the lock (the
  // lock is declared last, so it is given back first).
  //
  // Every load result, finished or refused, also holds the load lock from the load's first step
  // until the controller's own resets are done; declared first, it is given back last.
  struct CommittedLoad {
    std::unique_lock<std::mutex> loadLock;
    std::unique_ptr<StagedPolicy> replaced;
    std::unique_lock<PiMutex> lock;
    explicit operator bool() const { return lock.owns_lock(); }
  };

  // The ONNX load: session, names and shapes, configuration and validation without the lock,
  // then the swap (`model_type` 0). Exceptions of ONNX Runtime (model file) and of the YAML
  // reader (configuration) propagate and leave the controller as it was; a model or
  // configuration path that is not a regular file, sizes, values or model inputs and outputs
  // that do not fit are refused with a line on standard output and an empty result.
  CommittedLoad loadOnnxPolicy(const std::string& folder, const PolicyLayout& layout);
  // The NPU load of the arm64 build (`model_type` 1); outside that build it loads nothing and
  // returns an empty result.
  CommittedLoad loadNpuPolicy(const std::string& path, const PolicyLayout& layout);
  // One NPU inference into `actions_`; does nothing outside the NPU build.
  void runNpuPolicy();
  // The NPU load of a build or policy without an NPU backend: its line, and false, so that no
  // caller marks a model loaded that is not there. `policy` names the policy in the NPU build.
  static bool refuseNpuLoad(const std::string& path, const char* policy);

  // Reads the model's input and output names and shapes into `staged`, printing each shape.
  void onnxdatainit(Ort::Session& session, StagedPolicy& staged);
  // Reads the configuration section of `layout` into `staged` (starting from the current one).
  bool getmodelparam(const PolicyLayout& layout, StagedPolicy& staged);

  // Sizes the staged buffers from the staged configuration (after validation).
  void stageBuffers(StagedPolicy& staged);
  // Swaps the staged configuration and buffers in and resets the per-load state; the caller
  // holds `modelMutex()`.
  void commitStagedConfig(StagedPolicy& staged, const PolicyLayout& layout);
  // Swaps the staged session, its names and shapes and its tensors in; the caller holds the lock.
  void commitStagedSession(StagedPolicy& staged);

  // --- control cycle -------------------------------------------------------------------------
  void repairConsole();
  bool isPolicyStep() const { return count % robotconfig.controlCfg.decimation == 0; }
  // Runs the session on `policyObservations_` into `policyOutputs_`; the first step after a mode
  // change prints the model input one frame per line.
  void runOnnxSession();
  void printPolicyInput();
  // Whether the actions of this policy step are all finite. The clip would turn a NaN into the
  // full clip limit and drive the joint to the end of its range at full stiffness, so a step with
  // a NaN or infinite action fails instead: one log line, the previous step's actions put back,
  // false (the handler then returns false and the control core protects the robot).
  bool acceptPolicyOutput();
  void clipActionsInPlace();
  // Default angle of `joint` plus the scaled action; the product in single precision as the
  // policies were trained.
  double actionTarget(int joint, float action) const {
    return static_cast<double>(action * robotconfig.controlCfg.actionScale) +
           defaultJointAngles_[joint];
  }
  void sendJointCommand(int joint, double pos);
  bool firstFrameRequested() const { return isfirstRecObs_ != nullptr && *isfirstRecObs_; }
  void clearFirstFrameRequest() { *isfirstRecObs_ = false; }
  // History: every slot set to `frame`; shift by one frame and append; clipped copy as input.
  void fillHistory(const vector_t& frame);
  void pushHistoryFrame(const vector_t& frame);
  void writeHistorySlot(int slot, const vector_t& frame);
  void updatePolicyInput();
  // Takes this cycle's joint reading into `jointStates_` and returns the wall clock in whole
  // microseconds; the state update stores it in `phase_` only once the joints passed.
  int64_t sampleJointsAndClock();

  // --- members named as in the family's descriptions ------------------------------------------
  std::vector<std::string> jointNames;
  Ort::MemoryInfo memoryInfo;
  std::shared_ptr<Ort::Env> onnxEnvPrt_;
  Hardwarebase hw;
  std::string modelname;
  int64_t count = 0;
  RLRobotCfg robotconfig;
  std::unique_ptr<Ort::Session> policySessionPtr;
  std::vector<const char*> policyInputNames_;
  std::vector<const char*> policyOutputNames_;
  std::vector<Ort::AllocatedStringPtr> policyInputNodeNameAllocatedStrings;
  std::vector<Ort::AllocatedStringPtr> policyOutputNodeNameAllocatedStrings;
  std::vector<std::vector<int64_t>> policyInputShapes_;
  std::vector<std::vector<int64_t>> policyOutputShapes_;
  vector_t lastActions_;
  vector_t defaultJointAngles_;
  int actuatedDofNum_ = 0;
  bool* isfirstRecObs_ = nullptr;
  int actionsSize_ = 0;
  int observationSize_ = 0;
  int stackSize_ = 0;
  float scalez = 0.0f;
  float scalex = 0.0f;
  float scaley = 0.0f;
  std::vector<float> actions_;
  std::vector<float> policyObservations_;
  int init_finish_ = 0;
  std::vector<float> proprioHistoryBuffer_;
  bool isfirstCompAct_ = true;
  vector_t command_;
  Proprioception propri_;
  double phase_ = 0.0;
  int model_type = 0;
  std::vector<uint16_t> inputfp16;

  // --- the machinery's own state -------------------------------------------------------------
  // Gains resolved by joint index at load, so the cycle neither searches nor inserts into the
  // maps (a joint a map does not name has gain 0).
  std::array<double, kJointCount> jointKp_{};
  std::array<double, kJointCount> jointKd_{};
  // The session's input and output tensors, made once per load over `policyObservations_` and
  // `policyOutputs_`, which keep their storage until the next load.
  std::vector<float> policyOutputs_;
  Ort::Value policyInputTensor_{nullptr};
  Ort::Value policyOutputTensor_{nullptr};
  Ort::RunOptions runOptions_{nullptr};
  vector_t frame_;  // the observation frame under construction
  std::array<MotorState, kJointCount> jointStates_{};
  std::shared_ptr<NpuPolicyModel> npuModel_;  // loaded by the NPU build only
  WallClockMicros wallClock_ = &systemClockMicros;

 private:
  bool stageOnnxPolicy(const std::string& folder, const PolicyLayout& layout,
                       StagedPolicy& staged);
  // Refuses, with its line, a model path or the layout's configuration path that is not a
  // regular file.
  bool acceptFiles(const std::string& modelPath, const PolicyLayout& layout);
  // Refuses, with its line, sizes the layout cannot run, non-finite or negative values, and
  // default angles or gains the joints' motors cannot be commanded with.
  bool acceptSizes(const std::string& path, const StagedPolicy& staged, const PolicyLayout& layout);

  PiMutex modelMutex_;
  // Serialises whole loads. Only loading threads take it (never the control thread), and a load
  // waits on it before it touches anything.
  std::mutex loadMutex_;
};

struct PolicyControllerBase::StagedPolicy {
  std::shared_ptr<Ort::Env> env;
  std::unique_ptr<Ort::Session> session;
  std::vector<const char*> inputNames;
  std::vector<const char*> outputNames;
  std::vector<Ort::AllocatedStringPtr> inputNameStrings;
  std::vector<Ort::AllocatedStringPtr> outputNameStrings;
  std::vector<std::vector<int64_t>> inputShapes;
  std::vector<std::vector<int64_t>> outputShapes;
  std::vector<ONNXTensorElementDataType> inputTypes;
  std::vector<ONNXTensorElementDataType> outputTypes;
  RLRobotCfg config;
  PolicySizes sizes;
  // Buffers sized and tensors made before the swap, so the swap itself allocates nothing; after
  // it they hold the previous load's, which are released once the lock is given back.
  std::vector<float> actions;
  std::vector<float> observations;
  std::vector<float> history;
  std::vector<float> outputs;
  vector_t lastActions;
  vector_t frame;
  vector_t defaultAngles;
  Ort::Value inputTensor{nullptr};
  Ort::Value outputTensor{nullptr};
};

// Validation shared by the ONNX and NPU loads: an empty text when the sizes fit the layout.
std::string policySizeProblem(const PolicyLayout& layout, const PolicySizes& sizes,
                              const RLRobotCfg& config);
// An empty text when every value a policy multiplies, adds or clips with is a finite number (and
// the clip bounds and gains are not negative): clip bounds, action scale, observation and command
// scales, cycle time where the frame uses it, and the joints' default angles and gains; and when
// every default angle and gain is one the joint's motor can be commanded with (the motor codec's
// position, kp and kd ranges of the joint's motor family).
std::string policyValueProblem(const PolicyLayout& layout, const PolicySizes& sizes,
                               const RLRobotCfg& config);
// Prints one line for each joint a gain map does not name. A gain map need not name every joint:
// a joint it leaves out is commanded with gain 0 (a section may leave a joint it does not drive
// without stiffness or damping), so the load goes on; but a leg joint at gain 0 cannot walk, which
// a left-out name by mistake would otherwise only show on the robot.
void reportMissingGains(const std::string& path, const RLRobotCfg& config);
// An empty text when a model tensor of `shape` fits `needed` values (exactly, or at least).
std::string tensorShapeProblem(const char* what, const std::vector<int64_t>& shape,
                               int64_t needed, bool exact);

}  // namespace legged
