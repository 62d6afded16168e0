// Start-up of the hardware singleton and its front: the records before and after init, the
// refusals, the network interface listing, and the choice of remote receiver by port.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Hardwarebase.h"
#include "network_interface_listing.h"
#include "remote_test_support.h"
#include "robot_hardware_test_support.h"
#include "rt_ethercat.h"
#include "serial_driver.h"
#include "vavezu_driver.h"
#include "virtual_segment_control.h"

namespace {

using namespace std::chrono_literals;
using hardware_test::exampleConfig;
using hardware_test::startHardware;
using legged::RobotHardware;

// Before any init, every record is zeroed except motor_id, which equals the joint index; three
// read and write cycles print the control_fsm_data lines only once.
TEST(HardwareBeforeInit, GettersReturnZerosAndTheCycleReportsOnce) {
  RobotHardware& hw = *RobotHardware::Instance();
  const auto states = hw.get_joint_state();
  for (int i = 0; i < legged::kJointCount; ++i) {
    EXPECT_EQ(states[i].motor_id, i);
    EXPECT_EQ(states[i].pos, 0.0);
    EXPECT_EQ(states[i].vel, 0.0);
    EXPECT_EQ(states[i].tau, 0.0);
    EXPECT_EQ(states[i].error, 0);
    EXPECT_EQ(states[i].temperature, 0);
  }
  const legged::VoraImuData imu = hw.get_imu_data();
  EXPECT_EQ(imu.ori, (std::array<double, 4>{}));
  EXPECT_EQ(imu.ori_cov, (std::array<double, 9>{}));
  EXPECT_EQ(imu.angular_vel_cov, (std::array<double, 9>{}));
  EXPECT_EQ(hw.get_jsdata().button, (std::array<int, legged::kButtonCount>{}));

  StdoutCapture capture;
  for (int cycle = 0; cycle < 3; ++cycle) {
    hw.read();
    hw.write();
  }
  // Exact text: one pair of lines for three cycles, so later cycles stay silent.
  EXPECT_EQ(capture.text(), "control_fsm_data 0\ncontrol_fsm_data is null\n");
}

// A zero in a motor direction table refuses the start before any bus work: no card is opened and
// slave_dict stays empty.
TEST(HardwareStart, UnusableMotorTablesRefuseTheStartBeforeTheBus) {
  legged::HwConfig config = exampleConfig();
  config.left_leg_motor_dir[2] = 0;
  std::string output;
  EXPECT_FALSE(startHardware(config, &output));
  EXPECT_EQ(output, "motor_setting failed: hardware not started\n");
  EXPECT_EQ(virtual_segment::counters().card_opens, 0);
  EXPECT_TRUE(slave_dict.empty());
}

// When the card will not open, start fails; only the last line of the output is fixed, and earlier
// lines may vary.
TEST(HardwareStart, BusThatDoesNotStartFailsTheStart) {
  virtual_segment::refuse_card_opening();
  std::string output;
  EXPECT_FALSE(startHardware(exampleConfig(), &output));
  const std::string last = "ethercat init failed\n";
  ASSERT_GE(output.size(), last.size());
  // Compares the tail of the output with the expected last line.
  EXPECT_EQ(output.substr(output.size() - last.size()), last);
}

// The expected name comes from this machine's own interface list through the same selection
// function, indented by two spaces, or no line at all when nothing qualifies.
TEST(HardwareStart, ListsOneInterfaceBeforeTheBusStarts) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  const char* name = legged::listedInterface(list);
  const std::string listed = name ? "  " + std::string(name) + "\n" : "";
  freeifaddrs(list);

  std::string output;
  ASSERT_TRUE(startHardware(exampleConfig(), &output));
  const std::string expected = "network interface:\n" + listed + "[EtherCAT] Initializing EtherCAT\n";
  // Only the prefix is compared, since the bus start prints more after its first line.
  EXPECT_EQ(output.substr(0, expected.size()), expected);
}

