#pragma once
// The process-wide error log: one rotating file "./logs/log.txt" below the working directory,
// written through spdlog, each line carrying the source location of the code that reported it.
// Console messages do not go through it.
//
// Lifecycle: nothing exists until the first error line; `Logger::intance()` then creates the
// file logger, its folder and spdlog's periodic flusher thread. At process exit the log is torn
// down: the flusher is stopped and joined and the file logger dropped. The bus's fatal stop,
// which ends the process without exit handlers, flushes the log instead. The Logger object itself
// stays valid to the end, so error lines reported after the teardown, or after the file logger
// could not be created, simply go nowhere.
//
// Thread-safety: every member may be called from any thread, the control thread included.
// Lines are written synchronously on the caller's thread.
//
// Report an error with the caller's location through the macro:
//     LOGGER_ERROR(" {} disconnect", jointName);
// or spell the location out:
//     Logger::intance()->error(LOGGER_SOURCE_LOC, "robot faild down roll {},pitch {}", roll, pitch);

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <utility>

class Logger {
 public:
  // The one Logger, created on the first call.
  static Logger* intance();

  virtual ~Logger();

  // One object per process, owned by `intance()`.
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one error line with the caller's source file, function and line and the message
  // formatted from `format` ({} placeholders) and `args`. Without a file logger it does nothing.
  template <typename... Args>
  void error(spdlog::source_loc location, fmt::format_string<Args...> format, Args&&... args) {
    const std::shared_ptr<spdlog::logger> fileLogger = findFileLogger();
    if (!fileLogger) {
      return;
    }
    fileLogger->log(location, spdlog::level::err, format, std::forward<Args>(args)...);
  }

  // Builds spdlog's registry if it does not exist yet, without creating the log. Its destructor
  // is then registered before any exit handler registered after this call, so a thread stopped
  // from such a handler can report errors until it stops.
  static void buildRegistryNow() noexcept;

  // `intance()->error(...)` that never throws: a fault report from the control thread must not
  // take the thread down when the log itself cannot be built (out of memory, no thread for the
  // flusher). The line is then lost.
  template <typename... Args>
  static void errorNoThrow(spdlog::source_loc location, fmt::format_string<Args...> format,
                           Args&&... args) noexcept {
    try {
      intance()->error(location, format, std::forward<Args>(args)...);
    } catch (...) {
    }
  }

 protected:
  Logger();

 private:
  // The file logger registered under `m_loggerName`, or null when there is none or the log
  // has been torn down.
  std::shared_ptr<spdlog::logger> findFileLogger() const noexcept;

  // Stops the periodic flusher and drops every logger; later lines go nowhere. Runs at exit.
  static void tearDown();

  // Writes out the lines the file logger still buffers, unless the log is already torn down.
  // Called by the bus's fatal stop on the thread that ends the process.
  static void flushBeforeFatalStop();

  std::string m_loggerName;
};

// The location of the code that expands it: source file, line and enclosing function.
#define LOGGER_SOURCE_LOC (::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION})

// Logs one error line with the caller's location; safe on any thread, never throws.
#define LOGGER_ERROR(...) (::Logger::errorNoThrow(LOGGER_SOURCE_LOC, __VA_ARGS__))
