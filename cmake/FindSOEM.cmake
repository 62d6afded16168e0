# Finds the static SOEM master built by scripts/setup.sh. Defines SOEM::soem.
# setup.sh builds it twice from the same sources: .deps/soem for x86-64 and .deps/soem-arm64 for
# the arm64 cross build; the target architecture picks one. SOEM_ROOT names another folder
# (include/soem/ethercat.h, lib/libsoem.a), e.g. a board's own build.
set(SOEM_ROOT "${SOEM_ROOT}" CACHE PATH "SOEM install folder (include/soem, lib)")
# The kit's .deps folder beside this file's folder, also when the kit is a subproject of another.
get_filename_component(_soem_kit_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(_soem_default_root "${_soem_kit_root}/.deps/soem-arm64")
  set(_soem_setup "bash scripts/setup.sh --arm64")
else()
  set(_soem_default_root "${_soem_kit_root}/.deps/soem")
  set(_soem_setup "bash scripts/setup.sh")
endif()
if(SOEM_ROOT)
  set(_soem_root "${SOEM_ROOT}")
else()
  set(_soem_root "${_soem_default_root}")
endif()

# The folder is named in full: a cross build's find root (the arm64 sysroot) does not apply to it.
find_path(SOEM_INCLUDE_DIR ethercat.h PATHS "${_soem_root}/include/soem"
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_library(SOEM_LIBRARY NAMES soem PATHS "${_soem_root}/lib" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(SOEM REQUIRED_VARS SOEM_LIBRARY SOEM_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "no SOEM in ${_soem_root}: ${_soem_setup} builds it there, or set SOEM_ROOT")

if(SOEM_FOUND AND NOT TARGET SOEM::soem)
  find_package(Threads REQUIRED)
  add_library(SOEM::soem STATIC IMPORTED)
  set_target_properties(SOEM::soem PROPERTIES
    IMPORTED_LOCATION "${SOEM_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${SOEM_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;rt")
endif()
