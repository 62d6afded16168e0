/*
 * Moves a motor board's raw EtherCAT process data: updateRead copies the slave's input image into
 * medulla_data_, and updateWrite copies medulla_cmd_ out.
 */
#include "Medulla.h"

#include <ethercat.h>

#include <cstring>

Medulla::Medulla(const std::string& name, unsigned int address) : EthercatSlaveBase(name, address) {}

void Medulla::updateRead() {
  std::memcpy(&medulla_data_, ec_slave[address_].inputs, sizeof medulla_data_);
}

void Medulla::updateWrite() {
  std::memcpy(ec_slave[address_].outputs, &medulla_cmd_, sizeof medulla_cmd_);
}
