// The simulator bridge on loopback: packet layouts, the draining receive, the sends and the
// command packet built from the virtual robot's measured state.
#include "rlcontroller.h"
#include "stdout_capture.h"
#include "tavrinmujoco.h"
#include "virtual_robot.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using legged::kJointCount;

// A UDP socket of the test on 127.0.0.1 and a port the system picked.
class LoopbackSocket {
 public:
  // The address keeps port 0 from value-initialisation, so bind lets the kernel pick a free
  // loopback port, which portOf then reads back. If socket fails, bind is skipped and the
  // constructor throws before any port is read.
  LoopbackSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("loopback socket");
    }
    port_ = portOf(fd_);
  }
  ~LoopbackSocket() { close(fd_); }

  // getsockname fills the bound address with the port in network order, and ntohs turns it into a
  // host number. The result is not checked, so a failing call leaves the zeroed address and yields
  // 0.
  static int portOf(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  void sendTo(int port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ASSERT_EQ inside a void helper returns only from sendTo, not from the calling test. A short
    // or failed send still marks the test failed.
    ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram, waiting up to a second; empty when none came.
  std::vector<uint8_t> receive() {
    pollfd waiting{fd_, POLLIN, 0};
    // A result of zero or less covers both the one-second timeout and a poll error, and both give
    // the empty vector.
    if (poll(&waiting, 1, 1000) <= 0) return {};
    // 2048 bytes holds every datagram these tests send (the largest is 784), so recv never
    // truncates one.
    std::vector<uint8_t> bytes(2048);
    const ssize_t got = recv(fd_, bytes.data(), bytes.size(), 0);
    // A failed recv returns -1, which resizes the vector to empty instead of converting to a huge
    // size_t.
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
  }
  bool hasWaiting() {
    pollfd waiting{fd_, POLLIN, 0};
    // With a zero timeout this only asks whether a datagram is queued, so it never blocks.
    return poll(&waiting, 1, 0) > 0;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<uint8_t> patterned(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // Byte i is seed + 7·i modulo 256; seed 3 gives 3, 10, 17, and so on. Different seeds make
  // datagrams of the same size tell apart under memcmp.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return bytes;
}

// Every double of the record distinct, signed zero, infinity and a NaN payload among them.
template <typename Record>
Record distinctRecord() {
  // The record must consist of whole doubles, so that the array covers it exactly and the memcpy
  // at the end fills every byte.
  static_assert(sizeof(Record) % sizeof(double) == 0);
  double values[sizeof(Record) / sizeof(double)];
  // Values alternate in sign and grow by 1.5: index 0 is 0.125 and index 5 is −7.625. Indices 1 to
  // 3 are overwritten just below.
  for (size_t i = 0; i < std::size(values); ++i) values[i] = (i % 2 ? -1.0 : 1.0) * (0.125 + 1.5 * i);
  values[1] = -0.0;
  values[2] = std::numeric_limits<double>::infinity();
  const uint64_t nanBits = 0x7ff800000000abcdULL;
  // The NaN goes in by memcpy so its exact bits survive. The tests compare records with memcmp
  // because EXPECT_EQ on a NaN would always fail.
  std::memcpy(&values[3], &nanBits, sizeof nanBits);
  Record record;
  std::memcpy(&record, values, sizeof record);
  return record;
}

// A client whose socket has sent once, so that it has the local port replies reach.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StdoutCapture quiet;
    // The capture keeps the init success line off the test output.
    ASSERT_EQ(client.udp_init_client("127.0.0.1", peer.port()), 0);
    // This first sendto binds the client's socket implicitly. portOf can read the port only after
    // this send.
    ASSERT_EQ(client.send_packet(), kCommandPacketBytes);
    // Draining this packet leaves the peer empty, so later receives see only what each test sends.
    ASSERT_EQ(peer.receive().size(), static_cast<size_t>(kCommandPacketBytes));
    clientPort = LoopbackSocket::portOf(client.socket_fd);
  }
  void waitForDatagram() {
    ASSERT_TRUE(tavrin_test::waitUntil([&] {
      // Polling with a zero timeout inside waitUntil lets the test wait for the datagram without
      // consuming it.
      pollfd waiting{client.socket_fd, POLLIN, 0};
      return poll(&waiting, 1, 0) > 0;
    }));
  }

  LoopbackSocket peer;
  UDPClient client;
  int clientPort = 0;
};

TEST(SimulatorPackets, CommandPacketRoundTripsEveryFieldAtItsOffset) {
  UDPClient client;
  const tavrin_in_t sent = distinctRecord<tavrin_in_t>();
  client.pack_pd_in_t(&sent);
  // Host byte order at the record's own offsets: the packet is the record's bytes.
  EXPECT_EQ(std::memcmp(client.sendbuf, &sent, kCommandPacketBytes), 0);
  double mode;
  std::memcpy(&mode, client.sendbuf + 776, sizeof mode);
  EXPECT_EQ(mode, sent.mode);
  double firstPos;
  std::memcpy(&firstPos, client.sendbuf + 144, sizeof firstPos);
  EXPECT_EQ(firstPos, sent.motor_cmd_data.pos[0]);

  tavrin_in_t received;
  // The 0x5a fill makes any byte that unpack leaves unwritten show up in the memcmp.
  std::memset(&received, 0x5a, sizeof received);
  client.unpack_pd_in_t(client.sendbuf, &received);
  EXPECT_EQ(std::memcmp(&received, &sent, sizeof sent), 0);
}

TEST(SimulatorPackets, StatePacketRoundTripsAndLeavesTheRestOfTheBuffer) {
  UDPClient client;
  // The 0xee fill shows that packing a state writes only its kStatePacketBytes. The loop below
  // checks that the tail up to the command size is untouched.
  std::memset(client.sendbuf, 0xee, sizeof client.sendbuf);
  const tavrin_out_t sent = distinctRecord<tavrin_out_t>();
  client.pack_state_out_t(&sent);
  EXPECT_EQ(std::memcmp(client.sendbuf, &sent, kStatePacketBytes), 0);
  for (int i = kStatePacketBytes; i < kCommandPacketBytes; ++i) ASSERT_EQ(client.sendbuf[i], 0xee) << i;
  double time;
  std::memcpy(&time, client.sendbuf + 488, sizeof time);
  EXPECT_EQ(time, sent.robot_state_data.time);

  tavrin_out_t received{};
  client.unpack_state_out_t(client.sendbuf, &received);
  EXPECT_EQ(std::memcmp(&received, &sent, sizeof sent), 0);
}

TEST_F(BridgeTest, KeepsTheNewestDatagramOfTheExpectedSizeAndDrainsTheRest) {
  const auto first = patterned(496, 1);
  const auto third = patterned(496, 3);
  // The sequence is full-size, wrong-size, full-size. Only the third matches the requested length,
  // and the call must return it and discard the other two.
  peer.sendTo(clientPort, first);
  peer.sendTo(clientPort, patterned(100, 2));
  peer.sendTo(clientPort, third);
  waitForDatagram();
  uint8_t buf[kStatePacketBytes + 8];
  // The buffer is 8 bytes longer than requested, with a 0xcc guard, to prove nothing beyond
  // kStatePacketBytes is written.
  std::memset(buf, 0xcc, sizeof buf);
  sockaddr_in from{};
  socklen_t fromlen = sizeof from;
  EXPECT_EQ(client.get_newest_packet(buf, kStatePacketBytes, reinterpret_cast<sockaddr*>(&from),
                                     &fromlen),
            kStatePacketBytes);
  EXPECT_EQ(std::memcmp(buf, third.data(), third.size()), 0);
  for (int i = kStatePacketBytes; i < kStatePacketBytes + 8; ++i) EXPECT_EQ(buf[i], 0xcc);
  EXPECT_EQ(ntohs(from.sin_port), peer.port());
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  pollfd waiting{client.socket_fd, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0);  // the socket is empty
}

TEST_F(BridgeTest, NothingOfTheExpectedSizeLeavesTheBufferUntouched) {
  uint8_t buf[kStatePacketBytes];
  std::memset(buf, 0xcc, sizeof buf);
  // With an empty socket the call returns -1 at once instead of waiting.
  EXPECT_EQ(client.get_newest_packet(buf, kStatePacketBytes), -1);  // nothing waiting

  // Longer, shorter and empty datagrams are all dropped.
  peer.sendTo(clientPort, patterned(497, 1));
  peer.sendTo(clientPort, patterned(495, 2));
  peer.sendTo(clientPort, {});
  peer.sendTo(clientPort, patterned(784, 4));
  waitForDatagram();
  EXPECT_EQ(client.get_newest_packet(buf, kStatePacketBytes), -1);
  for (uint8_t b : buf) ASSERT_EQ(b, 0xcc);
  pollfd waiting{client.socket_fd, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0);
}

TEST_F(BridgeTest, AnAddressRecordWithoutItsLengthIsLeftOut) {
  const auto packet = patterned(496, 9);
  peer.sendTo(clientPort, packet);
  waitForDatagram();
  uint8_t buf[kStatePacketBytes] = {};
  sockaddr_in from{};
  // With a null length, the call receives and copies the datagram but never writes the address.
  // from therefore keeps its zeroed port.
  EXPECT_EQ(client.get_newest_packet(buf, kStatePacketBytes, reinterpret_cast<sockaddr*>(&from),
                                     nullptr),
            kStatePacketBytes);
  EXPECT_EQ(std::memcmp(buf, packet.data(), packet.size()), 0);
  EXPECT_EQ(from.sin_port, 0);
}

TEST_F(BridgeTest, StatePacketGoesOutAtItsOwnLength) {
  const tavrin_out_t state = distinctRecord<tavrin_out_t>();
  client.pack_state_out_t(&state);
  // Only the state's own length goes out, not the whole send buffer, as the peer's size check
  // confirms.
  EXPECT_EQ(client.send_state_packet(), kStatePacketBytes);
  const auto bytes = peer.receive();
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kStatePacketBytes));
  tavrin_out_t decoded{};
  client.unpack_state_out_t(bytes.data(), &decoded);
  EXPECT_EQ(std::memcmp(&decoded, &state, sizeof state), 0);
}

