// The demonstration program as a subprocess in a temporary working directory on the virtual
// robot, driven through its pseudo-terminal remote.
#include "robot_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using tavrin_test::readFile;
using tavrin_test::waitUntil;

const std::string kDemo = std::string(TAVRIN_BINARY_DIR) + "/src/demo_controller";
// Printed with an error only when a file is not there.
const char kWorkdirHint[] = "the working directory must hold config/";

// The demonstration program running in the current working directory, its standard output and
// error going to files.
class DemoProcess {
 public:
  // Standard output and error go to demo.out and demo.err in `outputDirectory`.
  explicit DemoProcess(const fs::path& outputDirectory = fs::current_path()) {
    outPath_ = outputDirectory / "demo.out";
    errPath_ = outputDirectory / "demo.err";
    pid_ = fork();
    if (pid_ == 0) {
      freopen(outPath_.c_str(), "w", stdout);
      freopen(errPath_.c_str(), "w", stderr);
      execl(kDemo.c_str(), kDemo.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~DemoProcess() {
    if (!finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return waitUntil([&] { return out().find(line) != std::string::npos; }, timeout);
  }
  // Waits for the program to end; its wait status, or -1 on a time-out.
  int wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    int status = -1;
    const bool ended = waitUntil(
        [&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    finished_ = ended;
    return ended ? status : -1;
  }
  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  fs::path outPath_;
  fs::path errPath_;
  bool finished_ = false;
};

class DemoProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kDemo)) << kDemo; }
};

TEST_F(DemoProgram, LoadsBothPoliciesAndIsDrivenThroughTheScriptedModes) {
  tavrin_test::PtyRemote remote;
  tavrin_test::WorkingDirectory workdir;
  DemoProcess demo;
  ASSERT_TRUE(demo.waitForLine("loadModel ret 1\n")) << demo.out() << demo.err();
  std::string out = demo.out();
  EXPECT_EQ(out.rfind("cur path is " + workdir.root().string() + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("Load walk model successfully !!!\n"), std::string::npos);
  EXPECT_NE(out.find("Load run model successfully !!!\n"), std::string::npos);
  EXPECT_LT(out.find("Load walk model successfully !!!\n"), out.find("Load run model successfully !!!\n"));
  ASSERT_TRUE(demo.waitForLine("Start Control\n"));

  // Lie-down move, then stand up, walk, a gesture, back to walking, run, back to stand, off.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  remote.press({2, 10});
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  remote.press({2, 5});
  EXPECT_TRUE(demo.waitForLine("STAND2WALK\n"));
  remote.stick(0, 1324);
  remote.press({8});
  EXPECT_TRUE(demo.waitForLine("WALK2SHARK\n"));
  remote.press({2, 5});
  // Running is allowed from walking, not from the gesture: the walk must have been taken first.
  EXPECT_TRUE(waitUntil([&] { return tavrin_test::countOccurrences(demo.out(), "STAND2WALK\n") >= 2; }));
  remote.press({2, 6});
  EXPECT_TRUE(demo.waitForLine("STAND2RUN\n"));
  remote.press({11});
  EXPECT_TRUE(demo.waitForLine("position walktostand\n"));
  remote.press({9});
  EXPECT_TRUE(demo.waitForLine("ShutDown Control\n"));
  out = demo.out();
  EXPECT_EQ(out.find("TO protect MODLE"), std::string::npos) << out;

  // SIGTERM keeps its default action: the program ends by the signal, never by an abort.
  demo.signal(SIGTERM);
  const int status = demo.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(DemoProgram, MissingWalkingModelEndsWithTheFileNamedBeforeStart) {
  tavrin_test::WorkingDirectory workdir;
  workdir.setHw("remote_port", "\"none\"");
  fs::remove(workdir.root() / "vora" / "policy_walk.onnx");
  DemoProcess demo;
  const int status = demo.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(demo.err().find("cannot load the model file " + (workdir.root() / "vora" / "policy_walk.onnx").string()),
            std::string::npos)
      << demo.err();
  EXPECT_NE(demo.err().find(kWorkdirHint), std::string::npos) << demo.err();
  const std::string out = demo.out();
  EXPECT_EQ(out.find("loadModel ret"), std::string::npos);
  EXPECT_EQ(out.find("Start Control"), std::string::npos);
  EXPECT_EQ(out.find("Load run model"), std::string::npos);
}

TEST_F(DemoProgram, MissingHardwareConfigurationEndsWithTheFileNamed) {
  tavrin_test::WorkingDirectory workdir;
  fs::remove(workdir.hwconfig());
  DemoProcess demo;
  const int status = demo.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(demo.err().find("cannot read the configuration file " + workdir.hwconfig().string() +
                            ": the file cannot be opened"),
            std::string::npos)
      << demo.err();
  EXPECT_NE(demo.err().find(kWorkdirHint), std::string::npos) << demo.err();
}

// A configuration error names the file and the key (in the policy configuration with its
// section); the working directory is named only when the file is not there.
TEST_F(DemoProgram, ConfigurationErrorsNameTheFileAndTheKey) {
  struct Case {
    const char* file;
    const char* line;         // the first line of the file holding this text, as shipped; null:
                              // the file is removed
    const char* replacement;  // empty: the line is removed
    const char* message;
    bool hint;
  };
  const Case cases[] = {
      {"hwconfig.yaml", "loop_frequency: 1000", "", "the key \"loop_frequency\" is missing", false},
      {"hwconfig.yaml", "loop_frequency: 1000", "loop_frequency: fast",
       "the value of \"loop_frequency\" (line ", false},
      {"vora_ac.yaml", "    action_scale: 0.25", "    action_scale: quarter",
       "the value of \"walk: control: action_scale\" (line ", false},
      // The walking policy does not use cycle_time, yet its section needs it.
      {"vora_ac.yaml", "    cycle_time: 0.64", "", "the key \"walk: control: cycle_time\" is missing",
       false},
      {"vora_ac.yaml", "      leg_l4_joint: 0.55\n", "",
       "the key \"walk: init_state: default_joint_angle: leg_l4_joint\" is missing", false},
      {"vora_ac.yaml", "    cycle_time: 0.5", "", "the key \"run: control: cycle_time\" is missing",
       false},
      {"vora_ac.yaml", "\nrun:\n", "\nrunning:\n", "the key \"run\" is missing", false},
      // The joints' entries that followed the map are left under a key nothing reads.
      {"vora_ac.yaml", "    stiffness:  # kp by joint name\n", "    stiffness: [60, 60]\n    unused:\n",
       "the value of \"walk: control: stiffness\" (line 28) is a list; it must map joint names to "
       "values (leg_l1_joint: 60)",
       false},
      {"vora_ac.yaml", nullptr, "", "the file cannot be opened", true},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.message);
    tavrin_test::WorkingDirectory workdir;
    workdir.setHw("remote_port", "\"none\"");
    const fs::path file = workdir.root() / "config" / bad.file;
    if (bad.line == nullptr) {
      fs::remove(file);
    } else {
      std::string text = readFile(file);
      const size_t at = text.find(bad.line);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, std::string(bad.line).size(), bad.replacement);
      std::ofstream(file, std::ios::trunc) << text;
    }

    DemoProcess demo;
    const int status = demo.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = demo.err();
    EXPECT_NE(err.find("cannot read the configuration file " + file.string() + ": " + bad.message),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(kWorkdirHint) != std::string::npos, bad.hint) << err;
    EXPECT_EQ(demo.out().find("Start Control"), std::string::npos);
  }
}

// A working directory removed while the start runs (the program is held between the bus start
// and the loads): the failed load is reported with the directory the program read at its start,
// never ended by an exception outside the report (std::terminate, no message).
TEST_F(DemoProgram, WorkingDirectoryRemovedDuringTheStartEndsWithTheFileNamed) {
  std::string outputs = (fs::temp_directory_path() / "tavrin-demo-XXXXXX").string();
  ASSERT_NE(mkdtemp(outputs.data()), nullptr);
  std::string err;
  {
    tavrin_test::WorkingDirectory workdir;
    workdir.setHw("remote_port", "\"none\"");
    const std::string root = workdir.root().string();
    DemoProcess demo(outputs);
    ASSERT_TRUE(demo.waitForLine("hardware init success\n")) << demo.out() << demo.err();
    demo.signal(SIGSTOP);  // init still waits a second for its joint check
    if (demo.out().find("loadModel ret") != std::string::npos) {
      fs::remove_all(outputs);
      GTEST_SKIP() << "the machine was too slow: the program had loaded both models";
    }
    fs::current_path(outputs);
    fs::remove_all(root);
    demo.signal(SIGCONT);
    const int status = demo.wait();
    err = demo.err();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << demo.out() << err;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(demo.out().find("loadModel ret"), std::string::npos) << demo.out();
    // Held before the walking load (as a rule): its model file is named, the directory hinted.
    // Held later, the configuration file or the running model is named: all below `root`.
    EXPECT_NE(err.find(root + "/"), std::string::npos) << err;
    EXPECT_TRUE(err.rfind("cannot load the model file ", 0) == 0 ||
                err.rfind("cannot read the configuration file ", 0) == 0 ||
                err.rfind("failed while reading ", 0) == 0)
        << err;
  }
  fs::remove_all(outputs);
}

// Every start that `init` refuses ends the program with status 1 after the lines that say why,
// before any model is loaded: a script or service manager must not read it as a clean end.
TEST_F(DemoProgram, FailedStartUpExitsOneWithItsLinesWithoutLoading) {
  struct Case {
    const char* key;    // a key of hwconfig.yaml, or "" for the file itself
    const char* value;  // its value; for the file itself "directory", "fifo", or a text to append
    const char* out;    // what standard output says why, or ""
    const char* err;    // what standard error says why, or ""
  };
  const Case cases[] = {
      {"loop_frequency", "0",
       "invalid loop_frequency 0 in config/hwconfig.yaml: it must be a positive rate in Hz\n", ""},
      {"loop_frequency", "-5",
       "invalid loop_frequency -5 in config/hwconfig.yaml: it must be a positive rate in Hz\n", ""},
      {"loop_frequency", "100000",
       "invalid loop_frequency 100000 in config/hwconfig.yaml: at most 10000 Hz (a cycle of 100 us) "
       "can run\n",
       ""},
      {"cycle_time_error_threshold", ".nan",
       "invalid cycle_time_error_threshold nan in config/hwconfig.yaml: it must be a lateness of 0 s "
       "or more\n",
       ""},
      {"cycle_time_error_threshold", "-1",
       "invalid cycle_time_error_threshold -1 in config/hwconfig.yaml: it must be a lateness of 0 s "
       "or more\n",
       ""},
      // Refused before the receiver opens anything: no device path is touched.
      {"remote_baudrate", "57600",
       "invalid remote_baudrate 57600 in config/hwconfig.yaml: the serial remote receiver takes "
       "115200 or 9600\n",
       ""},
      {"right_leg_motor_dir", "[1, 0, 1, 1, -1]", "motor_setting failed: hardware not started\nhardware init failed\n",
       "hwconfig: right_leg_motor_dir[1] = 0, a direction must be 1 or -1\n"},
      {"", "directory", " is not a regular file (a directory)\n", ""},
      {"", "fifo", " is not a regular file (a FIFO)\n", ""},
      {"", "thread_priority: 95\n", "", "the key \"thread_priority\" is given twice (first on line "},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(std::string(bad.key) + " " + bad.value);
    tavrin_test::WorkingDirectory workdir;
    workdir.setHw("remote_port", "\"none\"");
    if (std::string(bad.key) == "remote_baudrate") {
      workdir.setHw("remote_port", "\"/dev/remote\"");
    }
    if (*bad.key != '\0') {
      workdir.setHw(bad.key, bad.value);
    } else {
      const std::string kind = bad.value;
      if (kind == "fifo" || kind == "directory") {
        fs::remove(workdir.hwconfig());
        if (kind == "fifo") {
          ASSERT_EQ(mkfifo(workdir.hwconfig().c_str(), 0600), 0);
        } else {
          fs::create_directory(workdir.hwconfig());
        }
      } else {
        std::ofstream(workdir.hwconfig(), std::ios::app) << kind;
      }
    }
    DemoProcess demo;
    const int status = demo.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status << demo.out() << demo.err();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string out = demo.out();
    EXPECT_NE(out.find(bad.out), std::string::npos) << out;
    EXPECT_NE(demo.err().find(bad.err), std::string::npos) << demo.err();
    EXPECT_EQ(out.find("Load walk model"), std::string::npos) << out;
    EXPECT_EQ(out.find("loadModel ret"), std::string::npos) << out;
    EXPECT_EQ(out.find("Start Control"), std::string::npos) << out;
    EXPECT_EQ(out.find("initSerial success"), std::string::npos) << out;
  }
}

}  // namespace
