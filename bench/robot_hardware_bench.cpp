// One full control cycle of the hardware singleton on the virtual segment: read, 18 joint
// commands, write (with the bus exchange and the simulated motors). Allocations per cycle are
// reported as a counter and must read 0.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "HwConfig.h"
#include "RobotHardware.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

// Counts the measured thread's allocations; the pair stays matched (malloc/free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

void BM_HardwareCycle(benchmark::State& state) {
  legged::RobotHardware& hw = *legged::RobotHardware::Instance();
  allocations = 0;
  counting = true;
  for (auto _ : state) {
    hw.read();
    for (int i = 0; i < legged::kJointCount; ++i) {
      hw.set_joint(legged::MotorCmd{0.01 * i, 0.0, 0.0, 20.0, 0.5, static_cast<std::uint16_t>(i)});
    }
    hw.write();
  }
  counting = false;
  state.counters["allocations_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HardwareCycle);

// Starts the hardware with the example configuration; the start's console lines are dropped.
bool startHardware() {
  legged::HwConfig config;
  legged::loadHwConfigFile(std::string(TAVRIN_SOURCE_DIR) + "/example/config/hwconfig.yaml", config);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null_device = open("/dev/null", O_WRONLY);
  dup2(null_device, STDOUT_FILENO);
  close(null_device);
  const bool started = legged::RobotHardware::Instance()->init(config);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!startHardware()) {
    std::puts("the virtual robot did not start");
    return 1;
  }
  legged::RobotHardware::Instance()->read();
  legged::RobotHardware::Instance()->write();  // a healthy working counter before the link check looks
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
