// The virtual EtherCAT segment: four simulated boards behind the master interface of ethercat.h.
//
// Each board keeps an application-layer state and answers state requests like a real slave: an
// error must be acknowledged before any other request counts, operational needs safe-operational
// first, and a board only accepts outputs while operational. An exchange copies the operational
// boards' outputs out of the mapped image, lets the boards produce their inputs and answers with
// the working counter a logical read-write frame would collect: 2 per board that takes outputs,
// 1 per board that delivers inputs.
//
// All board state sits behind one priority-inheritance lock, taken by the master calls (control
// and link-check threads) and by the control functions (test threads).
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "EthercatParameter.h"
#include "pi_mutex.h"
#include "ethercat.h"
#include "virtual_segment_control.h"

namespace virtual_segment {
namespace {

// Large enough that a few boards can outgrow the master's process image.
constexpr std::size_t kMaxImageBytes = 2048;
// Default vertical acceleration of the upright IMU, and the scale that set_imu_attitude applies to
// the gravity direction it computes.
constexpr float kGravity = 9.81f;
// ec_slave is indexed by bus position, so the four boards need five entries: 0 for the broadcast
// and 1-4 for the boards.
constexpr int kSlaveTableSize = kBoardCount + 1;  // entry 0 stands for all slaves

// One simulated slave. Its image sizes and offsets are fixed by ec_config_init and ec_config_map,
// and accepted_outputs holds the outputs it last took while operational.
struct Board {
  bool is_imu = false;
  const char* eeprom_name = "";
  std::uint32_t input_bytes = 0;
  std::uint32_t output_bytes = 0;
  // When set, a request for operational leaves the board in error with the sync-manager watchdog
  // code instead of moving it.
  bool refuses_operational = false;
  bool sticky_error = false;
  // connected is cleared by lose_slave and addressed by a power-cycled reconnect. A board is
  // reachable only with both set, and an unreachable board reads state 0 and ignores requests.
  bool connected = true;
  bool addressed = true;
  // Low nibble is the state; EC_STATE_ERROR is or-ed on top by enter_error.
  std::uint16_t al_state = EC_STATE_NONE;
  std::uint16_t al_status = kNoError;
  std::size_t input_offset = 0;
  std::size_t output_offset = 0;
  // Sized to kMaxImageBytes because set_image_sizes caps output_bytes at that value, so the copy
  // in ec_send_processdata always fits.
  std::array<std::uint8_t, kMaxImageBytes> accepted_outputs{};
  // Per-slot arrays indexed slot - 1. For the payload reported in a slot, a simulation overrides
  // feedback, and silent overrides both.
  std::array<std::uint64_t, kSlotCount> feedback{};
  std::array<bool, kSlotCount> silent{};
  std::array<SlotSimulation, kSlotCount> simulations;

