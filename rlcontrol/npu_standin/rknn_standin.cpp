// The RKNN runtime stand-in: an ONNX model evaluated by ONNX Runtime behind the runtime's C calls.
// Float inputs of the model are presented as half-precision tensors, as the NPU takes them, and
// converted back to float for the evaluation; outputs are fetched as float (want_float) only. Every context and its buffers
// are made by rknn_init and live until the process ends; the calls after it allocate nothing.
//
// Threads: rknn_init may run on a loading thread while another context runs on the control
// thread; contexts are published through an atomic table, so a run takes no lock.

#include "rknn_api.h"
#include "rknn_standin_control.h"

#include "OrtApiInit.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using rknn_standin::Call;
using rknn_standin::kFailure;

// Caps the context table; a successful model load past this count fails with kFailure.
constexpr std::size_t kMaxContexts = 256;
// One planned-failure slot per Call value; this relies on OutputsRelease being the last
// enumerator.
constexpr int kCallCount = static_cast<int>(Call::OutputsRelease) + 1;

// One model input or output: its shape, its element count, and the float buffer that ONNX Runtime
// reads or writes in place.
struct Tensor {
  std::string name;
  std::vector<int64_t> shape;  // free dimensions read as 1
  uint32_t elements = 0;
  std::vector<float> values;
};

// Everything a handle reaches. The name pointers point into the Tensors' strings and the Ort
// values wrap the Tensors' buffers, so `inputs` and `outputs` must not be resized after
// describeTensors.
struct Context {
  std::unique_ptr<Ort::Session> session;
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
  std::vector<const char*> inputNames;
  std::vector<const char*> outputNames;
  std::vector<Ort::Value> inputValues;  // over the tensors' float buffers
  std::vector<Ort::Value> outputValues;
  // Read back by newestCoreMask.
  std::atomic<int> coreMask{0};
  // Output sets handed out by rknn_outputs_get and not yet released.
  std::atomic<int> heldOutputs{0};
};

// One planned failure per call kind.
struct PlannedFailure {
  // Returned by the call while `times` is positive and `skip` has run out.
  std::atomic<int> status{0};
  // Successful calls still let through before failures start.
  std::atomic<int> skip{0};
  // Failures still to impose; at 0 or below the plan is off.
  std::atomic<int> times{0};
};

// Slot i holds the context of handle i + 1, so handle 0 is never issued. Each slot is written
// once, under g_initMutex, before g_contextCount grows past it.
std::array<std::atomic<Context*>, kMaxContexts> g_contexts{};
std::atomic<std::size_t> g_contextCount{0};
// Serialises only slot allocation in rknn_init; lookups read the count and the slots without it.
std::mutex g_initMutex;
std::array<PlannedFailure, kCallCount> g_failures;

// The status a planned failure imposes on this call, or 0.
int plannedStatus(Call call) {
  // Example: failCall(Call::Run, -5, 2, 1) lets the next two runs succeed, makes the third return
  // -5, and lets later runs succeed again.
  PlannedFailure& f = g_failures[static_cast<std::size_t>(call)];
  if (f.times.load(std::memory_order_acquire) <= 0) return 0;
  if (f.skip.load(std::memory_order_acquire) > 0) {
    f.skip.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
  }
  f.times.fetch_sub(1, std::memory_order_acq_rel);
  return f.status.load(std::memory_order_acquire);
}

Context* contextOf(rknn_context handle) {
  // Anything 0 or above the published count gives null, which every caller turns into kFailure.
  if (handle == 0 || handle > g_contextCount.load(std::memory_order_acquire)) return nullptr;
  return g_contexts[handle - 1].load(std::memory_order_acquire);
}

// Decodes binary16 by hand. Exponent 0 is subnormal, mantissa × 2^-24. Exponent 31 is infinity or
// NaN. Otherwise the implicit leading bit is added, (mantissa + 1024) × 2^(exponent − 25); e.g.
// 0x3C00 has exponent 15 and mantissa 0, giving 1024 × 2^-10 = 1.0.
float halfToFloat(uint16_t h) {
  const int sign = (h & 0x8000) ? -1 : 1;
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  if (exponent == 0) return static_cast<float>(sign * std::ldexp(mantissa, -24));
  if (exponent == 31) return mantissa ? NAN : sign * INFINITY;
  return static_cast<float>(sign * std::ldexp(mantissa + 1024, exponent - 25));
}