TEST(SimulatorSocket, RefusesWhatIsNoDottedIpv4AddressOrPort) {
  UDPClient client;
  const struct {
    const char* ip;
    int port;
    const char* line;
  } cases[] = {
      {"localhost", 9000, "udp_init_client: \"localhost\" is no dotted IPv4 address"},
      {"256.1.1.1", 9000, "udp_init_client: \"256.1.1.1\" is no dotted IPv4 address"},
      {"", 9000, "udp_init_client: \"\" is no dotted IPv4 address"},
      {"::1", 9000, "udp_init_client: \"::1\" is no dotted IPv4 address"},
      {"127.0.0.1", 70000, "udp_init_client: port 70000 is out of range"},
      {"127.0.0.1", -1, "udp_init_client: port -1 is out of range"},
  };
  // One client serves every case. Each refusal must print its own line and leave socket_fd at -1,
  // so an earlier case cannot open a socket for a later one.
  for (const auto& c : cases) {
    StdoutCapture capture;
    EXPECT_EQ(client.udp_init_client(c.ip, c.port), -1) << c.ip;
    EXPECT_NE(capture.text().find(c.line), std::string::npos) << capture.text();
    EXPECT_EQ(client.socket_fd, -1);
  }
}

TEST(SimulatorSocket, OpensWithItsLineAndSendsNothingOnceClosed) {
  LoopbackSocket peer;
  UDPClient client;
  {
    StdoutCapture capture;
    ASSERT_EQ(client.udp_init_client("127.0.0.1", peer.port()), 0);
    // The expected text matches the client's line exactly, including the double space before
    // "port" and the trailing space.
    EXPECT_EQ(capture.text(),
              "init udp success ip 127.0.0.1  port " + std::to_string(peer.port()) + " \n");
  }
  EXPECT_EQ(client.send_packet(), kCommandPacketBytes);
  // The peer must hold only the one packet sent before the close, which shows the calls after it
  // put nothing on the wire.
  client.udp_close();
  EXPECT_EQ(client.socket_fd, -1);
  // No socket: a prompt -1 from every call, nothing on the wire.
  EXPECT_EQ(client.send_packet(), -1);
  EXPECT_EQ(client.send_state_packet(), -1);
  uint8_t buf[8] = {};
  EXPECT_EQ(client.get_newest_packet(buf, 8), -1);
  EXPECT_EQ(peer.receive().size(), static_cast<size_t>(kCommandPacketBytes));
  EXPECT_FALSE(peer.hasWaiting());
}

