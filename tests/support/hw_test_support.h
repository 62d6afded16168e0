#pragma once
// Helpers for tests of the hardware layer's records, codec and configuration.

#include "ControlFSMData.h"
#include "HwConfig.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace hwtest {

// Control data built the way the hardware start builds it: default model, zeroed parameters.
inline std::shared_ptr<ControlFSMData> makeControlData() {
  auto model = std::make_shared<RobotModel>();
  auto params = std::make_shared<RemoteUserParameter>();
  return std::make_shared<ControlFSMData>(std::make_shared<Frame>(model, params));
}

// Sets one bus joint's velocity and torque range and direction.
inline void setJoint(ControlFSMData& d, int joint, double vel_min, double vel_max, double tor_min,
                     double tor_max, double dir) {
  d.joint_min_velocity_[joint] = vel_min;
  d.joint_max_velocity_[joint] = vel_max;
  d.joint_min_torque_[joint] = tor_min;
  d.joint_max_torque_[joint] = tor_max;
  d.joint_dir_[joint] = dir;
}

inline std::string exampleHwConfigPath() {
  return std::string(TAVRIN_SOURCE_DIR) + "/example/config/hwconfig.yaml";
}

// A fresh directory below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-hw-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `text` to "<dir>/config/hwconfig.yaml" and returns that path.
  std::string writeHwConfig(const std::string& text) const {
    std::filesystem::create_directories(path_ + "/config");
    const std::string file = legged::hwConfigPath(path_);
    std::ofstream(file) << text;
    return file;
  }

 private:
  std::string path_;
};

// Restores the working directory when a test leaves.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace hwtest
