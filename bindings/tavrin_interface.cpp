// The Python module tavrin_interface: the controller facade legged::Controllerbase and the shared
// records, so that a Python script can start the controller, load policies, read the joints, the
// IMU and the remote, command the joints and run a function once per control cycle.
//
// The module keeps no state: every Controllerbase object forwards to the one controller of the
// process. Importing starts nothing; `init` starts the hardware and the control thread.

#include "controllerbase.h"
#include "file_fault.h"
#include "python_version_check.h"

#include <onnxruntime_cxx_api.h>
#include <yaml-cpp/yaml.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

using legged::Controllerbase;
using legged::ControlMode;
using legged::joydata;
using legged::JointState;
using legged::MotorCmd;
using legged::MotorState;
using legged::VoraImuData;

// A new one-dimensional NumPy array holding a copy of `field`: writing into it leaves the record
// as it is. NumPy is imported on the first such read.
template <typename T, std::size_t N>
py::array_t<T> arrayCopy(const std::array<T, N>& field) {
  return py::array_t<T>(static_cast<py::ssize_t>(N), field.data());
}

template <typename Record, typename T, std::size_t N>
auto copyOf(std::array<T, N> Record::*field) {
  return [field](const Record& record) { return arrayCopy(record.*field); };
}

void bindJointState(py::module_& m) {
  py::class_<JointState>(m, "JointState")
      .def(py::init<>())
      .def_readwrite("arm_l1_joint", &JointState::arm_l1_joint)
      .def_readwrite("arm_l2_joint", &JointState::arm_l2_joint)
      .def_readwrite("arm_l3_joint", &JointState::arm_l3_joint)
      .def_readwrite("arm_l4_joint", &JointState::arm_l4_joint)
      .def_readwrite("leg_l1_joint", &JointState::leg_l1_joint)
      .def_readwrite("leg_l2_joint", &JointState::leg_l2_joint)
      .def_readwrite("leg_l3_joint", &JointState::leg_l3_joint)
      .def_readwrite("leg_l4_joint", &JointState::leg_l4_joint)
      .def_readwrite("leg_l5_joint", &JointState::leg_l5_joint)
      .def_readwrite("arm_r1_joint", &JointState::arm_r1_joint)
      .def_readwrite("arm_r2_joint", &JointState::arm_r2_joint)
      .def_readwrite("arm_r3_joint", &JointState::arm_r3_joint)
      .def_readwrite("arm_r4_joint", &JointState::arm_r4_joint)
      .def_readwrite("leg_r1_joint", &JointState::leg_r1_joint)
      .def_readwrite("leg_r2_joint", &JointState::leg_r2_joint)
      .def_readwrite("leg_r3_joint", &JointState::leg_r3_joint)
      .def_readwrite("leg_r4_joint", &JointState::leg_r4_joint)
      .def_readwrite("leg_r5_joint", &JointState::leg_r5_joint);
}

void bindMotorRecords(py::module_& m) {
  // `temperature` stays internal to the hardware layer.
  py::class_<MotorState>(m, "MotorState")
      .def(py::init<>())
      .def_readwrite("pos", &MotorState::pos)
      .def_readwrite("vel", &MotorState::vel)
      .def_readwrite("tau", &MotorState::tau)
      .def_readwrite("motor_id", &MotorState::motor_id)
      .def_readwrite("error", &MotorState::error);

  py::class_<MotorCmd>(m, "MotorCmd")
      .def(py::init<>())
      .def_readwrite("pos", &MotorCmd::pos)
      .def_readwrite("vel", &MotorCmd::vel)
      .def_readwrite("tau", &MotorCmd::tau)
      .def_readwrite("kp", &MotorCmd::kp)
      .def_readwrite("kd", &MotorCmd::kd)
      .def_readwrite("motor_id", &MotorCmd::motor_id);
}

void bindSensorRecords(py::module_& m) {
  py::class_<VoraImuData>(m, "VoraImuData")
      .def(py::init<>())
      .def_property_readonly("ori", copyOf(&VoraImuData::ori))
      .def_property_readonly("ori_cov", copyOf(&VoraImuData::ori_cov))
      .def_property_readonly("angular_vel", copyOf(&VoraImuData::angular_vel))
      .def_property_readonly("angular_vel_cov", copyOf(&VoraImuData::angular_vel_cov))
      .def_property_readonly("linear_acc", copyOf(&VoraImuData::linear_acc))
      .def_property_readonly("linear_acc_cov", copyOf(&VoraImuData::linear_acc_cov));

  py::class_<joydata>(m, "joydata")
      .def(py::init<>())
      .def_property_readonly("axes", copyOf(&joydata::axes))
      .def_property_readonly("button", copyOf(&joydata::button));
}