// One environment, shared by every session, built on the first rknn_init that gets this far;
// function-local static initialisation is thread-safe.
Ort::Env& environment() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "rknn-standin");
  return env;
}

// Reads the model's float tensors into `tensors` with buffers and ONNX Runtime values over them.
bool describeTensors(Ort::Session& session, bool inputs, std::vector<Tensor>& tensors,
                     std::vector<const char*>& names, std::vector<Ort::Value>& values,
                     std::string& problem) {
  // Fails with `problem` set at the first non-float tensor, or at one with more than RKNN_MAX_DIMS
  // dimensions or more than 2^24 elements. Buffers start zero-filled.
  Ort::AllocatorWithDefaultOptions allocator;
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  tensors.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    Tensor& t = tensors[i];
    t.name = (inputs ? session.GetInputNameAllocated(i, allocator)
                     : session.GetOutputNameAllocated(i, allocator)).get();
    const Ort::TypeInfo type = inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
    const auto info = type.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      problem = "tensor " + t.name + " is not a float tensor";
      return false;
    }
    t.shape = info.GetShape();
    if (t.shape.size() > RKNN_MAX_DIMS) {
      problem = "tensor " + t.name + " has too many dimensions";
      return false;
    }
    uint64_t elements = 1;
    // A free dimension (e.g. -1) becomes 1, so shape [-1, 48] holds 48 elements. Checking after
    // each multiply keeps the count within uint32 and a buffer at most 64 MiB.
    for (int64_t& dim : t.shape) {
      if (dim < 1) dim = 1;
      elements *= static_cast<uint64_t>(dim);
      if (elements > (1u << 24)) {
        problem = "tensor " + t.name + " is too large";
        return false;
      }
    }
    t.elements = static_cast<uint32_t>(elements);
    t.values.assign(elements, 0.0f);
  }
  // Pointers are taken only after every Tensor is complete, and `tensors` is not resized
  // afterwards.
  for (Tensor& t : tensors) {
    names.push_back(t.name.c_str());
    // The value wraps the existing buffer, so data written to `values` feeds the next Run, and
    // Run's results land in the output Tensors.
    values.push_back(Ort::Value::CreateTensor<float>(memory, t.values.data(), t.values.size(),
                                                     t.shape.data(), t.shape.size()));
  }
  return true;
}

// Zeroes the record first, so dims past n_dims read 0. The name is cut to 255 characters. Example:
// 45 elements give size 90 for an input (FLOAT16) and 180 for an output (FLOAT32).
void fillAttr(const Tensor& t, uint32_t index, bool input, rknn_tensor_attr& attr) {
  std::memset(&attr, 0, sizeof attr);
  attr.index = index;
  attr.n_dims = static_cast<uint32_t>(t.shape.size());
  for (std::size_t d = 0; d < t.shape.size(); ++d) attr.dims[d] = static_cast<uint32_t>(t.shape[d]);
  std::snprintf(attr.name, sizeof attr.name, "%s", t.name.c_str());
  attr.n_elems = t.elements;
  // The NPU takes half precision in; outputs are described as the float values they hold.
  attr.type = input ? RKNN_TENSOR_FLOAT16 : RKNN_TENSOR_FLOAT32;
  attr.size = t.elements * (input ? 2u : 4u);
  attr.fmt = RKNN_TENSOR_UNDEFINED;
}

// Takes half precision, converted element by element, or float, copied as is. The byte count must
// match exactly: 45 elements need 90 bytes as FLOAT16 or 180 as FLOAT32. Any other type or size, a
// bad index or a null buffer fails.
bool setInput(Context& ctx, const rknn_input& in) {
  if (in.index >= ctx.inputs.size() || in.buf == nullptr) return false;
  Tensor& t = ctx.inputs[in.index];
  if (in.type == RKNN_TENSOR_FLOAT16 && in.size == t.elements * 2u) {
    const auto* halves = static_cast<const uint16_t*>(in.buf);
    for (uint32_t i = 0; i < t.elements; ++i) t.values[i] = halfToFloat(halves[i]);
    return true;
  }
  if (in.type == RKNN_TENSOR_FLOAT32 && in.size == t.elements * 4u) {
    std::memcpy(t.values.data(), in.buf, in.size);
    return true;
  }
  return false;
}

