/*
 * Forwards every Controllerbase call to the AcController singleton, so all Controllerbase objects
 * share one controller and its state. String arguments are taken by value and moved on to the
 * singleton. The overload of loadModel that also names a backend is compiled only when
 * TAVRIN_SDK_129 is not defined.
 */
#include "controllerbase.h"

#include "rlcontroller.h"

#include <utility>

namespace legged {

bool Controllerbase::init(ControlMode mode) { return AcController::Instance()->init(mode); }

bool Controllerbase::loadModel(std::string model, std::string path) {
  return AcController::Instance()->loadModel(std::move(model), std::move(path));
}

#if !defined(TAVRIN_SDK_129)
bool Controllerbase::loadModel(std::string model, std::string path, std::string backend) {
  return AcController::Instance()->loadModel(std::move(model), std::move(path), std::move(backend));
}
#endif

std::array<MotorState, kJointCount> Controllerbase::get_joint_state() {
  return AcController::Instance()->get_joint_state();
}

void Controllerbase::set_joint(MotorCmd cmd) { AcController::Instance()->set_joint(cmd); }

joydata Controllerbase::get_jsdata() { return AcController::Instance()->get_jsdata(); }

VoraImuData Controllerbase::get_imu_data() { return AcController::Instance()->get_imu_data(); }

void Controllerbase::start() { AcController::Instance()->start(); }

void Controllerbase::setcallback(ExternFuntionType func) { AcController::Instance()->setcallback(func); }

}  // namespace legged
