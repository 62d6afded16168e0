#pragma once
// Public programming interface of the control library. The facade holds no state: every method
// forwards to the one AcController of the process, so any number of facade objects share it.
//
// Calling order: register a per-cycle function (setcallback / setpycallback) before init in
// USERMODE, because the control thread calls it from its first cycle on; loadModel after init
// (init forgets earlier walking and running loads); start toggles control on and off.
// All methods are called from the user's thread; exceptions of init and loadModel (configuration
// or model files) pass through unchanged.

#include "build_config.h"
#include "common.h"

#include <array>
#include <string>

#if defined(TAVRIN_PYTHON_MODULE)
// The Python pieces exist only in the Python module, which defines TAVRIN_PYTHON_MODULE and links
// pybind11; the C++ library and its users stay free of Python.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <stdexcept>
#endif

namespace legged {

class Controllerbase {
 public:
  Controllerbase() = default;
  ~Controllerbase() = default;

  bool init(ControlMode mode);
  // ONNX models only: "walk", "run" or "falltostand" from the folder `path`.
  bool loadModel(std::string model, std::string path);
#if !defined(TAVRIN_SDK_129)
  // `backend` "onnx" loads from the folder `path`; "rknn" hands `path` (the model file) to the NPU.
  bool loadModel(std::string model, std::string path, std::string backend);
#endif

  std::array<MotorState, kJointCount> get_joint_state();
  void set_joint(MotorCmd cmd);
  joydata get_jsdata();
  VoraImuData get_imu_data();

  // Switches control on (the robot lies down) or off (damping).
  void start();
  void setcallback(ExternFuntionType func);

#if defined(TAVRIN_PYTHON_MODULE)
  void setpycallback(pybind11::function func);
#endif
};

#if defined(TAVRIN_PYTHON_MODULE)
// The Python callable behind callback_wrapper; empty until setpycallback.
inline std::function<void()> global_callback;
// The function registered with the controller by setpycallback.
inline ExternFuntionType wrapper = nullptr;

// Runs on the control thread once per user-mode cycle. A Python exception is turned into a C++
// one while the interpreter lock is still held, so the Python error object is released safely;
// the control cycle then treats it like any failing per-cycle function.
inline void callback_wrapper() {
  if (!Py_IsInitialized()) {
    return;  // the interpreter has ended; there is nothing left to call
  }
  pybind11::gil_scoped_acquire gil;
  if (!global_callback) {
    return;
  }
  try {
    global_callback();
  } catch (pybind11::error_already_set& e) {
    throw std::runtime_error(e.what());
  }
}

inline void Controllerbase::setpycallback(pybind11::function func) {
  // The function object owns its own reference to the callable. It is released with the
  // interpreter lock held, or deliberately leaked when the process ends after the interpreter,
  // because dropping a reference then would touch a dead interpreter.
  auto* held = new pybind11::function(std::move(func));
  std::shared_ptr<pybind11::function> callable(held, [](pybind11::function* f) {
    if (Py_IsInitialized()) {
      pybind11::gil_scoped_acquire gil;
      delete f;
    } else {
      f->release();
      delete f;
    }
  });
  // Called from Python with the interpreter lock held; the control thread reads global_callback
  // only under that lock too.
  global_callback = [callable]() { (*callable)(); };
  wrapper = callback_wrapper;
  setcallback(wrapper);
}
#endif

}  // namespace legged
