// EtherCAT bus start, cyclic exchange and link supervision over SOEM's single-context API.
// State lives in plain file-local variables; the values the link-check thread shares with the
// start-up and control threads are atomics.
#include "rt_ethercat.h"

#include <ethercat.h>
#include <net/if.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "ImuRc.h"
#include "Medulla.h"
#include "build_config.h"

std::unordered_map<int, std::shared_ptr<EthercatSlaveBase>> slave_dict;

namespace {

// Times in microseconds.
constexpr int kStartAttempts = 3;
constexpr std::uint32_t kRetryPauseUs = 1000000;
constexpr int kSafeOpTimeoutUs = 8000000;
constexpr int kReceiveTimeoutUs = 2000;
constexpr int kOperationalPollUs = 50000;
constexpr int kOperationalPollPasses = 41;
constexpr std::uint32_t kLinkCheckPeriodUs = 50000;
constexpr int kLostCheckTimeoutUs = 2000;
constexpr int kRepairTimeoutUs = 500;

// Fault windows: a window restarts once its event count exceeds 100 (so it spans 101 events),
// and more than 20 faults inside one window are fatal.
constexpr int kWindowEvents = 100;
constexpr int kFaultsTolerated = 20;

constexpr int kLinkCheckStackBytes = 128000;
constexpr int kLinkCheckPriority = 95;
constexpr int kLegacyLinkCheckPriority = 40;
// Shown by ps/top -H, so the bus's own thread is easy to find.
constexpr const char* kLinkCheckThreadName = "ecat_check";

constexpr std::uint16_t kSafeOpError = EC_STATE_SAFE_OP + EC_STATE_ERROR;
constexpr std::uint16_t kSafeOpAck = EC_STATE_SAFE_OP + EC_STATE_ACK;

alignas(8) char IOmap[4096];
// Stored before inOP is published (release), read after inOP is seen (acquire).
std::atomic<int> expectedWKC{0};
std::atomic<bool> inOP{false};
// Written by the control thread each exchange, read by the link check.
std::atomic<int> wkc{0};
const std::uint8_t currentgroup = 0;
// Link-check thread only.
int err_count = 0;
int err_iteration_count = 0;
// Control thread only.
int wkc_err_count = 0;
int wkc_err_iteration_count = 0;
// Once set, the process is ending: nothing more is exchanged and no second fatal stop runs.
std::atomic<bool> fatalStopBegun{false};

void* ecatcheck(void* unused);

// Creates a thread that runs at SCHED_FIFO from its first instruction. Named apart from SOEM's
// osal_thread_create_rt, which the real master library also defines. Returns pthread_create's
// status.
int ecat_thread_create_rt(pthread_t* thandle, int stacksize, void* (*func)(void*), void* param) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int status = 0;
  if constexpr (legged::build::kLegacy129) {
    // The older library switches the thread to real time only after it has started.
    pthread_attr_setstacksize(&attr, static_cast<size_t>(stacksize));
    status = pthread_create(thandle, &attr, func, param);
    if (status == 0) {
      sched_param priority{};
      priority.sched_priority = kLegacyLinkCheckPriority;
      pthread_setschedparam(*thandle, SCHED_FIFO, &priority);
    }
  } else {
    sched_param priority{};
    priority.sched_priority = kLinkCheckPriority;
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &priority);
    pthread_attr_setstacksize(&attr, static_cast<size_t>(stacksize));
    status = pthread_create(thandle, &attr, func, param);
  }
  pthread_attr_destroy(&attr);
  return status;
}

// Owns the link-check thread: created once, by the first bus start, and stopped and joined when
// the process exits. Should an exit ever run on the link-check thread itself, the thread cannot
// join itself and is detached instead (the fatal stop ends the process without destructors).
class LinkCheckThread {
 public:
  LinkCheckThread() = default;
  // Owns a running thread: neither copied nor moved.
  LinkCheckThread(const LinkCheckThread&) = delete;
  LinkCheckThread& operator=(const LinkCheckThread&) = delete;
  ~LinkCheckThread() { stop(); }

