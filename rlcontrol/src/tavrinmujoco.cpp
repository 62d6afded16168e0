/*
 * A UDP client for a simulator. It turns command records (`tavrin_in_t`) and state records
 * (`tavrin_out_t`) into flat runs of 8-byte doubles in `sendbuf`, or turns such runs back into
 * records. A record must be packed into `sendbuf` before `send_packet` or `send_state_packet`, and
 * `udp_init_client` must have opened the socket first. Sending never blocks. Receiving empties the
 * socket queue and keeps only the newest datagram of the expected size. One shared instance owns
 * the socket, and its destructor closes it.
 */
#include "tavrinmujoco.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A send that fails for a passing reason (a full socket buffer, a signal) usually goes through
// at once; a failure that outlasts these attempts is permanent for this packet.
constexpr int kSendAttempts = 3;
// Datagrams one receive call takes off the socket at most, so a peer flooding the socket cannot
// hold the caller; far more than one control period brings in normal operation.
constexpr int kMaxDrainedDatagrams = 4096;

// Walks packet bytes in field order, one double per 8 bytes through `byte8`.
class PacketWriter {
 public:
  explicit PacketWriter(uint8_t* packet) : at_(packet) {}
  // Moves the cursor 8 bytes per value, so `put(x, 3)` writes 24 bytes. The caller must provide
  // the space.
  void put(const double* values, int count) {
    for (int i = 0; i < count; ++i) {
      byte8 value;
      value.fdata = values[i];
      for (int b = 0; b < 8; ++b) *at_++ = value.byte[b];
    }
  }

 private:
  uint8_t* at_;
};

// Reads in the same order and with the same cursor steps as `PacketWriter`, so a matching sequence
// of `get` calls gets back what was put.
class PacketReader {
 public:
  explicit PacketReader(const uint8_t* packet) : at_(packet) {}
  void get(double* values, int count) {
    for (int i = 0; i < count; ++i) {
      byte8 value;
      for (int b = 0; b < 8; ++b) value.byte[b] = *at_++;
      values[i] = value.fdata;
    }
  }

 private:
  const uint8_t* at_;
};

}  // namespace

// Function-local static, so all callers share one socket.
UDPClient* UDPClient::Instance() {
  static UDPClient client;
  return &client;
}

UDPClient::~UDPClient() { udp_close(); }

// Both arguments are checked before any existing socket is closed, so a bad address or port leaves
// the current socket open. Returns 0 on success and -1 on failure. Port 0 is accepted.
int UDPClient::udp_init_client(const std::string& ip, int port) {
  in_addr address{};
  if (inet_pton(AF_INET, ip.c_str(), &address) != 1) {
    std::printf("udp_init_client: \"%s\" is no dotted IPv4 address, no socket opened\n",
                ip.c_str());
    return -1;
  }
  if (port < 0 || port > 65535) {
    std::printf("udp_init_client: port %d is out of range (0-65535), no socket opened\n", port);
    return -1;
  }
  // Re-initialising closes the previous descriptor first, so calling this again does not leave a
  // socket open.
  udp_close();
  socket_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) {
    // `errno` is copied before `printf`, which may change it.
    const int error = errno;
    std::printf("socket error : %d errnostring : %s\n", error, std::strerror(error));
    return -1;
  }
  std::memset(&u_sockaddr, 0, sizeof u_sockaddr);
  u_sockaddr.sin_family = AF_INET;
  u_sockaddr.sin_port = htons(static_cast<uint16_t>(port));
  u_sockaddr.sin_addr = address;
  std::printf("init udp success ip %s  port %d \n", ip.c_str(), port);
  return 0;
}

void UDPClient::udp_close() {
  // Resetting to -1 makes repeated closes, including the one in the destructor, do nothing.
  if (socket_fd >= 0) close(socket_fd);
  socket_fd = -1;
}

// Sends the first `kCommandPacketBytes` of `sendbuf`, as filled by `pack_pd_in_t`.
int UDPClient::send_packet() { return sendBytes(kCommandPacketBytes); }

// Sends the first `kStatePacketBytes` of `sendbuf`, as filled by `pack_state_out_t`.
int UDPClient::send_state_packet() { return sendBytes(kStatePacketBytes); }

// Returns the byte count of the first send that succeeds. Returns -1 with no socket or after three
// failed attempts, which follow each other with no delay.
int UDPClient::sendBytes(int count) {
  if (socket_fd < 0) return -1;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    // Never waits for buffer space: the caller may be the control thread.
    const ssize_t sent = sendto(socket_fd, sendbuf, static_cast<size_t>(count), MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&u_sockaddr), sizeof u_sockaddr);
    if (sent >= 0) return static_cast<int>(sent);
  }
  return -1;
}

