#pragma once
// The example user-mode controller: a program that drives the robot from its own per-cycle
// function instead of the built-in mode state machine. It reads the remote every cycle, runs a
// small mode machine of its own (damping, lie down, stand up, walk with its own policy) and sends
// the 18 joint commands of the cycle, reaching the robot only through a `Controllerbase`.
//
// Lifecycle: construct one object; `init(ControlMode::USERMODE)` registers the per-cycle function
// and starts the controller (its control thread calls `process` from then on); `loadModel` with
// the model folder gives the walking mode its policy. The mode machine starts in damping
// (`WorkMode::DEFAULT`) and reaches the walking mode only through lying and standing.
// Threads: `init`, `loadModel` and the destructor run on the user's thread; `process` and the
// handlers on the control thread. A load builds the new model without the policy's lock and swaps
// it in under that lock, which the control thread holds around each walking cycle. Destroying
// the object stops the control thread from calling into it and waits for a running call to end.

#include "controllerbase.h"
#include "policycontroller.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace legged {

struct UserControllerTestAccess;  // tests: reads the controller's internals

// The user controller's own modes.
enum class WorkMode : uint8_t {
  STAND = 0,     // blend from the lie pose to the stand pose, then hold it
  LIE = 1,       // blend from the measured positions to the lie pose, then hold it
  USERWALK = 2,  // the controller's walking policy
  DEFAULT = 3,   // damping
};

// The user policy's configuration ("user" section of "/config/vora_user.yaml"): the policy
// configuration's fields without the fall-to-stand policy's gravity scale.
struct RobotCfg {
  using InitState = JointState;
  struct ObsScales {
    double linVel = 0.0;
    double angVel = 0.0;
    double dofPos = 0.0;
    double dofVel = 0.0;
    double quat = 0.0;
    double heightMeasurements = 0.0;
  };
  using ControlCfg = RLRobotCfg::ControlCfg;

  bool encoder_nomalize = false;
  double clipActions = 0.0;
  double clipObs = 0.0;
  InitState initState;
  ObsScales obsScales;
  ControlCfg controlCfg;
  int loophz = 0;
  double cycletimeerrorThreshold = 0.0;
  int ThreadPriority = 0;
};
RobotCfg toRobotCfg(const RLRobotCfg& config);

// What one walking cycle did.
enum class UserWalkStep {
  Commanded,       // legs from the policy, arms held
  NotLoaded,       // no model yet: nothing sent
  Disconnected,    // a leg joint reads the disconnected value: nothing sent
  NonFiniteAction  // the latest policy step answered NaN or infinity: nothing sent
};

// The walking policy of the user controller: ten leg joints from a learned policy on a 40-value
// frame with a 0.64 s wall-clock gait clock, the eight arms held. Built on the policy machinery
// shared by the walking, running and fall-to-stand controllers, with its own file and section.
class UserWalkPolicy : public PolicyControllerBase {
 public:
  UserWalkPolicy();

  // Loads "<folder>/policy_user.onnx" and the "user" section of "/config/vora_user.yaml"; a model
  // or configuration that does not fit is refused with a "Load model refused" line and changes
  // nothing. A model or configuration the readers fail on raises the reader's library exception
  // (YAML::Exception, Ort::Exception) with a text that names the file and, in the configuration,
  // the key, as the demonstration program prints it ("cannot read the configuration file
  // <path>: the key \"user: control: cycle_time\" is missing"), changing nothing.
  bool loadModel(std::string folder);
  // The NPU backend has no user policy: refused with a line (false), nothing is loaded.
  bool loadrknnmodel(std::string path);
  void computeActionsrknn() {}

  // One walking cycle on the control thread, under `modelMutex()`, after `setparameter`.
  UserWalkStep step();

  // The configuration in force (user's thread; takes the lock).
  RobotCfg robotConfig();

 private:
  friend struct UserControllerTestAccess;

  bool updateStateEstimation();
  void computeObservation();
  // Runs the session; false when an action is not finite (then `actions_` keeps the last step's).
  bool computeActions();
  void commandLegs();
  void holdArms();
  void sendCommand(int joint, double pos);

  Controllerbase controllerbase_;
  vector_t walkdefaultJointAngles_;
  // False from a policy step whose actions were not finite until the next step that succeeds.
  bool actionsValid_ = true;
};

class UserController {
 public:
  UserController();
  ~UserController();
  // The control thread calls into the object through `instance`: neither copied nor moved.
  UserController(const UserController&) = delete;
  UserController& operator=(const UserController&) = delete;

  // The object the per-cycle function runs (the last one initialised), or null.
  static UserController* Instance();

  // Prints the working directory, checks that "/config/vora_user.yaml" loads, registers the
  // per-cycle function and starts the controller; returns what `Controllerbase::init` returns.
  // Before anything is registered: a configuration path that is no regular file (a FIFO, a
  // directory) is refused with the line "cannot read the user controller configuration: <path>
  // is not a regular file (a FIFO)" and false; a missing or malformed file raises YAML::Exception
  // naming the file, as `loadModel` does.
  bool init(ControlMode mode);
  bool loadModel(std::string folder);
  bool loadrknnmodel(std::string path) { return policy_.loadrknnmodel(std::move(path)); }

  // The registered per-cycle function: runs `process` of `Instance()`.
  static void StaticCallback();
  // One control cycle: remote sample, keys, mode machine, joint commands.
  void process();

  void handleDefautMode();
  void handleStandMode();
  void handleLieMode();
  // One walking cycle; false when the policy sent nothing (the joints are then damped).
  bool handleWalkMode();
  void setparameter(Command& command, bool* isChangeMode) {
    policy_.setparameter(command, isChangeMode);
  }

  // The mode, readable from any thread (written by the control thread only).
  WorkMode workMode() const { return mode_.load(std::memory_order_acquire); }
  // The policy's configuration in force.
  RobotCfg robotConfig() { return policy_.robotConfig(); }
  // Replaces the wall clock of the gait phase. Tests only.
  void setWallClock(WallClockMicros clock) { policy_.setWallClock(clock); }

 private:
  friend struct UserControllerTestAccess;

  // Stops the control thread's calls into any controller before the process's statics go.
  static void detachAtExit();
  void blendPose(const vector_t& from, const vector_t& to, double share);
  void reportWalkStep(UserWalkStep step);

  std::vector<std::string> jointNames;
  Controllerbase controllerbase;
  joydata remote_data;
  double standPercent = 0.0;
  scalar_t standDuration = 0.0;
  JointState lieJointState;
  JointState standJointStatie_;
  std::atomic<WorkMode> mode_{WorkMode::DEFAULT};
  bool isChangeMode_ = false;
  bool startcontrol = false;
  std::atomic<int> initfinish{0};
  vector_t lieJointAngles_;
  vector_t standJointAngles_;
  UserWalkPolicy policy_;
  vector_t measuredJointAngles_;  // the lie-down blend's start, refreshed every cycle
  // The walking fault last reported: a fault repeating at 1 kHz prints one line, a different
  // fault (or the same after a good cycle or a new entry into walking) prints again.
  UserWalkStep reportedWalkFault_ = UserWalkStep::Commanded;

  static std::atomic<UserController*> instance;
};

}  // namespace legged
