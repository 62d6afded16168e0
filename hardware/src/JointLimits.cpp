#include "JointLimits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// One per-model limit list, as doubles whatever the record stores.
struct LimitList {
  const char* key;
  std::vector<double> values;
  ControlFSMData::JointTable ControlFSMData::*target;
};

// A range is checked as a pair: the codec divides by max - min, in single precision.
// The currents are filled like the others but no path reads them (the codec scales by velocity
// and torque), so a stored configuration that leaves them as placeholders must still start: a
// current range that could not be used only gets a warning.
struct LimitRange {
  int max_list;
  int min_list;
  bool used_by_codec;
};

// One limb's rows of the bus joint order and the lists its joints read.
struct LimbSource {
  const char* limb;
  int first_bus_id;
  int joints;
  const char* type_key;
  const std::vector<int>* types;
  const char* dir_key;
  const std::vector<int>* dirs;
};

struct MotorTables {
  std::array<LimitList, 6> limits;
  std::array<LimbSource, 4> limbs;
};

constexpr std::array<LimitRange, 3> kRanges{{{0, 1, false}, {2, 3, true}, {4, 5, true}}};

template <typename T>
std::vector<double> asDoubles(const std::vector<T>& list) {
  return std::vector<double>(list.begin(), list.end());
}

// The arms take their direction signs from the first entries of the leg list of the same side;
// the arm direction lists of the configuration are not used.
template <typename Config>
MotorTables motorTablesOf(const Config& c) {
  return MotorTables{
      {{{"motor_max_current", asDoubles(c.motor_max_current), &ControlFSMData::joint_max_current_},
        {"motor_min_current", asDoubles(c.motor_min_current), &ControlFSMData::joint_min_current_},
        {"motor_max_torque", asDoubles(c.motor_max_torque), &ControlFSMData::joint_max_torque_},
        {"motor_min_torque", asDoubles(c.motor_min_torque), &ControlFSMData::joint_min_torque_},
        {"motor_max_velocity", asDoubles(c.motor_max_velocity),
         &ControlFSMData::joint_max_velocity_},
        {"motor_min_velocity", asDoubles(c.motor_min_velocity),
         &ControlFSMData::joint_min_velocity_}}},
      {{{"right arm", 0, 4, "right_arm_motor_type", &c.right_arm_motor_type, "right_leg_motor_dir",
         &c.right_leg_motor_dir},
        {"left arm", 4, 4, "left_arm_motor_type", &c.left_arm_motor_type, "left_leg_motor_dir",
         &c.left_leg_motor_dir},
        {"right leg", 8, 5, "right_leg_motor_type", &c.right_leg_motor_type, "right_leg_motor_dir",
         &c.right_leg_motor_dir},
        {"left leg", 13, 5, "left_leg_motor_type", &c.left_leg_motor_type, "left_leg_motor_dir",
         &c.left_leg_motor_dir}}}};
}