  bool reachable() const { return connected && addressed; }
  std::uint16_t reported_state() const { return reachable() ? al_state : EC_STATE_NONE; }
  // Strips the error and acknowledge bits, for example 0x14 becomes 0x04.
  std::uint16_t base_state() const { return al_state & 0x0F; }
};

struct Imu {
  float q[4] = {1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z
  float acc[3] = {0.0f, 0.0f, kGravity};
  float gyr[3] = {0.0f, 0.0f, 0.0f};
};

struct Segment {
  legged::PiMutex mutex;
  // Counts down once per refused ec_init; kAlways is never decremented, so it refuses forever.
  int refused_opens = 0;
  bool card_open = false;
  // wired is how many boards the chain has; found is how many ec_config_init reached, and it
  // bounds every per-board loop of the master calls.
  int wired = kBoardCount;
  int found = 0;
  // Set by ec_config_map and cleared by ec_config_init and ec_close; sends fail while it is null.
  std::uint8_t* iomap = nullptr;
  // Set by a send and consumed by the next receive, so a receive without a fresh send answers -1.
  bool frame_in_flight = false;
  // The next faulty_exchanges answered frames suffer fault. fault itself is not restored by reset,
  // but it has no effect while the count is 0.
  int faulty_exchanges = 0;
  ExchangeFault fault = ExchangeFault::kBadWorkingCounter;
  Counters counters;
  std::array<Board, kSlaveTableSize> boards;  // by bus position; entry 0 unused
  Imu imu;
  // last_exchange is meaningful only once exchanged is true; the first exchange after a reset gets
  // dt 0.
  std::chrono::steady_clock::time_point last_exchange{};
  bool exchanged = false;
  pthread_t bus_start_thread{};  // the thread that opened the card last
};

// The frame counts, published for observers outside the process: a real segment's frames can be
// counted on the wire, and the demonstration's run script counts control cycles this way without
// the program printing anything per cycle. A memory file named kPublishedFramesName, found through
// /proc/<pid>/fd, holds two little-endian 64-bit counters: every frame sent, and the frames sent
// by the thread that opened the card (the bus start's). Nothing is published if the file cannot
// be made.
constexpr const char* kPublishedFramesName = "virtual-ethercat-frames";
// Two counters laid out in the shared page, read directly by the outside observer.
struct PublishedFrames {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bus_start_frames{0};
};
// Lock-free atomics are plain memory words in the mapping, so another process reading the page
// sees the counts without any lock of this process.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "read from another process");

// Creates the memory file, sizes it to the struct, maps it shared and constructs the counters in
// place. Any failing step yields null; the descriptor is closed only when the mapping fails.
PublishedFrames* publish_frames() {
  const int fd = memfd_create(kPublishedFramesName, MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* page = MAP_FAILED;
  if (ftruncate(fd, sizeof(PublishedFrames)) == 0) {
    page = mmap(nullptr, sizeof(PublishedFrames), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (page == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  // The descriptor stays open for the life of the process: it is how observers find the file.
  return new (page) PublishedFrames;
}

// Made when the card is first opened, so the file is there before the first frame.
PublishedFrames* published_frames() {
  // Built once on first use; a failure is not retried, so every later call also gets null and
  // frames go uncounted.
  static PublishedFrames* const published = publish_frames();
  return published;
}

// Relaxed increments suffice: the counters are only tallies and order no other data.
void count_published_frame(const Segment& s) {
  PublishedFrames* const published = published_frames();
  if (published == nullptr) return;
  published->frames.fetch_add(1, std::memory_order_relaxed);
  // Frames sent from any other thread count only in the first counter.
  if (pthread_equal(pthread_self(), s.bus_start_thread)) {
    published->bus_start_frames.fetch_add(1, std::memory_order_relaxed);
  }
}

// Rebuilds every board from a default Board, so every fault flag, image size, offset and accepted
// output returns to its default. Positions 1-3 get models[0..2] and the IMU at kImuBoard keeps
// empty simulations.
void restore_defaults(Segment& s) {
  s.refused_opens = 0;
  s.card_open = false;
  s.wired = kBoardCount;
  s.found = 0;
  s.iomap = nullptr;
  s.frame_in_flight = false;
  s.faulty_exchanges = 0;
  s.counters = Counters{};
  s.imu = Imu{};
  s.exchanged = false;
  const MotorModels models = default_motor_models();
  for (int position = 1; position <= kBoardCount; ++position) {
    Board board;
    board.is_imu = position == kImuBoard;
    board.eeprom_name = board.is_imu ? "imu_rc" : "medulla";
    board.input_bytes = board.is_imu ? sizeof(ImuRcData) : sizeof(MedullaData);
    board.output_bytes = board.is_imu ? sizeof(ImuRcCommand) : sizeof(MedullaCommand);
    if (!board.is_imu) board.simulations = models[position - 1];
    s.boards[position] = std::move(board);
  }
}

// Restores defaults on first use, so the first caller sees four healthy boards.
Segment& segment() {
  // Never destroyed: the link-check thread may still reach the segment while the process exits.
  static Segment* const instance = [] {
    auto* created = new Segment;
    restore_defaults(*created);
    return created;
  }();
  return *instance;
}

using Lock = std::lock_guard<legged::PiMutex>;

// Range check for the test controls: position 0 (the broadcast entry) and anything above
// kBoardCount throw.
Board& board_at(Segment& s, int slave) {
  if (slave < 1 || slave > kBoardCount) {
    throw std::out_of_range("virtual segment: no board at position " + std::to_string(slave));
  }
  return s.boards[slave];
}

Board& motor_board_at(Segment& s, int slave, int slot) {
  Board& board = board_at(s, slave);
  if (board.is_imu) {
    throw std::out_of_range("virtual segment: position " + std::to_string(slave) + " has no motor slots");
  }
  if (slot < 1 || slot > kSlotCount) {
    throw std::out_of_range("virtual segment: no payload slot " + std::to_string(slot));
  }
  return board;
}

// Byte offset of a payload slot in the record, e.g. slot 3 lies 16 bytes past motor_1.
constexpr std::size_t slot_offset(int slot) {
  return offsetof(MedullaCommand, motor_1) + sizeof(std::uint64_t) * static_cast<std::size_t>(slot - 1);
}
// The equal offsets let one slot_offset address slots in both the command and the feedback record.
static_assert(offsetof(MedullaData, motor_1) == offsetof(MedullaCommand, motor_1));

// Keeps the base state and adds the error bit, e.g. safe-operational 0x04 becomes 0x14.
void enter_error(Board& board, std::uint16_t code) {
  board.al_state = static_cast<std::uint16_t>(board.al_state | EC_STATE_ERROR);
  board.al_status = code;
}

// A state request as a slave's application layer answers it.
void request_state(Board& board, std::uint16_t requested) {
  // A lost or unaddressed board never sees the request.
  if (!board.reachable()) return;
  if (board.al_state & EC_STATE_ERROR) {
    // Without the acknowledge bit, or with a sticky error, the request is dropped. An accepted
    // acknowledge clears the error and the same request then proceeds, e.g. 0x14 with
    // safe-operational plus acknowledge ends at 0x04.
    if (!(requested & EC_STATE_ACK) || board.sticky_error) return;
    board.al_state = board.base_state();
    board.al_status = kNoError;
  }
  const std::uint16_t target = requested & 0x0F;
  if (target == EC_STATE_OPERATIONAL) {
    // Operational is reachable only from safe-operational or operational; from pre-operational the
    // board enters error with kInvalidStateChange and keeps its base state.
    if (board.base_state() != EC_STATE_SAFE_OP && board.base_state() != EC_STATE_OPERATIONAL) {
      enter_error(board, kInvalidStateChange);
    } else if (board.refuses_operational) {
      enter_error(board, kSyncManagerWatchdog);
    } else {
      board.al_state = EC_STATE_OPERATIONAL;
    }
  } else if (target != EC_STATE_NONE) {
    board.al_state = target;
  }
}

// Reads the command from the last accepted outputs, copying at most output_bytes, so a shrunken
// output image leaves the rest of the command zero.
void produce_motor_inputs(Board& board, double dt, std::uint8_t* image) {
  MedullaCommand command{};
  std::memcpy(&command, board.accepted_outputs.data(),
              std::min<std::size_t>(sizeof command, board.output_bytes));
  MedullaData data{};
  data.hs = command.hs;  // the board echoes the master's handshake counter
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    const auto index = static_cast<std::size_t>(slot - 1);
    std::uint64_t sent = 0;
    std::memcpy(&sent, reinterpret_cast<const std::uint8_t*>(&command) + slot_offset(slot), sizeof sent);
    std::uint64_t payload = board.feedback[index];
    // The simulation runs even for a silent slot, so its model keeps advancing while the slot
    // reports zero.
    if (board.simulations[index]) payload = board.simulations[index](sent, dt);
    if (board.silent[index]) payload = 0;
    std::memcpy(reinterpret_cast<std::uint8_t*>(&data) + slot_offset(slot), &payload, sizeof payload);
  }
  // Zeroing the whole input image first makes bytes beyond the record, in an enlarged image, read
  // as zero.
  std::memset(image, 0, board.input_bytes);
  std::memcpy(image, &data, std::min<std::size_t>(sizeof data, board.input_bytes));
}

// The IMU board ignores its outputs and reports only the stored attitude, rates and acceleration.
void produce_imu_inputs(const Board& board, const Imu& imu, std::uint8_t* image) {
  ImuRcData data{};
  data.acc_x = imu.acc[0];
  data.acc_y = imu.acc[1];
  data.acc_z = imu.acc[2];
  data.gyr_x = imu.gyr[0];
  data.gyr_y = imu.gyr[1];
  data.gyr_z = imu.gyr[2];
  data.q0 = imu.q[0];
  data.q1 = imu.q[1];
  data.q2 = imu.q[2];
  data.q3 = imu.q[3];
  std::memset(image, 0, board.input_bytes);
  std::memcpy(image, &data, std::min<std::size_t>(sizeof data, board.input_bytes));
}

// Measures the time between answered frames. A frame lost to kNoFrame never reaches this, so the
// next dt spans both cycles; with exchanges 1 ms apart, dt is 0.001.
double seconds_since_last_exchange(Segment& s) {
  const auto now = std::chrono::steady_clock::now();
  const double dt = s.exchanged ? std::chrono::duration<double>(now - s.last_exchange).count() : 0.0;
  s.last_exchange = now;
  s.exchanged = true;
  return dt;
}

const char* status_text(std::uint16_t code) {
  switch (code) {
    case kNoError: return "No error";
    case kInvalidStateChange: return "Invalid requested state change";
    case kSyncManagerWatchdog: return "Sync manager watchdog";
    default: return "Unknown AL status code";
  }
}

}  // namespace
}  // namespace virtual_segment

// ---- The master interface (ethercat.h) ---------------------------------------------------------

ec_slavet ec_slave[virtual_segment::kSlaveTableSize];
int ec_slavecount = 0;
// Only group 0 is filled, by ec_config_map.
ec_groupt ec_group[2];

using virtual_segment::Board;
using virtual_segment::Lock;
using virtual_segment::segment;

// Counts every call, including refused ones. The interface name is ignored, and a refused open
// leaves card_open unchanged.
int ec_init(const char* /*ifname*/) {
  auto& s = segment();
  Lock lock(s.mutex);
  ++s.counters.card_opens;
  if (s.refused_opens > 0) {
    if (s.refused_opens != virtual_segment::kAlways) --s.refused_opens;
    return 0;
  }
  s.card_open = true;
  s.bus_start_thread = pthread_self();
  // Creates the frame file here so it exists before the first frame.
  virtual_segment::published_frames();
  return 1;
}

void ec_close() {
  auto& s = segment();
  Lock lock(s.mutex);
  ++s.counters.card_closes;
  s.card_open = false;
  s.iomap = nullptr;
  s.frame_in_flight = false;
  // Reachable boards among those found fall back to init; lost boards keep their stored state.
  for (int position = 1; position <= s.found; ++position) {
    if (s.boards[position].reachable()) s.boards[position].al_state = EC_STATE_INIT;
  }
}

// Needs an open card; otherwise it reports 0 slaves and changes nothing.
int ec_config_init(uint8 /*usetable*/) {
  auto& s = segment();
  Lock lock(s.mutex);
  if (!s.card_open) return 0;
  // A daisy chain: a missing board hides the ones behind it.
  int found = 0;
  while (found < s.wired && s.boards[found + 1].connected) ++found;
  // Wipes every earlier entry, including image pointers from a previous mapping; sends then fail
  // until ec_config_map runs again.
  std::memset(ec_slave, 0, sizeof ec_slave);
  std::memset(ec_group, 0, sizeof ec_group);
  for (int position = 1; position <= found; ++position) {
    Board& board = s.boards[position];
    // Configuration re-addresses each found board and sets it to pre-operational without error,
    // overriding even a sticky error.
    board.addressed = true;
    board.al_state = EC_STATE_PRE_OP;
    board.al_status = virtual_segment::kNoError;
    ec_slavet& entry = ec_slave[position];
    entry.state = EC_STATE_PRE_OP;
    entry.Ibytes = board.input_bytes;
    entry.Ibits = static_cast<uint16>(board.input_bytes * 8);
    entry.Obytes = board.output_bytes;
    entry.Obits = static_cast<uint16>(board.output_bytes * 8);
    entry.group = 0;
    std::strncpy(entry.name, board.eeprom_name, EC_MAXNAME);
  }
  s.found = found;
  s.iomap = nullptr;
  ec_slavecount = found;
  return found;
}

// Lays out all outputs first in bus order, then all inputs. For example, outputs of 10 and 20
// bytes and inputs of 30 and 40 give output offsets 0 and 10, input offsets 30 and 60, and a total
// of 100, which is returned.
int ec_config_map(void* pIOmap) {
  auto& s = segment();
  Lock lock(s.mutex);
  auto* image = static_cast<std::uint8_t*>(pIOmap);
  std::size_t offset = 0;
  uint16 with_outputs = 0;
  uint16 with_inputs = 0;
  for (int position = 1; position <= s.found; ++position) {
    Board& board = s.boards[position];
    board.output_offset = offset;
    // A board with an empty image gets a null pointer and takes no bytes.
    ec_slave[position].outputs = board.output_bytes ? image + offset : nullptr;
    offset += board.output_bytes;
    if (board.output_bytes) ++with_outputs;
  }
  const std::size_t output_total = offset;
  for (int position = 1; position <= s.found; ++position) {
    Board& board = s.boards[position];
    board.input_offset = offset;
    ec_slave[position].inputs = board.input_bytes ? image + offset : nullptr;
    offset += board.input_bytes;
    if (board.input_bytes) ++with_inputs;
    // Moves each reachable board from pre-operational to safe-operational, as the mapping step
    // does on a real bus.
    request_state(board, EC_STATE_SAFE_OP);
  }
  // Entry 0 spans the whole output block followed by the whole input block.
  ec_slave[0].outputs = image;
  ec_slave[0].Obytes = static_cast<uint32>(output_total);
  ec_slave[0].inputs = image + output_total;
  ec_slave[0].Ibytes = static_cast<uint32>(offset - output_total);
  // Boards per direction, so a healthy all-operational exchange with four default boards answers 2
  // * 4 + 4 = 12.
  ec_group[0].outputsWKC = with_outputs;
  ec_group[0].inputsWKC = with_inputs;
  ec_group[0].nsegments = offset > 0 ? 1 : 0;
  ec_group[0].IOsegment[0] = static_cast<uint32>(offset);
  // Disables the master's own group state check, so state supervision rests on the caller's calls.
  ec_group[0].docheckstate = FALSE;
  s.iomap = image;
  return static_cast<int>(offset);
}

// No distributed clocks are simulated.
boolean ec_configdc() { return FALSE; }

void ec_dcsync0(uint16 /*slave*/, boolean /*act*/, uint32 /*CyclTime*/, int32 /*CyclShift*/) {}

// Answers at once with the current state; there is no waiting, and the timeout is ignored.
uint16 ec_statecheck(uint16 slave, uint16 reqstate, int /*timeout*/) {
  auto& s = segment();
  Lock lock(s.mutex);
  uint16 state = EC_STATE_NONE;
  if (slave == 0) {
    // A broadcast read of the status register: the states of all boards or-ed together.
    for (int position = 1; position <= s.found; ++position) state |= s.boards[position].reported_state();
    if (reqstate == EC_STATE_OPERATIONAL) ++s.counters.operational_checks;
  } else if (slave <= virtual_segment::kBoardCount) {
    state = s.boards[slave].reported_state();
  }
  if (slave < virtual_segment::kSlaveTableSize) ec_slave[slave].state = state;
  return state;
}

// Reports the lowest state of the found boards; a lost board reads 0 and pulls the result to 0.
// With no boards found the result is 0, not the 0xFF start.
int ec_readstate() {
  auto& s = segment();
  Lock lock(s.mutex);
  uint16 lowest = 0xFF;
  for (int position = 1; position <= s.found; ++position) {
    const Board& board = s.boards[position];
    ec_slave[position].state = board.reported_state();
    // Unreachable boards report no status code.
    ec_slave[position].ALstatuscode = board.reachable() ? board.al_status : virtual_segment::kNoError;
    lowest = std::min(lowest, ec_slave[position].state);
  }
  if (s.found == 0) lowest = EC_STATE_NONE;
  ec_slave[0].state = lowest;
  return lowest;
}

int ec_writestate(uint16 slave) {
  auto& s = segment();
  Lock lock(s.mutex);
  if (slave >= virtual_segment::kSlaveTableSize) return 0;
  // The requested state is whatever the caller stored in ec_slave[slave].state before the call;
  // position 0 requests it of every found board.
  const uint16 requested = ec_slave[slave].state;
  if (slave == 0) {
    for (int position = 1; position <= s.found; ++position) {
      virtual_segment::request_state(s.boards[position], requested);
    }
  } else {
    virtual_segment::request_state(s.boards[slave], requested);
  }
  return 1;
}

// Only a board that is exactly operational takes the new outputs, so one with the error bit set
// keeps its previously accepted image.
int ec_send_processdata() {
  auto& s = segment();
  Lock lock(s.mutex);
  if (!s.card_open || !s.iomap) return 0;
  ++s.counters.sends;
  virtual_segment::count_published_frame(s);
  for (int position = 1; position <= s.found; ++position) {
    Board& board = s.boards[position];
    if (board.reachable() && board.al_state == EC_STATE_OPERATIONAL) {
      std::memcpy(board.accepted_outputs.data(), s.iomap + board.output_offset, board.output_bytes);
    }
  }
  s.frame_in_flight = true;
  return 1;
}

int ec_receive_processdata(int /*timeout*/) {
  auto& s = segment();
  Lock lock(s.mutex);
  // A receive without a preceding send answers -1; the flag is cleared so each frame is answered
  // once.
  if (!s.frame_in_flight) return -1;
  s.frame_in_flight = false;
  bool bad_counter = false;
  if (s.faulty_exchanges > 0) {
    --s.faulty_exchanges;
    // A lost frame leaves the inputs and the dt clock untouched. A bad counter still delivers
    // inputs but answers one short, e.g. 11 instead of 12.
    if (s.fault == virtual_segment::ExchangeFault::kNoFrame) return -1;
    bad_counter = true;
  }
  const double dt = virtual_segment::seconds_since_last_exchange(s);
  int working_counter = 0;
  for (int position = 1; position <= s.found; ++position) {
    Board& board = s.boards[position];
    const uint16 state = board.base_state();
    // Safe-operational or operational boards, error bit included, deliver inputs; others leave
    // their input bytes unchanged and add nothing.
    if (!board.reachable() || (state != EC_STATE_SAFE_OP && state != EC_STATE_OPERATIONAL)) continue;
    std::uint8_t* inputs = s.iomap + board.input_offset;
    if (board.is_imu) {
      virtual_segment::produce_imu_inputs(board, s.imu, inputs);
    } else {
      virtual_segment::produce_motor_inputs(board, dt, inputs);
    }
    if (board.input_bytes) working_counter += 1;
    // Outputs count only while the board is exactly operational; four boards in safe-operational
    // answer 4.
    if (board.output_bytes && board.al_state == EC_STATE_OPERATIONAL) working_counter += 2;
  }
  return bad_counter ? working_counter - 1 : working_counter;
}

// Re-addresses a reconnected board without changing its state; after a power cycle it then reads
// init.
int ec_recover_slave(uint16 slave, int /*timeout*/) {
  auto& s = segment();
  Lock lock(s.mutex);
  if (slave < 1 || slave > virtual_segment::kBoardCount) return 0;
  Board& board = s.boards[slave];
  if (!board.connected) return 0;
  board.addressed = true;
  return 1;
}

// Puts a reachable board straight into safe-operational and clears its status, even a sticky
// error. The returned state is non-zero, which the caller reads as success.
int ec_reconfig_slave(uint16 slave, int /*timeout*/) {
  auto& s = segment();
  Lock lock(s.mutex);
  if (slave < 1 || slave > virtual_segment::kBoardCount) return 0;
  Board& board = s.boards[slave];
  if (!board.reachable()) return 0;
  board.al_state = EC_STATE_SAFE_OP;
  board.al_status = virtual_segment::kNoError;
  return board.al_state;
}

const char* ec_ALstatuscode2string(uint16 ALstatuscode) { return virtual_segment::status_text(ALstatuscode); }

// Splits microseconds into seconds and nanoseconds, e.g. 1500000 gives 1 s and 500000000 ns, and
// resumes with the remaining time after each signal interruption; always returns 0.
int osal_usleep(uint32 usec) {
  timespec remaining{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
  return 0;
}

// ---- Test control (virtual_segment_control.h) --------------------------------------------------

namespace virtual_segment {

// Holds the lock while rebuilding, so no master call sees a half-restored segment.
void reset() {
  auto& s = segment();
  Lock lock(s.mutex);
  restore_defaults(s);
}

// A count of 0 lets the next open succeed; the default kAlways refuses every open.
void refuse_card_opening(int times) {
  auto& s = segment();
  Lock lock(s.mutex);
  s.refused_opens = times;
}

// Clamped to the board count, e.g. 7 gives 4 and -1 gives 0; used at the next ec_config_init.
void set_slave_count(int count) {
  auto& s = segment();
  Lock lock(s.mutex);
  s.wired = std::clamp(count, 0, kBoardCount);
}

// Each size is capped at kMaxImageBytes, e.g. 5000 gives 2048. The sizes take effect through
// ec_config_init and ec_config_map, since the offsets are computed there.
void set_image_sizes(int slave, std::uint32_t input_bytes, std::uint32_t output_bytes) {
  auto& s = segment();
  Lock lock(s.mutex);
  Board& board = board_at(s, slave);
  board.input_bytes = std::min<std::uint32_t>(input_bytes, kMaxImageBytes);
  board.output_bytes = std::min<std::uint32_t>(output_bytes, kMaxImageBytes);
}

void set_refuses_operational(int slave, bool refuses) {
  auto& s = segment();
  Lock lock(s.mutex);
  board_at(s, slave).refuses_operational = refuses;
}

// A count of 0 ends any pending faults.
void fail_exchanges(int count, ExchangeFault fault) {
  auto& s = segment();
  Lock lock(s.mutex);
  s.faulty_exchanges = count;
  s.fault = fault;
}

// Bypasses the request rules entirely; a lost board keeps reading 0 until it is reachable again.
void force_state(int slave, std::uint16_t state, std::uint16_t al_status_code) {
  auto& s = segment();
  Lock lock(s.mutex);
  Board& board = board_at(s, slave);
  board.al_state = state;
  board.al_status = al_status_code;
}

void set_error_sticky(int slave, bool sticky) {
  auto& s = segment();
  Lock lock(s.mutex);
  board_at(s, slave).sticky_error = sticky;
}

// The board stays counted in found; it only stops being reachable.
void lose_slave(int slave) {
  auto& s = segment();
  Lock lock(s.mutex);
  board_at(s, slave).connected = false;
}

void reconnect_slave(int slave, bool power_cycled) {
  auto& s = segment();
  Lock lock(s.mutex);
  Board& board = board_at(s, slave);
  board.connected = true;
  if (power_cycled) {
    board.addressed = false;
    board.al_state = EC_STATE_INIT;
    board.al_status = kNoError;
  } else {
    board.al_state = EC_STATE_SAFE_OP;
    enter_error(board, kSyncManagerWatchdog);
  }
}

// All zeros until the board first accepts outputs after a reset.
std::vector<std::uint8_t> output_image(int slave) {
  auto& s = segment();
  Lock lock(s.mutex);
  const Board& board = board_at(s, slave);
  return {board.accepted_outputs.begin(), board.accepted_outputs.begin() + board.output_bytes};
}

// Returns 0 when the slot lies beyond the board's output image, e.g. after set_image_sizes shrinks
// it.
std::uint64_t command_payload(int slave, int slot) {
  auto& s = segment();
  Lock lock(s.mutex);
  const Board& board = motor_board_at(s, slave, slot);
  std::uint64_t payload = 0;
  if (slot_offset(slot) + sizeof payload <= board.output_bytes) {
    std::memcpy(&payload, board.accepted_outputs.data() + slot_offset(slot), sizeof payload);
  }
  return payload;
}

void set_feedback_payload(int slave, int slot, std::uint64_t payload) {
  auto& s = segment();
  Lock lock(s.mutex);
  motor_board_at(s, slave, slot).feedback[static_cast<std::size_t>(slot - 1)] = payload;
}

void set_slot_silent(int slave, int slot, bool silent) {
  auto& s = segment();
  Lock lock(s.mutex);
  motor_board_at(s, slave, slot).silent[static_cast<std::size_t>(slot - 1)] = silent;
}

// The simulation is later invoked under this same lock from the exchanging thread.
void set_slot_simulation(int slave, int slot, SlotSimulation simulation) {
  auto& s = segment();
  Lock lock(s.mutex);
  motor_board_at(s, slave, slot).simulations[static_cast<std::size_t>(slot - 1)] = std::move(simulation);
}

// For example, 90 degrees about x (w = x = 0.7071) gives acc (0, 9.81, 0), and upright (1, 0, 0,
// 0) gives (0, 0, 9.81).
void set_imu_attitude(double w, double x, double y, double z) {
  auto& s = segment();
  Lock lock(s.mutex);
  s.imu.q[0] = static_cast<float>(w);
  s.imu.q[1] = static_cast<float>(x);
  s.imu.q[2] = static_cast<float>(y);
  s.imu.q[3] = static_cast<float>(z);
  // An accelerometer at rest measures the reaction to gravity, (0, 0, g) in the world frame,
  // seen in the body frame: the last row of the body-to-world rotation, scaled by g.
  s.imu.acc[0] = static_cast<float>(2.0 * (x * z - w * y)) * kGravity;
  s.imu.acc[1] = static_cast<float>(2.0 * (y * z + w * x)) * kGravity;
  s.imu.acc[2] = static_cast<float>(1.0 - 2.0 * (x * x + y * y)) * kGravity;
}

void set_imu_rates(double x, double y, double z) {
  auto& s = segment();
  Lock lock(s.mutex);
  s.imu.gyr[0] = static_cast<float>(x);
  s.imu.gyr[1] = static_cast<float>(y);
  s.imu.gyr[2] = static_cast<float>(z);
}

// Lost or unaddressed boards read 0.
std::uint16_t state(int slave) {
  auto& s = segment();
  Lock lock(s.mutex);
  return board_at(s, slave).reported_state();
}

// Returns a copy taken under the lock, so the four counts are mutually consistent.
Counters counters() {
  auto& s = segment();
  Lock lock(s.mutex);
  return s.counters;
}

}  // namespace virtual_segment