// A hand-made getifaddrs list: name and whether the entry has an address.
class InterfaceList {
 public:
  // names_ is reserved first so emplace_back never reallocates and moves the strings whose buffers
  // ifa_name points into; nodes_ is sized up front so the ifa_next pointers stay valid.
  InterfaceList(std::initializer_list<std::pair<const char*, bool>> entries) {
    names_.reserve(entries.size());
    nodes_.resize(entries.size());
    std::size_t i = 0;
    for (const auto& [name, has_address] : entries) {
      names_.emplace_back(name);
      nodes_[i].ifa_name = names_.back().data();
      // Addressed entries all share one zeroed sockaddr_in; unaddressed ones get a null ifa_addr.
      nodes_[i].ifa_addr = has_address ? reinterpret_cast<sockaddr*>(&address_) : nullptr;
      // The last node ends the chain with a null next pointer.
      nodes_[i].ifa_next = i + 1 < entries.size() ? &nodes_[i + 1] : nullptr;
      ++i;
    }
  }
  // An empty list gives a null head, the form a getifaddrs list without entries would take.
  const ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_[0]; }
  const char* nameOf(std::size_t i) const { return nodes_[i].ifa_name; }

 private:
  // The nodes point into this object's own members, so an InterfaceList has to stay where it was
  // built.
  sockaddr_in address_{};
  std::vector<std::string> names_;
  std::vector<ifaddrs> nodes_;
};

// EXPECT_EQ on const char* compares pointers, so each check shows which node was picked, not just
// which name: the first addressed name beginning with a lower-case "e", or the later of two
// adjacent entries with the same name.
TEST(InterfaceListing, PicksTheFirstAddressedEthernetNameAndPrefersTheLaterOfTwins) {
  const InterfaceList plain{{"lo", true}, {"eth0", true}, {"eth1", true}};
  EXPECT_EQ(legged::listedInterface(plain.head()), plain.nameOf(1));

  const InterfaceList twins{{"eth0", true}, {"eth0", true}, {"enp3s0", true}};
  EXPECT_EQ(legged::listedInterface(twins.head()), twins.nameOf(1)) << "the later twin";

  const InterfaceList apart{{"eth0", true}, {"lo", true}, {"eth0", true}};
  EXPECT_EQ(legged::listedInterface(apart.head()), apart.nameOf(0)) << "twins must be adjacent";

  const InterfaceList unaddressed{{"eth0", false}, {"wlan0", true}, {"enp1s0", true}};
  EXPECT_EQ(legged::listedInterface(unaddressed.head()), unaddressed.nameOf(2));

  const InterfaceList none{{"Eth0", true}, {"wlan0", true}, {"lo", true}};
  EXPECT_EQ(legged::listedInterface(none.head()), nullptr) << "lower-case e only";
  // A null list yields null rather than a name.
  EXPECT_EQ(legged::listedInterface(nullptr), nullptr);
}

// Two separate fronts reach the same singleton: a command set through one is read through the
// other and through Instance, and the other's write sends it.
TEST(HardwareFront, ForwardsEveryCallToTheOneSingleton) {
  legged::Hardwarebase front;
  legged::Hardwarebase other;
  {
    StdoutCapture quiet;
    ASSERT_TRUE(front.init(exampleConfig()));
  }
  // remoteinit on a default configuration still reports success.
  EXPECT_TRUE(front.remoteinit(legged::HwConfig{}));
  front.read();
  front.set_joint(legged::MotorCmd{0.25, 0.0, 0.0, 15.0, 0.5, 7});
  EXPECT_EQ(other.get_joint_cmd()[7].pos, 0.25);
  EXPECT_EQ(RobotHardware::Instance()->get_joint_cmd()[7].kp, 15.0);
  other.write();
  // Joint 7 is driven by slave 1, slot 5; the tolerance allows for the gain's quantisation on the
  // way to the motor.
  EXPECT_NEAR(virtual_segment::motor_snapshot(1, 5).command.kp, 15.0, 0.25);
  EXPECT_EQ(front.get_imu_data().ori_cov[0], 0.0012);
  EXPECT_EQ(front.get_joint_state()[17].motor_id, 17);
  EXPECT_EQ(front.get_jsdata().axes, (std::array<double, 2>{}));
}

// ---- Remote receivers -----------------------------------------------------------------------

// The serial receiver's sample shows the button that key `code` presses.
bool serialShowsKey(uint8_t code, const legged::joydata& sample) {
  // A key with no binding gives null, and the key then counts as not shown.
  const legged::KeyBinding* binding = legged::remoteKeyBinding(code);
  return binding && sample.button[binding->button] == 1;
}

