// The walking controller's policy step (observation, history, clip, inference, action clip) next
// to a single-thread bare Ort::Session::Run of the same model with its tensors bound once, and to
// a plain Eigen evaluation of the same network (weights read from the ONNX file) as the floor.
//
//   policy_step_bench [HOT_STEPS] [CADENCE_STEPS] [--default-pool]
//                     (defaults 20000 and 1000 per variant)
//
// Every step is timed alone. "hot" runs each variant in blocks of steps back to back, the blocks
// of all variants in a random order: each variant holds its own copy of the weights (about 1 MB,
// the size of a core's L2 on many machines), so steps of the variants taken in turn would each
// read their weights back from L3. "cadence" runs one round of every variant per 10 ms (a 100 Hz
// policy), the variants in a random order on separate 2 ms ticks of the period with the thread
// asleep in between, as the control thread is between its cycles. Every call of the malloc family
// on every thread is counted. --default-pool adds a bare Run on a session with the runtime's default thread pool, the
// configuration the policy sessions had before. See bench/README.md for the figures.
#include "eigen_mlp.h"
#include "walkcontroller.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

// ---- Allocation counting: the whole malloc family, on every thread ---------------------------
// operator new and the runtime's aligned buffers both end here. The sanitizers own malloc in
// their builds, so the counting is left out there.
namespace {
std::atomic<long> gAllocations{0};
thread_local long tAllocations = 0;
inline void countAllocation() {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  ++tAllocations;
}
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
  countAllocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  countAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  countAllocation();
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t alignment, size_t size) {
  countAllocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  countAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  countAllocation();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace legged {
// The bench drives one policy step directly, as the walking handler does on a policy step.
struct PolicyTestAccess {
  static void policyStep(WalkController& w) {
    w.computeObservation();
    w.computeActions();
    w.clipActionsInPlace();
  }
  // The step without the session call: what the kit adds around the inference.
  static void stepAroundInference(WalkController& w) {
    w.computeObservation();
    w.clipActionsInPlace();
  }
  static const std::vector<float>& input(WalkController& w) { return w.policyObservations_; }
  static const std::vector<float>& output(WalkController& w) { return w.policyOutputs_; }
};
}  // namespace legged

namespace {

using Clock = std::chrono::steady_clock;
using legged::PolicyTestAccess;

const std::string kModel = std::string(TAVRIN_POLICY_DIR) + "/policy_walk.onnx";

// A working directory with the walking section of the policy configuration.
std::filesystem::path prepareWorkdir() {
  const auto root = std::filesystem::temp_directory_path() / "policy_step_bench";
  std::filesystem::create_directories(root / "config");
  std::ofstream yaml(root / "config" / "vora_ac.yaml");
  yaml << "walk:\n  init_state:\n    default_joint_angle:\n";
  for (const auto& name : legged::canonicalJointNames()) yaml << "      " << name << ": 0.1\n";
  // Every joint's gains: the step does not use them, and a joint without one is reported at load.
  yaml << "  control:\n";
  for (const char* gains : {"stiffness", "damping"}) {
    yaml << "    " << gains << ":\n";
    for (const auto& name : legged::canonicalJointNames()) yaml << "      " << name << ": 1\n";
  }
  yaml << "    action_scale: 0.25\n    decimation: 1\n    cycle_time: 0.64\n"
          "  normalization:\n    clip_scales: {clip_observations: 18, clip_actions: 18}\n"
          "    obs_scales: {lin_vel: 2, ang_vel: 0.25, dof_pos: 1, dof_vel: 0.05, quat: 1,"
          " height_measurements: 5}\n"
          "  size: {actions_size: 10, observations_size: 38, stack_size: 5}\n"
          "  axis_mappings: {scalez: 1, scaley: 1, scalex: 1}\n";
  yaml.close();
  std::filesystem::current_path(root);
  return root;
}

// A bare Run as an application would write it: input and output tensors bound once to buffers.
struct BareRun {
  BareRun(Ort::Env& env, const Ort::SessionOptions& options, size_t inputs, size_t outputs)
      : session(env, kModel.c_str(), options), input(inputs), output(outputs) {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    inTensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), inShape.data(),
                                               inShape.size());
    outShape[1] = static_cast<int64_t>(outputs);
    outTensor = Ort::Value::CreateTensor<float>(memory, output.data(), output.size(),
                                                outShape.data(), outShape.size());
  }
  void run() {
    session.Run(runOptions, &inName, &inTensor, 1, &outName, &outTensor, 1);
  }

  Ort::Session session;
  std::vector<float> input;
  std::vector<float> output;
  std::array<int64_t, 2> inShape{1, 190};
  std::array<int64_t, 2> outShape{1, 10};
  Ort::RunOptions runOptions;
  Ort::Value inTensor{nullptr};
  Ort::Value outTensor{nullptr};
  const char* inName = "obs";
  const char* outName = "actions";
};

