#pragma once
// The EtherCAT bus: start on a network card, one process-data exchange per control cycle, and a
// link-check thread that repairs slaves and ends the process after repeated faults.
//
// Lifecycle:
//   not started --rt_ethercat_init--> link check running; bus operational (true) or not (false)
//   operational --21 bad working counters in 101 exchanges, or 21 link faults in 101 link-check
//                 wake-ups--> fatal stop: "ESTOP" line, flush, _exit(0)
// The link-check thread is created by the first rt_ethercat_init, whatever its result, and is
// stopped and joined when the process exits. The fatal stop ends the process at once, with status
// 0, whatever the other threads are doing: it flushes standard output and error, the iostreams and
// what rt_ethercat_on_fatal_stop registered, and runs no destructor or exit handler.
//
// Threads: rt_ethercat_init on the start-up thread; rt_ethercat_get_data, rt_ethercat_set_command
// and rt_ethercat_run on the control thread only, started after a successful rt_ethercat_init.

#include <memory>
#include <string>
#include <unordered_map>

#include "EthercatParameter.h"
#include "EthercatSlaveBase.h"

// The bus's slave objects by key; filled by rt_ethercat_config (EthercatParameter.h).
extern std::unordered_map<int, std::shared_ptr<EthercatSlaveBase>> slave_dict;

// Starts the bus on `if_name` in up to three attempts; true once every slave is operational and
// every slave object of `slave_dict` has a bus position with a large enough process image. A name
// that cannot be a network interface (empty, or longer than IFNAMSIZ - 1 characters) is refused
// with its line before any call into the master and before the link check starts: false.
bool rt_ethercat_init(std::string if_name);

// Every slave object copies its input image (received by the previous rt_ethercat_run) into its
// data record. Copies nothing unless the bus was started successfully, nor once the fatal stop
// has begun.
void rt_ethercat_get_data();

// Every slave object copies its command record into its output image; same conditions as
// rt_ethercat_get_data.
void rt_ethercat_set_command();

// One process-data exchange with working-counter supervision; may end the process (fatal stop).
// Exchanges nothing under the same conditions as rt_ethercat_get_data.
void rt_ethercat_run();

// Whether the fatal stop has begun: another thread is about to end the process. A caller on its
// way back to a main() that would return (and so call exit() concurrently with the stop) must
// wait for the process to end instead. Any thread.
bool rt_ethercat_fatal_stop_begun();

// Registers the function the fatal stop calls to flush a buffer of its own (the error log) before
// the process ends; it must not block for long and must not end the process. One function; a
// later call replaces it. Any thread.
void rt_ethercat_on_fatal_stop(void (*flush)());