// Outputs come only as float (want_float) into the runtime's own buffers.
bool fetchable(const Context& ctx, uint32_t n, const rknn_output outputs[]) {
  // Every requested output is checked before any is handed out, so a rejected request hands out
  // nothing and leaves the held count unchanged.
  for (uint32_t i = 0; i < n; ++i) {
    if (outputs[i].index >= ctx.outputs.size() || !outputs[i].want_float || outputs[i].is_prealloc) {
      return false;
    }
  }
  return true;
}

// Buffers point straight into the context's output tensors, so the next rknn_run overwrites what
// the caller holds. One call counts as one held set, whatever `n` is.
void handOut(Context& ctx, uint32_t n, rknn_output outputs[]) {
  for (uint32_t i = 0; i < n; ++i) {
    Tensor& t = ctx.outputs[outputs[i].index];
    outputs[i].buf = t.values.data();
    outputs[i].size = t.elements * 4u;
  }
  ctx.heldOutputs.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

extern "C" {

// A planned failure returns before anything is built. A model that fails to load or describe is
// dropped with its unique_ptr, so only a complete context is ever published.
int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t flag, void* extend) {
  (void)flag;
  (void)extend;
  if (const int status = plannedStatus(Call::Init)) return status;
  if (context == nullptr || model == nullptr || size == 0) {
    std::fprintf(stderr, "rknn stand-in: rknn_init without model bytes\n");
    return kFailure;
  }
  auto ctx = std::make_unique<Context>();
  std::string problem;
  try {
    legged::ensureOrtApi();
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    ctx->session = std::make_unique<Ort::Session>(environment(), model, size, options);
    if (describeTensors(*ctx->session, true, ctx->inputs, ctx->inputNames, ctx->inputValues,
                        problem)) {
      // Outputs are described only when the inputs succeeded, so `problem` keeps the first
      // message.
      describeTensors(*ctx->session, false, ctx->outputs, ctx->outputNames, ctx->outputValues,
                      problem);
    }
  } catch (const Ort::Exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "rknn stand-in: invalid model: %s\n", problem.c_str());
    return kFailure;
  }
  std::lock_guard<std::mutex> lock(g_initMutex);
  // Under the lock, choosing a slot and raising the count form one step. The pointer is stored
  // before the count, so a reader that sees the new count also sees the pointer.
  const std::size_t slot = g_contextCount.load(std::memory_order_acquire);
  // `ctx` was not released here, so the new context is freed on return.
  if (slot >= kMaxContexts) return kFailure;
  g_contexts[slot].store(ctx.release(), std::memory_order_release);
  g_contextCount.store(slot + 1, std::memory_order_release);
  *context = slot + 1;
  return 0;
}

int rknn_set_core_mask(rknn_context context, rknn_core_mask core_mask) {
  if (const int status = plannedStatus(Call::SetCoreMask)) return status;
  Context* ctx = contextOf(context);
  // Accepts masks 1 to 7, any combination of the three cores; RKNN_NPU_CORE_0_1_2 is 7.
  if (ctx == nullptr || core_mask <= 0 || core_mask > 7) return kFailure;
  ctx->coreMask.store(core_mask, std::memory_order_release);
  return 0;
}

// Planned failures are looked up per command, so failing input-attribute queries leaves output
// queries untouched. An unknown command consumes no plan and returns kFailure.
int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size) {
  Context* ctx = contextOf(context);
  switch (cmd) {
    case RKNN_QUERY_SDK_VERSION: {
      if (const int status = plannedStatus(Call::QuerySdkVersion)) return status;
      if (ctx == nullptr || info == nullptr || size < sizeof(rknn_sdk_version)) return kFailure;
      auto* version = static_cast<rknn_sdk_version*>(info);
      std::snprintf(version->api_version, sizeof version->api_version,
                    "1.0.0 (stand-in on ONNX Runtime %s)", OrtGetApiBase()->GetVersionString());
      std::snprintf(version->drv_version, sizeof version->drv_version, "stand-in");
      return 0;
    }
    case RKNN_QUERY_IN_OUT_NUM: {
      if (const int status = plannedStatus(Call::QueryInOutNum)) return status;
      if (ctx == nullptr || info == nullptr || size < sizeof(rknn_input_output_num)) return kFailure;
      auto* num = static_cast<rknn_input_output_num*>(info);
      num->n_input = static_cast<uint32_t>(ctx->inputs.size());
      num->n_output = static_cast<uint32_t>(ctx->outputs.size());
      return 0;
    }
    case RKNN_QUERY_INPUT_ATTR:
    case RKNN_QUERY_OUTPUT_ATTR: {
      const bool input = cmd == RKNN_QUERY_INPUT_ATTR;
      if (const int status = plannedStatus(input ? Call::QueryInputAttr : Call::QueryOutputAttr)) {
        return status;
      }
      if (ctx == nullptr || info == nullptr || size < sizeof(rknn_tensor_attr)) return kFailure;
      auto* attr = static_cast<rknn_tensor_attr*>(info);
      const std::vector<Tensor>& tensors = input ? ctx->inputs : ctx->outputs;
      // The caller picks the tensor through attr->index, which is read before fillAttr clears the
      // record.
      const uint32_t index = attr->index;
      if (index >= tensors.size()) return kFailure;
      fillAttr(tensors[index], index, input, *attr);
      return 0;
    }
  }
  return kFailure;
}