struct Variant {
  const char* name;
  std::function<void()> step;
  std::vector<int64_t> hot;      // ns per step
  std::vector<int64_t> cadence;  // ns per step
  long allocations = 0;          // all threads, during this variant's steps
  long ownThreadAllocations = 0;
  long steps = 0;
};

void timeStep(Variant& v, std::vector<int64_t>& into) {
  const long all = gAllocations.load(std::memory_order_relaxed);
  const long own = tAllocations;
  const auto t0 = Clock::now();
  v.step();
  const auto t1 = Clock::now();
  v.allocations += gAllocations.load(std::memory_order_relaxed) - all;
  v.ownThreadAllocations += tAllocations - own;
  ++v.steps;
  into.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
}

void sleepUntil(Clock::time_point deadline) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

struct Summary {
  double p50, p99, max;  // microseconds
  long over1ms;
};

Summary summarise(std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  const auto at = [&](double q) {
    return static_cast<double>(
               ns[std::min(ns.size() - 1, static_cast<size_t>(q * static_cast<double>(ns.size())))]) /
           1000.0;
  };
  const long over = std::count_if(ns.begin(), ns.end(), [](int64_t v) { return v > 1000000; });
  return {at(0.5), at(0.99), static_cast<double>(ns.back()) / 1000.0, over};
}