std::string describe(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string describe(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string limbListError(const LimbSource& limb) {
  if (static_cast<int>(limb.types->size()) < limb.joints) {
    return describe("hwconfig: %s holds %zu entries, the %s needs %d", limb.type_key,
                    limb.types->size(), limb.limb, limb.joints);
  }
  if (static_cast<int>(limb.dirs->size()) < limb.joints) {
    return describe("hwconfig: %s holds %zu entries, the %s needs %d", limb.dir_key,
                    limb.dirs->size(), limb.limb, limb.joints);
  }
  return {};
}

std::string modelIndexError(const MotorTables& tables, const LimbSource& limb, int column) {
  const int model = (*limb.types)[column];
  for (const LimitList& list : tables.limits) {
    if (model < 0 || static_cast<std::size_t>(model) >= list.values.size()) {
      return describe("hwconfig: %s[%d] = %d is no entry of %s (%zu entries)", limb.type_key,
                      column, model, list.key, list.values.size());
    }
  }
  return {};
}

// Why the range of `range` for the joint at `column` cannot be used; empty when it can.
std::string rangeProblem(const MotorTables& tables, const LimitRange& range,
                         const LimbSource& limb, int column) {
  const int model = (*limb.types)[column];
  const LimitList& max = tables.limits[range.max_list];
  const LimitList& min = tables.limits[range.min_list];
  const double hi = max.values[model];
  const double lo = min.values[model];
  if (!std::isfinite(hi) || !std::isfinite(lo) || !(lo < hi)) {
    return describe("hwconfig: motor model %d (%s[%d]) has %s %g not below %s %g", model,
                    limb.type_key, column, min.key, lo, max.key, hi);
  }
  // The codec limits and scales in single precision: a bound beyond it becomes infinite, and so
  // does a span of two bounds near its ends.
  const float hi_f = static_cast<float>(hi);
  const float lo_f = static_cast<float>(lo);
  if (!std::isfinite(hi_f) || !std::isfinite(lo_f) || !std::isfinite(hi_f - lo_f)) {
    return describe(
        "hwconfig: motor model %d (%s[%d]) has %s %g to %s %g, beyond the single-precision range "
        "of the motor codec",
        model, limb.type_key, column, min.key, lo, max.key, hi);
  }
  return {};
}

std::string modelError(const MotorTables& tables, const LimbSource& limb, int column) {
  std::string error = modelIndexError(tables, limb, column);
  for (const LimitRange& range : kRanges) {
    if (!error.empty()) break;
    if (range.used_by_codec) error = rangeProblem(tables, range, limb, column);
  }
  return error;
}

// One line per motor model in use whose unused ranges could not be used; call only on tables
// without errors.
std::vector<std::string> tablesWarnings(const MotorTables& tables) {
  std::vector<std::string> warnings;
  std::vector<int> reported;
  for (const LimbSource& limb : tables.limbs) {
    for (int column = 0; column < limb.joints; ++column) {
      const int model = (*limb.types)[column];
      if (std::find(reported.begin(), reported.end(), model) != reported.end()) continue;
      for (const LimitRange& range : kRanges) {
        if (range.used_by_codec) continue;
        const std::string problem = rangeProblem(tables, range, limb, column);
        if (problem.empty()) continue;
        warnings.push_back(problem + " (warning only: no path reads the currents)");
        reported.push_back(model);
      }
    }
  }
  return warnings;
}

std::string directionError(const LimbSource& limb, int column) {
  const int dir = (*limb.dirs)[column];
  if (dir != 1 && dir != -1) {
    return describe("hwconfig: %s[%d] = %d, a direction must be 1 or -1", limb.dir_key, column,
                    dir);
  }
  return {};
}

std::string tablesError(const MotorTables& tables) {
  for (const LimbSource& limb : tables.limbs) {
    std::string error = limbListError(limb);
    for (int column = 0; error.empty() && column < limb.joints; ++column) {
      error = modelError(tables, limb, column);
      if (error.empty()) error = directionError(limb, column);
    }
    if (!error.empty()) return error;
  }
  return {};
}

void fill(const MotorTables& tables, ControlFSMData& data) {
  for (const LimitList& list : tables.limits) {
    for (const LimbSource& limb : tables.limbs) {
      for (int column = 0; column < limb.joints; ++column) {
        (data.*list.target)[limb.first_bus_id + column] = list.values[(*limb.types)[column]];
      }
    }
  }
  for (const LimbSource& limb : tables.limbs) {
    for (int column = 0; column < limb.joints; ++column) {
      data.joint_dir_[limb.first_bus_id + column] = (*limb.dirs)[column];
    }
  }
  for (auto& row : data.joint_offset_) {
    for (double& offset : row) offset = 0.0;
  }
}

bool applyMotorTables(const MotorTables& tables, ControlFSMData& data) {
  const std::string error = tablesError(tables);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  for (const std::string& warning : tablesWarnings(tables)) {
    std::fprintf(stderr, "%s\n", warning.c_str());
  }
  fill(tables, data);
  return true;
}

}  // namespace

namespace legged {

std::string motorSettingError(const HwConfig& config) {
  return tablesError(motorTablesOf(config));
}

bool motor_setting(HwConfig config, const std::shared_ptr<ControlFSMData>& a) {
  if (!a) {
    std::printf("a == nullptr%d\n", 43);
    return false;
  }
  return applyMotorTables(motorTablesOf(config), *a);
}

}  // namespace legged

std::string motorSettingError(const EthercatOptionsFromYaml& config) {
  return tablesError(motorTablesOf(config));
}

bool read_motor_setting(const EthercatOptionsFromYaml& config,
                        const std::shared_ptr<ControlFSMData>& a) {
  if (!a) {
    std::fprintf(stderr, "read_motor_setting: no control data\n");
    return false;
  }
  return applyMotorTables(motorTablesOf(config), *a);
}
