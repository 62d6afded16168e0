// The policy configuration reader and the load-time size checks.
#include "file_fault.h"
#include "policy_test_support.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <typeinfo>

namespace {

using legged::OrientationScale;
using legged::RLRobotCfg;
using policytest::Section;

// Each test writes its own configuration with writeConfig and reads it back, so tests share no
// values.
class PolicyConfigTest : public policytest::PolicyWorkdir {};

// Every scalar is given a value that differs from the walking section's, so a field the reader
// skips or mixes up shows as a mismatch.
TEST_F(PolicyConfigTest, CompleteSectionFillsEveryField) {
  Section s = policytest::walkSection();
  s.actionScale = "0.5";
  s.decimation = "4";
  s.cycleTime = "0.7";
  s.clipObs = "18";
  s.clipActions = "5.5";
  s.linVel = "2.1";
  s.angVel = "0.3";
  s.dofPos = "1.1";
  s.dofVel = "0.06";
  s.quat = "0.9";
  s.heightMeasurements = "4";
  s.scalex = "1.5";
  s.scaley = "0.5";
  s.scalez = "0.25";
  writeConfig({s});

  RLRobotCfg cfg;
  const legged::PolicySizes sizes = legged::readPolicyConfig("walk", OrientationScale::Quat, cfg);
  const auto angles = legged::toArray(cfg.initState);
  // Default joint angles are compared one by one, and the joint index goes into the failure
  // message.
  for (size_t j = 0; j < angles.size(); ++j) EXPECT_DOUBLE_EQ(angles[j], s.defaults[j]) << j;
  EXPECT_FLOAT_EQ(cfg.controlCfg.stiffness.at("leg_l3_joint"), 36.0f);
  EXPECT_FLOAT_EQ(cfg.controlCfg.damping.at("arm_r1_joint"), 1.9f);
  EXPECT_FLOAT_EQ(cfg.controlCfg.actionScale, 0.5f);
  EXPECT_EQ(cfg.controlCfg.decimation, 4);
  EXPECT_FLOAT_EQ(cfg.controlCfg.cycle_time, 0.7f);
  EXPECT_DOUBLE_EQ(cfg.clipObs, 18.0);
  EXPECT_DOUBLE_EQ(cfg.clipActions, 5.5);
  EXPECT_DOUBLE_EQ(cfg.obsScales.linVel, 2.1);
  EXPECT_DOUBLE_EQ(cfg.obsScales.angVel, 0.3);
  EXPECT_DOUBLE_EQ(cfg.obsScales.dofPos, 1.1);
  EXPECT_DOUBLE_EQ(cfg.obsScales.dofVel, 0.06);
  EXPECT_DOUBLE_EQ(cfg.obsScales.quat, 0.9);
  // A section read with OrientationScale::Quat fills the quat scale, so the gravity scale is
  // expected to stay at 0.0.
  EXPECT_DOUBLE_EQ(cfg.obsScales.gravity, 0.0);
  EXPECT_DOUBLE_EQ(cfg.obsScales.heightMeasurements, 4.0);
  // The sizes are not set above; 10 actions, 38 observations and a stack of 5 come from
  // walkSection itself.
  EXPECT_EQ(sizes.actionsSize, 10);
  EXPECT_EQ(sizes.observationSize, 38);
  EXPECT_EQ(sizes.stackSize, 5);
  EXPECT_FLOAT_EQ(sizes.scalex, 1.5f);
  EXPECT_FLOAT_EQ(sizes.scaley, 0.5f);
  EXPECT_FLOAT_EQ(sizes.scalez, 0.25f);
}

// With OrientationScale::Gravity the reader needs the gravity key; the second write swaps it for
// quat, and the read fails on the missing double.
TEST_F(PolicyConfigTest, FallToStandSectionReadsGravityInsteadOfQuat) {
  Section s = policytest::fallSection();
  s.gravity = "0.75";
  writeConfig({s});
  RLRobotCfg cfg;
  legged::readPolicyConfig("falltostand", OrientationScale::Gravity, cfg);
  EXPECT_DOUBLE_EQ(cfg.obsScales.gravity, 0.75);

  s.withGravity = false;
  s.withQuat = true;
  writeConfig({s});
  EXPECT_THROW(legged::readPolicyConfig("falltostand", OrientationScale::Gravity, cfg),
               YAML::TypedBadConversion<double>);
}

// What reading the walking section raised, when it raised a conversion exception.
const std::type_info* conversionRaised() {
  // Returns the dynamic type of the exception: typeid(e) on a reference names the exact
  // TypedBadConversion<T> thrown. Any other exception gives typeid(void), which matches no case,
  // and a read that succeeds gives nullptr.
  RLRobotCfg cfg;
  try {
    legged::readPolicyConfig("walk", OrientationScale::Quat, cfg);
  } catch (const YAML::BadConversion& e) {
    return &typeid(e);
  } catch (...) {
    return &typeid(void);
  }
  return nullptr;
}

// A key to leave out, with the exception its absence must raise.
struct MissingKeyCase {
  const char* key;
  // Held by reference, since typeid yields objects that live for the whole program.
  const std::type_info& raised;  // the conversion of the key's own type
};

// Every scalar is required, even those the policy does not use; a missing key raises the
// conversion exception of its type, as a value of the wrong kind does.
TEST_F(PolicyConfigTest, MissingScalarKeyRaisesItsTypesConversion) {
  // Keys are slash-separated paths below the section; each expected type is the type that key is
  // read as.
  const MissingKeyCase cases[] = {
      {"control/cycle_time", typeid(YAML::TypedBadConversion<float>)},
      {"control/action_scale", typeid(YAML::TypedBadConversion<float>)},
      {"control/decimation", typeid(YAML::TypedBadConversion<int>)},
      {"clip_observations", typeid(YAML::TypedBadConversion<double>)},
      {"clip_actions", typeid(YAML::TypedBadConversion<double>)},
      {"lin_vel", typeid(YAML::TypedBadConversion<double>)},
      {"height_measurements", typeid(YAML::TypedBadConversion<double>)},
      {"quat", typeid(YAML::TypedBadConversion<double>)},
      {"stack_size", typeid(YAML::TypedBadConversion<int>)},
      {"scalez", typeid(YAML::TypedBadConversion<float>)},
      {"default/leg_r5_joint", typeid(YAML::TypedBadConversion<double>)},
      {"default/arm_l1_joint", typeid(YAML::TypedBadConversion<double>)},
  };
  for (const MissingKeyCase& c : cases) {
    // A fresh section on each pass, so exactly one key is missing per read.
    Section s = policytest::walkSection();
    s.omit.insert(c.key);
    writeConfig({s});
    const std::type_info* raised = conversionRaised();
    // ASSERT ends the loop at the first key whose absence went unnoticed, and the key goes into
    // the message.
    ASSERT_NE(raised, nullptr) << c.key << ": nothing raised";
    EXPECT_EQ(*raised, c.raised) << c.key << ": raised " << raised->name();
  }
}

TEST_F(PolicyConfigTest, ValuesThatDoNotConvertRaiseAndIntegersReadAsReals) {
  Section s = policytest::walkSection();
  // "1.5" is a real number, so reading decimation as int must throw rather than truncate.
  s.decimation = "1.5";
  writeConfig({s});
  RLRobotCfg cfg;
  EXPECT_THROW(legged::readPolicyConfig("walk", OrientationScale::Quat, cfg),
               YAML::TypedBadConversion<int>);

  // The section is rebuilt so that decimation is valid again and only the real-valued keys vary.
  s = policytest::walkSection();
  s.actionScale = "1";
  s.clipActions = "3";
  writeConfig({s});
  legged::readPolicyConfig("walk", OrientationScale::Quat, cfg);
  EXPECT_FLOAT_EQ(cfg.controlCfg.actionScale, 1.0f);
  EXPECT_DOUBLE_EQ(cfg.clipActions, 3.0);
}

TEST_F(PolicyConfigTest, MissingFileOrSectionRaises) {
  RLRobotCfg cfg;
  // No configuration file has been written yet, so loading the file itself fails.
  EXPECT_THROW(legged::readPolicyConfig("walk", OrientationScale::Quat, cfg), YAML::BadFile);
  // The first value read is the first default joint angle.
  writeConfig({policytest::runSection()});
  // The file now holds only a run section, so "walk" has no node and the first conversion
  // attempted, a double, fails.
  EXPECT_THROW(legged::readPolicyConfig("walk", OrientationScale::Quat, cfg),
               YAML::TypedBadConversion<double>);
}

// Gain maps may be absent, and a later read adds to the maps already in cfg instead of replacing
// them.
TEST_F(PolicyConfigTest, GainMapsAreOptionalAndMergeAcrossReads) {
  Section s = policytest::walkSection();
  s.omit = {"control/stiffness", "control/damping"};
  writeConfig({s});
  RLRobotCfg cfg;
  legged::readPolicyConfig("walk", OrientationScale::Quat, cfg);
  EXPECT_TRUE(cfg.controlCfg.stiffness.empty());

  s = policytest::walkSection();
  writeConfig({s});
  legged::readPolicyConfig("walk", OrientationScale::Quat, cfg);
  // Trace: the first full read stored leg_l2_joint = 35; the third file lacks it and sets
  // leg_l1_joint to 99, so cfg ends with 35 and 99.
  s.stiffness.erase("leg_l2_joint");
  s.stiffness["leg_l1_joint"] = "99";
  writeConfig({s});
  legged::readPolicyConfig("walk", OrientationScale::Quat, cfg);
  EXPECT_FLOAT_EQ(cfg.controlCfg.stiffness.at("leg_l2_joint"), 35.0f);  // kept from the first file
  EXPECT_FLOAT_EQ(cfg.controlCfg.stiffness.at("leg_l1_joint"), 99.0f);
}

// A gain map written as a list or a single value: the YAML library's own iteration error ("invalid
// node") names nothing; the read names the key and what it must hold, and the file fault text
// adds the file and the line.
TEST_F(PolicyConfigTest, GainMapThatIsNoMapNamesTheKey) {
  // Each case names the text to replace, its replacement, the key path the message must name, and
  // how the message describes the wrong value.
  const struct {
    const char* map;
    const char* replacement;
    const char* key;
    const char* found;
  } cases[] = {
      {"    stiffness:\n", "    stiffness: [60, 60]\n    unused:\n", "walk: control: stiffness", "a list"},
      {"    damping:\n", "    damping: 2\n    unused:\n", "walk: control: damping", "a single value"},
  };
  // SCOPED_TRACE tags each failure with the key of the case that produced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string text = policytest::walkSection().yaml();
    const size_t at = text.find(c.map);
    ASSERT_NE(at, std::string::npos);
    // The replacement ends with "unused:", so the joint lines that followed the map stay nested
    // under a key and the file still parses.
    text.replace(at, std::string(c.map).size(), c.replacement);
    std::ofstream(legged::policyConfigPath(), std::ios::trunc) << text;
    const std::string line = std::to_string(std::count(text.begin(), text.begin() + at, '\n') + 1);
    const std::string problem =
        std::string(" is ") + c.found + "; it must map joint names to values (leg_l1_joint: 60)";
    RLRobotCfg cfg;
    try {
      legged::readPolicyConfig("walk", OrientationScale::Quat, cfg);
      // Reached only when the bad map was accepted.
      ADD_FAILURE() << "read";
    } catch (const YAML::Exception& e) {
      const std::string what = e.what();
      // rfind with position 0 checks a prefix: the library's message must start with the line and
      // column.
      EXPECT_EQ(what.rfind("yaml-cpp: error at line " + line + ", column ", 0), 0u) << what;
      EXPECT_NE(what.find(std::string(": \"") + c.key + "\"" + problem), std::string::npos) << what;
      // The file fault text must carry the path, the quoted key, the same line and the same
      // problem sentence.
      EXPECT_EQ(legged::describeFileFault(e, legged::policyLoadStep("walk", modelFolder())).message,
                "cannot read the configuration file " + legged::policyConfigPath() +
                    ": the value of \"" + c.key + "\" (line " + line + ")" + problem);
    }
  }
}

