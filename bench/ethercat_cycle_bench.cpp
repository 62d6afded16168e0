// One control cycle's bus work on the virtual segment: the slave objects' copies alone, and the
// copies with the exchange. Allocations per cycle are reported as a counter and must read 0.
#include <benchmark/benchmark.h>

#include "allocation_counter.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "rt_ethercat.h"

namespace {

template <typename Work>
void measureCycles(benchmark::State& state, Work work) {
  allocation_counter::start();
  for (auto _ : state) work();
  const long allocations = allocation_counter::stop();
  state.counters["allocations_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_SlaveCopies(benchmark::State& state) {
  measureCycles(state, [] {
    rt_ethercat_get_data();
    rt_ethercat_set_command();
  });
}
BENCHMARK(BM_SlaveCopies);

void BM_BusCycle(benchmark::State& state) {
  measureCycles(state, [] {
    rt_ethercat_get_data();
    rt_ethercat_set_command();
    rt_ethercat_run();
  });
}
BENCHMARK(BM_BusCycle);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rt_ethercat_config();
  if (!rt_ethercat_init("vnet0")) {
    std::puts("the virtual bus did not start");
    return 1;
  }
  rt_ethercat_run();  // a healthy working counter before the link check looks
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