  void start() {
    if (started_) return;
    int status = ecat_thread_create_rt(&thread1_, kLinkCheckStackBytes, ecatcheck, nullptr);
    if (status != 0) {
      // Without real-time privilege the link check still has to run: an unsupervised bus would
      // never repair a slave nor stop on a lost link.
      std::printf("[EtherCAT Warning] Link check runs without real-time priority: %s\n",
                  std::strerror(status));
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, kLinkCheckStackBytes);
      status = pthread_create(&thread1_, &attr, ecatcheck, nullptr);
      pthread_attr_destroy(&attr);
    }
    if (status != 0) {
      std::printf("[EtherCAT Error] Link check thread not started: %s\n", std::strerror(status));
      return;
    }
    pthread_setname_np(thread1_, kLinkCheckThreadName);
    started_ = true;
  }

  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }

 private:
  void stop() {
    if (!started_) return;
    stop_.store(true, std::memory_order_release);
    if (pthread_equal(pthread_self(), thread1_)) {
      pthread_detach(thread1_);
    } else {
      pthread_join(thread1_, nullptr);
    }
    started_ = false;
  }

  pthread_t thread1_{};
  bool started_ = false;
  std::atomic<bool> stop_{false};
};

// Defined after slave_dict, so the thread is joined before the slave table goes away.
LinkCheckThread linkCheck;

// Flushes what another part of the process buffers (the error log) before the fatal stop ends
// the process; null until one is registered.
std::atomic<void (*)()> fatalStopFlush{nullptr};

// Ends the process. Both the control thread and the link-check thread may get here, even at the
// same time: the first one runs the stop, a later one returns at once and its caller stands down.
// The process ends with _exit rather than exit: the other threads keep running up to the last
// instruction (the caller's thread may be building an inference session, or be inside exit()
// itself), and exit() would destroy the statics and run the exit handlers under them. So
// everything buffered is flushed here, and no destructor or exit handler runs.
void degraded_handler() {
  if (fatalStopBegun.exchange(true, std::memory_order_acq_rel)) return;
  std::puts("[EtherCAT Error] Logging error...");
  char when[64];
  const std::time_t now = std::time(nullptr);
  std::printf("ESTOP. EtherCAT became degraded at %s.\n", ctime_r(&now, when));
  std::puts("[EtherCAT Error] Stopping RT process.");
  if (void (*flush)() = fatalStopFlush.load(std::memory_order_acquire)) flush();
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  _exit(0);
}

// Distributed-clock hook: SYNC0 every 5 ms, shifted by 1 us. Nothing installs it; the bus runs
// without SYNC0.
[[maybe_unused]] int slave_dc_config(std::uint16_t slave) {
  ec_dcsync0(slave, TRUE, 5000000, 1000);
  std::printf("ec_dcsync0 called on slave %u\n", static_cast<unsigned>(slave));
  return 0;
}

struct ImageNeed {
  std::uint32_t input_bytes;
  std::uint32_t output_bytes;
};

ImageNeed image_need(const EthercatSlaveBase& slave) {
  if (dynamic_cast<const Medulla*>(&slave)) return {sizeof(MedullaData), sizeof(MedullaCommand)};
  if (dynamic_cast<const ImuRc*>(&slave)) return {sizeof(ImuRcData), sizeof(ImuRcCommand)};
  return {0, 0};
}

// The slave objects copy whole records without looking at what SOEM mapped; a bus with a board
// missing or an image too short is refused here rather than copied through a null or short
// pointer every cycle.
bool slaves_match_records() {
  bool match = true;
  for (int key = 0; key < static_cast<int>(slave_dict.size()); ++key) {
    const auto entry = slave_dict.find(key);
    if (entry == slave_dict.end() || !entry->second) continue;
    const EthercatSlaveBase& slave = *entry->second;
    const std::uint32_t position = slave.get_address();
    if (position < 1 || position > static_cast<std::uint32_t>(ec_slavecount)) {
      std::printf("[EtherCAT Error] Slave %u (%s) is missing: %d slaves found.\n",
                  static_cast<unsigned>(position), slave.get_name().c_str(), ec_slavecount);
      match = false;
      continue;
    }
    const ImageNeed need = image_need(slave);
    const ec_slavet& mapped = ec_slave[position];
    const bool inputs_fit = mapped.Ibytes >= need.input_bytes && (need.input_bytes == 0 || mapped.inputs);
    const bool outputs_fit =
        mapped.Obytes >= need.output_bytes && (need.output_bytes == 0 || mapped.outputs);
    if (!inputs_fit || !outputs_fit) {
      std::printf(
          "[EtherCAT Error] Slave %u (%s) maps %u input and %u output bytes, needs %u and %u.\n",
          static_cast<unsigned>(position), slave.get_name().c_str(),
          static_cast<unsigned>(mapped.Ibytes), static_cast<unsigned>(mapped.Obytes),
          static_cast<unsigned>(need.input_bytes), static_cast<unsigned>(need.output_bytes));
      match = false;
    }
  }
  return match;
}

