// The arm64 NPU backend of the walking and running policies over the RKNN runtime: the model load
// with its progress lines, and one inference per policy step. Built only with TAVRIN_NPU_BUILD.
//
// Threads: the load runs on the caller's thread; the inference on the control thread, which is
// then the only user of the context. The inference allocates nothing: its output records are
// sized by the load.

#include "npu_runtime_tools.h"
#include "npupolicy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace legged {

struct NpuPolicyModel {
  NpuPolicyModel() = default;
  NpuPolicyModel(const NpuPolicyModel&) = delete;
  NpuPolicyModel& operator=(const NpuPolicyModel&) = delete;

  rknn_context ctx = 0;
  rknn_input_output_num io_num{};
  std::vector<rknn_tensor_attr> input_attrs;
  std::vector<rknn_tensor_attr> output_attrs;
  // One record per model output, refilled by every inference.
  std::vector<rknn_output> outputs;
};

namespace {

// Queries the attributes of every input or output into `attrs`, printing each as it arrives.
bool queryTensorAttrs(rknn_context ctx, bool inputs, uint32_t count,
                      std::vector<rknn_tensor_attr>& attrs) {
  attrs.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::memset(&attrs[i], 0, sizeof attrs[i]);
    attrs[i].index = i;
    const int ret = rknn_query(ctx, inputs ? RKNN_QUERY_INPUT_ATTR : RKNN_QUERY_OUTPUT_ATTR,
                               &attrs[i], sizeof(rknn_tensor_attr));
    if (ret < 0) {
      std::printf(inputs ? "rknn RKNN_QUERY_INPUT_ATTR error %d \n"
                         : "rknn RKNN_QUERY_OUTPUT_ATTR error %d \n",
                  ret);
      return false;
    }
    std::printf(inputs ? " input info: " : " output info: ");
    dump_tensor_attr(&attrs[i]);
  }
  return true;
}

// The inference sets input 0 alone, with the half-precision history described with input 0's own
// size: a further input would never be set, and anything else would let the runtime read past
// the buffer.
bool acceptTensors(const std::string& path, const NpuPolicyModel& model) {
  std::string problem = modelTensorCountProblem(model.io_num.n_input, model.io_num.n_output);
  if (problem.empty() && (model.input_attrs[0].type != RKNN_TENSOR_FLOAT16 ||
                          model.input_attrs[0].size != 2u * model.input_attrs[0].n_elems)) {
    problem = "input 0 must be a half-precision tensor";
  }
  if (problem.empty()) return true;
  std::printf("Load model refused (%s): %s\n", path.c_str(), problem.c_str());
  return false;
}

const char* formatName(rknn_tensor_format fmt) {
  switch (fmt) {
    case RKNN_TENSOR_NCHW: return "NCHW";
    case RKNN_TENSOR_NHWC: return "NHWC";
    case RKNN_TENSOR_UNDEFINED: return "UNDEFINED";
    default: return "OTHER";
  }
}

const char* typeName(rknn_tensor_type type) {
  switch (type) {
    case RKNN_TENSOR_FLOAT32: return "FP32";
    case RKNN_TENSOR_FLOAT16: return "FP16";
    default: return "OTHER";
  }
}

}  // namespace

unsigned char* load_model(const char* path, int* size) {
  *size = 0;
  struct stat info {};
  if (::stat(path, &info) != 0) {
    std::printf("Open model file %s failed: %s\n", path, std::strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    std::printf("Model file %s is not a regular file\n", path);
    return nullptr;
  }
  if (info.st_size <= 0 || info.st_size > INT_MAX) {
    std::printf("Model file %s has an unusable size of %lld bytes\n", path,
                static_cast<long long>(info.st_size));
    return nullptr;
  }
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::printf("Open model file %s failed: %s\n", path, std::strerror(errno));
    return nullptr;
  }
  const auto bytes = static_cast<std::size_t>(info.st_size);
  auto* data = static_cast<unsigned char*>(std::malloc(bytes));
  const std::size_t got = data != nullptr ? std::fread(data, 1, bytes, file) : 0;
  std::fclose(file);
  if (got != bytes) {
    std::printf("Read model file %s failed\n", path);
    std::free(data);
    return nullptr;
  }
  *size = static_cast<int>(bytes);
  return data;
}

void dump_tensor_attr(rknn_tensor_attr* attr) {
  char dims[RKNN_MAX_DIMS * 12] = "";
  std::size_t used = 0;
  for (uint32_t d = 0; d < attr->n_dims && d < RKNN_MAX_DIMS; ++d) {
    used += static_cast<std::size_t>(std::snprintf(dims + used, sizeof dims - used, "%s%u",
                                                   d ? ", " : "", attr->dims[d]));
  }
  std::printf("index=%u, name=%.*s, n_dims=%u, dims=[%s], n_elems=%u, size=%u, fmt=%s, "
              "type=%s\n",
              attr->index, static_cast<int>(sizeof attr->name), attr->name, attr->n_dims, dims,
              attr->n_elems, attr->size, formatName(attr->fmt), typeName(attr->type));
}