// The file is looked up again below the working directory at each read, so changing directory
// between reads changes the file read.
TEST_F(PolicyConfigTest, FileIsFoundBelowTheWorkingDirectoryOfEachRead) {
  Section s = policytest::walkSection();
  s.decimation = "2";
  writeConfig({s});
  RLRobotCfg cfg;
  legged::readPolicyConfig("walk", OrientationScale::Quat, cfg);
  EXPECT_EQ(cfg.controlCfg.decimation, 2);

  // A second directory with a path far longer than 256 bytes.
  std::filesystem::path deep = root();
  // Six components of 60 characters add 360 characters plus separators to the root, well past 256.
  for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep / "config");
  ASSERT_GT(deep.string().size(), 256u);
  s.decimation = "7";
  std::ofstream(deep / "config" / "vora_ac.yaml") << s.yaml();
  // From here on, relative paths resolve below the long directory.
  std::filesystem::current_path(deep);
  legged::readPolicyConfig("walk", OrientationScale::Quat, cfg);
  EXPECT_EQ(cfg.controlCfg.decimation, 7);
}

// The key list that error messages rely on is what the reader requires: without any one listed
// key the read fails, and the message names that key with its section. A null value under a key
// (a section left empty) names the first required key below it.
TEST_F(PolicyConfigTest, KeyListNamesEveryRequiredKeyWithItsSection) {
  // Each section is paired with the orientation it is read with, since that decides whether quat
  // or gravity is required.
  const std::pair<Section, OrientationScale> sections[] = {
      {policytest::walkSection(), OrientationScale::Quat},
      {policytest::fallSection(), OrientationScale::Gravity},
  };
  for (const auto& [section, orientation] : sections) {
    writeConfig({section});
    const std::string file = legged::policyConfigPath();
    const legged::FileStep step = legged::policyLoadStep(section.name, modelFolder());
    RLRobotCfg cfg;
    ASSERT_NO_THROW(legged::readPolicyConfig(section.name, orientation, cfg));
    const auto& keys = legged::policyConfigKeys(orientation);
    // The key list must hold exactly 35 paths per orientation.
    ASSERT_EQ(keys.size(), 35u);
    for (const std::vector<std::string>& key : keys) {
      std::string name = section.name;
      for (const std::string& k : key) name += ": " + k;
      SCOPED_TRACE(name);
      YAML::Node root = YAML::LoadFile(file);
      YAML::Node parent = root[section.name];
      // reset rebinds the handle to the child; assigning a yaml-cpp Node would instead overwrite
      // the value in the tree.
      for (size_t i = 0; i + 1 < key.size(); ++i) parent.reset(parent[key[i]]);
      // remove returns false when the key is absent, which would mean a listed path is not in the
      // written section.
      ASSERT_TRUE(parent.remove(key.back()));
      std::ofstream(file, std::ios::trunc) << YAML::Dump(root) << "\n";
      try {
        legged::readPolicyConfig(section.name, orientation, cfg);
        ADD_FAILURE() << "read without the key";
      } catch (const YAML::BadConversion& e) {
        EXPECT_EQ(legged::describeFileFault(e, step).message,
                  "cannot read the configuration file " + file + ": the key \"" + name +
                      "\" is missing");
      }
      // The complete section is restored before the next key is taken out.
      writeConfig({section});
    }
  }

  // A section with no value is null, so the message must name the first required key, init_state.
  std::ofstream(legged::policyConfigPath(), std::ios::trunc) << "walk:\n";
  RLRobotCfg cfg;
  try {
    legged::readPolicyConfig("walk", OrientationScale::Quat, cfg);
    ADD_FAILURE() << "read an empty section";
  } catch (const YAML::BadConversion& e) {
    EXPECT_EQ(legged::describeFileFault(e, legged::policyLoadStep("walk", modelFolder())).message,
              "cannot read the configuration file " + legged::policyConfigPath() +
                  ": the key \"walk: init_state\" is missing");
  }
}

