#include "rlcontroller.h"

#include "Logger.h"
#include "poses.h"
#include "rt_ethercat.h"
#include "runcontroller.h"
#include "tavrinmujoco.h"
#include "walkcontroller.h"
#if !defined(TAVRIN_SDK_129)
#include "falltostandcontroller.h"
#endif

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

namespace legged {

std::vector<std::string> jointNames = {
    "arm_l1_joint", "arm_l2_joint", "arm_l3_joint", "arm_l4_joint", "leg_l1_joint",
    "leg_l2_joint", "leg_l3_joint", "leg_l4_joint", "leg_l5_joint", "arm_r1_joint",
    "arm_r2_joint", "arm_r3_joint", "arm_r4_joint", "leg_r1_joint", "leg_r2_joint",
    "leg_r3_joint", "leg_r4_joint", "leg_r5_joint"};

std::atomic<Mode> mode_{Mode::LIE};
std::atomic<bool> start_control{false};
double standPercent_ = 0.0;
bool isChangeMode_ = false;
std::vector<double> currentJointAngles_;
int actuatedDofNum_ = 0;
std::atomic<int32_t> motion_command_{0};
PiMutex modeStateMutex;

namespace {
// Orders the end of start-up against the controller's destruction: an exit() on another thread
// while init waits for its joint check runs the destructor there, and init must neither sleep on
// nor read the hardware being torn down, nor return to a caller that would call exit() again
// (standDownIfProcessEnding). The bus's fatal stop, which ends the process from the control or
// link-check thread, is waited out the same way. They also hand the new control thread over from
// init once its handle is stored. Both are namespace-scope, so they outlive the function-local
// singletons.
std::mutex lifecycleMutex;
std::condition_variable lifecycleChanged;

constexpr double kDampingKd = 0.1;
constexpr double kProtectKd = 0.01;
constexpr auto kRemoteSamplingInterval = std::chrono::milliseconds(200);
// Vertical projected-gravity component below which the robot counts as standing upright.
constexpr double kUprightGravity = -0.9;

template <typename Modes>
bool modeIsOneOf(Mode mode, const Modes& modes) {
  return std::find(std::begin(modes), std::end(modes), mode) != std::end(modes);
}
bool modeIsOneOf(Mode mode, std::initializer_list<Mode> modes) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

Mode currentMode() { return mode_.load(std::memory_order_acquire); }
void setMode(Mode mode) { mode_.store(mode, std::memory_order_release); }

// The plain mode change of the remote and the policies: when `allowed`, raise the mode-change
// flag, switch to `target` and print its line. Returns whether it switched.
bool enterMode(bool allowed, Mode target, const char* line) {
  if (!allowed) {
    return false;
  }
  isChangeMode_ = true;
  setMode(target);
  std::puts(line);
  return true;
}

// The policy modes: a failing handler or the position button leave them for protect or stand,
// and (with stand instead of walk) a walk command is accepted from them.
constexpr Mode kPolicyModes[] = {
    Mode::WALK, Mode::RUN,   Mode::SWING, Mode::SHAKE, Mode::CHEER, Mode::BOXING, Mode::NEWYG,
#if !defined(TAVRIN_SDK_129)
    Mode::FALLTOSTAND,
#endif
};
constexpr Mode kWalkSources[] = {
    Mode::STAND, Mode::RUN,   Mode::SWING, Mode::SHAKE, Mode::CHEER, Mode::BOXING, Mode::NEWYG,
#if !defined(TAVRIN_SDK_129)
    Mode::FALLTOSTAND,
#endif
};

constexpr int kNoButton = -1;

// One row of the remote's button table: fires when every `down` button is held, every
// `notDown` button is released and the `flag` button's press has not acted yet.
struct ButtonRow {
  std::array<int, 2> down;
  std::array<int, 2> notDown;
  int flag;
  void (AcController::*callback)();
};

// Button 2 is the modifier. Rows sharing a flag button (7 and 6) make one press act once.
// The older library selects swing on button 7 alone and has no fall-to-stand row.
constexpr int kSwingBlocker = build::kLegacy129 ? kNoButton : 2;
const ButtonRow kButtonRows[] = {
    {{9, kNoButton}, {kNoButton, kNoButton}, 9, &AcController::startControlCallback},
    {{7, kNoButton}, {kSwingBlocker, kNoButton}, 7, &AcController::swingmodeCallback},
    {{8, kNoButton}, {2, kNoButton}, 8, &AcController::shakemodeCallback},
    {{6, kNoButton}, {2, 1}, 6, &AcController::cheermodeCallback},
    {{11, kNoButton}, {kNoButton, kNoButton}, 11, &AcController::positionModeCallback},
    {{2, 10}, {kNoButton, kNoButton}, 10, &AcController::switchModeCallback},
    {{2, 5}, {kNoButton, kNoButton}, 5, &AcController::walkModeCallback},
    {{2, 6}, {kNoButton, kNoButton}, 6, &AcController::runModeCallback},
#if !defined(TAVRIN_SDK_129)
    {{2, 7}, {kNoButton, kNoButton}, 7, &AcController::falltostandModeCallback},
#endif
};

timespec toTimespec(std::chrono::steady_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Another thread is ending the process: inside exit() the destructor has asked the control
// thread to stop, or the bus's fatal stop has begun.
bool processEnding(const std::atomic<bool>& stopRequested) {
  return stopRequested.load(std::memory_order_acquire) || rt_ethercat_fatal_stop_begun();
}

// Never returns while another thread ends the process: the caller's main() would return and call
// exit() a second time, running the static destructors twice and concurrently, which the C
// library does not guard against, or race the fatal stop's status 0 with its own. The lifecycle
// lock is released first, as the exiting thread's destructor of the controller needs it. The
// process ends this thread with it.
void standDownIfProcessEnding(const std::atomic<bool>& stopRequested,
                              std::unique_lock<std::mutex>& lifecycle) {
  if (!processEnding(stopRequested)) {
    return;
  }
  lifecycle.unlock();
  for (;;) {
    pause();
  }
}

// steady_clock is CLOCK_MONOTONIC, so its time points are valid absolute deadlines there.
void sleepUntil(std::chrono::steady_clock::time_point deadline) {
  const timespec ts = toTimespec(deadline);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

AcController* AcController::Instance() {
  static AcController controller;
  return &controller;
}

AcController::AcController() : standJointStatie_(standingPose()), lieJointState_(lyingPose()) {

  // The policy controllers are finished before this object is, so they are destroyed after it
  // at process exit: until its destructor has stopped the control thread, that thread may be
  // inside one of their handlers.
  WalkController::Instance();
  RunController::Instance();
#if !defined(TAVRIN_SDK_129)
  FalltostandController::Instance();
#endif
}

AcController::~AcController() { stopControlThread(); }

void AcController::stopAtExit() { Instance()->stopControlThread(); }

// Exit handlers and the destructors of statics run in the reverse order of their registration,
// and a function-local static (the log's spdlog registry, the inference runtime's type tables,
// a user's singleton) registers its destructor only when it is first built, which may be long
// after this object. The control thread could then still be cycling while such an object is
// destroyed under it. A stop handler registered now runs before the destructor of everything
// built so far, and the registry is built first so that error lines reported until the stop
// still find it. Repeating the registration after later loads is harmless: the stop is
// idempotent.
void AcController::armExitStop() {
  if (!loopThreadStored_.load(std::memory_order_acquire)) {
    return;  // no control thread yet: the handler of its start covers what exists by then
  }
  Logger::buildRegistryNow();
  if (std::atexit(&AcController::stopAtExit) != 0) {
    std::puts("cannot register the control thread's stop at exit");
  }
}

void AcController::stopControlThread() {
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    stopRequested_.store(true, std::memory_order_release);
  }
  lifecycleChanged.notify_all();
  if (!loopThread_.joinable()) {
    return;
  }
  // An exit() on the control thread itself (a per-cycle function may call it) cannot join the
  // thread, and the process is ending anyway.
  if (loopThread_.get_id() == std::this_thread::get_id()) {
    loopThread_.detach();
  } else {
    loopThread_.join();
  }
}

bool AcController::init(ControlMode mode) {
  if (hardwareStarted_.load(std::memory_order_acquire)) {
    std::puts("init refused: the controller is already started in this process");
    return false;
  }

  command_.x.store(0.0);
  command_.y.store(0.0);
  command_.yaw.store(0.0);
  init_finish_ = 0;
  {
    std::lock_guard<PiMutex> lock(modeStateMutex);
    setMode(Mode::DEFAULT);
    standPercent_ = 0.0;
  }
  standDuration_ = 1000.0;
  // The walking and running flags start clear at every start (the fall-to-stand flag is kept), so
  // a walking or running model loaded before init is not driven. The load printed that it
  // succeeded: say here that it is dropped, or the walk key would only damp the joints later.
  bool droppedWalk = false;
  bool droppedRun = false;
  if constexpr (!build::kLegacy129) {
    droppedWalk = walk_work.exchange(0) != 0;
    droppedRun = run_work.exchange(0) != 0;
  }

  std::printf("tavrin_sdk ver:  %s   \n", build::kSdkVersion);
  for (const auto& [dropped, model] : {std::pair{droppedWalk, "walk"}, std::pair{droppedRun, "run"}}) {
    if (dropped) {
      std::printf("init: the %s model loaded before init is dropped; load models after init\n",
                  model);
    }
  }
  std::fflush(stdout);

  if (!gethwconfig()) {
    return false;  // the reader has said why
  }
  // Settings the start cannot run with are refused before the hardware starts, so a corrected
  // file can be tried again in the same process.
  for (const std::string& problem : {loopSettingsError(hwconfig), remoteSettingsError(hwconfig)}) {
    if (!problem.empty()) {
      std::printf("%s\n", problem.c_str());
      std::fflush(stdout);
      return false;
    }
  }

  hardwareStarted_.store(true, std::memory_order_release);
  if (!hw.init(hwconfig)) {
    std::puts("hardware init failed");
    return false;
  }
  std::puts("hardware init success");
  bool ok = hw.remoteinit(hwconfig);

  loopHz_ = hwconfig.loop_frequency;
  work_mode_ = mode;
  cycleTimeErrorThreshold_ = hwconfig.cycle_time_error_threshold;

  actuatedDofNum_ = kJointCount;
  standJointAngles_.setZero(kJointCount);
  lieJointAngles_.setZero(kJointCount);
  {
    std::lock_guard<PiMutex> lock(modeStateMutex);
    currentJointAngles_.resize(kJointCount, 0.0);
  }
  const auto lie = toArray(lieJointState_);
  const auto stand = toArray(standJointStatie_);
  for (int i = 0; i < kJointCount; ++i) {
    lieJointAngles_[i] = lie[i];
    standJointAngles_[i] = stand[i];
  }
  init_finish_ = 1;

  loopThread_ = std::thread([this] { controlLoop(); });
  sched_param param{};
  param.sched_priority = hwconfig.thread_priority;
  // Threads started on the control thread would otherwise inherit its real-time priority: a
  // library's worker pool started lazily by a per-cycle function or a policy (NumPy's BLAS pool,
  // started by the first array read in a Python per-cycle function, spins on every core for
  // about 100 ms at this priority after each use), or the log's periodic flusher when the first
  // fault is logged from this thread. They start at normal scheduling instead; so does a process
  // forked from this thread.
  if (pthread_setschedparam(loopThread_.native_handle(), SCHED_FIFO | SCHED_RESET_ON_FORK,
                            &param) != 0) {
    std::puts(" failed to set threads priority");
  }
  // Lets the thread start cycling only once this thread is done with its handle: an exit() from
  // the thread itself (a per-cycle function) detaches the handle in the destructor.
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    loopThreadStored_.store(true, std::memory_order_release);
  }
  lifecycleChanged.notify_all();
  armExitStop();

  std::unique_lock<std::mutex> lifecycle(lifecycleMutex);
  lifecycleChanged.wait_for(lifecycle, std::chrono::seconds(1),
                            [this] { return stopRequested_.load(std::memory_order_acquire); });
  standDownIfProcessEnding(stopRequested_, lifecycle);

  const auto joints = hw.get_joint_state();
  for (int i = 0; i < kJointCount; ++i) {
    if (isDisconnectedJointPosition(joints[i].pos)) {
      std::printf("hardware init failed joint %s disconnect\n", jointNames[i].c_str());
      std::fflush(stdout);
      LOGGER_ERROR("{} disconnect", jointNames[i]);
      ok = false;
    }
  }
  if (!ok) {
    std::puts("hardware init failed,please check joint status");
  }
  // A fatal stop or an exit() that began during the joint check: let it end the process (an exit()
  // waits in the destructor for the lifecycle lock).
  standDownIfProcessEnding(stopRequested_, lifecycle);
  return ok || work_mode_ == ControlMode::USERMODE;
}

bool AcController::gethwconfig() { return readHwConfig(hwconfig); }

void AcController::start() {
  std::lock_guard<PiMutex> lock(modeStateMutex);
  startControlCallback();
}

void AcController::setcallback(ExternFuntionType func) {
  mExternfunc.store(func, std::memory_order_release);
}

std::array<MotorState, kJointCount> AcController::get_joint_state() { return hw.get_joint_state(); }
void AcController::set_joint(MotorCmd cmd) { hw.set_joint(cmd); }
joydata AcController::get_jsdata() { return hw.get_jsdata(); }
VoraImuData AcController::get_imu_data() { return hw.get_imu_data(); }

// ---- The control cycle ----------------------------------------------------------------------

void AcController::controlLoop() {
  {
    // Blocks instead of spinning: at real-time priority a spin could keep init, the thread it
    // waits for, off a CPU they share.
    std::unique_lock<std::mutex> lifecycle(lifecycleMutex);
    lifecycleChanged.wait(lifecycle, [this] {
      return loopThreadStored_.load(std::memory_order_acquire) ||
             stopRequested_.load(std::memory_order_acquire);
    });
  }
  while (!stopRequested_.load(std::memory_order_acquire)) {
    run();
  }
}

void AcController::run() {
  const auto start = CycleClock::now();
  const double period = 1.0 / loopHz_;
  if (hasPreviousCycle_) {
    reportCycleTime(start, period);
  } else {
    lastDeadline_ = start;  // the first cycle lays the grid at its own start
  }
  hasPreviousCycle_ = true;
  lastTime_ = start;

  joy_data = hw.get_jsdata();
  runBehaviour();
  hw.write();

  const auto workDone = CycleClock::now();
  if (const CycleObserver observer = cycleObserver_.load(std::memory_order_acquire)) {
    observer(CycleTiming{lastDeadline_, start, workDone});
  }
  lastDeadline_ = nextCycleDeadline(
      lastDeadline_, std::chrono::nanoseconds(static_cast<int64_t>(period * 1e9)), workDone);
  sleepUntil(lastDeadline_);
}

void AcController::setCycleObserver(CycleObserver observer) {
  cycleObserver_.store(observer, std::memory_order_release);
}

void AcController::reportCycleTime(std::chrono::steady_clock::time_point start, double period) {
  const double elapsed = std::chrono::duration<double>(start - lastTime_).count();
  if (elapsed - period > cycleTimeErrorThreshold_) {
    // One formatted write (%g prints as the streams' default does): piecewise stream output would
    // reach an unbuffered standard output (a Python host run with -u) in fragments, which other
    // threads' lines could split.
    std::printf("Cycle time exceeded error threshold by: %gs, cycle time: %gs, threshold: %gs\n",
                elapsed - period - cycleTimeErrorThreshold_, elapsed, cycleTimeErrorThreshold_);
    std::fflush(stdout);
  }
}

// Sampling, read and dispatch run under one hold of the mode lock, so a caller of `start` (or a
// test) sees the mode state and the joint commands of whole cycles only.
void AcController::runBehaviour() {
  if (work_mode_ == ControlMode::DEFAULT) {
    std::lock_guard<PiMutex> lock(modeStateMutex);
    analysis_data(&joy_data);
    hw.read();
    update();
    return;
  }
  hw.read();
  const ExternFuntionType func = mExternfunc.load(std::memory_order_acquire);
  if (func != nullptr) {
    callUserFunction(func);
  }
}

// A throwing per-cycle function must not end the control thread (that would terminate the
// process with the joints holding their last commands): the robot gets the damping command for
// that cycle and the fault is logged once.
void AcController::callUserFunction(ExternFuntionType func) {
  try {
    func();
  } catch (const std::exception& e) {
    handleDefautMode();
    reportUserFunctionFault(e.what());
  } catch (...) {
    // No C++ exception in flight: the thread is being ended (pthread_exit, e.g. by an interpreter
    // that is shutting down while the function waits for its lock). That unwind must go on, or
    // the runtime aborts.
    if (!std::current_exception()) {
      throw;
    }
    handleDefautMode();
    reportUserFunctionFault("unknown exception");
  }
}

void AcController::reportUserFunctionFault(const char* what) {
  if (userFunctionFaultLogged_) {
    return;
  }
  userFunctionFaultLogged_ = true;
  std::printf("per-cycle user function failed: %s; joints damped for that cycle\n", what);
  std::fflush(stdout);
  std::string message = what;
  LOGGER_ERROR("per-cycle user function failed: {}", message);
}

void AcController::update() {
  if (init_finish_ == 0) {
    return;
  }
  const Mode mode = currentMode();
  switch (mode) {
    case Mode::LIE:
      handleLieMode();
      return;
    case Mode::STAND:
      handleStandMode();
      return;
    case Mode::WALK:
    case Mode::RUN:
    case Mode::SWING:
    case Mode::SHAKE:
    case Mode::CHEER:
#if !defined(TAVRIN_SDK_129)
    case Mode::FALLTOSTAND:
#endif
      dispatchPolicy(mode);
      return;
    case Mode::MOTION:
      return;  // the joints keep the read's damping command
    case Mode::PROTECT:
      handleProtectMode();
      return;
    case Mode::DEFAULT:
      handleDefautMode();
      return;
    default:
      std::printf("Unexpected mode encountered: %d\n", static_cast<int>(mode));
      return;
  }
}

// ---- Joint behaviours -----------------------------------------------------------------------

void AcController::sendToAllJoints(double kp, double kd, const std::vector<double>* positions) {
  for (int i = 0; i < kJointCount; ++i) {
    MotorCmd cmd;
    cmd.pos = positions != nullptr ? (*positions)[i] : 0.0;
    cmd.kp = kp;
    cmd.kd = kd;
    cmd.motor_id = static_cast<uint16_t>(i);
    hw.set_joint(cmd);
  }
}

void AcController::handleDefautMode() { sendToAllJoints(0.0, kDampingKd, nullptr); }

void AcController::handleProtectMode() { sendToAllJoints(0.0, kProtectKd, &currentJointAngles_); }

void AcController::handleLieMode() { movePose(lieJointAngles_); }

void AcController::handleStandMode() { movePose(standJointAngles_); }

void AcController::movePose(const vector_t& pose) {
  const double p = standPercent_;
  if (!(p <= 1.0)) {
    return;
  }
  for (int i = 0; i < kJointCount; ++i) {
    hw.set_joint(poseBlendCommand(i, currentJointAngles_[i], pose[i], p));
  }
  standPercent_ = std::min(p + 1.0 / standDuration_, 1.0);
}

void AcController::takeJointSnapshot() {
  standPercent_ = 0.0;
  const auto joints = hw.get_joint_state();
  const int count = std::min<int>(actuatedDofNum_, static_cast<int>(currentJointAngles_.size()));
  for (int i = 0; i < count; ++i) {
    currentJointAngles_[i] = joints[i].pos;
  }
}

// ---- Remote sampling ------------------------------------------------------------------------

bool AcController::analysis_data(joydata* data) {
  const auto now = std::chrono::steady_clock::now();
  if (now - keylastTime_ < kRemoteSamplingInterval) {
    return true;
  }
  keylastTime_ = now;

  static bool key_updown[kButtonCount] = {};
  static bool key_inuse[kButtonCount] = {};
  for (int i = 0; i < kButtonCount; ++i) {
    if (data->button[i] == 0) {
      key_updown[i] = false;
      key_inuse[i] = false;
    } else if (data->button[i] == 1) {
      key_updown[i] = true;
    }
  }

  const auto isDown = [](int button) { return button != kNoButton && key_updown[button]; };
  for (const ButtonRow& row : kButtonRows) {
    const bool held = std::all_of(row.down.begin(), row.down.end(),
                                  [&](int b) { return b == kNoButton || isDown(b); });
    const bool othersReleased = std::none_of(row.notDown.begin(), row.notDown.end(), isDown);
    if (held && othersReleased && !key_inuse[row.flag]) {
      (this->*row.callback)();
      key_inuse[row.flag] = true;
    }
  }

  command_.x.store(data->axes[1]);
  command_.y.store(0.0);
  command_.yaw.store(data->axes[0]);
  return true;
}

// ---- Mode changes ---------------------------------------------------------------------------

void AcController::startControlCallback() {
  if (!start_control.load(std::memory_order_acquire)) {
    start_control.store(true, std::memory_order_release);
    takeJointSnapshot();
    setMode(Mode::LIE);
    std::puts("Start Control");
  } else {
    start_control.store(false, std::memory_order_release);
    setMode(Mode::DEFAULT);
    std::puts("ShutDown Control");
  }
}

void AcController::switchModeCallback() {
  if (currentMode() == Mode::STAND || !start_control.load(std::memory_order_acquire)) {
    return;
  }
  takeJointSnapshot();
  setMode(Mode::STAND);
}

void AcController::walkModeCallback() {
  enterMode(modeIsOneOf(currentMode(), kWalkSources), Mode::WALK, "STAND2WALK");
}

void AcController::runModeCallback() {
  enterMode(modeIsOneOf(currentMode(), {Mode::STAND, Mode::WALK}), Mode::RUN, "STAND2RUN");
}

#if !defined(TAVRIN_SDK_129)
void AcController::falltostandModeCallback() {
  if (enterMode(currentMode() == Mode::STAND, Mode::FALLTOSTAND, "STAND2 FALLTOSTAND")) {
    // The upright test must judge this stay's readings, not those of an earlier stand-up, which
    // would hand over to walking before the robot has got up.
    FalltostandController::Instance()->resetProjectedGravity();
  }
}
#endif

void AcController::positionModeCallback() {
  const Mode mode = currentMode();
  if constexpr (build::kLegacy129) {
    if (mode == Mode::DEFAULT) {
      takeJointSnapshot();
      std::puts("deftolie");
      isChangeMode_ = true;
      setMode(Mode::LIE);
      return;
    }
  }
  if (!modeIsOneOf(mode, kPolicyModes)) {
    return;
  }
  isChangeMode_ = true;
  takeJointSnapshot();
  std::puts("position walktostand");
  setMode(Mode::STAND);
}

void AcController::protectModeCallback() {
  if (!modeIsOneOf(currentMode(), kPolicyModes)) {
    return;
  }
  isChangeMode_ = true;
  takeJointSnapshot();
  std::puts("TO protect MODLE");
  setMode(Mode::PROTECT);
}

void AcController::swingmodeCallback() {
  enterMode(modeIsOneOf(currentMode(),
                        {Mode::WALK, Mode::SHAKE, Mode::CHEER, Mode::BOXING, Mode::NEWYG}),
            Mode::SWING, "WALK2SWING");
}

void AcController::shakemodeCallback() {
  enterMode(modeIsOneOf(currentMode(),
                        {Mode::WALK, Mode::SWING, Mode::CHEER, Mode::BOXING, Mode::NEWYG}),
            Mode::SHAKE, "WALK2SHARK");
}

void AcController::cheermodeCallback() {
  enterMode(modeIsOneOf(currentMode(),
                        {Mode::WALK, Mode::SWING, Mode::SHAKE, Mode::BOXING, Mode::NEWYG}),
            Mode::CHEER, "WALK2CHEER");
}

void AcController::boxingmodeCallback() {
  enterMode(modeIsOneOf(currentMode(),
                        {Mode::WALK, Mode::SWING, Mode::SHAKE, Mode::CHEER, Mode::NEWYG}),
            Mode::BOXING, "WALK2BOXING");
}

void AcController::newygmodeCallback() {
  enterMode(modeIsOneOf(currentMode(),
                        {Mode::WALK, Mode::SWING, Mode::SHAKE, Mode::CHEER, Mode::BOXING}),
            Mode::NEWYG, "WALK2NEWYG");
}

void AcController::jumpModeCallback() {
  enterMode(currentMode() == Mode::STAND, Mode::JUMP, "STAND2JUMP");
}

void AcController::singlejumpModeCallback() {
  enterMode(currentMode() == Mode::STAND, Mode::SINGLEJUMP, "STAND2SINGLEJUMP");
}

void AcController::motionModeCallback() {
  const Mode mode = currentMode();
  if (mode == Mode::WALK) {
    isChangeMode_ = true;
    setMode(Mode::MOTION);
    std::puts("STAND2MOTION");
  } else if (mode == Mode::MOTION) {
    if (motion_command_.load() == 1) {
      isChangeMode_ = true;
      setMode(Mode::WALK);
      std::puts("MOTION2WALK");
    } else {
      motion_command_.store(1);
      std::puts("STAND MOTION");
    }
  }
}

void AcController::motionCtrlCallback(int32_t command) {
  motion_command_.store(command);
  std::puts("motionCtrlCallback");
  if (command == 2) {
    std::puts("DANCEING");
  } else if (command == 1) {
    std::puts("STANDING");
  }
}

// ---- Models and policy dispatch -------------------------------------------------------------

namespace {

// Runs one policy cycle: the command and the mode-change flag, then the handler, under the
// controller's reload lock so a model swapped in by loadModel is never seen half-built.
template <typename Controller>
bool runPolicyCycle(Controller* controller, bool (Controller::*handler)(), Command& command) {
  std::lock_guard lock(controller->modelMutex());
  controller->setparameter(command, &isChangeMode_);
  return (controller->*handler)();
}

// The older library keeps no loaded flags and always calls the handler of the active mode.
bool modelMarkedLoaded(const std::atomic<int>& flag) {
  return build::kLegacy129 || flag.load(std::memory_order_acquire) != 0;
}

}  // namespace

// The loaded flag is set only after the load has returned, so the control thread starts calling
// a handler only once its model is in place.
bool AcController::finishLoad(bool loaded, std::atomic<int>& flag, const char* failedLine,
                              const char* loadedLine) {
  if (!loaded) {
    std::puts(failedLine);
    return false;
  }
  // The inference runtime builds some of its internal objects while loading; the control thread
  // uses them from the next cycle on, so it must stop before they are destroyed at exit.
  armExitStop();
  flag.store(1, std::memory_order_release);
  if (loadedLine != nullptr) {
    std::puts(loadedLine);
  }
  return true;
}

void AcController::dispatchPolicy(Mode mode) {
  bool healthy = true;
  try {
    switch (mode) {
      case Mode::WALK:
      case Mode::SWING:
      case Mode::SHAKE:
      case Mode::CHEER: {
        if (!modelMarkedLoaded(walk_work)) {
          return;
        }
        bool (WalkController::*handler)() = mode == Mode::WALK    ? &WalkController::handleWalkMode
                                            : mode == Mode::SWING ? &WalkController::handleSwingMode
                                            : mode == Mode::SHAKE ? &WalkController::handleHandShakeMode
                                                                  : &WalkController::handleCheerMode;
        healthy = runPolicyCycle(WalkController::Instance(), handler, command_);
        break;
      }
      case Mode::RUN:
        if (!modelMarkedLoaded(run_work)) {
          return;
        }
        healthy = runPolicyCycle(RunController::Instance(), &RunController::handleRunMode, command_);
        break;
#if !defined(TAVRIN_SDK_129)
      case Mode::FALLTOSTAND: {
        FalltostandController* falltostand = FalltostandController::Instance();
        if (falltostand->getprojectedGravity() < kUprightGravity) {
          setMode(Mode::WALK);
          return;
        }
        if (falltostand_work.load(std::memory_order_acquire) == 0) {
          return;
        }
        healthy = runPolicyCycle(falltostand, &FalltostandController::handleFallToStandMode, command_);
        break;
      }
#endif
      default:
        return;
    }
  } catch (const std::exception& e) {
    // An inference fault must not end the control thread: it counts as a failing handler.
    reportPolicyFault(e.what());
    healthy = false;
  }
  if (!healthy) {
    protectModeCallback();
  }
}

void AcController::reportPolicyFault(const char* what) {
  if (policyFaultLogged_) {
    return;
  }
  policyFaultLogged_ = true;
  std::printf("policy handler failed: %s\n", what);
  std::fflush(stdout);
  std::string message = what;
  LOGGER_ERROR("policy handler failed: {}", message);
}

namespace {

// A name the loaders do not know loads nothing: said in one line and false, so that a script's
// typo does not read as a loaded model.
bool refuseUnknownModel(const std::string& model) {
  if constexpr (build::kLegacy129) {
    std::printf("Load model refused: unknown model \"%s\"; this library's models are \"walk\" "
                "and \"run\"\n",
                model.c_str());
  } else {
    std::printf("Load model refused: unknown model \"%s\"; the models are \"walk\", \"run\" "
                "and \"falltostand\"\n",
                model.c_str());
  }
  std::fflush(stdout);
  return false;
}

}  // namespace

bool AcController::loadModel(std::string model, std::string path) {
  if (model == "run") {
    if (!finishLoad(RunController::Instance()->loadModel(path), run_work,
                    "Load run model failed !!!", nullptr)) {
      return false;
    }
  } else if (model == "walk") {
    if (!finishLoad(WalkController::Instance()->loadModel(path), walk_work,
                    "Load walk model failed !!!", nullptr)) {
      return false;
    }
  } else if (model == "falltostand") {
#if !defined(TAVRIN_SDK_129)
    if (!finishLoad(FalltostandController::Instance()->loadModel(path), falltostand_work,
                    "Load falltostand model failed !!!", nullptr)) {
      return false;
    }
#else
    std::puts("Load model refused: this library has no fall-to-stand controller; its models are "
              "\"walk\" and \"run\"");
    std::fflush(stdout);
    return false;
#endif
  } else {
    return refuseUnknownModel(model);
  }
  std::puts("Load Onnx model successfully !!!");
  return true;
}

#if !defined(TAVRIN_SDK_129)
bool AcController::loadModel(std::string model, std::string path, std::string backend) {
  if (backend != "onnx" && backend != "rknn") {
    std::printf("Load model refused: unknown backend \"%s\"; the backends are \"onnx\" and "
                "\"rknn\"\n",
                backend.c_str());
    std::fflush(stdout);
    return false;
  }
  if (backend == "onnx") {
    if (model == "run") {
      return finishLoad(RunController::Instance()->loadModel(path), run_work,
                        "Load run model failed !!!", "Load run model successfully !!!");
    }
    if (model == "walk") {
      return finishLoad(WalkController::Instance()->loadModel(path), walk_work,
                        "Load walk model failed !!!", "Load walk model successfully !!!");
    }
    if (model == "falltostand") {
      return finishLoad(FalltostandController::Instance()->loadModel(path), falltostand_work,
                        "Load falltostand model failed !!!", "Load falltostand model successfully !!!");
    }
  } else {
    if (model == "walk") {
      return finishLoad(WalkController::Instance()->loadrknnmodel(path), walk_work,
                        "Load walk model failed !!!", "Load walk rknn model successfully !!!");
    }
    if (model == "run") {
      return finishLoad(RunController::Instance()->loadrknnmodel(path), run_work,
                        "Load run model failed !!!", "Load run rknn model successfully !!!");
    }
    if (model == "falltostand") {
      return finishLoad(FalltostandController::Instance()->loadrknnmodel(path), falltostand_work,
                        "Load falltostand model failed !!!",
                        "Load falltostand rknn model successfully !!!");
    }
  }
  return refuseUnknownModel(model);
}
#endif

void AcController::updateStatesimulation() {
  UDPClient* client = UDPClient::Instance();
  int sent = -1;
  if (client->is_open()) {
    const tavrin_in_t packet = simulatorCommandOf(hw.get_joint_state(), hw.get_imu_data());
    client->pack_pd_in_t(&packet);
    sent = client->send_packet();
  }
  if (sent >= 0) {
    simulatorSendFaultReported_.store(false, std::memory_order_relaxed);
  } else if (!simulatorSendFaultReported_.exchange(true, std::memory_order_relaxed)) {
    std::puts(client->is_open()
                  ? "updateStatesimulation: sending the simulator packet failed, packet dropped"
                  : "updateStatesimulation: no simulator socket (udp_init_client not called), "
                    "packet not sent");
  }
}

}  // namespace legged
