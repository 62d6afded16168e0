#include "Logger.h"

#include "rt_ethercat.h"

#include <spdlog/sinks/rotating_file_sink.h>

#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <iostream>
#include <mutex>
#include <type_traits>

namespace {

constexpr const char* kLoggerName = "spdlog";
constexpr const char* kLogFile = "./logs/log.txt";
constexpr std::size_t kMaxFileBytes = 10 * 1024 * 1024;
constexpr std::size_t kMaxFiles = 30;
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [thread:%t] [%s %!:%#] %v";
constexpr std::chrono::seconds kFlushInterval{5};

// Set once the log is torn down at exit; lines reported after that go nowhere. The lock makes
// "still open? then look the file logger up" one step against the teardown. Both objects are
// constant-initialised and trivially destructible, so they stay usable through every static
// destructor of the process.
std::mutex g_teardownMutex;
bool g_tornDown = false;
static_assert(std::is_trivially_destructible<std::mutex>::value,
              "the teardown lock must outlive every static destructor");

}  // namespace

Logger* Logger::intance() {
  // Never destroyed: the control thread may still report a fault while the process exits, and a
  // call on a destroyed object would be undefined. The exit teardown that the destructor would
  // do runs from an exit handler instead (registered by the constructor, at the same point of
  // the exit sequence as the destructor of a function-local static).
  static Logger* const instance = new Logger();
  return instance;
}

void Logger::buildRegistryNow() noexcept {
  try {
    spdlog::get(kLoggerName);
  } catch (...) {
  }
}

Logger::Logger() : m_loggerName(kLoggerName) {
  // Exit handlers and static destructors run in the reverse order of their registration.
  // Reaching spdlog's registry first registers its destructor before the teardown handler
  // below, so the teardown never calls into a destroyed registry, even when the file logger
  // cannot be created here and the registry would otherwise first be built by a later lookup.
  buildRegistryNow();
  try {
    const std::shared_ptr<spdlog::logger> fileLogger =
        spdlog::rotating_logger_mt(m_loggerName, kLogFile, kMaxFileBytes, kMaxFiles);
    spdlog::set_default_logger(fileLogger);
    fileLogger->set_pattern(kPattern, spdlog::pattern_time_type::local);
    fileLogger->set_level(spdlog::level::debug);
    spdlog::flush_every(kFlushInterval);
    spdlog::flush_on(spdlog::level::warn);
  } catch (const spdlog::spdlog_ex& ex) {
    std::cout << "Log initialization failed: " << ex.what() << std::endl;
  }
  std::atexit(&Logger::tearDown);
  // The bus's fatal stop ends the process without exit handlers, so the teardown above would
  // not flush the log then.
  rt_ethercat_on_fatal_stop(&Logger::flushBeforeFatalStop);
}

Logger::~Logger() { tearDown(); }

void Logger::tearDown() {
  {
    std::lock_guard<std::mutex> lock(g_teardownMutex);
    g_tornDown = true;
  }
  // A line still being written on another thread holds its own reference to the file logger and
  // completes; whichever side lets go last destroys it. Holding a reference across the shutdown
  // keeps that final release in this unit rather than inside the spdlog library, where
  // ThreadSanitizer could not see its ordering against the writer.
  const std::shared_ptr<spdlog::logger> fileLogger = spdlog::get(kLoggerName);
  // shutdown rather than only drop_all: it also stops and joins the periodic flusher now, while
  // the loggers it flushes still exist, instead of leaving the thread to the registry's own
  // static destructor at some later point of the exit.
  spdlog::shutdown();
}

void Logger::flushBeforeFatalStop() {
  try {
    std::shared_ptr<spdlog::logger> fileLogger;
    {
      std::lock_guard<std::mutex> lock(g_teardownMutex);
      if (!g_tornDown) fileLogger = spdlog::get(kLoggerName);
    }
    if (fileLogger) fileLogger->flush();
  } catch (...) {
    // The process is ending: a line that cannot be flushed now is lost either way.
  }
}

std::shared_ptr<spdlog::logger> Logger::findFileLogger() const noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_teardownMutex);
    if (g_tornDown) {
      return nullptr;
    }
    return spdlog::get(m_loggerName);
  } catch (...) {
    return nullptr;
  }
}