// The converse: every key whose absence fails the read is in the list, so a key the reader starts
// to require cannot be left out of the messages. Each scalar of a complete section is taken out in
// turn; the keys found required must be exactly the listed ones.
void collectScalarPaths(const YAML::Node& node, std::vector<std::string>& path,
                        std::vector<std::vector<std::string>>& out) {
  // Anything that is not a map, scalar or list alike, counts as one leaf, and its key path is
  // recorded.
  if (!node.IsMap()) {
    out.push_back(path);
    return;
  }
  for (const auto& entry : node) {
    path.push_back(entry.first.as<std::string>());
    collectScalarPaths(entry.second, path, out);
    path.pop_back();
  }
}

// Both directions together: the keys whose absence fails the read must equal the listed keys as a
// set.
TEST_F(PolicyConfigTest, EveryKeyTheReaderRequiresIsListed) {
  const std::pair<Section, OrientationScale> sections[] = {
      {policytest::walkSection(), OrientationScale::Quat},
      {policytest::fallSection(), OrientationScale::Gravity},
  };
  for (const auto& [section, orientation] : sections) {
    SCOPED_TRACE(section.name);
    writeConfig({section});
    const std::string file = legged::policyConfigPath();
    std::vector<std::vector<std::string>> scalars;
    std::vector<std::string> path;
    collectScalarPaths(YAML::LoadFile(file)[section.name], path, scalars);
    std::set<std::vector<std::string>> required;
    for (const std::vector<std::string>& key : scalars) {
      YAML::Node root = YAML::LoadFile(file);
      YAML::Node parent = root[section.name];
      for (size_t i = 0; i + 1 < key.size(); ++i) parent.reset(parent[key[i]]);
      ASSERT_TRUE(parent.remove(key.back()));
      std::ofstream(file, std::ios::trunc) << YAML::Dump(root) << "\n";
      RLRobotCfg cfg;
      try {
        legged::readPolicyConfig(section.name, orientation, cfg);
      } catch (const YAML::Exception&) {
        // Any yaml-cpp exception marks the key as required, not only conversion failures.
        required.insert(key);
      }
      writeConfig({section});
    }
    const auto& listed = legged::policyConfigKeys(orientation);
    EXPECT_EQ(required, std::set<std::vector<std::string>>(listed.begin(), listed.end()));
  }
}