// Every readable datagram is taken off the queue, but only those exactly `len` bytes long are
// copied into `buf`, each one overwriting the last. For queued sizes len, len+8, len, `buf` ends
// with the third datagram and the call returns `len`. With no match it returns -1. `from` then
// holds the sender of the last copied datagram.
int UDPClient::get_newest_packet(uint8_t* buf, int len, sockaddr* from, socklen_t* fromlen) {
  int result = -1;
  if (socket_fd < 0) return result;
  // An address record without its length would make the receive fail after taking the datagram.
  sockaddr* const sender = fromlen != nullptr ? from : nullptr;
  pollfd waiting{socket_fd, POLLIN, 0};
  for (int drained = 0; drained < kMaxDrainedDatagrams; ++drained) {
    waiting.revents = 0;
    // A zero timeout makes `poll` only report; the loop ends as soon as nothing is readable.
    if (poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) break;
    int next = 0;
    // On a UDP socket, `FIONREAD` gives the size of the next queued datagram, which decides
    // whether it is copied or discarded.
    if (ioctl(socket_fd, FIONREAD, &next) < 0) break;
    ssize_t received;
    if (next == len) {
      received = recvfrom(socket_fd, buf, static_cast<size_t>(len), MSG_DONTWAIT, sender, fromlen);
      // A short read leaves `result` unchanged, so an earlier match stays reported.
      if (received == len) result = len;
    } else {
      // A receive of length 0 takes the whole datagram off the queue.
      received = recv(socket_fd, nullptr, 0, MSG_DONTWAIT);
    }
    // `EINTR` keeps the loop going and still uses up one of the drain iterations.
    if (received < 0 && errno != EINTR) break;
  }
  return result;
}

// The layout is torque, pos, vel, kp and kd (one value per joint each), then 3 base-velocity
// values, 4 quaternion values and the mode: 8 × (5 × `kSimJointCount` + 8) bytes in all.
void UDPClient::pack_pd_in_t(const tavrin_in_t* in) {
  PacketWriter packet(sendbuf);
  packet.put(in->motor_cmd_data.torque, kSimJointCount);
  packet.put(in->motor_cmd_data.pos, kSimJointCount);
  packet.put(in->motor_cmd_data.vel, kSimJointCount);
  packet.put(in->motor_cmd_data.kp, kSimJointCount);
  packet.put(in->motor_cmd_data.kd, kSimJointCount);
  packet.put(in->robot_state_data.base_vel, 3);
  packet.put(in->robot_state_data.ee_quat, 4);
  packet.put(&in->mode, 1);
}

// `bytes` must hold the full command layout written by `pack_pd_in_t`.
void UDPClient::unpack_pd_in_t(const uint8_t* bytes, tavrin_in_t* out) const {
  PacketReader packet(bytes);
  packet.get(out->motor_cmd_data.torque, kSimJointCount);
  packet.get(out->motor_cmd_data.pos, kSimJointCount);
  packet.get(out->motor_cmd_data.vel, kSimJointCount);
  packet.get(out->motor_cmd_data.kp, kSimJointCount);
  packet.get(out->motor_cmd_data.kd, kSimJointCount);
  packet.get(out->robot_state_data.base_vel, 3);
  packet.get(out->robot_state_data.ee_quat, 4);
  packet.get(&out->mode, 1);
}

// The state layout is pos, vel and torque (one value per joint each), then 3 base-velocity values,
// 4 quaternion values and the time: 8 × (3 × `kSimJointCount` + 8) bytes.
void UDPClient::pack_state_out_t(const tavrin_out_t* out) {
  PacketWriter packet(sendbuf);
  packet.put(out->motor_info_data.pos, kSimJointCount);
  packet.put(out->motor_info_data.vel, kSimJointCount);
  packet.put(out->motor_info_data.torque, kSimJointCount);
  packet.put(out->robot_state_data.base_vel, 3);
  packet.put(out->robot_state_data.ee_quat, 4);
  packet.put(&out->robot_state_data.time, 1);
}

void UDPClient::unpack_state_out_t(const uint8_t* bytes, tavrin_out_t* out) const {
  PacketReader packet(bytes);
  packet.get(out->motor_info_data.pos, kSimJointCount);
  packet.get(out->motor_info_data.vel, kSimJointCount);
  packet.get(out->motor_info_data.torque, kSimJointCount);
  packet.get(out->robot_state_data.base_vel, 3);
  packet.get(out->robot_state_data.ee_quat, 4);
  packet.get(&out->robot_state_data.time, 1);
}

// Fills a command packet from the measured joint states. `kp`, `kd` and `mode` stay zero from the
// value-initialisation. The quaternion is copied in the IMU record's own order, and `base_vel`
// receives the IMU angular velocity.
tavrin_in_t simulatorCommandOf(const std::array<legged::MotorState, legged::kJointCount>& joints,
                               const legged::VoraImuData& imu) {
  static_assert(legged::kJointCount == kSimJointCount);
  tavrin_in_t packet{};
  for (int i = 0; i < kSimJointCount; ++i) {
    const legged::MotorState& joint = joints[static_cast<size_t>(i)];
    packet.motor_cmd_data.torque[i] = joint.tau;
    packet.motor_cmd_data.pos[i] = joint.pos;
    packet.motor_cmd_data.vel[i] = joint.vel;
  }
  for (int k = 0; k < 4; ++k) packet.robot_state_data.ee_quat[k] = imu.ori[static_cast<size_t>(k)];
  for (int k = 0; k < 3; ++k) {
    packet.robot_state_data.base_vel[k] = imu.angular_vel[static_cast<size_t>(k)];
  }
  return packet;
}
