// Start-up of the controller on the virtual robot: banner, results, configuration faults,
// refused second start, the start/stop toggle and the process exits with the control thread
// running.
#include "bus_test_support.h"
#include "running_controller.h"
#include "virtual_segment_control.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <yaml-cpp/exceptions.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using legged::ControlMode;
using legged::Mode;
using tavrin_test::RobotFixture;

class StartUp : public RobotFixture {};

class StartUpInMode : public RobotFixture, public ::testing::WithParamInterface<ControlMode> {};

TEST_P(StartUpInMode, HealthyRobotStartsWithBannerAndTrue) {
  EXPECT_TRUE(startController(GetParam()));
  const std::string out = console();
  EXPECT_EQ(out.rfind("tavrin_sdk ver:  1.4.5   \n", 0), 0u) << out;
  EXPECT_NE(out.find("hardware init success\n"), std::string::npos);
  EXPECT_EQ(out.find("disconnect"), std::string::npos);
  EXPECT_EQ(out.find("please check joint status"), std::string::npos);
  EXPECT_TRUE(controller->loopThread_.joinable());
  EXPECT_EQ(legged::mode_.load(), Mode::DEFAULT);
  EXPECT_FALSE(std::filesystem::exists("logs/log.txt"));  // no fault, no log file
}

std::string controlModeName(const ::testing::TestParamInfo<ControlMode>& info) {
  return info.param == ControlMode::DEFAULT ? "Default" : "UserMode";
}

INSTANTIATE_TEST_SUITE_P(BothControlModes, StartUpInMode,
                         ::testing::Values(ControlMode::DEFAULT, ControlMode::USERMODE),
                         controlModeName);

