// The robot's bus wiring: three motor-controller boards first, the IMU board fourth.
#include <memory>

#include "ImuRc.h"
#include "Medulla.h"
#include "rt_ethercat.h"

void rt_ethercat_config() {
  // operator[] so that a second call replaces the objects with fresh, zeroed ones.
  slave_dict[0] = std::make_shared<Medulla>("first_mcu", 1);
  slave_dict[1] = std::make_shared<Medulla>("second_mcu", 2);
  slave_dict[2] = std::make_shared<Medulla>("third_mcu", 3);
  slave_dict[3] = std::make_shared<ImuRc>("forth_mcu", 4);
}
