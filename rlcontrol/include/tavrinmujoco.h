#pragma once
// UDP link to a physics simulator. The controller side sends a command packet (`tavrin_in_t`)
// and receives a state packet (`tavrin_out_t`); the simulator side packs and unpacks the same
// records. Packets are bare IEEE 754 doubles in host byte order (little-endian on both build
// targets), field after field without gaps, headers, lengths or checksums: the datagram's size
// tells the kind.
//
// Lifecycle: no socket after construction; `udp_init_client` opens one and stores the peer, and
// `udp_close` (or destruction) closes it. Nothing in the kit opens it: a caller that wants the
// bridge names the peer itself.
// Threads: no locks; one thread at a time uses a client. Never blocks: sends and receives do not
// wait, a failing send is retried a bounded number of times.

#include "common.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kSimJointCount = 18;

struct pd_motor_in_t {
  double torque[kSimJointCount];
  double pos[kSimJointCount];
  double vel[kSimJointCount];
  double kp[kSimJointCount];
  double kd[kSimJointCount];
};

struct imu_state_t {
  double base_vel[3];
  double ee_quat[4];  // x, y, z, w
};

// Command packet, controller to simulator.
struct tavrin_in_t {
  pd_motor_in_t motor_cmd_data;
  imu_state_t robot_state_data;
  double mode;
};

struct motor_out_t {
  double pos[kSimJointCount];
  double vel[kSimJointCount];
  double torque[kSimJointCount];
};

struct robot_state_t {
  double base_vel[3];
  double ee_quat[4];  // x, y, z, w
  double time;
};

// State packet, simulator to controller.
struct tavrin_out_t {
  motor_out_t motor_info_data;
  robot_state_t robot_state_data;
};

constexpr int kCommandPacketBytes = 784;
constexpr int kStatePacketBytes = 496;

// The wire layout is the records' own layout: the packers walk the doubles in declaration order,
// so a record with padding or another order would put a field at the wrong packet offset.
static_assert(sizeof(pd_motor_in_t) == 720 && sizeof(imu_state_t) == 56);
static_assert(sizeof(tavrin_in_t) == kCommandPacketBytes);
static_assert(offsetof(tavrin_in_t, motor_cmd_data) + offsetof(pd_motor_in_t, torque) == 0);
static_assert(offsetof(tavrin_in_t, motor_cmd_data) + offsetof(pd_motor_in_t, pos) == 144);
static_assert(offsetof(tavrin_in_t, motor_cmd_data) + offsetof(pd_motor_in_t, vel) == 288);
static_assert(offsetof(tavrin_in_t, motor_cmd_data) + offsetof(pd_motor_in_t, kp) == 432);
static_assert(offsetof(tavrin_in_t, motor_cmd_data) + offsetof(pd_motor_in_t, kd) == 576);
static_assert(offsetof(tavrin_in_t, robot_state_data) + offsetof(imu_state_t, base_vel) == 720);
static_assert(offsetof(tavrin_in_t, robot_state_data) + offsetof(imu_state_t, ee_quat) == 744);
static_assert(offsetof(tavrin_in_t, mode) == 776);
static_assert(sizeof(motor_out_t) == 432 && sizeof(robot_state_t) == 64);
static_assert(sizeof(tavrin_out_t) == kStatePacketBytes);
static_assert(offsetof(tavrin_out_t, motor_info_data) + offsetof(motor_out_t, pos) == 0);
static_assert(offsetof(tavrin_out_t, motor_info_data) + offsetof(motor_out_t, vel) == 144);
static_assert(offsetof(tavrin_out_t, motor_info_data) + offsetof(motor_out_t, torque) == 288);
static_assert(offsetof(tavrin_out_t, robot_state_data) + offsetof(robot_state_t, base_vel) == 432);
static_assert(offsetof(tavrin_out_t, robot_state_data) + offsetof(robot_state_t, ee_quat) == 456);
static_assert(offsetof(tavrin_out_t, robot_state_data) + offsetof(robot_state_t, time) == 488);

// Moves one double to and from its 8 packet bytes.
union byte8 {
  double fdata;
  uint8_t byte[8];
};
static_assert(sizeof(byte8) == 8);

class UDPClient {
 public:
  // The process's client; constructed on the first call, it owns its socket.
  static UDPClient* Instance();

  UDPClient() = default;
  ~UDPClient();
  // Owns a socket: never copied.
  UDPClient(const UDPClient&) = delete;
  UDPClient& operator=(const UDPClient&) = delete;

  // Opens an IPv4 datagram socket (closing one opened before) and stores the peer `ip`:`port`;
  // it neither binds nor connects, so the system picks the local port at the first send and
  // replies arrive there. 0 on success; -1 with a line on standard output when `ip` is no dotted
  // IPv4 address, the port is out of range or the socket cannot be made.
  int udp_init_client(const std::string& ip, int port);
  void udp_close();
  bool is_open() const { return socket_fd >= 0; }

  // Sends the 784 bytes of `sendbuf` to the peer: the byte count, or -1 when there is no socket
  // or the send still fails after a few immediate retries.
  int send_packet();
  // Sends the first 496 bytes of `sendbuf` (a packed state packet) the same way.
  int send_state_packet();

  // Drains the socket without waiting. Of the waiting datagrams exactly `len` bytes long the
  // newest ends up in `buf` (and its sender in `from`, when given with `fromlen`); all others
  // are dropped.
  // Returns `len`, or -1 (buffer untouched) when none of that length was waiting.
  int get_newest_packet(uint8_t* buf, int len, sockaddr* from = nullptr,
                        socklen_t* fromlen = nullptr);

  void pack_pd_in_t(const tavrin_in_t* in);
  void unpack_pd_in_t(const uint8_t* packet, tavrin_in_t* out) const;
  // Writes the first 496 bytes of `sendbuf`; the rest keeps what it held.
  void pack_state_out_t(const tavrin_out_t* out);
  void unpack_state_out_t(const uint8_t* packet, tavrin_out_t* out) const;

  int socket_fd = -1;
  uint8_t sendbuf[kCommandPacketBytes] = {};
  sockaddr_in u_sockaddr{};

 private:
  int sendBytes(int count);
};

// The command packet of the measured robot state: joint torques, positions and velocities, the
// base's angular rate and orientation. The state carries no gains and no mode, so `kp`, `kd` and
// `mode` are 0.
tavrin_in_t simulatorCommandOf(const std::array<legged::MotorState, legged::kJointCount>& joints,
                               const legged::VoraImuData& imu);
