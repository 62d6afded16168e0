# Finds the static SOEM master built by scripts/setup.sh. Defines SOEM::soem.
set(SOEM_ROOT "${SOEM_ROOT}" CACHE PATH "SOEM install folder")
if(NOT SOEM_ROOT)
  set(SOEM_ROOT "${CMAKE_SOURCE_DIR}/.deps/soem")
endif()

find_path(SOEM_INCLUDE_DIR ethercat.h PATHS "${SOEM_ROOT}/include/soem" NO_DEFAULT_PATH)
find_library(SOEM_LIBRARY NAMES soem PATHS "${SOEM_ROOT}/lib" NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(SOEM REQUIRED_VARS SOEM_LIBRARY SOEM_INCLUDE_DIR)

if(SOEM_FOUND AND NOT TARGET SOEM::soem)
  find_package(Threads REQUIRED)
  add_library(SOEM::soem STATIC IMPORTED)
  set_target_properties(SOEM::soem PROPERTIES
    IMPORTED_LOCATION "${SOEM_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${SOEM_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;rt")
endif()
