// libFuzzer target: the simulator client's receive and decoders. Each input is a series of
// datagrams of arbitrary sizes and bytes waiting on the client's socket and an expected length;
// one get_newest_packet call must keep exactly the newest datagram of that length, write nothing
// past it, leave the socket empty, and the decoders must give back every byte when packed again.
//
// A datagram socket pair stands in for the UDP socket: its datagrams are queued by the send
// itself, so what is waiting never depends on the machine's load.
//
// Input layout: three bytes choose the expected length (496, 784 or any length below 1100);
// then per datagram two header bytes (the size below 1100, or the expected length when the top
// bit of the second is set) and that many content bytes (zero-padded at the input's end).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavrinmujoco.h"

namespace {

constexpr int kMaxLength = 1100;
constexpr int kMaxDatagrams = 12;
constexpr std::size_t kGuardBytes = 64;
constexpr uint8_t kGuard = 0xa5;

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "sim_packet_fuzz: %s\n", what);
    std::abort();
  }
}

// The decoders read raw packet bytes; packing the record again must reproduce them exactly.
void checkDecoders(UDPClient& client, const uint8_t* packet, int length) {
  if (length == kCommandPacketBytes) {
    tavrin_in_t record;
    client.unpack_pd_in_t(packet, &record);
    client.pack_pd_in_t(&record);
    check(std::memcmp(client.sendbuf, packet, kCommandPacketBytes) == 0, "command packet round trip");
  } else if (length == kStatePacketBytes) {
    tavrin_out_t record;
    client.unpack_state_out_t(packet, &record);
    client.pack_state_out_t(&record);
    check(std::memcmp(client.sendbuf, packet, kStatePacketBytes) == 0, "state packet round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input input(data, size);
  const uint8_t choice = input.byte();
  const int low = input.byte();
  const int high = input.byte();
  const int expected = choice % 3 == 0   ? kStatePacketBytes
                       : choice % 3 == 1 ? kCommandPacketBytes
                                         : (low | high << 8) % kMaxLength;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  UDPClient client;
  client.socket_fd = pair[0];

  std::vector<uint8_t> newestMatch;
  bool matched = false;
  for (int n = 0; n < kMaxDatagrams && !input.empty(); ++n) {
    const int h0 = input.byte();
    const int h1 = input.byte();
    const int length = (h1 & 0x80) ? expected : (h0 | (h1 & 0x7f) << 8) % kMaxLength;
    std::vector<uint8_t> datagram(static_cast<std::size_t>(length));
    for (uint8_t& b : datagram) b = input.byte();
    if (send(pair[1], datagram.data(), datagram.size(), MSG_DONTWAIT) != length) continue;
    if (length == expected) {
      newestMatch = datagram;
      matched = true;
    }
    checkDecoders(client, datagram.data(), length);
  }

  std::vector<uint8_t> buf(static_cast<std::size_t>(expected) + kGuardBytes, kGuard);
  const int result = client.get_newest_packet(buf.data(), expected);
  check(result == (matched ? expected : -1), "result names the expected length iff one waited");
  const std::size_t written = matched ? static_cast<std::size_t>(expected) : 0;
  if (written > 0) {
    check(std::memcmp(buf.data(), newestMatch.data(), written) == 0, "buffer holds the newest match");
  }
  for (std::size_t i = written; i < buf.size(); ++i) check(buf[i] == kGuard, "wrote past the packet");
  pollfd waiting{pair[0], POLLIN, 0};
  check(poll(&waiting, 1, 0) == 0, "socket drained");
  if (matched) checkDecoders(client, buf.data(), result);

  client.socket_fd = -1;
  close(pair[0]);
  close(pair[1]);
  return 0;
}
