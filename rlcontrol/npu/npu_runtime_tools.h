#pragma once
// Helpers of the arm64 NPU backend around the RKNN runtime: reading a model file, printing a
// tensor's description and the half-precision conversion of the network input.

#include "rknn_api.h"

#include <cstdint>

namespace legged {

// Reads the model file at `path` into memory allocated with malloc and stores its byte count in
// `*size`. A missing, unreadable, empty or oversized file prints a line naming it and returns
// null with `*size` 0, which rknn_init then refuses.
unsigned char* load_model(const char* path, int* size);

// Prints one tensor's attributes on the rest of the current console line.
void dump_tensor_attr(rknn_tensor_attr* attr);

// IEEE 754 binary16 bits of `value`, rounded to nearest even; beyond the largest finite half
// (65504) values round to infinity, NaN stays a (quiet) NaN with its sign.
uint16_t float_to_half(float value);

}  // namespace legged
