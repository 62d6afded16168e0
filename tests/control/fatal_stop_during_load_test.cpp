// The bus's fatal stop while the caller's thread is busy elsewhere: the demonstration program's
// load sequence (walking and running models right after init), with the bus broken a few
// milliseconds after init. Whatever the loading thread is doing when the stop comes, the process
// must end with status 0 and the stop's lines, never with a crash or a false load failure.
// Each run is a child process; the runs of one delay go in parallel to keep the wall time short.
#include "bus_test_support.h"
#include "controllerbase.h"
#include "robot_session.h"
#include "virtual_segment_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/exceptions.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tavrin_test::readFile;

constexpr int kRunsPerDelay = 20;
constexpr int kRunsAtOnce = 10;
constexpr auto kRunPatience = std::chrono::seconds(60);
// Far more than the 21 bad working counters that end the process.
constexpr int kBrokenExchanges = 1000;

// The demonstration program's sequence after a successful init, in a child whose output goes to
// `output`; `delay` after init the bus starts answering with bad working counters. The stop must
// end the child: every other way out carries its own status.
[[noreturn]] void demoLoadsWithBrokenBus(std::chrono::milliseconds delay, const fs::path& output) {
  if (!std::freopen(output.c_str(), "w", stdout)) std::_Exit(90);
  if (dup2(fileno(stdout), STDERR_FILENO) < 0) std::_Exit(91);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // as the demonstration program does
  legged::Controllerbase controller;
  if (!controller.init(legged::ControlMode::DEFAULT)) std::_Exit(92);
  std::thread breaker([delay] {
    std::this_thread::sleep_for(delay);
    virtual_segment::fail_exchanges(kBrokenExchanges,
                                    virtual_segment::ExchangeFault::kBadWorkingCounter);
  });
  breaker.detach();
  const std::string folder = (fs::current_path() / "vora").string();
  try {
    controller.loadModel("walk", folder, "onnx");
    const bool runLoaded = controller.loadModel("run", folder, "onnx");
    std::printf("loadModel ret %d\n", runLoaded ? 1 : 0);
  } catch (const Ort::Exception& e) {
    std::printf("[test] load raised: %s\n", e.what());
    std::fflush(stdout);
    std::exit(1);  // as the demonstration program does
  } catch (const YAML::Exception& e) {
    std::printf("[test] load raised: %s\n", e.what());
    std::fflush(stdout);
    std::exit(1);
  }
  controller.start();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::printf("[test] survived\n");
  std::fflush(stdout);
  std::_Exit(93);
}

// The link-check thread's stop while this thread loads models over and over: no control thread
// runs, so only the link check, counting the acknowledgements of four boards stuck in error, can
// end the process (after about six of its 50 ms wake-ups).
[[noreturn]] void loadsUntilTheLinkCheckStops(const fs::path& output) {
  if (!std::freopen(output.c_str(), "w", stdout)) std::_Exit(90);
  if (dup2(fileno(stdout), STDERR_FILENO) < 0) std::_Exit(91);
  if (!bus_test::startBus("vnet0")) std::_Exit(92);
  for (int board = 1; board <= virtual_segment::kBoardCount; ++board) {
    virtual_segment::set_error_sticky(board, true);
    virtual_segment::force_state(board, 0x14, virtual_segment::kSyncManagerWatchdog);
  }
  legged::Controllerbase controller;
  const std::string folder = (fs::current_path() / "vora").string();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  try {
    while (std::chrono::steady_clock::now() < giveUp) {
      controller.loadModel("walk", folder, "onnx");
      controller.loadModel("run", folder, "onnx");
    }
  } catch (const std::exception& e) {
    std::printf("[test] load raised: %s\n", e.what());
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("[test] survived\n");
  std::fflush(stdout);
  std::_Exit(93);
}

struct ChildRun {
  pid_t pid = -1;
  fs::path output;
  int status = -1;
};

// Waits for `run` to end; kills it once the patience is over (status stays -1).
void reap(ChildRun& run) {
  const auto deadline = std::chrono::steady_clock::now() + kRunPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(run.pid, &run.status, WNOHANG) == run.pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(run.pid, SIGKILL);
  waitpid(run.pid, nullptr, 0);
  run.status = -1;
}

std::string describe(int status) {
  if (status == -1) return "still running after the patience";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// The stop's three lines, each once and in order. Lines of the loading thread may stand between
// them, and a piece of one of its lines may even precede a stop line on the same output line.
MATCHER(HasTheStopLinesInOrder, "holds the fatal stop's lines once each, in order") {
  const std::string lines[] = {"[EtherCAT Error] Logging error...\n",
                               "ESTOP. EtherCAT became degraded at ",
                               "[EtherCAT Error] Stopping RT process.\n"};
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const int times = tavrin_test::countOccurrences(arg, line);
    if (times != 1) {
      *result_listener << "\"" << line << "\" appears " << times << " times";
      return false;
    }
    const std::size_t found = arg.find(line);
    if (found < at) {
      *result_listener << "\"" << line << "\" comes too early";
      return false;
    }
    at = found + line.size();
  }
  return true;
}

// Starts `count` children at once, each running `body` with its own output file, and waits for
// them all.
template <typename Body>
std::vector<ChildRun> runChildren(int count, const fs::path& folder, Body body) {
  std::fflush(nullptr);
  std::vector<ChildRun> runs(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    runs[i].output = folder / ("run" + std::to_string(i) + ".out");
    runs[i].pid = fork();
    if (runs[i].pid == 0) body(runs[i].output);
  }
  for (ChildRun& run : runs) {
    if (run.pid > 0) reap(run);
  }
  return runs;
}

// Every run ended with status 0 and the stop's lines, and no load failed.
void expectCleanStops(const std::vector<ChildRun>& runs) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_GT(runs[i].pid, 0) << "fork failed";
    const std::string output = readFile(runs[i].output);
    const bool exitedWithZero = runs[i].status != -1 && WIFEXITED(runs[i].status) &&
                                WEXITSTATUS(runs[i].status) == 0;
    EXPECT_TRUE(exitedWithZero) << "run " << i << ": " << describe(runs[i].status) << "\n" << output;
    EXPECT_THAT(output, HasTheStopLinesInOrder()) << "run " << i;
    EXPECT_THAT(output, testing::Not(testing::HasSubstr("[test] load raised"))) << "run " << i;
  }
}

class FatalStopDuringLoads : public testing::TestWithParam<int> {};

TEST_P(FatalStopDuringLoads, EveryRunEndsWithStatusZeroAndTheStopLines) {
  const std::chrono::milliseconds delay(GetParam());
  tavrin_test::WorkingDirectory workdir;
  // A remote receiver would only add a thread that waits for a device this machine lacks.
  workdir.setHw("remote_port", "\"none\"");
  for (int batch = 0; batch < kRunsPerDelay / kRunsAtOnce; ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    expectCleanStops(runChildren(kRunsAtOnce, workdir.root(), [delay](const fs::path& output) {
      demoLoadsWithBrokenBus(delay, output);
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(MillisecondsAfterInit, FatalStopDuringLoads, testing::Values(0, 1, 2, 5, 10),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "ms";
                         });

TEST(FatalStopFromTheLinkCheck, WhileTheCallerLoadsModelsEndsWithStatusZero) {
  tavrin_test::WorkingDirectory workdir;
  expectCleanStops(runChildren(kRunsAtOnce, workdir.root(), loadsUntilTheLinkCheckStops));
}

}  // namespace
