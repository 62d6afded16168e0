#pragma once
// Configuration and model files must be regular files: opening a FIFO that nobody writes blocks
// the reader (and with it the start or the load) for good, and a directory or a device reads as
// an empty or endless file.

#include <string>

namespace legged {

// Why `path` is no file to read: empty when it is a regular file (symbolic links followed) or does
// not exist at all, which the reader then reports in its own way; otherwise a text such as
// "<path> is not a regular file (a FIFO)". Never opens the file.
std::string nonRegularFileProblem(const std::string& path);

}  // namespace legged
