# What `cmake --install <build> --prefix <dir>` puts under the prefix, and the CMake package that
# user programs find there:
#   bin/demo_controller
#   lib/                      libtavrin_hardware.a, libtavrin_control.a, libtavrin_user.a, the
#                             EtherCAT master they link (the virtual segment's library, or SOEM's),
#                             the NPU backend of an NPU build, and a copy of the ONNX Runtime
#                             library of the build's processor
#   lib/python/               the Python module (TAVRIN_INSTALL_PYTHONDIR)
#   include/tavrin/           the kit's headers; ONNX Runtime's in include/tavrin/onnxruntime
#   lib/cmake/tavrin/         find_package(tavrin CONFIG): tavrin::tavrin_control and the others
#   share/tavrin/config/      the example configuration files
# The programs and the module find the libraries beside them through a RUNPATH relative to their
# own place ($ORIGIN/../lib), never through a path of the build machine, so the installed tree can
# be copied to the robot's computer as it is.
#
# A project that takes the kit in with add_subdirectory links the same names (tavrin::...).

include(CMakePackageConfigHelpers)

foreach(_target tavrin_hardware tavrin_control tavrin_user)
  if(TARGET ${_target})
    add_library(tavrin::${_target} ALIAS ${_target})
  endif()
endforeach()

# The package version is the version the libraries report in their start-up banner.
file(STRINGS "${PROJECT_SOURCE_DIR}/include/build_config.h" _tavrin_reported REGEX "kSdkVersion = ")
if(NOT _tavrin_reported MATCHES "kSdkVersion = \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "project version ${PROJECT_VERSION} is not the version the libraries report "
                      "(include/build_config.h): keep the two the same")
endif()

option(TAVRIN_INSTALL "Install rules for the libraries, headers, demo_controller and the Python module"
       ${PROJECT_IS_TOP_LEVEL})
if(NOT TAVRIN_INSTALL)
  return()
endif()

set(TAVRIN_INSTALL_PYTHONDIR "lib/python" CACHE STRING "folder of the Python module below the install prefix")
set(_tavrin_cmakedir lib/cmake/tavrin)

# ---- Libraries and headers ------------------------------------------------------------------
set(_tavrin_exported tavrin_hardware tavrin_control tavrin_ethercat_master)
if(TARGET tavrin_user)
  list(APPEND _tavrin_exported tavrin_user)
endif()
if(TAVRIN_NPU_BUILD)
  list(APPEND _tavrin_exported tavrin_npu_backend)
  if(NOT TAVRIN_RKNN_ROOT)
    list(APPEND _tavrin_exported tavrin_rknn_runtime)  # the stand-in, a static library of the kit
  endif()
endif()
install(TARGETS ${_tavrin_exported} EXPORT tavrinTargets
  ARCHIVE DESTINATION lib
  INCLUDES DESTINATION include/tavrin)
# The facade's headers reach the hardware and policy headers (the user controller holds a policy),
# so all three folders go in, flat, as the build sees them.
install(DIRECTORY include/ hardware/include/ rlcontrol/include/
  DESTINATION include/tavrin
  FILES_MATCHING PATTERN "*.h")

