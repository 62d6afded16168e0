#pragma once
// Joint limit set-up: expands the per-model limit lists and per-limb model indices and direction
// lists of the configuration into the per-joint tables of ControlFSMData (bus joint order), and
// zeroes the position offsets. Runs once at hardware start on the caller's thread.
//
// The configuration is checked before anything is written: every limb list must hold the entries
// its limb uses (4 per arm, 5 per leg), every model index must be valid in all six limit lists,
// every used velocity and torque range must be finite with minimum below maximum and fit the
// codec's single precision, and every direction must be +1 or -1. On a fault the tables stay
// untouched, one line naming the key goes to standard error, and the result is false: the
// hardware start must then refuse to start, since the codec would scale by a wrong, zero or
// infinite span. A current range that could not be used is only reported with a warning line:
// nothing reads the currents.

#include "ControlFSMData.h"
#include "EthercatOptionsFromYaml.h"
#include "HwConfig.h"

#include <memory>
#include <string>

namespace legged {

// Empty when `config` describes all 18 joints; otherwise the reason, naming the key.
std::string motorSettingError(const HwConfig& config);

// Fills the limits, directions and offsets of `a`. An empty `a` prints "a == nullptr43".
bool motor_setting(HwConfig config, const std::shared_ptr<ControlFSMData>& a);

}  // namespace legged

std::string motorSettingError(const EthercatOptionsFromYaml& config);

// Twin of legged::motor_setting for the older options record; nothing calls it.
bool read_motor_setting(const EthercatOptionsFromYaml& config,
                        const std::shared_ptr<ControlFSMData>& a);