// SOEM lays every slave's image into IOmap without knowing its size: a bus that maps more would
// have every exchange write past its end.
bool image_fits(int mapped_bytes) {
  if (mapped_bytes <= static_cast<int>(sizeof IOmap)) return true;
  std::printf("[EtherCAT Error] The slaves map %d bytes, the process image holds %zu.\n",
              mapped_bytes, sizeof IOmap);
  return false;
}

void print_slave_images() {
  for (int slave = 1; slave <= ec_slavecount; ++slave) {
    std::printf("[SLAVE %d]\n", slave);
    std::printf("  IN  %d bytes, %d bits\n", static_cast<int>(ec_slave[slave].Ibytes),
                static_cast<int>(ec_slave[slave].Ibits));
    std::printf("  OUT %d bytes, %d bits\n", static_cast<int>(ec_slave[slave].Obytes),
                static_cast<int>(ec_slave[slave].Obits));
    std::printf("  %s \n", ec_slave[slave].name);
    std::printf("\n");
  }
  std::printf("[EtherCAT Init] segments : %d : %d %d %d %d\n", static_cast<int>(ec_group[0].nsegments),
              static_cast<int>(ec_group[0].IOsegment[0]), static_cast<int>(ec_group[0].IOsegment[1]),
              static_cast<int>(ec_group[0].IOsegment[2]), static_cast<int>(ec_group[0].IOsegment[3]));
}

void print_slaves_not_operational() {
  ec_readstate();
  for (int slave = 1; slave <= ec_slavecount; ++slave) {
    if (ec_slave[slave].state == EC_STATE_OPERATIONAL) continue;
    std::printf("[EtherCAT Error] Slave %d State=0x%2.2x StatusCode=0x%4.4x : %s\n", slave,
                static_cast<unsigned>(ec_slave[slave].state),
                static_cast<unsigned>(ec_slave[slave].ALstatuscode),
                ec_ALstatuscode2string(ec_slave[slave].ALstatuscode));
  }
}

// With the master open: find, map and check the slaves, then bring all of them to operational.
bool bring_slaves_to_operational() {
  if (ec_config_init(FALSE) <= 0) {
    std::puts("[EtherCAT Error] No slaves found!");
    return false;
  }
  std::printf("[EtherCAT Init] %d slaves found and configured.\n", ec_slavecount);
  const int mapped_bytes = ec_config_map(&IOmap);
  ec_configdc();
  std::puts("[EtherCAT Init] Mapped slaves.");
  ec_statecheck(0, EC_STATE_SAFE_OP, kSafeOpTimeoutUs);
  print_slave_images();
  if (!image_fits(mapped_bytes) || !slaves_match_records()) return false;

  std::puts("[EtherCAT Init] Requesting operational state for all slaves...");
  const int expected = ec_group[0].outputsWKC * 2 + ec_group[0].inputsWKC;
  expectedWKC.store(expected, std::memory_order_release);
  std::printf("[EtherCAT Init] Calculated workcounter %d\n", expected);

  ec_slave[0].state = EC_STATE_OPERATIONAL;
  ec_send_processdata();
  ec_receive_processdata(kReceiveTimeoutUs);
  ec_writestate(0);
  for (int pass = 0; pass < kOperationalPollPasses; ++pass) {
    ec_send_processdata();
    ec_receive_processdata(kReceiveTimeoutUs);
    ec_statecheck(0, EC_STATE_OPERATIONAL, kOperationalPollUs);
    if (ec_slave[0].state == EC_STATE_OPERATIONAL) break;
  }

  if (ec_slave[0].state != EC_STATE_OPERATIONAL) {
    std::puts("[EtherCAT Error] Not all slaves reached operational state.");
    print_slaves_not_operational();
    return false;
  }
  std::puts("[EtherCAT Init] Operational state reached for all slaves.");
  inOP.store(true, std::memory_order_release);
  return true;
}

