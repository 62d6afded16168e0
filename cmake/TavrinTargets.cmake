# The kit's libraries, built once per library variant from the same sources.
#   tavrin_hardware<suffix>: the robot hardware layer (hardware/src) over the chosen EtherCAT master
#   tavrin_control<suffix>:  control core and policy controllers (rlcontrol/src)
# The variant is a compile definition (TAVRIN_SDK_129 for the older library); include/build_config.h
# turns the definitions into constants.

set(TAVRIN_COMMON_DEFINITIONS "")
if(TAVRIN_ETHERCAT_BACKEND STREQUAL "soem")
  list(APPEND TAVRIN_COMMON_DEFINITIONS TAVRIN_ETHERCAT_SOEM)
else()
  list(APPEND TAVRIN_COMMON_DEFINITIONS TAVRIN_ETHERCAT_VIRTUAL)
endif()
if(TAVRIN_NPU_BUILD)
  list(APPEND TAVRIN_COMMON_DEFINITIONS TAVRIN_NPU_BUILD)
endif()

# The EtherCAT master the bus unit calls: SOEM itself, or the in-process virtual segment.
if(TAVRIN_ETHERCAT_BACKEND STREQUAL "soem")
  add_library(tavrin_ethercat_master INTERFACE)
  target_link_libraries(tavrin_ethercat_master INTERFACE SOEM::soem)