// The serial receiver on a pseudo-terminal, with key 8 held down.
class SerialRemoteHeld : public testing::Test {
 protected:
  // Resends the key frame every 20 ms until the serial sample shows it, so each test starts with
  // the serial receiver already holding key 8.
  void SetUp() override {
    legged::joydriver.init(pty.slavePath(), 115200);
    ASSERT_TRUE(remote_test::waitUntil([&] {
      pty.send(remote_test::keyFrame(kKey, 1));
      std::this_thread::sleep_for(20ms);
      return serialShowsKey(kKey, legged::joydriver.getremotedata());
    }));
  }
  // Stopping the driver lets the next test initialise it again on its own pseudo-terminal.
  void TearDown() override { legged::joydriver.stop(); }

  // Starts the hardware with the example configuration, changing only the remote port.
  bool startWithPort(const std::string& port) {
    legged::HwConfig config = exampleConfig();
    config.remote_port = port;
    return startHardware(config);
  }

  static constexpr uint8_t kKey = 8;
  remote_test::ConsoleCapture console;
  remote_test::PseudoTerminal pty;
};

TEST_F(SerialRemoteHeld, RemotePortOfTheSerialReceiverGetsItsSample) {
  ASSERT_TRUE(startWithPort("/dev/remote"));
  EXPECT_TRUE(serialShowsKey(kKey, RobotHardware::Instance()->get_jsdata()));
}

TEST_F(SerialRemoteHeld, JoystickPortGetsTheJoystickSample) {
  ASSERT_TRUE(startWithPort("/dev/input/js0"));
  // The joystick port takes the joystick's sample, which does not carry the key held on the serial
  // receiver.
  EXPECT_FALSE(serialShowsKey(kKey, RobotHardware::Instance()->get_jsdata()));
}

// A port naming neither receiver yields an all-zero sample, even while the serial receiver holds a
// key.
TEST_F(SerialRemoteHeld, PortNamingNeitherReceiverGetsAnAllZeroSample) {
  ASSERT_TRUE(startWithPort("/dev/ttyUSB0"));
  const legged::joydata sample = RobotHardware::Instance()->get_jsdata();
  EXPECT_EQ(sample.axes, (std::array<double, 2>{}));
  EXPECT_EQ(sample.button, (std::array<int, legged::kButtonCount>{}));
}

// Which receiver remoteinit starts shows in the lines each prints when its device is missing.
struct RemoteStartCase {
  std::string port;
  bool serial;
  bool joystick;
};

TEST(RemoteInit, StartsTheReceiverThePortNamesAndAlwaysSucceeds) {
  const RemoteStartCase cases[] = {
      {"/dev/remote", true, false},
      {"/dev/input/js0", false, true},
      {"/dev/ttyUSB0", false, false},
  };
  // The whole test is skipped if any of the ports exists, because an opened device prints no
  // missing-device line.
  for (const RemoteStartCase& c : cases) {
    if (std::filesystem::exists(c.port)) GTEST_SKIP() << c.port << " exists on this machine";
  }
  for (const RemoteStartCase& c : cases) {
    SCOPED_TRACE(c.port);
    remote_test::ConsoleCapture console;
    legged::HwConfig config;
    config.remote_port = c.port;
    config.baudrate = 115200;
    EXPECT_TRUE(RobotHardware::Instance()->remoteinit(config));
    const std::string serial_line = "unable to open serial port  " + c.port + "\n";
    if (c.serial) {
      EXPECT_TRUE(console.waitFor(serial_line));
    }
    if (c.joystick) {
      EXPECT_TRUE(console.waitFor("not found joystick\n"));
    }
    // Waits so that a line from an unexpected receiver has time to appear before its absence is
    // checked.
    std::this_thread::sleep_for(200ms);
    // Both drivers are stopped so the next case starts with neither receiver running.
    legged::joydriver.stop();
    legged::vavezudriver.stop();
    const std::string text = console.text();
    EXPECT_EQ(text.find("serial port") != std::string::npos, c.serial) << text;
    EXPECT_EQ(text.find("joystick") != std::string::npos, c.joystick) << text;
  }
}

}  // namespace