// One call to policySizeProblem with the sizes and timing given, and the exact text expected back.
struct SizeCase {
  const char* what;
  int actions;
  int observations;
  int stack;
  int decimation;
  float cycleTime;
  const char* problem;  // empty: accepted
};

TEST(PolicySizeCheck, RefusesSizesTheFrameCannotHold) {
  const legged::PolicyLayout walk{"id", "/f", "walk", OrientationScale::Quat, 38, false, 10, 10, 0, false};
  // In the run cases the frame grows with the action count: 18 actions need 64 observations and 12
  // need 58, that is 46 plus actions.
  const legged::PolicyLayout run{"id", "/f", "run", OrientationScale::Quat, 46, true, 1, 18, 0, true};
  const SizeCase walkCases[] = {
      {"fits", 10, 38, 5, 4, 0.0f, ""},
      {"decimation 0", 10, 38, 5, 0, 0.0f, "decimation must be at least 1, got 0"},
      {"stack 0", 10, 38, 0, 1, 0.0f, "stack_size must be at least 1, got 0"},
      {"12 actions", 12, 38, 5, 1, 0.0f, "actions_size must be 10, got 12"},
      {"40 observations", 10, 40, 5, 1, 0.0f,
       "observations_size must be 38 for this policy's frame, got 40"},
  };
  for (const auto& c : walkCases) {
    legged::PolicySizes sizes{c.actions, c.observations, c.stack, 1, 1, 1};
    RLRobotCfg cfg;
    cfg.controlCfg.decimation = c.decimation;
    cfg.controlCfg.cycle_time = c.cycleTime;
    // An empty problem string means the sizes are accepted.
    EXPECT_EQ(legged::policySizeProblem(walk, sizes, cfg), c.problem) << c.what;
  }
  const SizeCase runCases[] = {
      {"fits", 18, 64, 5, 1, 0.5f, ""},
      {"fewer actions, shorter frame", 12, 58, 5, 1, 0.5f, ""},
      {"cycle_time 0", 18, 64, 5, 1, 0.0f, "cycle_time must be positive, got 0"},
      {"19 actions", 19, 65, 5, 1, 0.5f, "actions_size must be 1 to 18, got 19"},
      {"frame off by one", 18, 63, 5, 1, 0.5f,
       "observations_size must be 64 for this policy's frame with actions_size 18, got 63"},
  };
  for (const auto& c : runCases) {
    legged::PolicySizes sizes{c.actions, c.observations, c.stack, 1, 1, 1};
    RLRobotCfg cfg;
    cfg.controlCfg.decimation = c.decimation;
    cfg.controlCfg.cycle_time = c.cycleTime;
    EXPECT_EQ(legged::policySizeProblem(run, sizes, cfg), c.problem) << c.what;
  }
}