uint16_t float_to_half(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) {  // NaN: quiet, keeping the payload's top bits
    return static_cast<uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
  }
  if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // >= 65520: inf
  if (magnitude < 0x38800000u) {  // below 2^-14: a subnormal half (multiples of 2^-24) or zero
    if (magnitude <= 0x33000000u) return sign;  // at most 2^-25: ties to the even zero
    const uint32_t exponent = magnitude >> 23;
    const uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    const uint32_t shift = 126u - exponent;  // mantissa * 2^-shift counts units of 2^-24
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1u);
    const uint32_t tie = 1u << (shift - 1u);
    if (rest > tie || (rest == tie && (half & 1u))) ++half;  // may carry into the smallest normal
    return static_cast<uint16_t>(sign | half);
  }
  // Normal: rebias the exponent (127 -> 15) and keep the top 10 mantissa bits; a carry out of
  // the mantissa correctly steps the exponent.
  uint32_t half = (magnitude - 0x38000000u) >> 13;
  const uint32_t rest = magnitude & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

std::shared_ptr<NpuPolicyModel> loadNpuPolicyModel(const std::string& path) {
  auto model = std::make_shared<NpuPolicyModel>();
  int size = 0;
  // The runtime copies the model into its own memory: the file's bytes are released after init.
  std::unique_ptr<unsigned char, decltype(&std::free)> bytes(load_model(path.c_str(), &size),
                                                             &std::free);
  int ret = rknn_init(&model->ctx, bytes.get(), static_cast<uint32_t>(size), 0, nullptr);
  if (ret < 0) {
    std::printf("rknn init error %d \n", ret);
    return nullptr;
  }
  ret = rknn_set_core_mask(model->ctx, RKNN_NPU_CORE_0_1_2);
  if (ret < 0) {
    std::printf("rknn rknn_set_core_maskerror %d \n", ret);
    return nullptr;
  }
  rknn_sdk_version version;
  std::memset(&version, 0, sizeof version);
  ret = rknn_query(model->ctx, RKNN_QUERY_SDK_VERSION, &version, sizeof(rknn_sdk_version));
  if (ret < 0) {
    std::printf("rknn RKNN_QUERY_SDK_VERSION error %d \n", ret);
    return nullptr;
  }
  std::printf("sdk version : %s driver version : %s\n", version.api_version, version.drv_version);
  ret = rknn_query(model->ctx, RKNN_QUERY_IN_OUT_NUM, &model->io_num, sizeof(model->io_num));
  if (ret < 0) {
    std::printf("rknn RKNN_QUERY_IN_OUT_NUM error %d \n", ret);
    return nullptr;
  }
  std::printf("model input num: %d,output num: %d \n", static_cast<int>(model->io_num.n_input),
              static_cast<int>(model->io_num.n_output));
  if (!queryTensorAttrs(model->ctx, true, model->io_num.n_input, model->input_attrs) ||
      !queryTensorAttrs(model->ctx, false, model->io_num.n_output, model->output_attrs)) {
    return nullptr;
  }
  std::fflush(stdout);
  if (!acceptTensors(path, *model)) return nullptr;
  model->outputs.resize(model->io_num.n_output);
  return model;
}

NpuTensorCounts npuTensorCounts(const NpuPolicyModel& model) {
  return {model.input_attrs[0].n_elems, model.output_attrs[0].n_elems};
}

void runNpuPolicyModel(NpuPolicyModel& model, const std::vector<float>& observations,
                       std::vector<uint16_t>& inputfp16, float* actions, std::size_t actionCount) {
  const std::size_t values = std::min(observations.size(), inputfp16.size());  // equal by the load
  for (std::size_t i = 0; i < values; ++i) inputfp16[i] = float_to_half(observations[i]);

  rknn_input input;
  std::memset(&input, 0, sizeof input);
  const rknn_tensor_attr& in0 = model.input_attrs[0];
  input.index = in0.index;
  input.type = in0.type;
  input.size = in0.size;
  input.fmt = in0.fmt;
  input.pass_through = 0;
  input.buf = inputfp16.data();
  // A failed step keeps the previous actions: the handler sends those again rather than values
  // the runtime did not compute for this step.
  if (rknn_inputs_set(model.ctx, 1, &input) != 0) {
    std::puts("rknn inputs set failed");
    return;
  }
  if (rknn_run(model.ctx, nullptr) != 0) {
    std::puts("rknn run failed");
    return;
  }
  std::memset(model.outputs.data(), 0, model.outputs.size() * sizeof(rknn_output));
  for (std::size_t i = 0; i < model.outputs.size(); ++i) {
    model.outputs[i].index = static_cast<uint32_t>(i);
    model.outputs[i].is_prealloc = 0;
    model.outputs[i].want_float = 1;
  }
  const auto nOutputs = static_cast<uint32_t>(model.outputs.size());
  if (rknn_outputs_get(model.ctx, nOutputs, model.outputs.data(), nullptr) != 0 ||
      model.outputs[0].buf == nullptr) {
    std::puts("rknn outputs get failed");
  } else {
    // Never more than output 0 holds, nor more than the controller has room for.
    const std::size_t delivered = std::min<std::size_t>(model.output_attrs[0].n_elems,
                                                        model.outputs[0].size / sizeof(float));
    const std::size_t copied = std::min(delivered, actionCount);
    std::memcpy(actions, model.outputs[0].buf, copied * sizeof(float));
  }
  rknn_outputs_release(model.ctx, nOutputs, model.outputs.data());
}

}  // namespace legged
