// Demonstration program: starts the controller in the default control mode on the robot (or the
// virtual robot), loads the walking and running policies from "<working directory>/vora",
// switches control on and leaves the robot to the remote.
//
// It ends when a signal ends it (SIGINT and SIGTERM keep their default action, which stops every
// thread at once) or when the EtherCAT layer stops the process after a lost link. A failed
// start-up returns 0; a missing or malformed configuration or model file is reported with the
// file's path and ends the program with status 1.

#include "HwConfig.h"
#include "controllerbase.h"

#include <onnxruntime_cxx_api.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr int kFileFault = 1;

// ---- Naming the key behind a YAML error --------------------------------------------------------
// The YAML library's conversion error names no key, and names no line when the key is missing.
// After a failed read the program looks at the file itself to say which key is at fault.

// "section: sub: key" for the key on `line` (0-based) and the keys it is nested in, found by
// indentation; empty when the line holds no key and none encloses it.
std::string keyPathAtLine(const std::string& file, int line) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string text; std::getline(in, text);) lines.push_back(text);
  if (line < 0 || line >= static_cast<int>(lines.size())) return "";
  static const std::regex keyLine(R"(^(\s*)(?:-\s+)?([^\s#:'"-][^:#]*?)\s*:(\s|$))");
  std::string path;
  size_t innerIndent = std::string::npos;
  for (int i = line; i >= 0; --i) {
    std::smatch match;
    if (!std::regex_search(lines[i], match, keyLine)) continue;
    const size_t indent = match[1].length();
    if (indent >= innerIndent) continue;
    path = path.empty() ? match[2].str() : match[2].str() + ": " + path;
    innerIndent = indent;
    if (indent == 0) break;
  }
  return path;
}

// The first required top-level key the file lacks, or empty.
std::string missingHwConfigKey(const std::string& file) {
  try {
    const YAML::Node root = YAML::LoadFile(file);
    for (const std::string& key : legged::hwConfigKeys()) {
      if (!root[key]) return key;
    }
  } catch (const YAML::Exception&) {
  }
  return "";
}

std::string explainYamlError(const YAML::Exception& e, const std::string& file, bool isHwConfig) {
  if (dynamic_cast<const YAML::BadFile*>(&e) != nullptr) return "the file cannot be opened";
  if (dynamic_cast<const YAML::ParserException*>(&e) != nullptr) return e.what();
  if (!e.mark.is_null()) {
    const std::string key = keyPathAtLine(file, e.mark.line);
    if (!key.empty()) {
      return "the value of \"" + key + "\" (line " + std::to_string(e.mark.line + 1) +
             ") is not of the expected kind (" + e.what() + ")";
    }
    return e.what();
  }
  static const std::regex invalidKey(R"(first invalid key: "([^"]*)\")");
  std::smatch named;
  const std::string message = e.what();
  if (std::regex_search(message, named, invalidKey)) {
    return "the key \"" + named[1].str() + "\" is missing";
  }
  if (isHwConfig) {
    const std::string key = missingHwConfigKey(file);
    if (!key.empty()) return "the key \"" + key + "\" is missing";
  }
  return message;
}

// Runs one step that reads files; reports an exception naming the file behind it and returns
// false. ONNX Runtime raises for the model file, the YAML reader for the configuration file.
template <typename Step>
bool runFileStep(Step&& step, const std::string& modelFile, const std::string& configFile,
                 bool isHwConfig = false) {
  try {
    step();
    return true;
  } catch (const Ort::Exception& e) {
    std::fprintf(stderr, "cannot load the model file %s: %s\n", modelFile.c_str(), e.what());
  } catch (const YAML::Exception& e) {
    std::fprintf(stderr, "cannot read the configuration file %s: %s\n", configFile.c_str(),
                 explainYamlError(e, configFile, isHwConfig).c_str());
  } catch (const std::exception& e) {
    const std::string& file = modelFile.empty() ? configFile : modelFile;
    std::fprintf(stderr, "failed while reading %s: %s\n", file.c_str(), e.what());
  }
  std::fprintf(stderr,
               "the working directory must hold config/ (hwconfig.yaml, vora_ac.yaml) and vora/ "
               "(the policy models), as example/ does: cd example && ../build/src/demo_controller\n");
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
                   legged::hwConfigPath(cwd), true)) {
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