TEST(PolicySizeCheck, ModelShapesMustBeFixedAndHoldTheValues) {
  // The flag set to true demands the exact count, which inputs need; false accepts any output
  // holding at least the count. 190 is the 38-value frame times a stack of 5.
  EXPECT_EQ(legged::tensorShapeProblem("model input 0", {1, 190}, 190, true), "");
  EXPECT_EQ(legged::tensorShapeProblem("model input 0", {-1, 190}, 190, true),
            "model input 0 has a free or empty dimension in its shape [-1, 190]");
  EXPECT_EQ(legged::tensorShapeProblem("model input 0", {1, 190}, 152, true),
            "model input 0 [1, 190] holds 190 values, the policy needs 152");
  EXPECT_EQ(legged::tensorShapeProblem("model output 0", {1, 18}, 14, false), "");
  EXPECT_EQ(legged::tensorShapeProblem("model output 0", {1, 10}, 14, false),
            "model output 0 [1, 10] holds 10 values, the policy needs at least 14");
  // A product of dimensions beyond 64 bits must not wrap around into an acceptable count.
  EXPECT_EQ(legged::tensorShapeProblem("model output 0", {4294967297, 4294967296}, 14, false),
            "model output 0 [4294967297, 4294967296] holds too many values");
}

// Values outside the bounds are clamped, and NaN must come out as the upper bound rather than pass
// through.
TEST(PolicyClip, NanBecomesTheUpperBound) {
  EXPECT_EQ(legged::clipPolicyValue(5.0, -1.0, 1.0), 1.0);
  EXPECT_EQ(legged::clipPolicyValue(-5.0, -1.0, 1.0), -1.0);
  EXPECT_EQ(legged::clipPolicyValue(0.25, -1.0, 1.0), 0.25);
  EXPECT_EQ(legged::clipPolicyValue(std::nan(""), -1.0, 1.0), 1.0);
}

}  // namespace