else()
  file(GLOB _virtual_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/hardware/virtual/*.cpp)
  if(_virtual_sources)
    add_library(tavrin_ethercat_master STATIC ${_virtual_sources})
    target_include_directories(tavrin_ethercat_master PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/hardware/virtual>)
    target_include_directories(tavrin_ethercat_master PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/hardware/include)
    # The simulated motors read the joint map and payload layouts of the hardware headers.
    target_link_libraries(tavrin_ethercat_master PUBLIC Threads::Threads PRIVATE Eigen3::Eigen)
  else()
    add_library(tavrin_ethercat_master INTERFACE)
    target_include_directories(tavrin_ethercat_master INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/hardware/virtual>)
  endif()
endif()
target_compile_definitions(tavrin_ethercat_master INTERFACE ${TAVRIN_COMMON_DEFINITIONS})

# The arm64 NPU backend (rlcontrol/npu) and the RKNN runtime it calls: the platform's library
# where TAVRIN_RKNN_ROOT names it (on the board), otherwise the kit's stand-in, which runs ONNX
# models through ONNX Runtime. Other builds have neither: their NPU entry points are stubs.
if(TAVRIN_NPU_BUILD)
  set(TAVRIN_RKNN_ROOT "" CACHE PATH
      "RKNN runtime folder with include/rknn_api.h and lib/librknnrt.so; empty for the stand-in")
  if(TAVRIN_RKNN_ROOT)
    # The folder is checked here: a missing file would otherwise surface later as CMake's
    # "non-existent path" of the imported target, naming neither the option nor the file.
    foreach(_rknn_file include/rknn_api.h lib/librknnrt.so)
      if(NOT EXISTS "${TAVRIN_RKNN_ROOT}/${_rknn_file}" OR IS_DIRECTORY "${TAVRIN_RKNN_ROOT}/${_rknn_file}")
        message(FATAL_ERROR "TAVRIN_RKNN_ROOT ${TAVRIN_RKNN_ROOT} holds no ${_rknn_file}: it must name "
                            "the board's RKNN runtime folder, with include/rknn_api.h and "
                            "lib/librknnrt.so (empty: the stand-in)")
      endif()
    endforeach()
    # Linked by name (-lrknnrt), not by path: a runtime library without a SONAME would otherwise
    # be needed at this machine's path, which the board does not have.
    add_library(tavrin_rknn_runtime SHARED IMPORTED)
    set_target_properties(tavrin_rknn_runtime PROPERTIES
      IMPORTED_LOCATION "${TAVRIN_RKNN_ROOT}/lib/librknnrt.so"
      IMPORTED_NO_SONAME TRUE
      INTERFACE_INCLUDE_DIRECTORIES "${TAVRIN_RKNN_ROOT}/include")
  else()
    add_library(tavrin_rknn_runtime STATIC ${PROJECT_SOURCE_DIR}/rlcontrol/npu_standin/rknn_standin.cpp)
    target_include_directories(tavrin_rknn_runtime
      PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/rlcontrol/npu_standin/include>
      PRIVATE ${PROJECT_SOURCE_DIR}/rlcontrol/include)
    target_link_libraries(tavrin_rknn_runtime PUBLIC OnnxRuntime::OnnxRuntime Threads::Threads)
  endif()
  add_library(tavrin_npu_backend STATIC ${PROJECT_SOURCE_DIR}/rlcontrol/npu/npu_backend.cpp)
  target_include_directories(tavrin_npu_backend
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/rlcontrol/npu> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/rlcontrol/include>)
  target_link_libraries(tavrin_npu_backend PUBLIC tavrin_rknn_runtime)
endif()

# Sources of a library folder; an empty folder still yields a (shell) library.
function(_tavrin_sources out dir)
  file(GLOB _s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT _s)
    set(_s ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(${out} ${_s} PARENT_SCOPE)
endfunction()

function(tavrin_add_libraries suffix definitions)
  _tavrin_sources(hw_sources hardware/src)
  add_library(tavrin_hardware${suffix} STATIC ${hw_sources})
  target_include_directories(tavrin_hardware${suffix} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/hardware/include>)
  target_compile_features(tavrin_hardware${suffix} PUBLIC cxx_std_17)
  target_compile_definitions(tavrin_hardware${suffix} PUBLIC ${TAVRIN_COMMON_DEFINITIONS} ${definitions})
  target_link_libraries(tavrin_hardware${suffix} PUBLIC
    Eigen3::Eigen yaml-cpp Boost::boost Threads::Threads tavrin_ethercat_master util)

  _tavrin_sources(ctl_sources rlcontrol/src)
  if("TAVRIN_SDK_129" IN_LIST definitions)
    # The 1.2.9 library has no fall-to-stand mode: its controller is not part of it.
    list(FILTER ctl_sources EXCLUDE REGEX "/falltostandcontroller\\.cpp$")
  endif()
  add_library(tavrin_control${suffix} STATIC ${ctl_sources})
  target_include_directories(tavrin_control${suffix} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/rlcontrol/include>)
  target_link_libraries(tavrin_control${suffix} PUBLIC
    tavrin_hardware${suffix} spdlog::spdlog fmt::fmt OnnxRuntime::OnnxRuntime)
  if(TAVRIN_NPU_BUILD)
    target_link_libraries(tavrin_control${suffix} PUBLIC tavrin_npu_backend)
  endif()
endfunction()

# The object files shipped beside the libraries, one object library each over the sources of its
# unit, compiled like the default library. Built on demand: `cmake --build <dir> --target objects`.
function(tavrin_add_object name)
  set(_sources)
  foreach(src ${ARGN})
    list(APPEND _sources ${PROJECT_SOURCE_DIR}/${src})
  endforeach()
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${_sources})
  target_link_libraries(${name} PRIVATE tavrin_control)
  add_dependencies(objects ${name})
endfunction()

add_custom_target(objects)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64" OR TAVRIN_NPU_BUILD)
  set(_arch arm64)
else()
  set(_arch x64)
endif()
tavrin_add_object(control_core_${_arch} rlcontrol/src/rlcontroller.cpp)
tavrin_add_object(controller_facade_${_arch} rlcontrol/src/controllerbase.cpp)
tavrin_add_object(standup_policy_${_arch} rlcontrol/src/falltostandcontroller.cpp)
tavrin_add_object(walk_policy_${_arch} rlcontrol/src/walkcontroller.cpp)
tavrin_add_object(run_policy_${_arch} rlcontrol/src/runcontroller.cpp)
if(_arch STREQUAL "x64")
  # The jump controller ships for x86-64 only.
  tavrin_add_object(jump_policy_x64 rlcontrol/src/jumpcontroller.cpp)
endif()
tavrin_add_object(robot_hardware_${_arch} hardware/src/RobotHardware.cpp hardware/src/orientation_tools.cpp
                  hardware/src/frame.cpp
                  hardware/src/ControlFSMData.cpp hardware/src/cppTypes.cpp)
tavrin_add_object(hardware_front_${_arch} hardware/src/Hardwarebase.cpp)
tavrin_add_object(motor_codec_${_arch} hardware/src/can_protocol_func.cpp)
tavrin_add_object(bus_config_${_arch} hardware/src/rt_ethercat_config.cpp)
tavrin_add_object(joystick_remote_${_arch} hardware/src/vavezu_driver.cpp)
tavrin_add_object(serial_remote_${_arch} hardware/src/serial_driver.cpp)
