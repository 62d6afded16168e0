// The policy sessions run their inference on the calling thread: the runtime starts no threads of
// its own, and the actions are bit for bit those of a session with the runtime's default thread
// pool, on every generated test policy.
#include "policy_test_support.h"
#include "virtual_robot.h"

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using legged::PolicyTestAccess;
using legged::WalkController;
using policytest::captureOutput;

int threadsOfThisProcess() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
  }
  return count;
}

// One session over a model file with its input and output tensors bound to its own buffers.
struct BoundSession {
  BoundSession(Ort::Env& env, const std::string& model, const Ort::SessionOptions& options)
      : session(env, model.c_str(), options) {
    Ort::AllocatorWithDefaultOptions allocator;
    inName = session.GetInputNameAllocated(0, allocator).get();
    outName = session.GetOutputNameAllocated(0, allocator).get();
    const auto inShape = session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    const auto outShape = session.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    input.assign(static_cast<size_t>(inShape[1]), 0.0f);
    output.assign(static_cast<size_t>(outShape[1]), 0.0f);
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    inTensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), inShape.data(),
                                               inShape.size());
    outTensor = Ort::Value::CreateTensor<float>(memory, output.data(), output.size(),
                                                outShape.data(), outShape.size());
  }
  const std::vector<float>& run(const std::vector<float>& values) {
    input = values;  // same size: the tensor keeps pointing at the buffer
    const char* in = inName.c_str();
    const char* out = outName.c_str();
    session.Run(Ort::RunOptions{nullptr}, &in, &inTensor, 1, &out, &outTensor, 1);
    return output;
  }

  Ort::Session session;
  std::string inName;
  std::string outName;
  std::vector<float> input;
  std::vector<float> output;
  Ort::Value inTensor{nullptr};
  Ort::Value outTensor{nullptr};
};

// What the sessions were built with before: the runtime's defaults and one inter-op thread.
Ort::SessionOptions defaultPoolOptions() {
  Ort::SessionOptions options;
  options.SetInterOpNumThreads(1);
  return options;
}

bool bitIdentical(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(PolicySession, SingleThreadActionsAreBitIdenticalToTheDefaultPoolOnEveryTestPolicy) {
  legged::ensureOrtApi();
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "policy_session_test");
  std::mt19937 random(14);
  for (const char* name : {"walk", "run", "falltostand", "user", "walk_two_outputs"}) {
    SCOPED_TRACE(name);
    const std::string model = policytest::policyFile(name);
    BoundSession ours(env, model, legged::policySessionOptions());
    BoundSession reference(env, model, defaultPoolOptions());
    std::vector<float> input(ours.input.size());
    // Observations of robot scale and far beyond it (the clip limit lets values up to 100 in).
    for (float scale : {0.1f, 1.0f, 5.0f, 100.0f}) {
      std::uniform_real_distribution<float> value(-scale, scale);
      for (int trial = 0; trial < 25; ++trial) {
        for (float& v : input) v = value(random);
        const std::vector<float> expected = reference.run(input);
        const std::vector<float>& actual = ours.run(input);
        ASSERT_TRUE(bitIdentical(actual, expected)) << "scale " << scale << " trial " << trial;
      }
    }
  }
}

class PolicySessionThreads : public policytest::PolicyWorkdir {};

TEST_F(PolicySessionThreads, LoadingAndRunningAPolicyStartsNoRuntimeThread) {
  writeConfig({policytest::walkSection()});
  installModel(policytest::policyFile("walk"), "walk");
  policytest::VirtualRobot robot;
  robot.cycle();
  WalkController* walk = WalkController::Instance();
  legged::Command cmd;
  bool modeChanged = true;

  const int before = threadsOfThisProcess();
  captureOutput([&] { ASSERT_TRUE(walk->loadModel(modelFolder())); });
  EXPECT_EQ(threadsOfThisProcess(), before) << "after the load";
  captureOutput([&] {
    for (int step = 0; step < 20; ++step) {
      ASSERT_TRUE(policytest::controlCycle(*walk, cmd, &modeChanged, &WalkController::handleWalkMode));
      robot.cycle();
    }
  });
  EXPECT_EQ(threadsOfThisProcess(), before) << "after the policy steps";

  // The controller's own session gives what a default-pool session gives on the same input.
  legged::ensureOrtApi();
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "policy_session_test");
  BoundSession reference(env, modelFolder() + "/policy_walk.onnx", defaultPoolOptions());
  EXPECT_TRUE(bitIdentical(PolicyTestAccess::outputs(*walk),
                           reference.run(PolicyTestAccess::observations(*walk))));
}

}  // namespace
