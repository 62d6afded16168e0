#pragma once
// What a failed start-up or model load says to the person at the console: the file behind the
// failure and, in a configuration file, the key. The readers let the YAML library's and ONNX
// Runtime's exceptions through unchanged (callers catch those types); the YAML library's
// conversion error names neither the file nor the key, and no line when the key is missing. The
// programs that report such a failure (the demonstration program, the Python module, the user
// controller) hand the exception here, and this looks at the file itself to say which key is at
// fault.

#include "policyconfig.h"

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace legged {

// A key as the keys leading to it from the document's root, e.g. {"walk", "control", "cycle_time"}.
using ConfigKeyPath = std::vector<std::string>;

// The files one step reads.
struct FileStep {
  std::string modelFile;                    // empty when the step reads no model
  std::string configFile;
  std::vector<ConfigKeyPath> requiredKeys;  // what the configuration reader requires, in its order
};

struct FileFault {
  std::string message;  // one line, without the end of line
  bool fileMissing;     // the file at fault is not there: the working directory may be the wrong one
};

// `init`: the hardware configuration below `workingDirectory`.
FileStep hwConfigStep(const std::string& workingDirectory);

// A model load of `model` ("walk", "run", "falltostand", "user") from `folder`: its ONNX model
// file, and its section of `configFile` (the policy configuration unless told) below
// `workingDirectory`, as the caller read it earlier: throws nothing of its own, so a working
// directory that became unreachable since cannot end the program before the load's fault is
// reported.
FileStep policyLoadStep(const std::string& model, const std::string& folder,
                        const std::string& workingDirectory,
                        const char* configFile = kPolicyConfigFile);
// The same below the current working directory (throws std::filesystem::filesystem_error when
// that cannot be determined).
FileStep policyLoadStep(const std::string& model, const std::string& folder);

// A step that only loads the YAML document at `path` (no key required).
FileStep configFileStep(const std::string& path);

// Explains `error`, thrown by `step`:
//   "cannot load the model file <path>: <ONNX Runtime's message>",
//   "cannot read the configuration file <path>: the key \"walk: control: cycle_time\" is missing"
//   (or the file cannot be opened, or the value of a key, by its line, is not of the expected
//   kind, or a gain map "is a list; it must map joint names to values (leg_l1_joint: 60)"), or
//   "failed while reading <path>: <message>" for any other exception.
FileFault describeFileFault(const std::exception& error, const FileStep& step);

// describeFileFault's message, with the step made by `makeStep` only now that a read has failed
// (naming the files may need the working directory). When even that fails (the working directory
// has become unreachable), the error's own text: a report must not end in an exception of its own.
std::string fileFaultMessage(const std::exception& error, const std::function<FileStep()>& makeStep);

}  // namespace legged
