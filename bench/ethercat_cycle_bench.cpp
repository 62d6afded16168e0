// One control cycle's bus work on the virtual segment: the slave objects' copies alone, and the
// copies with the exchange. Allocations per cycle are reported as a counter and must read 0.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "rt_ethercat.h"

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

template <typename Work>
void measureCycles(benchmark::State& state, Work work) {
  allocations = 0;
  counting = true;
  for (auto _ : state) work();
  counting = false;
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
