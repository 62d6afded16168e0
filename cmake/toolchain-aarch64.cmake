# Cross build for arm64 (the NPU board): Debian's aarch64-linux-gnu toolchain, the arm64
# development packages that scripts/setup.sh unpacks into .deps/sysroot-arm64, and qemu-user to
# run the test programs on this machine.
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
#         -DTAVRIN_NPU_BUILD=ON -DTAVRIN_BUILD_PYTHON=OFF -DTAVRIN_BUILD_BENCH=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

get_filename_component(_tavrin_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(TAVRIN_ARM64_SYSROOT "${_tavrin_root}/.deps/sysroot-arm64" CACHE PATH
    "arm64 development packages unpacked by scripts/setup.sh")
set(TAVRIN_ARM64_LIBC "/usr/aarch64-linux-gnu" CACHE PATH "the cross toolchain's C library")

# Headers, libraries and CMake packages come from the arm64 folders only; programs (Python, the
# policy generator) are this machine's.
set(CMAKE_FIND_ROOT_PATH "${TAVRIN_ARM64_SYSROOT}" "${TAVRIN_ARM64_LIBC}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The ONNX Runtime SDK lives outside both roots (its own finder names the folder).
list(APPEND CMAKE_FIND_ROOT_PATH "${_tavrin_root}/.deps/onnxruntime")

# Test programs (and gtest_discover_tests) run under user-mode emulation: the toolchain's C
# library through -L, the sysroot's shared libraries through the guest's library path.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-aarch64 -L "${TAVRIN_ARM64_LIBC}"
    -E "LD_LIBRARY_PATH=${TAVRIN_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${_tavrin_root}/.deps/onnxruntime/lib-arm64")
