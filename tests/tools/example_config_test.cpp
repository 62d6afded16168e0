// The example working directory's policy configuration: every section carries every key the
// policy readers require, with values of the right kind, and its sizes fit both the controllers'
// frames and the generated policy files the example runs.
#include <gtest/gtest.h>

#include "OrtApiInit.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The eighteen joint names that each section must list under init_state/default_joint_angle,
// control/stiffness and control/damping. The first test checks every name in every section.
const std::vector<std::string> kJointNames = {
    "arm_l1_joint", "arm_l2_joint", "arm_l3_joint", "arm_l4_joint", "leg_l1_joint",
    "leg_l2_joint", "leg_l3_joint", "leg_l4_joint", "leg_l5_joint", "arm_r1_joint",
    "arm_r2_joint", "arm_r3_joint", "arm_r4_joint", "leg_r1_joint", "leg_r2_joint",
    "leg_r3_joint", "leg_r4_joint", "leg_r5_joint"};

// Selects which conversion expectConverts tries on a scalar node: as<double>, as<float> or
// as<int>.
enum class Kind { Double, Float, Int };

// A scalar key, given as its path of nested map keys below the section, and the kind it must
// convert to.
struct Key {
  std::vector<std::string> path;
  Kind kind;
};

// The scalar keys every section needs (the orientation scale comes separately).
const std::vector<Key> kScalarKeys = {
    {{"control", "action_scale"}, Kind::Float},
    {{"control", "decimation"}, Kind::Int},
    {{"control", "cycle_time"}, Kind::Float},
    {{"normalization", "clip_scales", "clip_observations"}, Kind::Double},
    {{"normalization", "clip_scales", "clip_actions"}, Kind::Double},
    {{"normalization", "obs_scales", "lin_vel"}, Kind::Double},
    {{"normalization", "obs_scales", "ang_vel"}, Kind::Double},
    {{"normalization", "obs_scales", "dof_pos"}, Kind::Double},
    {{"normalization", "obs_scales", "dof_vel"}, Kind::Double},
    {{"normalization", "obs_scales", "height_measurements"}, Kind::Double},
    {{"size", "actions_size"}, Kind::Int},
    {{"size", "observations_size"}, Kind::Int},
    {{"size", "stack_size"}, Kind::Int},
    {{"axis_mappings", "scalez"}, Kind::Float},
    {{"axis_mappings", "scaley"}, Kind::Float},
    {{"axis_mappings", "scalex"}, Kind::Float},
};

// One section to check: its YAML file, its top-level name, the obs_scales key that holds its
// orientation scale, and the sizes it is compared against.
struct Section {
  const char* file;
  const char* name;
  const char* orientationScale;  // "quat" or "gravity"
  int observationsSize;          // the controller's frame
  int actionsSize;
  int modelOutputs;              // of the generated policy
};

// The run frame is 46 entries plus one per action; fall-to-stand commands 18 joints from a
// model that drives 14 of them.
const Section kSections[] = {
    {"vora_ac.yaml", "walk", "quat", 38, 10, 10},
    {"vora_ac.yaml", "run", "quat", 46 + 18, 18, 18},
    {"vora_ac.yaml", "falltostand", "gravity", 48, 18, 14},
    {"vora_user.yaml", "user", "quat", 40, 10, 10},
};

// Reads the example files from the source tree named at build time by TAVRIN_SOURCE_DIR.
std::string configPath(const char* file) {
  return std::string(TAVRIN_SOURCE_DIR) + "/example/config/" + file;
}

// Walks the path one key at a time. reset() rebinds the local node to the child, whereas plain
// assignment on a yaml-cpp node writes into the node it refers to. A missing key yields an
// undefined node, which expectConverts then reports as missing.
YAML::Node at(YAML::Node node, const std::vector<std::string>& path) {
  for (const std::string& key : path) node.reset(node[key]);
  return node;
}

// Builds the label for failure messages; for example, {"control", "decimation"} gives
// "control/decimation".
std::string joined(const std::vector<std::string>& path) {
  std::string text;
  for (const std::string& key : path) text += (text.empty() ? "" : "/") + key;
  return text;
}

