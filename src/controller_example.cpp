// Demonstration program: starts the controller in the default control mode on the robot (or the
// virtual robot), loads the walking and running policies from "<working directory>/vora",
// switches control on and leaves the robot to the remote.
//
// It ends when a signal ends it (SIGINT and SIGTERM keep their default action, which stops every
// thread at once) or when the EtherCAT layer stops the process after a lost link. A failed
// start-up returns 0; a missing or malformed configuration or model file is reported with the
// file's path and ends the program with status 1.

#include "controllerbase.h"

#include <onnxruntime_cxx_api.h>
#include <unistd.h>
#include <yaml-cpp/exceptions.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

constexpr int kFileFault = 1;

// Runs one step that reads files; reports an exception naming the file behind it and returns
// false. ONNX Runtime raises for the model file, the YAML reader for the configuration file.
template <typename Step>
bool runFileStep(Step&& step, const std::string& modelFile, const std::string& configFile) {
  try {
    step();
    return true;
  } catch (const Ort::Exception& e) {
    std::fprintf(stderr, "cannot load the model file %s: %s\n", modelFile.c_str(), e.what());
  } catch (const YAML::Exception& e) {
    std::fprintf(stderr, "cannot read the configuration file %s: %s\n", configFile.c_str(), e.what());
  } catch (const std::exception& e) {
    const std::string& file = modelFile.empty() ? configFile : modelFile;
    std::fprintf(stderr, "failed while reading %s: %s\n", file.c_str(), e.what());
  }
  return false;
}

}  // namespace

int main() {
  // Lines reach a pipe or a log as they are printed, and none is lost when a signal ends us.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  char buffer[256];
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    std::fprintf(stderr, "cannot read the working directory (%s); run from a shorter path\n",
                 std::strerror(errno));
    return kFileFault;
  }
  const std::string cwd(buffer);
  std::printf("cur path is %s\n", cwd.c_str());

  legged::Controllerbase controller;

  bool started = false;
  if (!runFileStep([&] { started = controller.init(legged::ControlMode::DEFAULT); }, "",
                   cwd + "/config/hwconfig.yaml")) {
    return kFileFault;
  }
  if (!started) {
    return 0;
  }

  const std::string modelFolder = cwd + "/vora";
  const std::string policyConfig = cwd + "/config/vora_ac.yaml";
  if (!runFileStep([&] { controller.loadModel("walk", modelFolder, "onnx"); },
                   modelFolder + "/policy_walk.onnx", policyConfig)) {
    return kFileFault;
  }
  bool runLoaded = false;
  if (!runFileStep([&] { runLoaded = controller.loadModel("run", modelFolder, "onnx"); },
                   modelFolder + "/policy_run.onnx", policyConfig)) {
    return kFileFault;
  }
  std::printf("loadModel ret %d\n", runLoaded ? 1 : 0);

  controller.start();
  for (;;) {
    usleep(10);
  }
}
