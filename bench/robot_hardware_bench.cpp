// One full control cycle of the hardware singleton on the virtual segment: read, 18 joint
// commands, write (with the bus exchange and the simulated motors). Allocations per cycle are
// reported as a counter and must read 0.
#include <benchmark/benchmark.h>

#include "allocation_counter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "HwConfig.h"
#include "RobotHardware.h"

namespace {

void BM_HardwareCycle(benchmark::State& state) {
  legged::RobotHardware& hw = *legged::RobotHardware::Instance();
  allocation_counter::start();
  for (auto _ : state) {
    hw.read();
    for (int i = 0; i < legged::kJointCount; ++i) {
      hw.set_joint(legged::MotorCmd{0.01 * i, 0.0, 0.0, 20.0, 0.5, static_cast<std::uint16_t>(i)});
    }
    hw.write();
  }
  const long allocations = allocation_counter::stop();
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
