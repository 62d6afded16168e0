#pragma once
// One place for the build variant of these sources. CMake sets the macros; code branches on the
// constants with `if constexpr` and uses `#if` only where a declaration itself differs.

namespace legged {
namespace build {

#if defined(TAVRIN_SDK_129)
// The older library linked into the Python module.
inline constexpr bool kLegacy129 = true;
inline constexpr const char* kSdkVersion = "1.2.9";
#else
inline constexpr bool kLegacy129 = false;
inline constexpr const char* kSdkVersion = "1.4.5";
#endif

#if defined(TAVRIN_NPU_BUILD)
// The arm64 build whose walking and running policies may run on the Rockchip NPU.
inline constexpr bool kNpuBuild = true;
#else
inline constexpr bool kNpuBuild = false;
#endif

#if defined(TAVRIN_ETHERCAT_SOEM)
inline constexpr bool kSoemBackend = true;
#else
inline constexpr bool kSoemBackend = false;
#endif

}  // namespace build
}  // namespace legged