# ---- Shared libraries the programs load, copied beside the kit's own --------------------------
# ONNX Runtime: the library this build linked (x86-64, or arm64 in the cross build) with its
# names, among them the SONAME the programs ask for (libonnxruntime.so.1), and the headers the
# kit compiles against. The names in the library's folder (ONNXRUNTIME_ROOT/lib) may be links
# into another folder, a shared SDK or package store, that holds the file under other names or
# none: the file goes in once under its own name, and each libonnxruntime.so* name of either
# folder that leads to it becomes a link to it beside it. Names that lead to another file are not
# what the build linked and stay out. Component onnxruntime, within a plain install.
get_target_property(_ort_library OnnxRuntime::OnnxRuntime IMPORTED_LOCATION)
get_target_property(_ort_include OnnxRuntime::OnnxRuntime INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(TAVRIN_ORT_DEFINITIONS OnnxRuntime::OnnxRuntime INTERFACE_COMPILE_DEFINITIONS)
if(NOT TAVRIN_ORT_DEFINITIONS)
  set(TAVRIN_ORT_DEFINITIONS "")
endif()
file(REAL_PATH "${_ort_library}" _ort_file)
get_filename_component(TAVRIN_ORT_FILE "${_ort_file}" NAME)
install(FILES "${_ort_file}" DESTINATION lib COMPONENT onnxruntime)
get_filename_component(_ort_dir "${_ort_library}" DIRECTORY)
get_filename_component(_ort_file_dir "${_ort_file}" DIRECTORY)
file(GLOB _ort_names "${_ort_dir}/libonnxruntime.so*" "${_ort_file_dir}/libonnxruntime.so*")
set(_ort_link_names "")
foreach(_ort_path IN LISTS _ort_names)
  file(REAL_PATH "${_ort_path}" _ort_target)
  get_filename_component(_ort_name "${_ort_path}" NAME)
  if(_ort_target STREQUAL _ort_file AND NOT _ort_name STREQUAL TAVRIN_ORT_FILE)
    list(APPEND _ort_link_names "${_ort_name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _ort_link_names)
set(_ort_links "${PROJECT_BINARY_DIR}/onnxruntime-links")
file(REMOVE_RECURSE "${_ort_links}")
file(MAKE_DIRECTORY "${_ort_links}")
foreach(_ort_name IN LISTS _ort_link_names)
  file(CREATE_LINK "${TAVRIN_ORT_FILE}" "${_ort_links}/${_ort_name}" SYMBOLIC)
  install(FILES "${_ort_links}/${_ort_name}" DESTINATION lib COMPONENT onnxruntime)
endforeach()
install(DIRECTORY "${_ort_include}/" DESTINATION include/tavrin/onnxruntime COMPONENT onnxruntime)

set(TAVRIN_SOEM_FILE "")
if(TAVRIN_ETHERCAT_BACKEND STREQUAL "soem")
  # SOEM is a static library: programs need it only when they link.
  get_target_property(_soem_library SOEM::soem IMPORTED_LOCATION)
  get_filename_component(TAVRIN_SOEM_FILE "${_soem_library}" NAME)
  install(FILES "${_soem_library}" DESTINATION lib)
endif()

set(TAVRIN_RKNN_FILE "")
if(TAVRIN_NPU_BUILD AND TAVRIN_RKNN_ROOT)
  set(TAVRIN_RKNN_FILE librknnrt.so)
  install(FILES "${TAVRIN_RKNN_ROOT}/lib/librknnrt.so" DESTINATION lib)
endif()

# ---- Programs ---------------------------------------------------------------------------------
if(TARGET demo_controller)
  set_target_properties(demo_controller PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS demo_controller RUNTIME DESTINATION bin)
endif()
if(TARGET tavrin_interface)
  file(RELATIVE_PATH _python_to_lib "/prefix/${TAVRIN_INSTALL_PYTHONDIR}" "/prefix/lib")
  string(REGEX REPLACE "/$" "" _python_to_lib "${_python_to_lib}")
  set_target_properties(tavrin_interface PROPERTIES INSTALL_RPATH "$ORIGIN/${_python_to_lib}")
  install(TARGETS tavrin_interface LIBRARY DESTINATION ${TAVRIN_INSTALL_PYTHONDIR})
endif()
install(DIRECTORY example/config/ DESTINATION share/tavrin/config)

# ---- The package ------------------------------------------------------------------------------
configure_package_config_file(cmake/tavrin-config.cmake.in
  "${PROJECT_BINARY_DIR}/tavrin-config.cmake"
  INSTALL_DESTINATION ${_tavrin_cmakedir})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tavrin-config-version.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(EXPORT tavrinTargets
  NAMESPACE tavrin::
  FILE tavrin-targets.cmake
  DESTINATION ${_tavrin_cmakedir})
install(FILES "${PROJECT_BINARY_DIR}/tavrin-config.cmake" "${PROJECT_BINARY_DIR}/tavrin-config-version.cmake"
  DESTINATION ${_tavrin_cmakedir})
