#pragma once
// The one controller of the process: start-up, the real-time control thread, the robot mode
// state machine driven by the remote, the pose moves and the dispatch to the policy controllers.
//
// Lifecycle: created by the first Instance() call (the hardware singleton with it). `init` reads
// config/hwconfig.yaml, starts the hardware and the remote, starts the control thread and checks
// the joints; it runs once per process. From then on the control thread runs `run` every period
// until the controller is destroyed at process exit, where the thread is stopped and joined.
// `start`, `loadModel`, `setcallback`, the getters and `set_joint` are for the user's thread;
// `run`, `update`, `analysis_data`, the handlers and the mode callbacks belong to the control
// thread (tests may call them directly while no control thread runs).
//
// Thread-safety: the mode state below is shared by `start` and the control thread; both change it
// only while holding `modeStateMutex`, which is taken before the hardware tables' lock. In the
// default control mode the control thread holds it from the remote sampling through the hardware
// read to the end of the dispatch, so a holder sees the mode state and the joint commands of whole
// cycles. The policy controllers' reload locks are taken inside it.

#include "Hardwarebase.h"
#include "build_config.h"
#include "common.h"
#include "controllerbase.h"
#include "cycle_pacing.h"
#include "pi_mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace legged {

// The 18 joint names in joint order.
extern std::vector<std::string> jointNames;

// Robot mode of the state machine; written under modeStateMutex, readable anywhere.
extern std::atomic<Mode> mode_;
// Control switched on by `start` or the remote's start button; written under modeStateMutex.
extern std::atomic<bool> start_control;
// Progress 0..1 of the current pose move; guarded by modeStateMutex.
extern double standPercent_;
// Mode-change flag handed to the policies, which clear it; guarded by modeStateMutex.
extern bool isChangeMode_;
// The joint snapshot that pose moves blend from and the protect mode holds; guarded by
// modeStateMutex, written in place (18 entries after init).
extern std::vector<double> currentJointAngles_;
extern int actuatedDofNum_;
// Command of the motion callbacks.
extern std::atomic<int32_t> motion_command_;
// Serialises every change of the mode state above between `start` and the control thread.
extern PiMutex modeStateMutex;

class AcController : public Controllerbase {
 public:
  static AcController* Instance();

  // Owns the control thread and the process-wide mode state: never copied or moved.
  AcController(const AcController&) = delete;
  AcController& operator=(const AcController&) = delete;
  ~AcController();

  // Does not return once another thread has begun to end the process during start-up (the bus's
  // fatal stop, or an exit()): the process ends this thread with it.
  bool init(ControlMode mode);
  void start();
  void setcallback(ExternFuntionType func);

  bool loadModel(std::string model, std::string path);
#if !defined(TAVRIN_SDK_129)
  bool loadModel(std::string model, std::string path, std::string backend);
#endif

  std::array<MotorState, kJointCount> get_joint_state();
  void set_joint(MotorCmd cmd);
  joydata get_jsdata();
  VoraImuData get_imu_data();

  // Reads config/hwconfig.yaml below the working directory into `hwconfig`; throws the YAML
  // reader's exceptions. False (with a message) only when the working directory is unknown.
  bool gethwconfig();

  // Sends the measured joint and IMU state to the simulator as one command packet through
  // UDPClient::Instance(), whose socket the caller opens with the simulator's address. Without a
  // socket, or when the send fails, it sends nothing and says so once (again after a success).
  void updateStatesimulation();

  // One control cycle; the control thread's body.
  void run();
  // Mode dispatch of the DEFAULT control mode.
  void update();
  // Buttons to mode changes and sticks to the velocity command, at most every 200 ms.
  bool analysis_data(joydata* data);

  void handleDefautMode();
  void handleLieMode();
  void handleStandMode();
  void handleProtectMode();

  void startControlCallback();
  void switchModeCallback();
  void walkModeCallback();
  void runModeCallback();
#if !defined(TAVRIN_SDK_129)
  void falltostandModeCallback();
#endif
  void positionModeCallback();
  void protectModeCallback();
  void swingmodeCallback();
  void shakemodeCallback();
  void cheermodeCallback();
  void boxingmodeCallback();
  void newygmodeCallback();
  void jumpModeCallback();
  void singlejumpModeCallback();
  void motionModeCallback();
  void motionCtrlCallback(int32_t command);

  // For measurement tools: `observer` (or nullptr to stop) is called on the control thread at the
  // end of every cycle's work, before its sleep, with that cycle's timing. It must neither block
  // nor allocate.
  using CycleObserver = void (*)(const CycleTiming&);
  void setCycleObserver(CycleObserver observer);

  JointState standJointStatie_;
  JointState lieJointState_;
  // Set from the user's thread, called by the control thread.
  std::atomic<ExternFuntionType> mExternfunc{nullptr};
  HwConfig hwconfig;
  int loopHz_ = 0;
  Command command_;
  ControlMode work_mode_ = ControlMode::USERMODE;
  Hardwarebase hw;
  // Cycle starts and remote samplings are timed on the monotonic clock: a step of the wall clock
  // must neither report a false overrun nor freeze the remote (stop button included).
  std::chrono::steady_clock::time_point lastTime_{};
  std::chrono::steady_clock::time_point keylastTime_{};
  double cycleTimeErrorThreshold_ = 0.0;
  std::thread loopThread_;
  int init_finish_ = 0;
  joydata joy_data;
  scalar_t standDuration_ = 0;
  vector_t standJointAngles_;
  vector_t lieJointAngles_;
  // Loaded flags, set by loadModel on the user's thread and read by the control thread.
  std::atomic<int> walk_work{0};
  std::atomic<int> run_work{0};
  std::atomic<int> falltostand_work{0};

 private:
  AcController();

  void controlLoop();
  void stopControlThread();
  static void stopAtExit();
  // Makes exit() stop the control thread before destroying anything that exists now.
  void armExitStop();
  // Marks a loaded model in `flag`, with its console line; a failed load prints `failedLine`.
  bool finishLoad(bool loaded, std::atomic<int>& flag, const char* failedLine, const char* loadedLine);
  void reportCycleTime(std::chrono::steady_clock::time_point start, double period);
  void runBehaviour();
  void callUserFunction(ExternFuntionType func);
  void reportUserFunctionFault(const char* what);
  void reportPolicyFault(const char* what);
  void dispatchPolicy(Mode mode);
  // Sets standPercent_ to 0 and copies the measured joint positions into currentJointAngles_.
  void takeJointSnapshot();
  void movePose(const vector_t& pose);
  void sendToAllJoints(double kp, double kd, const std::vector<double>* positions);

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> loopThreadStored_{false};
  // Set once the first init has started the hardware; a second init is refused from then on.
  std::atomic<bool> hardwareStarted_{false};
  bool hasPreviousCycle_ = false;
  // The deadline the latest cycle was due to start at, on the pacing grid.
  CycleClock::time_point lastDeadline_{};
  std::atomic<CycleObserver> cycleObserver_{nullptr};
  bool userFunctionFaultLogged_ = false;
  bool policyFaultLogged_ = false;
  std::atomic<bool> simulatorSendFaultReported_{false};
};

}  // namespace legged
