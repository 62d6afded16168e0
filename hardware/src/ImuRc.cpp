/*
 * Copies the IMU board's EtherCAT input image into imu_rc_data_ on read, and imu_rc_cmd_ into its
 * output image on write.
 */
#include "ImuRc.h"

#include <ethercat.h>

#include <cstring>

ImuRc::ImuRc(const std::string& name, unsigned int address) : EthercatSlaveBase(name, address) {}

void ImuRc::updateRead() {
  std::memcpy(&imu_rc_data_, ec_slave[address_].inputs, sizeof imu_rc_data_);
}

void ImuRc::updateWrite() {
  std::memcpy(ec_slave[address_].outputs, &imu_rc_cmd_, sizeof imu_rc_cmd_);
}
