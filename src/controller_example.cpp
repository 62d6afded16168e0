// Demonstration program: starts the controller in the default control mode on the robot (or the
// virtual robot), loads the walking and running policies from "<working directory>/vora",
// switches control on and leaves the robot to the remote.
//
// It ends when a signal ends it (SIGINT and SIGTERM keep their default action, which stops every
// thread at once) or when the EtherCAT layer stops the process after a lost link (status 0). A
// start that fails ends it with status 1: `init` returning false after its own lines (a setting
// it refuses, a motor table fault, "hardware init failed", a disconnected joint), and a missing or
// malformed configuration or model file, reported with the file's path (and the key at fault).

#include "controllerbase.h"
#include "file_fault.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

// A failed start: a configuration or model file fault, or `init` returning false. A script or
// service manager that starts the program must not read a robot that never ran as a clean end.
constexpr int kStartFailed = 1;

// Runs one step that reads files; on an exception reports the file behind it (and, in a
// configuration file, the key) and returns false. The working directory is named only when a file
// is not there: a file that is there but wrong is not fixed by changing directory.
template <typename Step>
bool runFileStep(Step&& step, const legged::FileStep& files) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    const legged::FileFault fault = legged::describeFileFault(e, files);
    std::fprintf(stderr, "%s\n", fault.message.c_str());
    if (fault.fileMissing) {
      std::fprintf(stderr,
                   "the working directory must hold config/ (hwconfig.yaml, vora_ac.yaml) and vora/ "
                   "(the policy models), as example/ does: cd example && ../build/src/demo_controller\n");
    }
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
    return kStartFailed;
  }
  const std::string cwd(buffer);
  std::printf("cur path is %s\n", cwd.c_str());

  legged::Controllerbase controller;

  bool started = false;
  if (!runFileStep([&] { started = controller.init(legged::ControlMode::DEFAULT); },
                   legged::hwConfigStep(cwd))) {
    return kStartFailed;
  }
  if (!started) {
    return kStartFailed;  // init has printed why
  }

  // The files of each load are named from the directory read above: asking the system again
  // would throw, outside the step's report, if the directory has become unreachable since.
  const std::string modelFolder = cwd + "/vora";
  if (!runFileStep([&] { controller.loadModel("walk", modelFolder, "onnx"); },
                   legged::policyLoadStep("walk", modelFolder, cwd))) {
    return kStartFailed;
  }
  bool runLoaded = false;
  if (!runFileStep([&] { runLoaded = controller.loadModel("run", modelFolder, "onnx"); },
                   legged::policyLoadStep("run", modelFolder, cwd))) {
    return kStartFailed;
  }
  std::printf("loadModel ret %d\n", runLoaded ? 1 : 0);

  controller.start();
  for (;;) {
    usleep(10);
  }
}
