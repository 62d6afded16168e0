#pragma once
// The process's working directory, of any length. Configuration and model files are found
// below it.

#include <optional>
#include <string>

namespace legged {

// Empty when the system cannot report the directory (errno tells why).
std::optional<std::string> currentWorkingDirectory();

}  // namespace legged