class StartUpWithLoopFrequency : public RobotFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(StartUpWithLoopFrequency, NonPositiveRateFailsBeforeTheHardwareStarts) {
  workdir->setHw("loop_frequency", GetParam());
  EXPECT_FALSE(startController());
  const std::string out = console();
  EXPECT_NE(out.find(std::string("invalid loop_frequency ") + GetParam() +
                     " in config/hwconfig.yaml: it must be a positive rate in Hz\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("[EtherCAT]"), std::string::npos);
  EXPECT_EQ(out.find("hardware init"), std::string::npos);
  EXPECT_FALSE(controller->loopThread_.joinable());
}

INSTANTIATE_TEST_SUITE_P(ZeroAndNegative, StartUpWithLoopFrequency, ::testing::Values("0", "-250"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("Zero") : std::string("Negative");
                         });

struct LoopSettingCase {
  const char* key;
  const char* value;
  const char* line;
};

// Settings the control thread could not run safely: a rate no cycle can keep (the SCHED_FIFO
// thread would never sleep) and a negative lateness threshold (a report every cycle).
TEST_F(StartUp, LoopSettingsThatCannotRunFailBeforeTheHardwareStarts) {
  const LoopSettingCase cases[] = {
      {"loop_frequency", "10001",
       "invalid loop_frequency 10001 in config/hwconfig.yaml: at most 10000 Hz (a cycle of 100 us) "
       "can run\n"},
      {"loop_frequency", "2147483647",
       "invalid loop_frequency 2147483647 in config/hwconfig.yaml: at most 10000 Hz (a cycle of "
       "100 us) can run\n"},
      {"cycle_time_error_threshold", "-0.001",
       "invalid cycle_time_error_threshold -0.001 in config/hwconfig.yaml: it must be a lateness "
       "of 0 s or more\n"},
      {"cycle_time_error_threshold", ".nan",
       "invalid cycle_time_error_threshold nan in config/hwconfig.yaml: it must be a lateness of "
       "0 s or more\n"},
  };
  const std::string good = tavrin_test::readFile(workdir->hwconfig());
  for (const LoopSettingCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    tavrin_test::writeFile(workdir->hwconfig(), good);
    workdir->setHw(c.key, c.value);
    const std::size_t before = console().size();
    EXPECT_FALSE(startController());
    const std::string out = console().substr(before);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("[EtherCAT]"), std::string::npos);
    EXPECT_EQ(out.find("hardware init"), std::string::npos);
    EXPECT_FALSE(controller->loopThread_.joinable());
  }
}

TEST_F(StartUp, ConfigurationFaultRaisesBeforeAnyThreadAndAllowsARetry) {
  const std::string good = tavrin_test::readFile(workdir->hwconfig());
  std::filesystem::remove(workdir->hwconfig());
  EXPECT_THROW(startController(), YAML::BadFile);

  tavrin_test::writeFile(workdir->hwconfig(), good);
  tavrin_test::removeYamlKey(workdir->hwconfig(), "thread_priority");
  EXPECT_THROW(startController(), YAML::Exception);
  EXPECT_FALSE(controller->loopThread_.joinable());
  EXPECT_EQ(console().find("[EtherCAT]"), std::string::npos);

  tavrin_test::writeFile(workdir->hwconfig(), good);
  EXPECT_TRUE(startController());
}

// A FIFO nobody writes would block the start for good; a directory is no configuration either.
TEST_F(StartUp, ConfigurationThatIsNotARegularFileFailsTheStartWithItsLine) {
  const std::string good = tavrin_test::readFile(workdir->hwconfig());
  const std::string path = workdir->hwconfig().string();
  for (const bool fifo : {true, false}) {
    std::filesystem::remove(workdir->hwconfig());
    if (fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(workdir->hwconfig());
    }
    EXPECT_FALSE(startController());
    const std::string out = console();
    EXPECT_NE(out.find("cannot read the hardware configuration: " + path + " is not a regular file (" +
                       (fifo ? "a FIFO" : "a directory") + ")\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("[EtherCAT]"), std::string::npos);
    EXPECT_FALSE(controller->loopThread_.joinable());
    std::filesystem::remove(workdir->hwconfig());
  }
  tavrin_test::writeFile(workdir->hwconfig(), good);
  EXPECT_TRUE(startController());
}

// leg_l1_joint (joint 4) sits on the first board's slot 1; a silent slot reads all zeros, the
// disconnected-joint value.
class StartUpWithDisconnectedJoint : public RobotFixture,
                                     public ::testing::WithParamInterface<ControlMode> {};

TEST_P(StartUpWithDisconnectedJoint, ReportsTheJointOnConsoleAndLogAndKeepsRunning) {
  virtual_segment::set_slot_silent(1, 1, true);
  const bool result = startController(GetParam());
  EXPECT_EQ(result, GetParam() == ControlMode::USERMODE);
  const std::string out = console();
  EXPECT_EQ(tavrin_test::countOccurrences(out, "hardware init failed joint "), 1) << out;
  const auto joint = out.find("hardware init failed joint leg_l1_joint disconnect\n");
  ASSERT_NE(joint, std::string::npos) << out;
  EXPECT_NE(out.find("hardware init failed,please check joint status\n", joint), std::string::npos);
  EXPECT_TRUE(controller->loopThread_.joinable());

  // One log line in the file's format: local time with milliseconds, level, thread, the
  // reporting file's base name, function and line, then the message.
  const std::string log = tavrin_test::readFile("logs/log.txt");
  const std::regex line(
      "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] \\[error\\] \\[thread:\\d+\\] "
      "\\[rlcontroller\\.cpp init:\\d+\\] leg_l1_joint disconnect\n");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

INSTANTIATE_TEST_SUITE_P(BothControlModes, StartUpWithDisconnectedJoint,
                         ::testing::Values(ControlMode::DEFAULT, ControlMode::USERMODE),
                         controlModeName);

TEST_F(StartUp, HardwareStartFailureReturnsFalseBeforeAnyControlThread) {
  virtual_segment::refuse_card_opening();
  EXPECT_FALSE(startController());
  const std::string out = console();
  EXPECT_NE(out.find("hardware init failed\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hardware init success"), std::string::npos);
  EXPECT_FALSE(controller->loopThread_.joinable());
}

TEST_F(StartUp, SecondInitIsRefusedAndLeavesTheRunningControllerAlone) {
  ASSERT_TRUE(startController());
  const auto thread = controller->loopThread_.get_id();
  controller->start();
  EXPECT_FALSE(startController(ControlMode::USERMODE));
  EXPECT_NE(console().find("init refused: the controller is already started in this process\n"),
            std::string::npos);
  EXPECT_EQ(controller->loopThread_.get_id(), thread);
  EXPECT_EQ(controller->work_mode_, ControlMode::DEFAULT);
  EXPECT_EQ(legged::mode_.load(), Mode::LIE);
  EXPECT_TRUE(legged::start_control.load());
}

TEST_F(StartUp, StartTogglesControlOnAndOff) {
  ASSERT_TRUE(startController());
  controller->start();
  EXPECT_EQ(legged::mode_.load(), Mode::LIE);
  EXPECT_TRUE(legged::start_control.load());
  controller->start();
  EXPECT_EQ(legged::mode_.load(), Mode::DEFAULT);
  EXPECT_FALSE(legged::start_control.load());
  const std::string out = console();
  const auto on = out.find("Start Control\n");
  ASSERT_NE(on, std::string::npos);
  EXPECT_NE(out.find("ShutDown Control\n", on), std::string::npos);
}

// What the first per-cycle call sees of the control thread's scheduling and of a thread it
// starts, as a library started lazily by a per-cycle function would (a BLAS pool, a log flusher).
struct ThreadSchedulingSeen {
  std::atomic<bool> seen{false};
  int controlPolicy = -1;
  int controlPriority = -1;
  int startedPolicy = -1;
  int startedPriority = -1;
};
ThreadSchedulingSeen schedulingSeen;

void recordSchedulingOnce() {
  if (schedulingSeen.seen.load(std::memory_order_acquire)) return;
  sched_param param{};
  schedulingSeen.controlPolicy = sched_getscheduler(0);
  sched_getparam(0, &param);
  schedulingSeen.controlPriority = param.sched_priority;
  std::thread started([] {
    sched_param own{};
    schedulingSeen.startedPolicy = sched_getscheduler(0);
    sched_getparam(0, &own);
    schedulingSeen.startedPriority = own.sched_priority;
  });
  started.join();
  schedulingSeen.seen.store(true, std::memory_order_release);
}

// A thread started on the control thread must not inherit its real-time priority: NumPy's BLAS
// pool, started by the first array read of a Python per-cycle function, inherited it and spun on
// every core for about 100 ms, stalling every other real-time loop of the machine.
TEST_F(StartUp, ThreadsStartedOnTheControlThreadRunAtNormalScheduling) {
  controller->setcallback(&recordSchedulingOnce);
  ASSERT_TRUE(startController(ControlMode::USERMODE));
  ASSERT_TRUE(tavrin_test::waitUntil([] { return schedulingSeen.seen.load(std::memory_order_acquire); }));
  if (console().find(" failed to set threads priority") != std::string::npos) {
    GTEST_SKIP() << "this machine does not grant SCHED_FIFO to the control thread";
  }
  EXPECT_EQ(schedulingSeen.controlPolicy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
  EXPECT_EQ(schedulingSeen.controlPriority, 90);  // thread_priority of the example configuration
  EXPECT_EQ(schedulingSeen.startedPolicy, SCHED_OTHER);
  EXPECT_EQ(schedulingSeen.startedPriority, 0);
}

// Exits with the control thread running: from the caller's thread (main returning after a
// failed start) and from the control thread itself (the bus's fatal stop). Both end with status
// 0: the thread is stopped and joined, or left alone when it is the one exiting.
void exitFromControlThread() {
  static int cycles = 0;
  if (++cycles == 50) {
    std::exit(0);
  }
}

TEST(Shutdown, ExitFromTheControlThreadEndsWithStatusZero) {
  tavrin_test::WorkingDirectory workdir;
  workdir.setHw("remote_port", "\"none\"");
  EXPECT_EXIT(
      {
        legged::AcController::Instance()->setcallback(&exitFromControlThread);
        legged::AcController::Instance()->init(ControlMode::USERMODE);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::abort();
      },
      ::testing::ExitedWithCode(0), "");
}

// A thread ended from inside the per-cycle function (pthread_exit, as an interpreter that is
// shutting down does to a thread asking for its lock) unwinds through the cycle; swallowing that
// unwind would abort the process.
void endControlThread() { pthread_exit(nullptr); }

TEST(Shutdown, ControlThreadEndedByTheUserFunctionLetsTheProcessExitWithStatusZero) {
  tavrin_test::WorkingDirectory workdir;
  workdir.setHw("remote_port", "\"none\"");
  EXPECT_EXIT(
      {
        legged::AcController::Instance()->setcallback(&endControlThread);
        legged::AcController::Instance()->init(ControlMode::USERMODE);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Shutdown, FatalBusStopOnTheControlThreadEndsWithStatusZero) {
  tavrin_test::WorkingDirectory workdir;
  workdir.setHw("remote_port", "\"none\"");
  EXPECT_EXIT(
      {
        legged::AcController::Instance()->init(ControlMode::DEFAULT);
        legged::AcController::Instance()->start();
        virtual_segment::fail_exchanges(50, virtual_segment::ExchangeFault::kBadWorkingCounter);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::abort();
      },
      ::testing::ExitedWithCode(0), "");
}

// The fatal stop begins inside init's one-second joint-check wait: the first cycle breaks the bus,
// and 21 bad working counters at 1000 Hz end the process long before the wait is over.
void breakTheBusOnce() {
  static std::atomic<bool> broken{false};
  if (!broken.exchange(true)) {
    virtual_segment::fail_exchanges(50, virtual_segment::ExchangeFault::kBadWorkingCounter);
  }
}

const std::string kInitReturned = "[test] init returned\n";

// Were init to return, the caller's main() would return too and call exit() while the control
// thread is still inside it.
TEST(Shutdown, FatalBusStopDuringStartUpEndsTheProcessBeforeInitReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tavrin_test::WorkingDirectory workdir;
  workdir.setHw("remote_port", "\"none\"");
  EXPECT_EXIT(
      {
        bus_test::stdoutIntoDeathTestOutput();
        legged::AcController::Instance()->setcallback(&breakTheBusOnce);
        legged::AcController::Instance()->init(ControlMode::USERMODE);
        std::printf("%s", kInitReturned.c_str());
        std::fflush(stdout);
        std::exit(0);  // as the demo's main() does after a failed start
      },
      ::testing::ExitedWithCode(0),
      // The link check, seeing the bad counters, reports its passes over the slaves at any point,
      // also between the lines of the stop.
      ::testing::AllOf(::testing::ResultOf(bus_test::withoutLinkCheckReports, bus_test::HasOneFatalStop()),
                       ::testing::Not(::testing::HasSubstr(kInitReturned))));
}

// A function-local static built while the controller already exists, as the log's registry, the
// inference runtime's type tables or a user's singleton are. Its destructor runs inside exit();
// a cycle seen after that is the control thread still running on a destroyed object.
struct ExitSentinel {
  std::atomic<bool> alive{true};
  ~ExitSentinel() {
    alive.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // ample time for 100 cycles
  }
};

std::atomic<ExitSentinel*> watchedSentinel{nullptr};

void cycleWatchingTheSentinel() {
  ExitSentinel* sentinel = watchedSentinel.load();
  if (sentinel != nullptr && !sentinel->alive.load()) {
    std::fputs("[test] cycle after teardown\n", stderr);
    std::_Exit(7);
  }
}

void buildSentinel() {
  static ExitSentinel sentinel;
  watchedSentinel.store(&sentinel);
}

// Built before the start, or between the start and a model load: either way the control thread
// stops before the object is destroyed.
TEST(Shutdown, ObjectsBuiltBeforeTheStartOrALoadOutliveTheControlThread) {
  for (const bool beforeStart : {true, false}) {
    SCOPED_TRACE(beforeStart ? "built before init" : "built between init and loadModel");
    tavrin_test::WorkingDirectory workdir;
    workdir.setHw("remote_port", "\"none\"");
    EXPECT_EXIT(
        {
          legged::AcController* controller = legged::AcController::Instance();
          controller->setcallback(&cycleWatchingTheSentinel);
          if (beforeStart) buildSentinel();
          controller->init(ControlMode::USERMODE);
          if (!beforeStart) {
            buildSentinel();
            if (!controller->loadModel("walk", (workdir.root() / "vora").string(), "onnx")) std::_Exit(3);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("cycle after teardown")));
  }
}

TEST(Shutdown, ExitFromTheCallerStopsTheControlThreadWithStatusZero) {
  tavrin_test::WorkingDirectory workdir;
  workdir.setHw("remote_port", "\"none\"");
  EXPECT_EXIT(
      {
        legged::AcController::Instance()->init(ControlMode::DEFAULT);
        legged::AcController::Instance()->start();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