// One start attempt; 1 on success. A failed attempt closes the master again, so the next attempt
// opens the card afresh.
int run_ethercat(const char* ifname) {
  inOP.store(false, std::memory_order_release);
  if (ec_init(ifname) <= 0) {
    std::printf("[EtherCAT Error] No socket connection on %s - are you running run.sh?\n", ifname);
    return 0;
  }
  std::printf("[EtherCAT Init] Initialization on device %s succeeded.\n", ifname);
  if (bring_slaves_to_operational()) return 1;
  ec_close();
  return 0;
}

// One pass of the link check over the slaves of group `currentgroup`: acknowledge errors,
// re-request operational, reconfigure, and mark lost slaves and find them again.
void check_slaves() {
  ec_group[currentgroup].docheckstate = FALSE;
  ec_readstate();
  for (int slave = 1; slave <= ec_slavecount; ++slave) {
    ec_slavet& entry = ec_slave[slave];
    if (entry.group == currentgroup && entry.state != EC_STATE_OPERATIONAL) {
      ec_group[currentgroup].docheckstate = TRUE;
      if (entry.state == kSafeOpError) {
        std::printf("[EtherCAT Error] Slave %d is in SAFE_OP + ERROR, attempting ack.\n", slave);
        entry.state = kSafeOpAck;
        ec_writestate(static_cast<std::uint16_t>(slave));
        ++err_count;
      } else if (entry.state == EC_STATE_SAFE_OP) {
        std::printf("[EtherCAT Error] Slave %d is in SAFE_OP, change to OPERATIONAL.\n", slave);
        entry.state = EC_STATE_OPERATIONAL;
        ec_writestate(static_cast<std::uint16_t>(slave));
        ++err_count;
      } else if (entry.state > EC_STATE_NONE) {
        if (ec_reconfig_slave(static_cast<std::uint16_t>(slave), kRepairTimeoutUs)) {
          entry.islost = FALSE;
          std::printf("[EtherCAT Status] Slave %d reconfigured\n", slave);
        }
      } else if (!entry.islost) {
        ec_statecheck(static_cast<std::uint16_t>(slave), EC_STATE_OPERATIONAL, kLostCheckTimeoutUs);
        if (entry.state == EC_STATE_NONE) {
          entry.islost = TRUE;
          std::printf("[EtherCAT Error] Slave %d lost\n", slave);
          ++err_count;
        }
      }
    }
    if (entry.islost) {
      if (entry.state == EC_STATE_NONE) {
        if (ec_recover_slave(static_cast<std::uint16_t>(slave), kRepairTimeoutUs)) {
          entry.islost = FALSE;
          std::printf("[EtherCAT Status] Slave %d recovered\n", slave);
        }
      } else {
        entry.islost = FALSE;
        std::printf("[EtherCAT Status] Slave %d found\n", slave);
      }
    }
  }
  if (!ec_group[currentgroup].docheckstate) {
    std::puts("[EtherCAT Status] All slaves resumed OPERATIONAL.");
  }
}

bool link_needs_check() {
  if (!inOP.load(std::memory_order_acquire)) return false;
  return wkc.load(std::memory_order_acquire) < expectedWKC.load(std::memory_order_acquire) ||
         ec_group[currentgroup].docheckstate;
}

