// Wake-up jitter of the control loop on the virtual robot, side by side with a bare
// clock_nanosleep loop at the same priority and period in the same run.
//
//   jitter_probe [CYCLES]        (default 5000 cycles at 1 kHz per loop)
//
// It works in a temporary directory holding the example configuration (no remote receiver), runs
// the bare loop first, then starts the controller in the user control mode and records, from its
// per-cycle function, how late each cycle started against its absolute deadline. The figure to
// watch is the ratio of the two p99 values (target: at most 1.2). Run it as root so both loops
// get SCHED_FIFO; otherwise it says so and measures the default scheduling.

#include "rlcontroller.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kLoopHz = 1000;
constexpr int kPriority = 90;
constexpr int kWarmupCycles = 200;

std::vector<int64_t> g_controllerLateness;
std::atomic<size_t> g_recorded{0};
int g_cyclesSeen = 0;

int64_t toNs(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

timespec fromNs(int64_t ns) {
  timespec t;
  t.tv_sec = ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  return t;
}

// The control thread's per-cycle function: records the controller's own wake-up lateness.
void recordControllerCycle() {
  if (++g_cyclesSeen <= kWarmupCycles) return;
  const size_t n = g_recorded.load(std::memory_order_relaxed);
  if (n < g_controllerLateness.size()) {
    g_controllerLateness[n] = legged::AcController::Instance()->lastWakeLatenessNs();
    g_recorded.store(n + 1, std::memory_order_release);
  }
}

bool setFifo(pthread_t thread, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(thread, SCHED_FIFO, &param) == 0;
}

std::vector<int64_t> bareLoop(int cycles, bool* fifo) {
  std::vector<int64_t> lateness(cycles);
  std::thread loop([&] {
    const int64_t period = 1000000000 / kLoopHz;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t start = toNs(now);
    for (int i = 0; i < kWarmupCycles + cycles; ++i) {
      const int64_t deadline = start + period;
      const timespec d = fromNs(deadline);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &d, nullptr);
      clock_gettime(CLOCK_MONOTONIC, &now);
      start = toNs(now);
      if (i >= kWarmupCycles) lateness[i - kWarmupCycles] = start - deadline;
    }
  });
  *fifo = setFifo(loop.native_handle(), kPriority);
  loop.join();
  return lateness;
}

struct Percentiles {
  double p50, p99, p999, max;
};

Percentiles percentiles(std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    const size_t i = std::min(ns.size() - 1, static_cast<size_t>(q * static_cast<double>(ns.size())));
    return static_cast<double>(ns[i]) / 1000.0;
  };
  return {at(0.50), at(0.99), at(0.999), static_cast<double>(ns.back()) / 1000.0};
}

void setHwValue(const fs::path& file, const std::string& key, const std::string& value) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string edited =
      std::regex_replace(text.str(), std::regex("(^|\n)" + key + ":[^\n]*"), "$1" + key + ": " + value);
  std::ofstream(file, std::ios::trunc) << edited;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;

  std::string pattern = (fs::temp_directory_path() / "tavrin-jitter-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  fs::copy(fs::path(TAVRIN_SOURCE_DIR) / "example" / "config", root / "config", fs::copy_options::recursive);
  const fs::path hwconfig = root / "config" / "hwconfig.yaml";
  setHwValue(hwconfig, "loop_frequency", std::to_string(kLoopHz));
  setHwValue(hwconfig, "thread_priority", std::to_string(kPriority));
  setHwValue(hwconfig, "remote_port", "\"none\"");
  setHwValue(hwconfig, "cycle_time_error_threshold", "1.0");
  fs::current_path(root);

  std::printf("jitter probe: %d cycles at %d Hz, SCHED_FIFO %d\n", cycles, kLoopHz, kPriority);
  bool fifo = false;
  const std::vector<int64_t> bare = bareLoop(cycles, &fifo);
  if (!fifo) std::printf("note: SCHED_FIFO not granted; both loops run with default scheduling\n");

  g_controllerLateness.assign(cycles, 0);
  legged::AcController* controller = legged::AcController::Instance();
  controller->setcallback(&recordControllerCycle);
  if (!controller->init(legged::ControlMode::USERMODE)) {
    std::printf("controller start-up failed\n");
    return 1;
  }
  while (g_recorded.load(std::memory_order_acquire) < static_cast<size_t>(cycles)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<int64_t> control(g_controllerLateness.begin(), g_controllerLateness.end());

  const Percentiles b = percentiles(bare);
  const Percentiles c = percentiles(control);
  std::printf("\nwake-up lateness in microseconds      p50      p99    p99.9      max\n");
  std::printf("bare clock_nanosleep loop       %8.1f %8.1f %8.1f %8.1f\n", b.p50, b.p99, b.p999, b.max);
  std::printf("control loop (virtual robot)    %8.1f %8.1f %8.1f %8.1f\n", c.p50, c.p99, c.p999, c.max);
  std::printf("p99 ratio control/bare: %.2f (target <= 1.2)\n", b.p99 > 0 ? c.p99 / b.p99 : 0.0);

  std::error_code ignored;
  fs::current_path(fs::temp_directory_path(), ignored);
  fs::remove_all(root, ignored);
  return 0;
}
