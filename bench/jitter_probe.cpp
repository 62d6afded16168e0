// Timing of the control loop on the virtual robot, side by side with a bare clock_nanosleep loop
// that runs at the same time, at the same priority and period, in the same process.
//
//   jitter_probe [CYCLES]        (default 5000 cycles per mode at 1 kHz)
//
// It works in a temporary directory holding the example configuration (no remote receiver),
// starts the controller in the default control mode with the walking test policy loaded and the
// bare loop beside it, and records the same stretch of cycles of both loops in three robot modes:
// idle (damping), stand (the stand pose), walking (the policy every `decimation` cycles). For
// each it prints the wake-up lateness (start of the cycle against its deadline), the rate
// achieved over the stretch and the cycle's work (wake-up to the end of the bus exchange). See
// bench/README.md for the figures to watch. Run it as root so both loops get SCHED_FIFO;
// otherwise it says so and measures the default scheduling.

#include "cycle_pacing.h"
#include "rlcontroller.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using legged::CycleClock;

namespace {

constexpr int kLoopHz = 1000;
constexpr int kPriority = 90;
constexpr auto kPeriod = std::chrono::nanoseconds(1000000000 / kLoopHz);

int64_t ns(CycleClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One stretch of cycles of one loop, filled by that loop's thread while it is published.
class Window {
 public:
  explicit Window(size_t cycles) : lateness_(cycles), work_(cycles) {}

  void record(const legged::CycleTiming& t) {
    const size_t i = recorded_.load(std::memory_order_relaxed);
    if (i >= lateness_.size()) return;
    if (i == 0) firstStart_ = ns(t.start);
    lastStart_ = ns(t.start);
    lateness_[i] = ns(t.start) - ns(t.deadline);
    work_[i] = ns(t.workDone) - ns(t.start);
    recorded_.store(i + 1, std::memory_order_release);
  }
  bool full() const { return recorded_.load(std::memory_order_acquire) >= lateness_.size(); }

  // Read only once full().
  const std::vector<int64_t>& lateness() const { return lateness_; }
  const std::vector<int64_t>& work() const { return work_; }
  double rateHz() const {
    return static_cast<double>(lateness_.size() - 1) * 1e9 /
           static_cast<double>(lastStart_ - firstStart_);
  }

 private:
  std::vector<int64_t> lateness_;
  std::vector<int64_t> work_;
  std::atomic<size_t> recorded_{0};
  int64_t firstStart_ = 0;
  int64_t lastStart_ = 0;
};

// The window each loop records into; a loop that still holds a finished window ignores it.
std::atomic<Window*> g_controlWindow{nullptr};
std::atomic<Window*> g_bareWindow{nullptr};
std::atomic<bool> g_bareStop{false};

void recordControlCycle(const legged::CycleTiming& timing) {
  if (Window* window = g_controlWindow.load(std::memory_order_acquire)) window->record(timing);
}

void sleepUntil(CycleClock::time_point deadline) {
  const int64_t t = ns(deadline);
  const timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The bare loop: the controller's pacing with nothing to do in the cycle.
void bareLoop() {
  CycleClock::time_point deadline = CycleClock::now();
  while (!g_bareStop.load(std::memory_order_acquire)) {
    sleepUntil(deadline);
    const auto start = CycleClock::now();
    const auto workDone = CycleClock::now();
    if (Window* window = g_bareWindow.load(std::memory_order_acquire)) {
      window->record({deadline, start, workDone});
    }
    deadline = legged::nextCycleDeadline(deadline, kPeriod, workDone);
  }
}

struct Percentiles {
  double p50, p99, p999, max;  // microseconds
};

Percentiles percentiles(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    const size_t i =
        std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
    return static_cast<double>(values[i]) / 1000.0;
  };
  return {at(0.50), at(0.99), at(0.999), static_cast<double>(values.back()) / 1000.0};
}

long countOver(const std::vector<int64_t>& values, int64_t limitNs) {
  return std::count_if(values.begin(), values.end(), [&](int64_t v) { return v > limitNs; });
}

void setHwValue(const fs::path& file, const std::string& key, const std::string& value) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string edited = std::regex_replace(
      text.str(), std::regex("(^|\n)" + key + ":[^\n]*"), "$1" + key + ": " + value);
  std::ofstream(file, std::ios::trunc) << edited;
}

struct ModeResult {
  const char* mode;
  Window bare;
  Window control;
  std::string note;
  ModeResult(const char* m, size_t cycles) : mode(m), bare(cycles), control(cycles) {}
};

// Records one stretch of both loops at the same time.
void measure(ModeResult& result) {
  g_bareWindow.store(&result.bare, std::memory_order_release);
  g_controlWindow.store(&result.control, std::memory_order_release);
  while (!result.bare.full() || !result.control.full()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_bareWindow.store(nullptr, std::memory_order_release);
  g_controlWindow.store(nullptr, std::memory_order_release);
}

void printResult(const ModeResult& r) {
  const auto row = [](const char* loop, const Window& w, bool withWork) {
    const Percentiles l = percentiles(w.lateness());
    std::printf("  %-8s %9.1f %9.1f %9.1f %9.1f %11.2f", loop, l.p50, l.p99, l.p999, l.max,
                w.rateHz());
    if (withWork) {
      const Percentiles k = percentiles(w.work());
      std::printf(" %9.1f %9.1f %7ld", k.p99, k.max, countOver(w.work(), 1000000));
    }
    std::printf("\n");
  };
  std::printf("%s%s\n", r.mode, r.note.c_str());
  row("bare", r.bare, false);
  row("control", r.control, true);
  const double bareP99 = percentiles(r.bare.lateness()).p99;
  const double controlP99 = percentiles(r.control.lateness()).p99;
  std::printf("  lateness p99 ratio control/bare: %.2f   rate error: %+.3f %%\n",
              bareP99 > 0 ? controlP99 / bareP99 : 0.0,
              (r.control.rateHz() / kLoopHz - 1.0) * 100.0);
}

template <typename Step>
void withModeLock(Step step) {
  std::lock_guard<legged::PiMutex> lock(legged::modeStateMutex);
  step();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t cycles = argc > 1 ? static_cast<size_t>(std::max(100, std::atoi(argv[1]))) : 5000;

  std::string pattern = (fs::temp_directory_path() / "tavrin-jitter-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  fs::copy(fs::path(TAVRIN_SOURCE_DIR) / "example" / "config", root / "config",
           fs::copy_options::recursive);
  const fs::path hwconfig = root / "config" / "hwconfig.yaml";
  setHwValue(hwconfig, "loop_frequency", std::to_string(kLoopHz));
  setHwValue(hwconfig, "thread_priority", std::to_string(kPriority));
  setHwValue(hwconfig, "remote_port", "\"none\"");
  // Overruns are counted here; the controller's own line for each would disturb the loop.
  setHwValue(hwconfig, "cycle_time_error_threshold", "1.0");
  fs::current_path(root);

  std::printf("jitter probe: %zu cycles per mode at %d Hz, both loops SCHED_FIFO %d\n", cycles,
              kLoopHz, kPriority);
  std::thread bare(bareLoop);
  sched_param param{};
  param.sched_priority = kPriority;
  if (pthread_setschedparam(bare.native_handle(), SCHED_FIFO, &param) != 0) {
    std::printf("note: SCHED_FIFO not granted; the loops run with default scheduling\n");
  }

  legged::AcController* controller = legged::AcController::Instance();
  controller->setCycleObserver(&recordControlCycle);
  const bool started = controller->init(legged::ControlMode::DEFAULT) &&
                       controller->loadModel("walk", TAVRIN_POLICY_DIR, "onnx");
  std::fflush(stdout);
  if (!started) {
    std::printf("controller start-up or walking policy load failed\n");
    g_bareStop.store(true);
    bare.join();
    return 1;
  }

  ModeResult idle("idle (damping)", cycles);
  ModeResult stand("stand (pose)", cycles);
  ModeResult walk("walking (test policy)", cycles);

  measure(idle);

  controller->start();  // control on: the lie move
  withModeLock([&] { controller->switchModeCallback(); });
  // Past the 1 s stand move, so the stretch holds the pose.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  measure(stand);

  withModeLock([&] { controller->walkModeCallback(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  measure(walk);
  if (legged::mode_.load() != legged::Mode::WALK) {
    walk.note = "  (NOTE: the robot left the walking mode during the stretch)";
  }
  std::fflush(stdout);

  std::printf("\n%-10s %9s %9s %9s %9s %11s %9s %9s %7s\n", "", "late p50", "p99", "p99.9",
              "max", "rate Hz", "work p99", "max", ">1ms");
  std::printf("%-10s %9s %9s %9s %9s %11s %9s %9s %7s\n", "", "(us)", "(us)", "(us)", "(us)", "",
              "(us)", "(us)", "");
  for (const ModeResult* r : {&idle, &stand, &walk}) printResult(*r);

  g_bareStop.store(true, std::memory_order_release);
  bare.join();
  controller->setCycleObserver(nullptr);
  std::error_code ignored;
  fs::current_path(fs::temp_directory_path(), ignored);
  fs::remove_all(root, ignored);
  return 0;
}
