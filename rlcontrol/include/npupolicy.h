#pragma once
// Seam between the walking and running controllers and the RKNN runtime of the arm64 NPU build.
//
// Only the NPU build's backend unit defines these functions. The controllers reach them solely
// inside `if constexpr (build::kNpuBuild)` branches, which other builds discard, so the x86-64 and
// "1.2.9" libraries neither call nor need them and no RKNN header is ever included here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace legged {

// The runtime's state of one loaded model: context, input/output counts and tensor attributes.
// Lives for the rest of the process once loaded (the runtime's contexts are never destroyed).
struct NpuPolicyModel;

// Loads the RKNN model file at `path`, binds it to the NPU cores and queries its tensors,
// printing the runtime's progress lines. Null after a failing runtime call, whose line it printed.
std::shared_ptr<NpuPolicyModel> loadNpuPolicyModel(const std::string& path);

// Element counts of input 0 and output 0, for the load's size validation.
struct NpuTensorCounts {
  std::size_t input0 = 0;
  std::size_t output0 = 0;
};
NpuTensorCounts npuTensorCounts(const NpuPolicyModel& model);

// Both backends feed the observation history as the one input and read the first output: a model
// with a further input would have it never set (or set to zeros), so both loads refuse it with
// these words. Empty when the counts fit.
inline std::string modelTensorCountProblem(std::size_t inputs, std::size_t outputs) {
  if (inputs == 1 && outputs >= 1) return std::string();
  return "the model has " + std::to_string(inputs) + " inputs and " + std::to_string(outputs) +
         " outputs, the policy feeds exactly one input and reads the first output";
}

// One inference: `observations` converted to half precision into `inputfp16` (sized like it),
// the model run, and the first `actionCount` values of output 0 copied into `actions`.
// Prints "rknn run failed" when the runtime reports a failed run.
void runNpuPolicyModel(NpuPolicyModel& model, const std::vector<float>& observations,
                       std::vector<uint16_t>& inputfp16, float* actions, std::size_t actionCount);

}  // namespace legged