// ASSERT_TRUE returns only from this helper. A missing key therefore stops the checks for that one
// key, and the loops go on to the next.
void expectConverts(const YAML::Node& node, Kind kind, const std::string& where) {
  ASSERT_TRUE(node.IsDefined() && node.IsScalar()) << where << " is missing";
  switch (kind) {
    case Kind::Double: EXPECT_NO_THROW(node.as<double>()) << where; break;
    case Kind::Float: EXPECT_NO_THROW(node.as<float>()) << where; break;
    case Kind::Int: EXPECT_NO_THROW(node.as<int>()) << where; break;
  }
}

// Returns the shape of the model's first input or output tensor. A dynamic dimension reads as -1,
// so it would not equal the expected batch size of 1.
std::vector<int64_t> firstShape(Ort::Session& session, bool input) {
  Ort::TypeInfo info = input ? session.GetInputTypeInfo(0) : session.GetOutputTypeInfo(0);
  return info.GetTensorTypeAndShapeInfo().GetShape();
}

TEST(ExampleConfig, EverySectionHoldsEveryRequiredKey) {
  for (const Section& s : kSections) {
    SCOPED_TRACE(std::string(s.file) + " " + s.name);
    const YAML::Node section = YAML::LoadFile(configPath(s.file))[s.name];
    ASSERT_TRUE(section.IsMap());

    for (const std::string& joint : kJointNames) {
      expectConverts(section["init_state"]["default_joint_angle"][joint], Kind::Double, joint);
      expectConverts(section["control"]["stiffness"][joint], Kind::Float, "stiffness " + joint);
      expectConverts(section["control"]["damping"][joint], Kind::Float, "damping " + joint);
    }
    for (const Key& key : kScalarKeys) {
      expectConverts(at(section, key.path), key.kind, joined(key.path));
    }
    // The orientation scale is looked up by the key the table names, "quat" or "gravity", because
    // sections differ there.
    expectConverts(section["normalization"]["obs_scales"][s.orientationScale], Kind::Double,
                   s.orientationScale);
  }
}

TEST(ExampleConfig, SizesFitTheControllersAndTheGeneratedPolicies) {
  legged::ensureOrtApi();
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "example_config_test");
  for (const Section& s : kSections) {
    SCOPED_TRACE(std::string(s.file) + " " + s.name);
    const YAML::Node section = YAML::LoadFile(configPath(s.file))[s.name];
    const int observations = section["size"]["observations_size"].as<int>();
    const int actions = section["size"]["actions_size"].as<int>();
    const int stack = section["size"]["stack_size"].as<int>();
    EXPECT_EQ(observations, s.observationsSize);
    EXPECT_EQ(actions, s.actionsSize);
    EXPECT_GE(stack, 1);
    EXPECT_GE(section["control"]["decimation"].as<int>(), 1);
    EXPECT_GT(section["control"]["cycle_time"].as<float>(), 0.0f);
    EXPECT_GT(section["normalization"]["clip_scales"]["clip_actions"].as<double>(), 0.0);
    EXPECT_GT(section["normalization"]["clip_scales"]["clip_observations"].as<double>(), 0.0);

    const std::string model = std::string(TAVRIN_POLICY_DIR) + "/policy_" + s.name + ".onnx";
    // Opens the generated file policy_<name>.onnx. A missing or unreadable file throws, which
    // fails the test.
    Ort::Session session(env, model.c_str(), Ort::SessionOptions{});
    // The input holds stack_size observation frames side by side. For example, a stack of 3 with
    // the walk frame of 38 must give {1, 114}.
    EXPECT_EQ(firstShape(session, true), (std::vector<int64_t>{1, int64_t{stack} * observations}));
    // The output is compared with modelOutputs rather than actions_size, because falltostand's
    // model yields 14 values while its section commands 18 joints.
    EXPECT_EQ(firstShape(session, false), (std::vector<int64_t>{1, s.modelOutputs}));
  }
}

}  // namespace
