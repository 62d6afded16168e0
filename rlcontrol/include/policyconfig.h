#pragma once
// Reader of one policy's section of "/config/vora_ac.yaml" below the working directory.

#include "rlconfig.h"

#include <string>
#include <vector>

namespace legged {

// Which `obs_scales` key carries a section's orientation scale: the Euler-angle policies (walking,
// running) read `quat`, the fall-to-stand policy reads `gravity` instead.
enum class OrientationScale { Quat, Gravity };

// The section's values that size the controller itself rather than filling RLRobotCfg.
struct PolicySizes {
  int actionsSize = 0;
  int observationSize = 0;
  int stackSize = 0;
  float scalez = 0.0f;
  float scaley = 0.0f;
  float scalex = 0.0f;
};

// The policy controllers' configuration file, relative to the working directory.
inline constexpr const char* kPolicyConfigFile = "/config/vora_ac.yaml";

// A configuration file below the current working directory (no length limit), by default the
// policy configuration. Throws std::filesystem::filesystem_error when the working directory
// cannot be determined.
std::string policyConfigPath(const char* file = kPolicyConfigFile);

// The keys the reader requires inside a section, each as its path of keys below the section, in
// the order it reads them; the optional gain maps are not among them. For programs that explain a
// failed read: the YAML library's conversion error names no key.
const std::vector<std::vector<std::string>>& policyConfigKeys(OrientationScale orientation);

// Reads section `section` into `cfg`: every scalar is overwritten, the stiffness and damping maps
// gain or overwrite entries and keep those the file no longer names. Every scalar key is required;
// a missing file, section or key, a value that does not convert, or a gain map written as a list
// or a single value (an exception of its own that names the key) raises a YAML library exception
// with `cfg` partly written, so callers read into a copy they can drop.
PolicySizes readPolicyConfig(const std::string& section, OrientationScale orientation,
                             RLRobotCfg& cfg);
// The same reader on the file at `path`.
PolicySizes readPolicyConfig(const std::string& path, const std::string& section,
                             OrientationScale orientation, RLRobotCfg& cfg);

}  // namespace legged