void printTable(const char* title, const std::vector<Variant>& variants, bool hot) {
  std::printf("\n%s\n  %-28s %9s %9s %9s %8s\n", title, "variant", "p50 us", "p99 us", "max us",
              ">1ms");
  for (const Variant& v : variants) {
    const Summary s = summarise(hot ? v.hot : v.cadence);
    std::printf("  %-28s %9.2f %9.2f %9.1f %8ld\n", v.name, s.p50, s.p99, s.max, s.over1ms);
  }
  const Summary kit = summarise(hot ? variants[0].hot : variants[0].cadence);
  const Summary bare = summarise(hot ? variants[1].hot : variants[1].cadence);
  const Summary floor = summarise(hot ? variants[2].hot : variants[2].cadence);
  std::printf("  kit step / bare Run:   p50 %.3f   p99 %.3f\n", kit.p50 / bare.p50,
              kit.p99 / bare.p99);
  std::printf("  bare Run / Eigen floor: p50 %.2f   p99 %.2f\n", bare.p50 / floor.p50,
              bare.p99 / floor.p99);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool withDefaultPool = std::find(args.begin(), args.end(), "--default-pool") != args.end();
  args.erase(std::remove(args.begin(), args.end(), "--default-pool"), args.end());
  const int hotSteps = args.size() > 0 ? std::max(100, std::atoi(args[0].c_str())) : 20000;
  const int cadenceRounds = args.size() > 1 ? std::max(10, std::atoi(args[1].c_str())) : 1000;

  sched_param param{};
  param.sched_priority = 90;
  const bool fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;

  const auto workdir = prepareWorkdir();
  legged::ensureOrtApi();
  auto* walk = legged::WalkController::Instance();
  if (!walk->loadModel(std::filesystem::path(kModel).parent_path().string())) {
    std::printf("the walking policy did not load\n");
    return 1;
  }
  legged::Command command;
  bool modeChanged = false;  // the controller keeps its address for every step
  walk->setparameter(command, &modeChanged);
  PolicyTestAccess::policyStep(*walk);

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "policy_step_bench");
  Ort::SessionOptions singleThread;
  singleThread.SetInterOpNumThreads(1);
  singleThread.SetIntraOpNumThreads(1);
  singleThread.AddConfigEntry("session.intra_op.allow_spinning", "0");
  BareRun bare(env, singleThread, PolicyTestAccess::input(*walk).size(), 10);
  std::unique_ptr<BareRun> pooled;
  if (withDefaultPool) {
    Ort::SessionOptions defaults;
    defaults.SetInterOpNumThreads(1);
    pooled = std::make_unique<BareRun>(env, defaults, bare.input.size(), 10);
  }
  EigenMlp floor(kModel);

  // All variants see the kit's latest observation; the copies are made outside the timing.
  const auto shareInput = [&] {
    const auto& obs = PolicyTestAccess::input(*walk);
    std::copy(obs.begin(), obs.end(), bare.input.begin());
    if (pooled) std::copy(obs.begin(), obs.end(), pooled->input.begin());
    std::copy(obs.begin(), obs.end(), floor.input());
  };
  shareInput();
  bare.run();
  floor.run();
  float kitDifference = 0.0f;
  float floorDifference = 0.0f;
  for (size_t i = 0; i < 10; ++i) {
    kitDifference =
        std::max(kitDifference, std::fabs(bare.output[i] - PolicyTestAccess::output(*walk)[i]));
    floorDifference = std::max(
        floorDifference, std::fabs(floor.output()[i] - bare.output[i]));
  }

  // Our share of the step alone, counted on its own.
  const long aroundBefore = gAllocations.load();
  for (int i = 0; i < 1000; ++i) PolicyTestAccess::stepAroundInference(*walk);
  const double aroundAllocations = static_cast<double>(gAllocations.load() - aroundBefore) / 1000.0;

  std::vector<Variant> variants;
  variants.push_back({"kit policy step", [&] { PolicyTestAccess::policyStep(*walk); }, {}, {}});
  variants.push_back({"bare Run, single thread", [&] { bare.run(); }, {}, {}});
  variants.push_back({"Eigen floor", [&] { floor.run(); }, {}, {}});
  if (pooled) variants.push_back({"bare Run, default pool", [&] { pooled->run(); }, {}, {}});
  for (Variant& v : variants) {
    v.hot.reserve(static_cast<size_t>(hotSteps) + 100);
    v.cadence.reserve(static_cast<size_t>(cadenceRounds));
  }

  std::mt19937 random(14);
  std::vector<size_t> order(variants.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;

  // Hot: the first steps of a block fetch the variant's weights after another variant's block has
  // pushed them out of L2; they run untimed.
  constexpr int kHotBlockSteps = 100;
  constexpr int kHotWarmupSteps = 5;
  const int hotBlocks = (hotSteps + kHotBlockSteps - 1) / kHotBlockSteps;
  std::vector<size_t> blocks;
  for (size_t i = 0; i < variants.size(); ++i) blocks.insert(blocks.end(), hotBlocks, i);
  std::shuffle(blocks.begin(), blocks.end(), random);
  for (size_t i : blocks) {
    for (int warmup = 0; warmup < kHotWarmupSteps; ++warmup) {
      variants[i].step();
      if (i == 0) shareInput();
    }
    for (int step = 0; step < kHotBlockSteps; ++step) {
      timeStep(variants[i], variants[i].hot);
      if (i == 0) shareInput();
    }
  }

  // 100 Hz: within each 10 ms period the variants take ticks 0, 2, 4, ... ms in a random order.
  constexpr auto kPolicyPeriod = std::chrono::milliseconds(10);
  constexpr auto kTick = std::chrono::milliseconds(2);
  auto period = Clock::now() + kPolicyPeriod;
  for (int round = 0; round < cadenceRounds; ++round, period += kPolicyPeriod) {
    std::shuffle(order.begin(), order.end(), random);
    for (size_t slot = 0; slot < order.size(); ++slot) {
      sleepUntil(period + slot * kTick);
      const size_t i = order[slot];
      timeStep(variants[i], variants[i].cadence);
      if (i == 0) shareInput();
    }
  }

  std::printf("policy_step_bench: walking test policy %s (ELU), thread %s\n", floor.shape().c_str(),
              fifo ? "SCHED_FIFO 90" : "default scheduling (SCHED_FIFO not granted)");
  std::printf("largest difference of outputs: bare Run vs kit %.3g, Eigen vs bare Run %.3g\n",
              static_cast<double>(kitDifference), static_cast<double>(floorDifference));
  const std::string hotTitle = "hot: " + std::to_string(variants[0].hot.size()) +
                               " steps per variant in blocks of " + std::to_string(kHotBlockSteps) +
                               " back to back, blocks in random order";
  printTable(hotTitle.c_str(), variants, true);
  printTable(("cadence: " + std::to_string(cadenceRounds) + " rounds, one per 10 ms").c_str(),
             variants, false);
  std::printf("\nallocations per step (malloc family)     all threads   calling thread\n");
  for (const Variant& v : variants) {
    std::printf("  %-36s %10.2f %14.2f\n", v.name,
                static_cast<double>(v.allocations) / static_cast<double>(v.steps),
                static_cast<double>(v.ownThreadAllocations) / static_cast<double>(v.steps));
  }
  std::printf("  %-36s %10.2f\n", "kit step without the inference", aroundAllocations);
  std::printf("  => inside the runtime per kit step: %.2f\n",
              static_cast<double>(variants[0].allocations) / static_cast<double>(variants[0].steps) -
                  aroundAllocations);

  std::error_code ignored;
  std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
  std::filesystem::remove_all(workdir, ignored);
  return 0;
}
