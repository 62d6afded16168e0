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

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#endif

namespace legged {

class Controllerbase {
 public:
  Controllerbase() = default;
  ~Controllerbase() = default;

  // Starts the controller once per process. A walking or running model loaded before it is
  // dropped (with a line saying so): load models after init. The 1.2.9 library keeps them.
  bool init(ControlMode mode);
  // ONNX models only: "walk", "run" or "falltostand" from the folder `path` (the 1.2.9 library:
  // "walk" and "run"). Any other name loads nothing and gives false with a line.
  bool loadModel(std::string model, std::string path);
#if !defined(TAVRIN_SDK_129)
  // `backend` "onnx" loads from the folder `path`; "rknn" hands `path` (the model file) to the NPU
  // (the arm64 build; elsewhere refused). Any other name or backend gives false with a line.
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
// The Python callable behind callback_wrapper; empty until setpycallback. Read and replaced only
// with the interpreter lock held.
inline std::function<void()> global_callback;
// The function registered with the controller by setpycallback.
inline ExternFuntionType wrapper = nullptr;

// The gate between the control thread and the interpreter. The interpreter must not be entered
// once it has begun to end, and the callable must be dropped while it still lives: the module's
// exit hook closes the gate, waits until no call is between its check and its return, and then
// drops the callable. A sequentially consistent pair of atomics (the caller counts itself in,
// then looks at the gate; the closer shuts the gate, then looks at the count) lets either side
// see the other without a lock on the control thread.
namespace python_callback {
inline std::atomic<bool> gateClosed{false};
inline std::atomic<int> callsInFlight{0};
// Whether the current callable's failure has been shown through the unraisable hook; guarded by
// the interpreter lock.
inline bool failureShown = false;

struct CallInFlight {
  CallInFlight() { callsInFlight.fetch_add(1); }
  ~CallInFlight() { callsInFlight.fetch_sub(1); }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
};

// "TypeError: message" of a fetched Python error, without its traceback (that goes to the hook).
inline std::string describe(pybind11::error_already_set& e) {
  std::string text;
  try {
    text = pybind11::str(e.type().attr("__name__"));
    const std::string message = pybind11::str(e.value());
    if (!message.empty()) {
      text += ": " + message;
    }
  } catch (const pybind11::error_already_set&) {
    // The exception's own str() raised; its type name (if any) has to do.
  }
  return text.empty() ? std::string("Python exception") : text;
}
}  // namespace python_callback

// Runs on the control thread once per user-mode cycle. A raising callable is shown once through
// the interpreter's unraisable-exception hook (with its traceback) and turned into a C++ error
// while the lock is still held; the control cycle then damps the joints for that cycle and logs
// it, and the next cycle calls the callable again.
inline void callback_wrapper() {
  python_callback::CallInFlight call;
  if (python_callback::gateClosed.load()) {
    return;  // the interpreter is ending: the joints keep the read's damping command
  }
  pybind11::gil_scoped_acquire gil;
  if (python_callback::gateClosed.load() || !global_callback) {
    return;
  }
  // A copy: the callable may replace itself through setpycallback while it runs.
  const std::function<void()> current = global_callback;
  try {
    current();
  } catch (pybind11::error_already_set& e) {
    std::runtime_error fault(python_callback::describe(e));
    if (!python_callback::failureShown) {
      python_callback::failureShown = true;
      e.discard_as_unraisable("the per-cycle callable of tavrin_interface");
    }
    throw fault;
  }
}

// The module's exit hook, run by the interpreter (lock held) before it finalises. Waits for a
// call in progress with the lock released, since that call needs the lock to finish.
inline void close_python_callbacks() {
  python_callback::gateClosed.store(true);
  {
    pybind11::gil_scoped_release release;
    while (python_callback::callsInFlight.load() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  global_callback = nullptr;  // drops the callable's reference while the interpreter lives
}

inline void Controllerbase::setpycallback(pybind11::function func) {
  // The function object owns its own reference to the callable and drops it only on a thread
  // that holds the interpreter lock: on replacement here, in the exit hook, or on the control
  // thread when a call has replaced its own callable. Anywhere else it is the destruction of
  // global_callback as the process ends (after the interpreter, or during an exit from another
  // thread while the interpreter still runs); taking the lock there could wait forever on a
  // thread that exit is ending, so the reference is deliberately left to the ending process.
  auto* held = new pybind11::function(std::move(func));
  std::shared_ptr<pybind11::function> callable(held, [](pybind11::function* f) {
    if (!Py_IsInitialized() || !PyGILState_Check()) {
      f->release();
    }
    delete f;
  });
  // Called from Python with the interpreter lock held; the control thread reads global_callback
  // only under that lock too.
  global_callback = [callable]() { (*callable)(); };
  python_callback::failureShown = false;
  wrapper = callback_wrapper;
  setcallback(wrapper);
}
#endif

}  // namespace legged
