#include "policyconfig.h"

#include "gain_map_error.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <iterator>

namespace legged {

namespace {

// Entries are merged into the existing map: a reload never forgets a gain the old file set. `key`
// names the map in the error for a list or a single value in its place.
void mergeGains(const YAML::Node& node, const std::string& key, std::map<std::string, float>& gains) {
  if (!node.IsDefined() || node.IsNull()) return;
  if (!node.IsMap()) throw GainMapError(node.Mark(), key, node.IsSequence() ? "a list" : "a single value");
  for (const auto& entry : node) gains[entry.first.as<std::string>()] = entry.second.as<float>();
}

// The default angles in the order they are read: the order only decides which missing key is
// reported first. One table for the reader and for the list of required keys.
struct DefaultAngleKey {
  const char* joint;
  double RLRobotCfg::InitState::*field;
};
using S = RLRobotCfg::InitState;
constexpr DefaultAngleKey kDefaultAngleKeys[] = {
    {"arm_l1_joint", &S::arm_l1_joint}, {"arm_l2_joint", &S::arm_l2_joint},
    {"arm_l3_joint", &S::arm_l3_joint}, {"arm_l4_joint", &S::arm_l4_joint},
    {"arm_r1_joint", &S::arm_r1_joint}, {"arm_r2_joint", &S::arm_r2_joint},
    {"arm_r3_joint", &S::arm_r3_joint}, {"arm_r4_joint", &S::arm_r4_joint},
    {"leg_l1_joint", &S::leg_l1_joint}, {"leg_l2_joint", &S::leg_l2_joint},
    {"leg_l3_joint", &S::leg_l3_joint}, {"leg_l4_joint", &S::leg_l4_joint},
    {"leg_l5_joint", &S::leg_l5_joint}, {"leg_r1_joint", &S::leg_r1_joint},
    {"leg_r2_joint", &S::leg_r2_joint}, {"leg_r3_joint", &S::leg_r3_joint},
    {"leg_r4_joint", &S::leg_r4_joint}, {"leg_r5_joint", &S::leg_r5_joint},
};
static_assert(std::size(kDefaultAngleKeys) == kJointCount, "one default angle per joint");

void readDefaultAngles(YAML::Node angles, RLRobotCfg::InitState& s) {
  for (const DefaultAngleKey& key : kDefaultAngleKeys) s.*key.field = angles[key.joint].as<double>();
}

}  // namespace

const std::vector<std::vector<std::string>>& policyConfigKeys(OrientationScale orientation) {
  const auto keys = [](const char* orientationKey) {
    std::vector<std::vector<std::string>> list;
    for (const DefaultAngleKey& key : kDefaultAngleKeys) {
      list.push_back({"init_state", "default_joint_angle", key.joint});
    }
    for (const char* key : {"action_scale", "decimation", "cycle_time"}) {
      list.push_back({"control", key});
    }
    for (const char* key : {"clip_observations", "clip_actions"}) {
      list.push_back({"normalization", "clip_scales", key});
    }
    for (const char* key :
         {"lin_vel", "ang_vel", "dof_pos", "dof_vel", "height_measurements", orientationKey}) {
      list.push_back({"normalization", "obs_scales", key});
    }
    for (const char* key : {"actions_size", "observations_size", "stack_size"}) {
      list.push_back({"size", key});
    }
    for (const char* key : {"scalez", "scaley", "scalex"}) {
      list.push_back({"axis_mappings", key});
    }
    return list;
  };
  static const std::vector<std::vector<std::string>> quat = keys("quat");
  static const std::vector<std::vector<std::string>> gravity = keys("gravity");
  return orientation == OrientationScale::Quat ? quat : gravity;
}

std::string policyConfigPath(const char* file) {
  return std::filesystem::current_path().string() + file;
}

PolicySizes readPolicyConfig(const std::string& section, OrientationScale orientation,
                             RLRobotCfg& cfg) {
  return readPolicyConfig(policyConfigPath(), section, orientation, cfg);
}

PolicySizes readPolicyConfig(const std::string& path, const std::string& section,
                             OrientationScale orientation, RLRobotCfg& cfg) {
  // Mutable nodes on purpose: a missing section or key then reads as an undefined node, whose
  // conversion raises YAML::TypedBadConversion of the target type, the same exception as a value
  // of the wrong kind. Through const nodes it would be YAML::InvalidNode instead. The keys this
  // adds go into this local copy of the document only.
  YAML::Node root = YAML::LoadFile(path);
  YAML::Node policy = root[section];

  readDefaultAngles(policy["init_state"]["default_joint_angle"], cfg.initState);

  YAML::Node control = policy["control"];
  mergeGains(control["stiffness"], section + ": control: stiffness", cfg.controlCfg.stiffness);
  mergeGains(control["damping"], section + ": control: damping", cfg.controlCfg.damping);
  cfg.controlCfg.actionScale = control["action_scale"].as<float>();
  cfg.controlCfg.decimation = control["decimation"].as<int>();
  cfg.controlCfg.cycle_time = control["cycle_time"].as<float>();

  YAML::Node normalization = policy["normalization"];
  cfg.clipObs = normalization["clip_scales"]["clip_observations"].as<double>();
  cfg.clipActions = normalization["clip_scales"]["clip_actions"].as<double>();
  YAML::Node scales = normalization["obs_scales"];
  cfg.obsScales.linVel = scales["lin_vel"].as<double>();
  cfg.obsScales.angVel = scales["ang_vel"].as<double>();
  cfg.obsScales.dofPos = scales["dof_pos"].as<double>();
  cfg.obsScales.dofVel = scales["dof_vel"].as<double>();
  cfg.obsScales.heightMeasurements = scales["height_measurements"].as<double>();
  if (orientation == OrientationScale::Quat) {
    cfg.obsScales.quat = scales["quat"].as<double>();
  } else {
    cfg.obsScales.gravity = scales["gravity"].as<double>();
  }

  PolicySizes sizes;
  YAML::Node size = policy["size"];
  sizes.actionsSize = size["actions_size"].as<int>();
  sizes.observationSize = size["observations_size"].as<int>();
  sizes.stackSize = size["stack_size"].as<int>();
  YAML::Node axes = policy["axis_mappings"];
  sizes.scalez = axes["scalez"].as<float>();
  sizes.scaley = axes["scaley"].as<float>();
  sizes.scalex = axes["scalex"].as<float>();
  return sizes;
}

}  // namespace legged
