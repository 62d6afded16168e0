// The dependency chain end to end: a generated policy file runs in ONNX Runtime through its C++
// API and agrees with the onnx package's reference evaluator on the same input.
#include <gtest/gtest.h>

#include "OrtApiInit.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the onnx package's ReferenceEvaluator on the model in a Python subprocess and passes input
// and result through text files in the test temp dir. It returns the flattened output, or an empty
// vector if the script fails or writes nothing.
std::vector<float> referenceOutputs(const std::string& model, const std::vector<float>& input) {
  const std::string inPath = ::testing::TempDir() + "ref_in.txt";
  const std::string outPath = ::testing::TempDir() + "ref_out.txt";
  {
    std::ofstream in(inPath);
    // Nine significant digits round-trip a float exactly, so the evaluator sees the same values
    // ONNX Runtime gets.
    in.precision(9);
    for (float v : input) in << v << '\n';
  }
  const std::string script =
      "import sys, numpy as np, onnx\n"
      "from onnx.reference import ReferenceEvaluator\n"
      "m = onnx.load(sys.argv[1]); x = np.loadtxt(sys.argv[2], dtype=np.float32).reshape(1, -1)\n"
      "y = ReferenceEvaluator(m).run(None, {'obs': x})[0]\n"
      "np.savetxt(sys.argv[3], y.reshape(-1), fmt='%.9g')\n";
  const std::string scriptPath = ::testing::TempDir() + "ref_eval.py";
  std::ofstream(scriptPath) << script;
  const std::string cmd = std::string(TAVRIN_PYTHON) + " " + scriptPath + " " + model + " " + inPath + " " + outPath;
  // A nonzero exit is recorded as a failure, but execution continues; the empty result then fails
  // the size check in the caller.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<float> out;
  std::ifstream result(outPath);
  for (float v; result >> v;) out.push_back(v);
  return out;
}

TEST(PolicyRuntime, GeneratedWalkPolicyMatchesReferenceEvaluator) {
  legged::ensureOrtApi();
  const std::string model = std::string(TAVRIN_POLICY_DIR) + "/policy_walk.onnx";
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "policy_runtime_test");
  Ort::SessionOptions options;
  options.SetInterOpNumThreads(1);
  Ort::Session session(env, model.c_str(), options);

  const auto shape = session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  ASSERT_EQ(shape.size(), 2u);
  ASSERT_EQ(shape[0], 1);
  // The observation width must be a multiple of 38, such as 38, 76 or 114.
  ASSERT_EQ(shape[1] % 38, 0);

  std::vector<float> input(static_cast<size_t>(shape[1]));
  // These fixed values lie in [-1, 1] and vary across elements, so every input slot is exercised
  // without a random seed.
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * static_cast<float>(i));

  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor wraps input's buffer without copying it, so input must outlive the Run call.
  auto tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(),
                                                shape.size());
  Ort::AllocatorWithDefaultOptions allocator;
  auto inName = session.GetInputNameAllocated(0, allocator);
  auto outName = session.GetOutputNameAllocated(0, allocator);
  const char* inNames[] = {inName.get()};
  const char* outNames[] = {outName.get()};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, inNames, &tensor, 1, outNames, 1);
  const float* actions = outputs[0].GetTensorMutableData<float>();

  const auto expected = referenceOutputs(model, input);
  // The policy must produce ten actions, and the 1e-4 tolerance allows for floating-point
  // differences between the two runtimes.
  ASSERT_EQ(expected.size(), 10u);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actions[i], expected[i], 1e-4) << i;
}

}  // namespace
