#pragma once
// The EtherCAT master interface of the virtual segment: the part of SOEM's single-context API
// that the bus unit uses, with the same names and calling conventions, served by four simulated
// boards in this process (virtual_segment.cpp). The segment answers at once: state and receive
// time-outs never elapse. Tests steer it through virtual_segment_control.h.

#include <cstdint>

using boolean = std::uint8_t;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using int32 = std::int32_t;

inline constexpr boolean TRUE = 1;
inline constexpr boolean FALSE = 0;

// EtherCAT application-layer states; ERROR (in a reported state) and ACK (in a requested state)
// share one bit.
inline constexpr uint16 EC_STATE_NONE = 0x00;
inline constexpr uint16 EC_STATE_INIT = 0x01;
inline constexpr uint16 EC_STATE_PRE_OP = 0x02;
inline constexpr uint16 EC_STATE_SAFE_OP = 0x04;
inline constexpr uint16 EC_STATE_OPERATIONAL = 0x08;
inline constexpr uint16 EC_STATE_ACK = 0x10;
inline constexpr uint16 EC_STATE_ERROR = 0x10;

inline constexpr int EC_MAXNAME = 40;
inline constexpr int EC_MAXIOSEGMENTS = 4;

// One slave as the master sees it. Entry 0 of ec_slave stands for all slaves together.
struct ec_slavet {
  uint16 state;         // read by ec_readstate/ec_statecheck; the request for ec_writestate
  uint16 ALstatuscode;
  uint16 Obits;
  uint32 Obytes;
  uint8* outputs;       // the slave's output image inside the mapped process image
  uint16 Ibits;
  uint32 Ibytes;
  uint8* inputs;        // the slave's input image inside the mapped process image
  uint8 group;
  boolean islost;       // kept by the application's link check
  char name[EC_MAXNAME + 1];
};

// A group of slaves sharing one process image.
struct ec_groupt {
  uint16 nsegments;
  uint32 IOsegment[EC_MAXIOSEGMENTS];
  uint16 outputsWKC;    // slaves with outputs
  uint16 inputsWKC;     // slaves with inputs
  boolean docheckstate; // kept by the application's link check
};

extern ec_slavet ec_slave[];
extern int ec_slavecount;
extern ec_groupt ec_group[];

// Opens the network card; > 0 on success.
int ec_init(const char* ifname);
void ec_close();
// Finds the slaves and puts them in pre-operational; the number found.
int ec_config_init(uint8 usetable);
// Lays the slaves' outputs, then their inputs, into pIOmap and requests safe-operational;
// the size of the mapped image.
int ec_config_map(void* pIOmap);
boolean ec_configdc();
void ec_dcsync0(uint16 slave, boolean act, uint32 CyclTime, int32 CyclShift);
// Reads the state of `slave` (0: all slaves) into ec_slave and returns it.
uint16 ec_statecheck(uint16 slave, uint16 reqstate, int timeout);
// Reads every slave's state and status code into ec_slave; the lowest state.
int ec_readstate();
// Requests ec_slave[slave].state for `slave` (0: all slaves).
int ec_writestate(uint16 slave);
int ec_send_processdata();
// The working counter of the frame sent last, or -1 when no answer came.
int ec_receive_processdata(int timeout);
int ec_recover_slave(uint16 slave, int timeout);
int ec_reconfig_slave(uint16 slave, int timeout);
const char* ec_ALstatuscode2string(uint16 ALstatuscode);
int osal_usleep(uint32 usec);
