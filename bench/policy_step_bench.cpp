// One walking policy step (observation, history shift, clip, inference, action clip) next to a
// bare Ort::Session::Run of the same model on the same input. Targets: our step takes at most
// 1.10 times the bare run ("ratio" of BM_StepOverBareRatio), and our part of it allocates
// nothing (allocs_per_step of BM_WalkStepAroundInference; the other counters include ONNX
// Runtime's own allocations inside Run).
#include "walkcontroller.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

namespace {
std::atomic<long> gAllocations{0};
}  // namespace

// Counting replacement of the global allocation functions. GCC pairs the library's inlined
// deallocations with these definitions and warns of a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace legged {
// The bench drives one policy step directly, as the handler does on a policy step.
struct PolicyTestAccess {
  static void policyStep(WalkController& w) {
    w.computeObservation();
    w.computeActions();
    w.clipActionsInPlace();
  }
  // The step without the session call: what our code adds around the inference.
  static void stepAroundInference(WalkController& w) {
    w.computeObservation();
    w.clipActionsInPlace();
  }
  static const std::vector<float>& input(WalkController& w) { return w.policyObservations_; }
};
}  // namespace legged

namespace {

const std::string kModel = std::string(TAVRIN_POLICY_DIR) + "/policy_walk.onnx";

// A working directory with the walking section of the policy configuration.
void prepareWorkdir() {
  static bool done = false;
  if (done) return;
  done = true;
  const auto root = std::filesystem::temp_directory_path() / "policy_step_bench";
  std::filesystem::create_directories(root / "config");
  std::ofstream yaml(root / "config" / "vora_ac.yaml");
  yaml << "walk:\n  init_state:\n    default_joint_angle:\n";
  for (const auto& name : legged::canonicalJointNames()) yaml << "      " << name << ": 0.1\n";
  yaml << "  control:\n    stiffness: {leg_l1_joint: 40}\n    damping: {leg_l1_joint: 1}\n"
          "    action_scale: 0.25\n    decimation: 1\n    cycle_time: 0.64\n"
          "  normalization:\n    clip_scales: {clip_observations: 18, clip_actions: 18}\n"
          "    obs_scales: {lin_vel: 2, ang_vel: 0.25, dof_pos: 1, dof_vel: 0.05, quat: 1,"
          " height_measurements: 5}\n"
          "  size: {actions_size: 10, observations_size: 38, stack_size: 5}\n"
          "  axis_mappings: {scalez: 1, scaley: 1, scalex: 1}\n";
  yaml.close();
  std::filesystem::current_path(root);
}

legged::WalkController* loadedWalk() {
  prepareWorkdir();
  auto* walk = legged::WalkController::Instance();
  if (!walk->isLoaded() && !walk->loadModel(std::filesystem::path(kModel).parent_path().string())) {
    std::abort();
  }
  legged::Command command;
  bool modeChanged = false;
  walk->setparameter(command, &modeChanged);
  return walk;
}

// The bare run as an application would write it, on the controller's own input values.
struct BareRun {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
  Ort::SessionOptions options;
  std::unique_ptr<Ort::Session> session;
  std::vector<float> input;
  std::vector<int64_t> shape{1, 190};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* inName = "obs";
  const char* outName = "actions";

  explicit BareRun(const std::vector<float>& values) : input(values) {
    options.SetInterOpNumThreads(1);
    session = std::make_unique<Ort::Session>(env, kModel.c_str(), options);
  }
  float run() {
    auto tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                  shape.data(), shape.size());
    auto outputs = session->Run(Ort::RunOptions{nullptr}, &inName, &tensor, 1, &outName, 1);
    return outputs[0].GetTensorMutableData<float>()[0];
  }
};

void BM_WalkPolicyStep(benchmark::State& state) {
  auto* walk = loadedWalk();
  const long before = gAllocations.load();
  for (auto _ : state) legged::PolicyTestAccess::policyStep(*walk);
  state.counters["allocs_per_step"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WalkPolicyStep);

// Our share of the step alone; its allocs_per_step must read 0.
void BM_WalkStepAroundInference(benchmark::State& state) {
  auto* walk = loadedWalk();
  const long before = gAllocations.load();
  for (auto _ : state) legged::PolicyTestAccess::stepAroundInference(*walk);
  state.counters["allocs_per_step"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WalkStepAroundInference);

void BM_BareSessionRun(benchmark::State& state) {
  legged::ensureOrtApi();
  auto* walk = loadedWalk();
  legged::PolicyTestAccess::policyStep(*walk);
  BareRun bare(legged::PolicyTestAccess::input(*walk));
  const long before = gAllocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(bare.run());
  state.counters["allocs_per_step"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BareSessionRun);

// Both in alternation, so drift of the machine hits them alike; "ratio" is ours over bare.
void BM_StepOverBareRatio(benchmark::State& state) {
  legged::ensureOrtApi();
  auto* walk = loadedWalk();
  legged::PolicyTestAccess::policyStep(*walk);
  BareRun bare(legged::PolicyTestAccess::input(*walk));
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{};
  Clock::duration theirs{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    legged::PolicyTestAccess::policyStep(*walk);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare.run());
    const auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(theirs.count());
}
BENCHMARK(BM_StepOverBareRatio);

}  // namespace

BENCHMARK_MAIN();