class SimulatorStateTest : public ::testing::Test {
 protected:
  // The controller and the UDP client are process-wide instances. Closing the socket here lets the
  // next test start without one, which the no-socket test depends on.
  void TearDown() override { UDPClient::Instance()->udp_close(); }
  policytest::VirtualRobot robot;
  legged::AcController* controller = legged::AcController::Instance();
};

TEST_F(SimulatorStateTest, WithoutASocketNothingIsSentAndItIsSaidOnce) {
  StdoutCapture capture;
  controller->updateStatesimulation();
  controller->updateStatesimulation();
  const std::string line = "updateStatesimulation: no simulator socket";
  const std::string out = capture.text();
  ASSERT_NE(out.find(line), std::string::npos) << out;
  // A second search starting just past the first hit must fail, so the line printed exactly once
  // across the two calls.
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
}

TEST_F(SimulatorStateTest, PeerReceivesTheMeasuredJointsAndImu) {
  // Joint j is placed at 0.02·(j−9), so joint 0 sits at −0.18, the nonzero value checked below.
  for (int j = 0; j < kJointCount; ++j) robot.setJoint(j, 0.02 * (j - 9));
  robot.setAttitude(Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY())));
  robot.setAngularVelocity(0.3, -0.2, 0.1);
  robot.cycle();
  LoopbackSocket peer;
  {
    StdoutCapture quiet;
    ASSERT_EQ(UDPClient::Instance()->udp_init_client("127.0.0.1", peer.port()), 0);
  }
  // The measured state goes out in a command-sized packet. Positions, velocities and torques fill
  // pos, vel and torque, and kp and kd stay zero. The orientation fills ee_quat, the angular rates
  // fill base_vel, and mode is 0.
  controller->updateStatesimulation();

  const auto bytes = peer.receive();
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kCommandPacketBytes));
  tavrin_in_t packet;
  UDPClient::Instance()->unpack_pd_in_t(bytes.data(), &packet);
  const auto joints = robot.joints();
  const auto imu = robot.imu();
  for (int j = 0; j < kJointCount; ++j) {
    EXPECT_EQ(packet.motor_cmd_data.pos[j], joints[j].pos) << j;
    EXPECT_EQ(packet.motor_cmd_data.vel[j], joints[j].vel) << j;
    EXPECT_EQ(packet.motor_cmd_data.torque[j], joints[j].tau) << j;
    EXPECT_EQ(packet.motor_cmd_data.kp[j], 0.0);
    EXPECT_EQ(packet.motor_cmd_data.kd[j], 0.0);
  }
  EXPECT_NEAR(packet.motor_cmd_data.pos[0], -0.18, 1e-3);  // the placed joints, not zeros
  for (int k = 0; k < 4; ++k) EXPECT_EQ(packet.robot_state_data.ee_quat[k], imu.ori[k]);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(packet.robot_state_data.base_vel[k], imu.angular_vel[k]);
  EXPECT_NE(packet.robot_state_data.ee_quat[1], 0.0);  // the tilt arrived
  EXPECT_EQ(packet.mode, 0.0);
}

}  // namespace
