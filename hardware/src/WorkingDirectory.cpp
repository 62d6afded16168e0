#include "WorkingDirectory.h"

#include <unistd.h>

#include <cerrno>

namespace legged {

std::optional<std::string> currentWorkingDirectory() {
  // Grow the buffer until the path fits, so a deep directory is never cut off or left unread.
  std::string buffer(256, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return std::nullopt;
    }
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

}  // namespace legged
