# Finds the ONNX Runtime SDK folder assembled by scripts/setup.sh (include/, lib/).
# Defines OnnxRuntime::OnnxRuntime.
#
# The headers come from a newer release than the 1.19.2 library, so they are compiled with
# ORT_API_MANUAL_INIT and the kit binds API version 19 itself (OrtApiInit.h); every call the kit
# makes exists in that version.
set(ONNXRUNTIME_ROOT "${ONNXRUNTIME_ROOT}" CACHE PATH "ONNX Runtime SDK folder")
if(NOT ONNXRUNTIME_ROOT)
  get_filename_component(ONNXRUNTIME_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.deps/onnxruntime" ABSOLUTE)
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(_ort_libdir lib-arm64)
else()
  set(_ort_libdir lib)
endif()

find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_cxx_api.h PATHS "${ONNXRUNTIME_ROOT}/include" NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY NAMES onnxruntime PATHS "${ONNXRUNTIME_ROOT}/${_ort_libdir}" NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR)

if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::OnnxRuntime)
  add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT;TAVRIN_ORT_API_VERSION=19")
  get_filename_component(OnnxRuntime_LIBRARY_DIR "${OnnxRuntime_LIBRARY}" DIRECTORY)
endif()
