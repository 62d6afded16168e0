#pragma once
// The IMU and radio-control board. The system never sets its command record, so it goes out as
// eight zero bytes every cycle.

#include <string>

#include "EthercatParameter.h"
#include "EthercatSlaveBase.h"

class ImuRc : public EthercatSlaveBase {
 public:
  ImuRc(const std::string& name, unsigned int address);
  ~ImuRc() override = default;

  // Copies exactly sizeof(ImuRcData) bytes.
  void updateRead() override;
  // Copies exactly sizeof(ImuRcCommand) bytes.
  void updateWrite() override;

  ImuRcData imu_rc_data_{};
  ImuRcCommand imu_rc_cmd_{};
};