// Body of the link-check thread: wakes every 50 ms until the process ends. Once the fatal stop has
// begun it only stands by: the stop ends the process without joining it, and a thread that
// returned unjoined would be a leaked thread to the sanitizers.
void* ecatcheck(void* /*unused*/) {
  while (!linkCheck.stopRequested()) {
    if (fatalStopBegun.load(std::memory_order_acquire)) {
      osal_usleep(kLinkCheckPeriodUs);
      continue;
    }
    if (err_iteration_count > kWindowEvents) {
      err_iteration_count = 0;
      err_count = 0;
    }
    if (err_count > kFaultsTolerated) {
      std::puts("[EtherCAT Error] EtherCAT connection degraded.");
      std::puts("[Simulink-Linux] Shutting down....");
      degraded_handler();
      continue;  // the other thread is already ending the process
    }
    ++err_iteration_count;
    if (link_needs_check()) check_slaves();
    osal_usleep(kLinkCheckPeriodUs);
  }
  return nullptr;
}

// The slave copies and the exchange need the mapped, checked image of a started bus: after a
// failed start the master is closed, and every exchange would count as a bad working counter.
// After the fatal stop has begun the process is ending and the slave table may already be gone.
bool bus_usable() {
  return inOP.load(std::memory_order_acquire) && !fatalStopBegun.load(std::memory_order_acquire);
}

// The master copies the card name into a fixed interface-name field without checking its length
// (an ifreq's IFNAMSIZ bytes): a longer name would overwrite the master's stack. A name that cannot
// be an interface is refused before the master sees it.
bool card_name_fits(const std::string& if_name) {
  const bool fits = !if_name.empty() && if_name.size() < IFNAMSIZ &&
                    if_name.find('\0') == std::string::npos;
  if (!fits) {
    std::printf("[EtherCAT Error] Network card name \"%s\" is not an interface name: it must have "
                "1 to %d characters, it has %zu. EtherCAT not started.\n",
                if_name.c_str(), IFNAMSIZ - 1, if_name.size());
  }
  return fits;
}

}  // namespace

bool rt_ethercat_init(std::string if_name) {
  std::puts("[EtherCAT] Initializing EtherCAT");
  if (!card_name_fits(if_name)) return false;
  linkCheck.start();
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    std::printf("[EtherCAT] Attempting to start EtherCAT, try %d of 3.\n", attempt);
    if (run_ethercat(if_name.c_str())) {
      std::printf("[EtherCAT] EtherCAT successfully initialized on attempt %d \n", attempt);
      return true;
    }
    osal_usleep(kRetryPauseUs);
  }
  std::puts("[EtherCAT Error] Failed to initialize EtherCAT after 3 tries. ");
  return false;
}

void rt_ethercat_get_data() {
  if (!bus_usable()) return;
  for (int key = 0; key < static_cast<int>(slave_dict.size()); ++key) {
    const auto entry = slave_dict.find(key);
    if (entry != slave_dict.end() && entry->second) entry->second->updateRead();
  }
}

void rt_ethercat_set_command() {
  if (!bus_usable()) return;
  for (int key = 0; key < static_cast<int>(slave_dict.size()); ++key) {
    const auto entry = slave_dict.find(key);
    if (entry != slave_dict.end() && entry->second) entry->second->updateWrite();
  }
}

bool rt_ethercat_fatal_stop_begun() { return fatalStopBegun.load(std::memory_order_acquire); }

void rt_ethercat_on_fatal_stop(void (*flush)()) {
  fatalStopFlush.store(flush, std::memory_order_release);
}

void rt_ethercat_run() {
  if (!bus_usable()) return;
  if (wkc_err_iteration_count > kWindowEvents) {
    wkc_err_iteration_count = 0;
    wkc_err_count = 0;
  }
  if (wkc_err_count > kFaultsTolerated) {
    std::puts("[EtherCAT Error] Error count too high!");
    degraded_handler();
    return;  // the link-check thread is already ending the process
  }
  ec_send_processdata();
  const int received = ec_receive_processdata(kReceiveTimeoutUs);
  wkc.store(received, std::memory_order_release);
  if (received < expectedWKC.load(std::memory_order_acquire)) {
    std::puts("\033[31m[EtherCAT Error] Dropped packet (Bad WKC!)\033[0m");
    ++wkc_err_count;
  }
  ++wkc_err_iteration_count;
}
