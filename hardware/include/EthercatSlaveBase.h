#pragma once
// One board on the EtherCAT bus, seen through the process image that SOEM maps for it.
//
// Lifecycle: made by rt_ethercat_config and owned by `slave_dict` until process exit. Its copies
// need a mapped bus: call updateRead/updateWrite only after rt_ethercat_init returned true
// (rt_ethercat_get_data/rt_ethercat_set_command do that). Control thread only.

#include <cstdint>
#include <string>

class EthercatSlaveBase {
 public:
  EthercatSlaveBase(const std::string& name, unsigned int address);
  virtual ~EthercatSlaveBase() = default;

  // One object per bus position: a copy would make two objects write the same output image.
  EthercatSlaveBase(const EthercatSlaveBase&) = delete;
  EthercatSlaveBase& operator=(const EthercatSlaveBase&) = delete;

  // Input image of the last exchange into the object's data record.
  virtual void updateRead() = 0;
  // The object's command record into the output image of the next exchange.
  virtual void updateWrite() = 0;

  std::uint32_t get_address() const { return address_; }
  const std::string& get_name() const { return slave_name_; }

 protected:
  std::uint32_t address_;    // position in SOEM's ec_slave list; 1 is the first board
  std::string slave_name_;
};
