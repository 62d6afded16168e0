// The rotating error log: its line format, when it comes into being, how it fails, and that it
// stays harmless on every thread up to and through process exit.
#include <gtest/gtest.h>

#include "Logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Relative to the per-test working directory, so each test starts with no log.
constexpr const char* kLogFile = "logs/log.txt";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

long fileSize(const std::string& path) {
  struct stat st {};
  // Gives −1 when the file is missing.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every test runs in a process of its own; each gets an empty working directory.
class LoggerTest : public ::testing::Test {
 protected:
  // mkdtemp creates a unique folder and chdir moves there, so logs/ is created fresh inside it.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "logger_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    ASSERT_EQ(::chdir(pattern.c_str()), 0);
  }
};

// The reporting functions return the line of their report, so the test knows what to expect.
int reportDisconnectedJoint(std::string& joint) {
  // __LINE__ sits on the same line as the macro, so the returned number equals the line the log
  // records.
  LOGGER_ERROR(" {} disconnect", joint); return __LINE__;
}

int reportFall(double& roll, double& pitch) {
  // The explicit error call with LOGGER_SOURCE_LOC should record this function and line just as
  // the macro does.
  Logger::intance()->error(LOGGER_SOURCE_LOC, "robot faild down roll {},pitch {}", roll, pitch); return __LINE__;
}

std::regex lineFormat(const std::string& function, int line, const std::string& message) {
  // Matches the timestamp with milliseconds, the level, the thread id and "file function:line".
  // `message` is inserted as regex, so callers escape their dots.
  return std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[error\] \[thread:\d+\] )"
                    R"(\[logger_test\.cpp )" +
                    function + ":" + std::to_string(line) + R"(\] )" + message);
}

TEST_F(LoggerTest, FirstErrorLineCreatesTheLogWithTheCallersLocation) {
  // The log folder and file appear only with the first error line.
  ASSERT_FALSE(exists("logs")) << "the log must not exist before the first error line";

  std::string joint = "leg_l3_joint";
  const int disconnectLine = reportDisconnectedJoint(joint);
  ASSERT_TRUE(exists(kLogFile));
  double roll = 30.5, pitch = -2.25;
  const int fallLine = reportFall(roll, pitch);

  // Error lines flush at once, so the file holds both without waiting for the flusher.
  const std::vector<std::string> lines = readLines(kLogFile);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], lineFormat("reportDisconnectedJoint", disconnectLine, " leg_l3_joint disconnect")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], lineFormat("reportFall", fallLine, R"(robot faild down roll 30\.5,pitch -2\.25)")))
      << lines[1];

  // intance returns one shared instance.
  EXPECT_EQ(Logger::intance(), Logger::intance());
  // Two short lines stay far below the rotation size.
  EXPECT_FALSE(exists("logs/log.1.txt"));
}

TEST_F(LoggerTest, LinesFromManyThreadsArriveWhole) {
  // 4 × 100 = 400 lines; each must match the whole format, with no lines interleaved mid-line.
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) LOGGER_ERROR("writer {} line {}", t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> lines = readLines(kLogFile);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  const std::regex whole(R"(\[[^\]]+\] \[error\] \[thread:\d+\] \[logger_test\.cpp \S+:\d+\] )"
                         R"(writer \d line \d+)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LoggerTest, RotatesAtTenMebibytes) {
  constexpr long kMaxFileBytes = 10L * 1024 * 1024;
  const std::string payload(1000, 'x');
  // Each line is about 1 KB plus its prefix, so rotation comes after roughly 10 000 lines. The
  // loop stops at the first rotation, or after about 20 MB.
  for (int i = 0; i < 20000 && !exists("logs/log.1.txt"); ++i) LOGGER_ERROR("{}", payload);

  ASSERT_TRUE(exists("logs/log.1.txt"));
  // The rotated file stays under the limit and within two lines of it. The new file holds at most
  // one line.
  EXPECT_LE(fileSize("logs/log.1.txt"), kMaxFileBytes);
  EXPECT_GT(fileSize("logs/log.1.txt"), kMaxFileBytes - 2000);
  EXPECT_LT(fileSize(kLogFile), 2000);
}

TEST_F(LoggerTest, UncreatableLogFolderIsReportedOnceAndLaterLinesGoNowhere) {
  // A plain file named logs blocks creation of the folder.
  std::ofstream("logs") << "a file where the log folder belongs\n";

  ::testing::internal::CaptureStdout();
  LOGGER_ERROR("first {}", 1);
  const std::string failure = ::testing::internal::GetCapturedStdout();
  // The failure is printed once, on the first error line.
  EXPECT_TRUE(std::regex_match(failure, std::regex("Log initialization failed: .+\n"))) << failure;

  ::testing::internal::CaptureStdout();
  std::string joint = "leg_r5_joint";
  EXPECT_NO_THROW(reportDisconnectedJoint(joint));
  EXPECT_NO_THROW(Logger::intance()->error(LOGGER_SOURCE_LOC, "second {}", 2));
  // After the failure, later lines print nothing and do not throw.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // No logger named "spdlog" is registered, and no log file was created.
  EXPECT_EQ(spdlog::get("spdlog"), nullptr);
  EXPECT_FALSE(exists(kLogFile));
}

// Exit paths run in a child process: the Logger is process-wide.
class LoggerExitTest : public LoggerTest {
 protected:
  void SetUp() override {
    // Threadsafe death tests re-run the test binary for the child, which is needed because these
    // tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LoggerTest::SetUp();
  }
};

TEST_F(LoggerExitTest, ExitFromAnotherThreadStopsTheFlusherCleanly) {
  EXPECT_EXIT(
      {
        LOGGER_ERROR("flusher running");
        std::thread([] { std::exit(0); }).join();
      },
      ::testing::ExitedWithCode(0), "");
}

// Without a file logger the registry is first reached by a lookup; the Logger's teardown at exit
// must still find it alive.
TEST_F(LoggerExitTest, ExitAfterAFailedStartIsClean) {
  EXPECT_EXIT(
      {
        std::ofstream("logs") << "not a folder\n";
        LOGGER_ERROR("goes nowhere");
        LOGGER_ERROR("goes nowhere either");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerExitTest, LinesReportedWhileTheProcessExitsAreHarmless) {
  EXPECT_EXIT(
      {
        LOGGER_ERROR("before exit");
        std::atomic<bool> writing{false};
        for (int t = 0; t < 2; ++t) {
          std::thread([&writing] {
            for (;;) {
              LOGGER_ERROR("during exit");
              writing.store(true, std::memory_order_release);
            }
          }).detach();
        }
        while (!writing.load(std::memory_order_acquire)) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
