#pragma once
// The interpreter check of the module entry: an extension module runs only in the interpreter
// series (major.minor) it was compiled for. Free of Python so that it can be tested with any
// version strings.

#include <cstring>
#include <string>

namespace tavrin_python {

// True when `running` (the interpreter's full version string, e.g. "3.11.2 (main, ...)") belongs
// to the series `builtFor` (e.g. "3.11"): it begins with it and the next character is not a
// digit, so that "3.1" does not match "3.11.2" nor "3.8" match "3.80.0".
inline bool interpreterMatches(const char* builtFor, const char* running) {
  const std::size_t length = std::strlen(builtFor);
  if (std::strncmp(running, builtFor, length) != 0) {
    return false;
  }
  const char next = running[length];
  return next < '0' || next > '9';
}

// The ImportError text for an interpreter of another series.
inline std::string mismatchMessage(const char* builtFor, const char* running) {
  return std::string("Python version mismatch: module was compiled for Python ") + builtFor +
         ", but the interpreter version is incompatible: " + running + ".";
}

}  // namespace tavrin_python
