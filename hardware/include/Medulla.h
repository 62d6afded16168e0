#pragma once
// A motor-controller board: relays nine CAN motor payloads in each direction. The joint map
// reads `medulla_data_` and fills `medulla_cmd_` directly; both start zeroed, so a slot nothing
// writes goes out as zero.

#include <string>

#include "EthercatParameter.h"
#include "EthercatSlaveBase.h"

class Medulla : public EthercatSlaveBase {
 public:
  Medulla(const std::string& name, unsigned int address);
  ~Medulla() override = default;

  // Copies exactly sizeof(MedullaData) bytes, padding included.
  void updateRead() override;
  // Copies exactly sizeof(MedullaCommand) bytes.
  void updateWrite() override;

  MedullaData medulla_data_{};
  MedullaCommand medulla_cmd_{};
};