void bindControlMode(py::module_& m) {
  // Not arithmetic and not exported: scripts write ControlMode.USERMODE, and an int is refused.
  py::enum_<ControlMode>(m, "ControlMode")
      .value("USERMODE", ControlMode::USERMODE)
      .value("DEFAULT", ControlMode::DEFAULT);
}

// Runs a facade call that reads files. The configuration reader's and the inference runtime's
// exceptions reach Python as RuntimeError, as every native exception does; their own text names
// neither the file nor the key ("bad conversion"), so the error is raised again with the text the
// demonstration program prints. Other exceptions keep their own translation.
template <typename Call, typename Files>
auto namingFiles(Call&& call, Files&& files) {
  try {
    return call();
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(legged::fileFaultMessage(e, files));
  } catch (const Ort::Exception& e) {
    throw std::runtime_error(legged::fileFaultMessage(e, files));
  }
}

std::string workingDirectory() { return std::filesystem::current_path().string(); }

// init runs once per process; with the interpreter lock let go (below), this keeps two Python
// threads from starting it at the same time, as the lock did.
std::mutex initMutex;

void bindController(py::module_& m) {
  py::class_<Controllerbase>(m, "Controllerbase")
      .def(py::init<>())
      // The one call that lets the interpreter lock go. init waits a second for its joint check
      // after starting the control thread, and a registered callable needs the lock on that
      // thread from its first cycle: held, the lock would stall the cycles (no bus exchange, a
      // cycle-time fault) for that second, and a fatal bus stop during the wait would deadlock
      // at exit (the exit joins the control thread, which waits for the lock that init never
      // returns with). init touches no Python object.
      .def("init",
           [](Controllerbase& self, ControlMode mode) {
             py::gil_scoped_release release;
             std::lock_guard<std::mutex> once(initMutex);
             return namingFiles([&] { return self.init(mode); },
                                [] { return legged::hwConfigStep(workingDirectory()); });
           })
      .def("loadModel",
           [](Controllerbase& self, std::string model, std::string folder) {
             return namingFiles([&] { return self.loadModel(model, folder); },
                                [&] { return legged::policyLoadStep(model, folder); });
           })
      .def("get_joint_state", &Controllerbase::get_joint_state)
      .def("set_joint", &Controllerbase::set_joint)
      .def("get_jsdata", &Controllerbase::get_jsdata)
      .def("get_imu_data", &Controllerbase::get_imu_data)
      .def("start", &Controllerbase::start)
      // No conversion from any Python value to a native function pointer is registered, so every
      // call from Python fails with a TypeError and changes nothing; Python code registers its
      // per-cycle function with setpycallback.
      .def("setcallback", &Controllerbase::setcallback)
      .def("setpycallback", &Controllerbase::setpycallback);
}

void bindModule(py::module_& m) {
  bindJointState(m);
  bindMotorRecords(m);
  bindSensorRecords(m);
  bindControlMode(m);
  bindController(m);
  // Before the interpreter finalises: stop calling Python from the control thread and drop the
  // callable while the interpreter can still release it. The control thread itself goes on
  // damping the joints until the process's own exit stops it.
  py::module_::import("atexit").attr("register")(py::cpp_function(&legged::close_python_callbacks));
}

#define TAVRIN_STRINGIFY(x) #x
#define TAVRIN_TOSTRING(x) TAVRIN_STRINGIFY(x)
constexpr const char* kBuiltForPython = TAVRIN_TOSTRING(PY_MAJOR_VERSION) "." TAVRIN_TOSTRING(PY_MINOR_VERSION);

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_tavrin_interface() {
  const char* running = Py_GetVersion();
  if (!tavrin_python::interpreterMatches(kBuiltForPython, running)) {
    PyErr_SetString(PyExc_ImportError, tavrin_python::mismatchMessage(kBuiltForPython, running).c_str());
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  static py::module_::module_def definition;
  auto m = py::module_::create_extension_module("tavrin_interface", nullptr, &definition);
  try {
    bindModule(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
