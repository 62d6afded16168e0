#pragma once
// Stand-in for the C interface of the Rockchip RKNN NPU runtime, for building and testing the
// arm64 NPU backend on machines without the NPU. It declares only the functions, records and
// constants the backend uses, written from their documented use; on the board the platform's own
// header and library take its place (TAVRIN_RKNN_ROOT).
//
// The stand-in's model file is an ONNX model: rknn_run evaluates it with ONNX Runtime on the
// half-precision input converted back to float. Contexts are never destroyed.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t rknn_context;

#define RKNN_MAX_DIMS 16
#define RKNN_MAX_NAME_LEN 256

typedef enum _rknn_query_cmd {
  RKNN_QUERY_IN_OUT_NUM = 0,
  RKNN_QUERY_INPUT_ATTR = 1,
  RKNN_QUERY_OUTPUT_ATTR = 2,
  RKNN_QUERY_SDK_VERSION = 3,
} rknn_query_cmd;

typedef enum _rknn_tensor_type {
  RKNN_TENSOR_FLOAT32 = 0,
  RKNN_TENSOR_FLOAT16 = 1,
} rknn_tensor_type;

typedef enum _rknn_tensor_format {
  RKNN_TENSOR_NCHW = 0,
  RKNN_TENSOR_NHWC = 1,
  RKNN_TENSOR_UNDEFINED = 2,
} rknn_tensor_format;

typedef enum _rknn_core_mask {
  RKNN_NPU_CORE_0_1_2 = 7,  // cores 0, 1 and 2 together
} rknn_core_mask;

typedef struct _rknn_input_output_num {
  uint32_t n_input;
  uint32_t n_output;
} rknn_input_output_num;

typedef struct _rknn_tensor_attr {
  uint32_t index;  // set by the caller before the query
  uint32_t n_dims;
  uint32_t dims[RKNN_MAX_DIMS];
  char name[RKNN_MAX_NAME_LEN];
  uint32_t n_elems;
  uint32_t size;  // bytes
  rknn_tensor_format fmt;
  rknn_tensor_type type;
} rknn_tensor_attr;

typedef struct _rknn_sdk_version {
  char api_version[256];
  char drv_version[256];
} rknn_sdk_version;

typedef struct _rknn_input {
  uint32_t index;
  void* buf;
  uint32_t size;  // bytes in buf
  uint8_t pass_through;
  rknn_tensor_type type;
  rknn_tensor_format fmt;
} rknn_input;

typedef struct _rknn_output {
  uint8_t want_float;   // 1: the runtime converts the output to 32-bit float
  uint8_t is_prealloc;  // 0: the runtime supplies buf until rknn_outputs_release
  uint32_t index;
  void* buf;
  uint32_t size;  // bytes in buf
} rknn_output;

// Every function returns 0 on success and a negative status on failure. The extension records of
// the platform interface are not used: pass null.
int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t flag, void* extend);
int rknn_set_core_mask(rknn_context context, rknn_core_mask core_mask);
int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size);
int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]);
int rknn_run(rknn_context context, void* extend);
int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[], void* extend);
int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]);

#ifdef __cplusplus
}
#endif
