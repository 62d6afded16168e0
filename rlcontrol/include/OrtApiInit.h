#pragma once
// The kit compiles the ONNX Runtime C++ wrappers with ORT_API_MANUAL_INIT: they must be bound to
// the API table of the loaded library before the first Ort object is made.

#include <onnxruntime_cxx_api.h>

#include <stdexcept>
#include <string>

namespace legged {

// Binds the wrappers to API version TAVRIN_ORT_API_VERSION once per process; thread-safe.
// Throws std::runtime_error when the loaded library does not offer that version.
inline void ensureOrtApi() {
  static const bool bound = [] {
    const OrtApi* api = OrtGetApiBase()->GetApi(TAVRIN_ORT_API_VERSION);
    if (api == nullptr) {
      throw std::runtime_error(std::string("ONNX Runtime ") + OrtGetApiBase()->GetVersionString() +
                               " does not offer API version " +
                               std::to_string(TAVRIN_ORT_API_VERSION));
    }
    Ort::InitApi(api);
    return true;
  }();
  (void)bound;
}

}  // namespace legged
