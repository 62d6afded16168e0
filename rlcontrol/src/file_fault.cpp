#include "file_fault.h"

#include "HwConfig.h"
#include "gain_map_error.h"

#include <onnxruntime_cxx_api.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

namespace legged {

namespace {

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

std::string joined(const ConfigKeyPath& keys, size_t count) {
  std::string text;
  for (size_t i = 0; i < count && i < keys.size(); ++i) {
    text += (i == 0 ? "" : ": ") + keys[i];
  }
  return text;
}

// How many keys of `path` the document holds, from the root on: path.size() when all are there.
size_t keysPresent(const YAML::Node& root, const ConfigKeyPath& path) {
  YAML::Node node = root;
  for (size_t depth = 0; depth < path.size(); ++depth) {
    if (!node.IsMap()) return depth;
    // Through a const node: looking a key up must not add it.
    const YAML::Node child = static_cast<const YAML::Node&>(node)[path[depth]];
    if (!child.IsDefined()) return depth;
    node.reset(child);  // rebinds; assignment would overwrite the node's content
  }
  return path.size();
}

// The first required key the file lacks, up to the first missing one of the keys leading to it
// ("walk" for a missing section); empty when none is missing or the file does not load.
std::string firstMissingKey(const std::string& file, const std::vector<ConfigKeyPath>& required) {
  try {
    const YAML::Node root = YAML::LoadFile(file);
    for (const ConfigKeyPath& path : required) {
      const size_t present = keysPresent(root, path);
      if (present < path.size()) return joined(path, present + 1);
    }
  } catch (const YAML::Exception&) {
  }
  return "";
}

std::string explainYamlError(const YAML::Exception& e, const FileStep& step) {
  if (dynamic_cast<const YAML::BadFile*>(&e) != nullptr) return "the file cannot be opened";
  if (dynamic_cast<const YAML::ParserException*>(&e) != nullptr) return e.what();
  if (const auto* gains = dynamic_cast<const GainMapError*>(&e)) {
    const std::string line =
        e.mark.is_null() ? "" : " (line " + std::to_string(e.mark.line + 1) + ")";
    return "the value of \"" + gains->key + "\"" + line + " " + gains->problem();
  }
  if (!e.mark.is_null()) {
    const std::string key = keyPathAtLine(step.configFile, e.mark.line);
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
  const std::string key = firstMissingKey(step.configFile, step.requiredKeys);
  if (!key.empty()) return "the key \"" + key + "\" is missing";
  return message;
}

bool missing(const std::string& file) {
  std::error_code ignored;
  return !std::filesystem::exists(file, ignored);
}

}  // namespace

FileStep hwConfigStep(const std::string& workingDirectory) {
  FileStep step;
  step.configFile = hwConfigPath(workingDirectory);
  for (const std::string& key : hwConfigKeys()) step.requiredKeys.push_back({key});
  return step;
}

FileStep policyLoadStep(const std::string& model, const std::string& folder) {
  return policyLoadStep(model, folder, std::filesystem::current_path().string());
}

FileStep policyLoadStep(const std::string& model, const std::string& folder,
                        const std::string& workingDirectory, const char* configFile) {
  FileStep step;
  step.modelFile = folder + "/policy_" + model + ".onnx";
  step.configFile = workingDirectory + configFile;
  // The fall-to-stand section reads the gravity scale where the others read quat.
  const OrientationScale orientation =
      model == "falltostand" ? OrientationScale::Gravity : OrientationScale::Quat;
  for (const std::vector<std::string>& keys : policyConfigKeys(orientation)) {
    step.requiredKeys.push_back(keys);
    step.requiredKeys.back().insert(step.requiredKeys.back().begin(), model);
  }
  return step;
}

FileStep configFileStep(const std::string& path) {
  FileStep step;
  step.configFile = path;
  return step;
}

FileFault describeFileFault(const std::exception& error, const FileStep& step) {
  if (dynamic_cast<const Ort::Exception*>(&error) != nullptr) {
    return {"cannot load the model file " + step.modelFile + ": " + error.what(),
            missing(step.modelFile)};
  }
  if (const auto* yaml = dynamic_cast<const YAML::Exception*>(&error)) {
    return {"cannot read the configuration file " + step.configFile + ": " +
                explainYamlError(*yaml, step),
            missing(step.configFile)};
  }
  const std::string& file = step.modelFile.empty() ? step.configFile : step.modelFile;
  return {"failed while reading " + file + ": " + error.what(), false};
}

std::string fileFaultMessage(const std::exception& error, const std::function<FileStep()>& makeStep) {
  try {
    return describeFileFault(error, makeStep()).message;
  } catch (const std::exception&) {
    return error.what();
  }
}

}  // namespace legged