int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]) {
  if (const int status = plannedStatus(Call::InputsSet)) return status;
  Context* ctx = contextOf(context);
  // An empty request fails.
  if (ctx == nullptr || inputs == nullptr || n_inputs == 0) return kFailure;
  for (uint32_t i = 0; i < n_inputs; ++i) {
    if (!setInput(*ctx, inputs[i])) return kFailure;
  }
  return 0;
}

int rknn_run(rknn_context context, void* extend) {
  (void)extend;
  // Evaluates the whole model on the values last set. Inputs never set are still zero from
  // rknn_init.
  if (const int status = plannedStatus(Call::Run)) return status;
  Context* ctx = contextOf(context);
  if (ctx == nullptr) return kFailure;
  try {
    ctx->session->Run(Ort::RunOptions{nullptr}, ctx->inputNames.data(), ctx->inputValues.data(),
                      ctx->inputValues.size(), ctx->outputNames.data(),
                      ctx->outputValues.data(), ctx->outputValues.size());
  } catch (const Ort::Exception& e) {
    std::fprintf(stderr, "rknn stand-in: run failed: %s\n", e.what());
    return kFailure;
  }
  return 0;
}

// Validation comes first. A planned OutputsGet failure is checked only after the buffers were
// handed out and counted, so the caller gets filled buffers with the failure status and must still
// release them. Asking for more outputs than the model has fails.
int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[], void* extend) {
  (void)extend;
  Context* ctx = contextOf(context);
  if (ctx == nullptr || outputs == nullptr || n_outputs == 0 || n_outputs > ctx->outputs.size() ||
      !fetchable(*ctx, n_outputs, outputs)) {
    return kFailure;
  }
  handOut(*ctx, n_outputs, outputs);
  return plannedStatus(Call::OutputsGet);
}

// Each call releases one held set, whatever n_outputs is, and fails once none is held. It only
// nulls the caller's pointers; the buffers stay with the context.
int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]) {
  if (const int status = plannedStatus(Call::OutputsRelease)) return status;
  Context* ctx = contextOf(context);
  if (ctx == nullptr || outputs == nullptr) return kFailure;
  if (ctx->heldOutputs.load(std::memory_order_acquire) <= 0) return kFailure;
  ctx->heldOutputs.fetch_sub(1, std::memory_order_acq_rel);
  for (uint32_t i = 0; i < n_outputs; ++i) outputs[i].buf = nullptr;
  return 0;
}

}  // extern "C"

namespace rknn_standin {

// Replaces any earlier plan for the same call; `times` 0 turns it off.
void failCall(Call call, int status, int skip, int times) {
  PlannedFailure& f = g_failures[static_cast<std::size_t>(call)];
  f.status.store(status, std::memory_order_release);
  f.skip.store(skip, std::memory_order_release);
  f.times.store(times, std::memory_order_release);
}

// Clearing `times` is enough, since plannedStatus checks it before anything else.
void reset() {
  for (PlannedFailure& f : g_failures) f.times.store(0, std::memory_order_release);
}

// Sums over every published context.
int heldOutputSets() {
  int held = 0;
  const std::size_t count = g_contextCount.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    held += g_contexts[i].load(std::memory_order_acquire)->heldOutputs.load(std::memory_order_acquire);
  }
  return held;
}

int newestCoreMask() {
  // The newest handle equals the count; with no context, contextOf(0) gives null and the result is
  // 0.
  Context* ctx = contextOf(g_contextCount.load(std::memory_order_acquire));
  return ctx == nullptr ? 0 : ctx->coreMask.load(std::memory_order_acquire);
}

}  // namespace rknn_standin
