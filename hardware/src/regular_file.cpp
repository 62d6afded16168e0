#include "regular_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace legged {

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

}  // namespace

std::string nonRegularFileProblem(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A missing file is left to the reader, whose own error names it; any other failure of the
    // lookup would make the open fail the same way.
    return {};
  }
  if (S_ISREG(info.st_mode)) return {};
  return path + " is not a regular file (" + kindOf(info.st_mode) + ")";
}

}  // namespace legged
