#include "policycontroller.h"

#include "Logger.h"
#include "can_protocol_func.h"
#include "joint_map.h"
#include "regular_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>

namespace legged {

namespace {

Ort::MemoryInfo makeCpuMemoryInfo() {
  ensureOrtApi();
  return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::ostringstream text;
  text << '[';
  for (size_t i = 0; i < shape.size(); ++i) text << (i ? ", " : "") << shape[i];
  text << ']';
  return text.str();
}

// A joint a gain map does not name is commanded with gain 0.
double gainOf(const std::map<std::string, float>& gains, const std::string& joint) {
  const auto entry = gains.find(joint);
  return entry == gains.end() ? 0.0 : static_cast<double>(entry->second);
}

// The shape line is split between the two streams on purpose: the brackets' prefix and the
// separators go to standard error, the dimensions and the closing bracket to standard output.
void printShape(const std::vector<int64_t>& shape) {
  std::cerr << "Policy Shape: [";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) std::cerr << ", ";
    std::cout << shape[i];
  }
  std::cout << "]" << std::endl;
}

// Records the shape and element type of one model input or output and prints the shape. A value
// that is no tensor (a sequence, a map) has neither: it is recorded with an empty shape and an
// undefined element type, which the load refuses where the policy would use it.
void recordTensor(const Ort::TypeInfo& typeInfo, std::vector<std::vector<int64_t>>& shapes,
                  std::vector<ONNXTensorElementDataType>& types) {
  if (typeInfo.GetONNXType() != ONNX_TYPE_TENSOR) {
    shapes.emplace_back();
    types.push_back(ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED);
    printShape(shapes.back());
    return;
  }
  const auto info = typeInfo.GetTensorTypeAndShapeInfo();
  shapes.push_back(info.GetShape());
  types.push_back(info.GetElementType());
  printShape(shapes.back());
}

}  // namespace

Ort::SessionOptions policySessionOptions() {
  ensureOrtApi();
  Ort::SessionOptions options;
  options.SetInterOpNumThreads(1);
  // The default pool starts a worker of normal priority per core; the control thread would wait
  // on them inside Run, behind whatever else the machine runs, and they spin between runs.
  options.SetIntraOpNumThreads(1);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  return options;
}

std::string policySizeProblem(const PolicyLayout& layout, const PolicySizes& sizes,
                              const RLRobotCfg& config) {
  std::ostringstream problem;
  if (config.controlCfg.decimation < 1) {
    problem << "decimation must be at least 1, got " << config.controlCfg.decimation;
  } else if (sizes.stackSize < 1) {
    problem << "stack_size must be at least 1, got " << sizes.stackSize;
  } else if (layout.needsCycleTime && !(config.controlCfg.cycle_time > 0.0f)) {
    problem << "cycle_time must be positive, got " << config.controlCfg.cycle_time;
  } else if (sizes.actionsSize < layout.minActions || sizes.actionsSize > layout.maxActions) {
    if (layout.minActions == layout.maxActions) {
      problem << "actions_size must be " << layout.minActions;
    } else {
      problem << "actions_size must be " << layout.minActions << " to " << layout.maxActions;
    }
    problem << ", got " << sizes.actionsSize;
  } else {
    const int frame = layout.frameBase + (layout.frameGrowsWithActions ? sizes.actionsSize : 0);
    if (sizes.observationSize != frame) {
      problem << "observations_size must be " << frame << " for this policy's frame";
      if (layout.frameGrowsWithActions) problem << " with actions_size " << sizes.actionsSize;
      problem << ", got " << sizes.observationSize;
    }
  }
  return problem.str();
}

std::string policyValueProblem(const PolicyLayout& layout, const PolicySizes& sizes,
                               const RLRobotCfg& config) {
  std::ostringstream problem;
  const auto notFinite = [&problem](const std::string& key, double value) {
    if (std::isfinite(value)) return false;
    problem << key << " must be a finite number, got " << value;
    return true;
  };
  // A negative bound would clip every value to the opposite bound's sign.
  const auto badBound = [&](const char* key, double value) {
    if (notFinite(key, value)) return true;
    if (value >= 0.0) return false;
    problem << key << " must be at least 0, got " << value;
    return true;
  };
  if (badBound("clip_observations", config.clipObs) || badBound("clip_actions", config.clipActions)) {
    return problem.str();
  }
  const RLRobotCfg::ObsScales& scales = config.obsScales;
  const std::pair<const char*, double> values[] = {
      {"action_scale", config.controlCfg.actionScale},
      {"lin_vel", scales.linVel},
      {"ang_vel", scales.angVel},
      {"dof_pos", scales.dofPos},
      {"dof_vel", scales.dofVel},
      {layout.orientation == OrientationScale::Quat ? "quat" : "gravity",
       layout.orientation == OrientationScale::Quat ? scales.quat : scales.gravity},
      {"scalex", sizes.scalex},
      {"scaley", sizes.scaley},
  };
  for (const auto& [key, value] : values) {
    if (notFinite(key, value)) return problem.str();
  }
  if (layout.needsCycleTime && notFinite("cycle_time", config.controlCfg.cycle_time)) {
    return problem.str();
  }
  // Only the joints' entries are ever looked up; a missing one is gain 0 (reported at load). A
  // negative gain pushes the joint away from its target.
  //
  // The motor codec limits every command to what the joint's motor can be sent, in single
  // precision. A default angle beyond the position range would drive the joint to the end of its
  // range from the first walking cycle, and a gain beyond the kp or kd range would quietly run at
  // the largest one, so both are refused here rather than clamped every cycle.
  const auto& names = canonicalJointNames();
  const auto angles = toArray(config.initState);
  for (size_t j = 0; j < names.size(); ++j) {
    const std::string angleKey = "default_joint_angle " + names[j];
    if (notFinite(angleKey, angles[j])) return problem.str();
    MotorCommandRange range{};
    const bool limited = motor_command_range(kJointMap[j].family, range);
    const auto angle = static_cast<float>(angles[j]);
    if (limited && (angle < range.pos_min || angle > range.pos_max)) {
      problem << angleKey << " is " << angles[j] << " rad, outside its motor's position range "
              << range.pos_min << " to " << range.pos_max;
      return problem.str();
    }
    for (const auto* gains : {&config.controlCfg.stiffness, &config.controlCfg.damping}) {
      const auto entry = gains->find(names[j]);
      if (entry == gains->end()) continue;
      const bool stiffness = gains == &config.controlCfg.stiffness;
      const std::string key = std::string(stiffness ? "stiffness " : "damping ") + names[j];
      if (badBound(key.c_str(), entry->second)) return problem.str();
      const float largest = stiffness ? range.kp_max : range.kd_max;
      if (limited && entry->second > largest) {
        problem << key << " is " << entry->second << ", above the largest "
                << (stiffness ? "kp " : "kd ") << largest << " its motor takes";
        return problem.str();
      }
    }
  }
  return {};
}

void reportMissingGains(const std::string& path, const RLRobotCfg& config) {
  for (const std::string& joint : canonicalJointNames()) {
    for (const auto* gains : {&config.controlCfg.stiffness, &config.controlCfg.damping}) {
      if (gains->count(joint) != 0) continue;
      std::printf("Load model (%s): %s names no %s, its gain is 0\n", path.c_str(),
                  gains == &config.controlCfg.stiffness ? "stiffness" : "damping", joint.c_str());
    }
  }
  std::fflush(stdout);
}

std::string tensorShapeProblem(const char* what, const std::vector<int64_t>& shape,
                               int64_t needed, bool exact) {
  std::ostringstream problem;
  int64_t values = 1;
  for (int64_t dim : shape) {
    if (dim < 1) {
      problem << what << " has a free or empty dimension in its shape " << shapeText(shape);
      return problem.str();
    }
    // A model file may declare any dimensions; a wrapped product could pass as a fitting count.
    if (values > std::numeric_limits<int64_t>::max() / dim) {
      problem << what << " " << shapeText(shape) << " holds too many values";
      return problem.str();
    }
    values *= dim;
  }
  if (exact ? values != needed : values < needed) {
    problem << what << " " << shapeText(shape) << " holds " << values
            << " values, the policy needs " << (exact ? "" : "at least ") << needed;
  }
  return problem.str();
}

PolicyControllerBase::PolicyControllerBase(int observedJoints)
    : jointNames(canonicalJointNames().begin(), canonicalJointNames().end()),
      memoryInfo(makeCpuMemoryInfo()),
      command_(vector_t::Zero(3)) {
  // Sized once here so that the state update only overwrites them.
  propri_.jointPos = vector_t::Zero(observedJoints);
  propri_.jointVel = vector_t::Zero(observedJoints);
}

PolicyControllerBase::~PolicyControllerBase() = default;

void PolicyControllerBase::setparameter(Command& command, bool* isChangeMode) {
  isfirstRecObs_ = isChangeMode;
  isfirstCompAct_ = isChangeMode != nullptr && *isChangeMode;
  command_[0] = command.x.load(std::memory_order_acquire);
  command_[1] = command.y.load(std::memory_order_acquire);
  command_[2] = command.yaw.load(std::memory_order_acquire);
}

bool PolicyControllerBase::stageOnnxPolicy(const std::string& folder, const PolicyLayout& layout,
                                           StagedPolicy& staged) {
  ensureOrtApi();
  Ort::SessionOptions options = policySessionOptions();
  staged.env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, layout.logId);
  if (!staged.env) {
    std::puts("onnxEnvPrt_  is null");
    return false;
  }
  const std::string path = folder + layout.fileName;
  std::printf("Load Onnx model from path : %s\n", path.c_str());
  std::fflush(stdout);
  if (!acceptFiles(path, layout)) return false;
  // A missing or invalid file throws Ort::Exception here, before anything of the controller
  // changed: the previous session and its environment stay in use together.
  staged.session = std::make_unique<Ort::Session>(*staged.env, path.c_str(), options);

  onnxdatainit(*staged.session, staged);
  getmodelparam(layout, staged);
  if (!acceptSizes(path, staged, layout)) return false;

  // Run feeds the observation history as the one input: any further input is never fed and
  // would fail the first policy step instead of the load.
  std::string problem =
      modelTensorCountProblem(staged.inputShapes.size(), staged.outputShapes.size());
  if (problem.empty() && (staged.inputTypes[0] != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
                          staged.outputTypes[0] != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)) {
    problem = "the model's first input and first output must be float tensors";
  }
  if (problem.empty()) {
    problem = tensorShapeProblem(
        "model input 0", staged.inputShapes[0],
        static_cast<int64_t>(staged.sizes.stackSize) * staged.sizes.observationSize, true);
  }
  if (problem.empty()) {
    const int needed = layout.modelOutputsNeeded > 0 ? layout.modelOutputsNeeded
                                                     : staged.sizes.actionsSize;
    problem = tensorShapeProblem("model output 0", staged.outputShapes[0], needed, false);
  }
  if (!problem.empty()) {
    std::printf("Load model refused (%s): %s\n", path.c_str(), problem.c_str());
    return false;
  }

  stageBuffers(staged);
  int64_t outputValues = 1;
  for (int64_t dim : staged.outputShapes[0]) outputValues *= dim;
  staged.outputs.assign(static_cast<size_t>(outputValues), 0.0f);
  const auto& inShape = staged.inputShapes[0];
  const auto& outShape = staged.outputShapes[0];
  staged.inputTensor =
      Ort::Value::CreateTensor<float>(memoryInfo, staged.observations.data(),
                                      staged.observations.size(), inShape.data(), inShape.size());
  staged.outputTensor = Ort::Value::CreateTensor<float>(
      memoryInfo, staged.outputs.data(), staged.outputs.size(), outShape.data(), outShape.size());
  return true;
}

bool PolicyControllerBase::acceptFiles(const std::string& modelPath, const PolicyLayout& layout) {
  // The configuration checked is the one this policy reads: a FIFO there would block the load.
  for (const std::string& file : {modelPath, policyConfigPath(layout.configFile)}) {
    const std::string problem = nonRegularFileProblem(file);
    if (!problem.empty()) {
      std::printf("Load model refused (%s): %s\n", modelPath.c_str(), problem.c_str());
      std::fflush(stdout);
      return false;
    }
  }
  return true;
}

bool PolicyControllerBase::acceptSizes(const std::string& path, const StagedPolicy& staged,
                                       const PolicyLayout& layout) {
  std::string problem = policySizeProblem(layout, staged.sizes, staged.config);
  if (problem.empty()) problem = policyValueProblem(layout, staged.sizes, staged.config);
  if (problem.empty()) return true;
  std::printf("Load model refused (%s): %s\n", path.c_str(), problem.c_str());
  return false;
}

PolicyControllerBase::CommittedLoad PolicyControllerBase::loadOnnxPolicy(
    const std::string& folder, const PolicyLayout& layout) {
  CommittedLoad load;
  load.loadLock = std::unique_lock<std::mutex>(loadMutex_);
  load.replaced = std::make_unique<StagedPolicy>();
  if (!stageOnnxPolicy(folder, layout, *load.replaced)) return load;
  reportMissingGains(folder + layout.fileName, load.replaced->config);
  load.lock = std::unique_lock<PiMutex>(modelMutex_);
  commitStagedSession(*load.replaced);
  commitStagedConfig(*load.replaced, layout);
  model_type = 0;
  return load;
}

PolicyControllerBase::CommittedLoad PolicyControllerBase::loadNpuPolicy(
    const std::string& path, const PolicyLayout& layout) {
  CommittedLoad load;
  load.loadLock = std::unique_lock<std::mutex>(loadMutex_);
  if constexpr (build::kNpuBuild) {
    if (!acceptFiles(path, layout)) return load;
    std::shared_ptr<NpuPolicyModel> model = loadNpuPolicyModel(path);
    if (!model) return load;
    load.replaced = std::make_unique<StagedPolicy>();
    StagedPolicy& staged = *load.replaced;
    getmodelparam(layout, staged);
    if (!acceptSizes(path, staged, layout)) return load;
    const NpuTensorCounts counts = npuTensorCounts(*model);
    const auto inputValues = static_cast<size_t>(staged.sizes.stackSize) *
                             static_cast<size_t>(staged.sizes.observationSize);
    const auto needed = static_cast<size_t>(
        layout.modelOutputsNeeded > 0 ? layout.modelOutputsNeeded : staged.sizes.actionsSize);
    if (counts.input0 != inputValues || counts.output0 < needed) {
      std::printf("Load model refused (%s): the model's tensors hold %zu inputs and %zu outputs, "
                  "the policy needs %zu and at least %zu\n",
                  path.c_str(), counts.input0, counts.output0, inputValues, needed);
      return load;
    }
    reportMissingGains(path, staged.config);
    stageBuffers(staged);
    std::vector<uint16_t> halfInput(inputValues, 0);
    load.lock = std::unique_lock<PiMutex>(modelMutex_);
    commitStagedConfig(staged, layout);
    // The ONNX tensors wrapped the buffers just replaced; an ONNX load makes new ones.
    std::swap(policyInputTensor_, staged.inputTensor);
    std::swap(policyOutputTensor_, staged.outputTensor);
    inputfp16.swap(halfInput);
    npuModel_ = std::move(model);
    model_type = 1;
  } else {
    (void)path;
    (void)layout;
  }
  return load;
}

bool PolicyControllerBase::refuseNpuLoad(const std::string& path, const char* policy) {
  if constexpr (build::kNpuBuild) {
    std::printf("Load model refused (%s): the %s policy has no NPU backend\n", path.c_str(),
                policy);
  } else {
    (void)policy;
    std::printf("Load model refused (%s): this build has no NPU backend\n", path.c_str());
  }
  std::fflush(stdout);
  return false;
}

void PolicyControllerBase::runNpuPolicy() {
  if constexpr (build::kNpuBuild) {
    runNpuPolicyModel(*npuModel_, policyObservations_, inputfp16, actions_.data(),
                      actions_.size());
    if (isfirstCompAct_) {
      std::puts("rknn@@@@@@@@@@@@@@@@");
      std::fflush(stdout);
      printPolicyInput();
      isfirstCompAct_ = false;
    }
  }
}

void PolicyControllerBase::onnxdatainit(Ort::Session& session, StagedPolicy& staged) {
  Ort::AllocatorWithDefaultOptions allocator;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    staged.inputNameStrings.push_back(session.GetInputNameAllocated(i, allocator));
    staged.inputNames.push_back(staged.inputNameStrings.back().get());
    // The shape view borrows from the type info, which must outlive it.
    const Ort::TypeInfo typeInfo = session.GetInputTypeInfo(i);
    recordTensor(typeInfo, staged.inputShapes, staged.inputTypes);
  }
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    staged.outputNameStrings.push_back(session.GetOutputNameAllocated(i, allocator));
    staged.outputNames.push_back(staged.outputNameStrings.back().get());
    // The shape view borrows from the type info, which must outlive it.
    const Ort::TypeInfo typeInfo = session.GetOutputTypeInfo(i);
    std::cout << session.GetOutputNameAllocated(i, allocator).get() << std::endl;
    recordTensor(typeInfo, staged.outputShapes, staged.outputTypes);
  }
}

bool PolicyControllerBase::getmodelparam(const PolicyLayout& layout, StagedPolicy& staged) {
  // Starting from the current configuration keeps the gains a new file no longer names.
  staged.config = robotconfig;
  staged.sizes = readPolicyConfig(policyConfigPath(layout.configFile), layout.section,
                                  layout.orientation, staged.config);
  return true;
}

void PolicyControllerBase::stageBuffers(StagedPolicy& staged) {
  const auto values = static_cast<size_t>(staged.sizes.stackSize) *
                      static_cast<size_t>(staged.sizes.observationSize);
  staged.actions.assign(static_cast<size_t>(staged.sizes.actionsSize), 0.0f);
  staged.observations.assign(values, 0.0f);
  // Zeroed as well: no step reads it before a first-frame refill, but a defined start costs
  // nothing and keeps a walk entered without that refill from reading garbage.
  staged.history.assign(values, 0.0f);
  staged.lastActions = vector_t::Zero(staged.sizes.actionsSize);
  staged.frame = vector_t::Zero(staged.sizes.observationSize);
  const auto angles = toArray(staged.config.initState);
  staged.defaultAngles = Eigen::Map<const vector_t>(angles.data(), kJointCount);
}

void PolicyControllerBase::commitStagedConfig(StagedPolicy& staged, const PolicyLayout& layout) {
  std::swap(robotconfig, staged.config);
  actionsSize_ = staged.sizes.actionsSize;
  observationSize_ = staged.sizes.observationSize;
  stackSize_ = staged.sizes.stackSize;
  scalez = staged.sizes.scalez;
  scaley = staged.sizes.scaley;
  scalex = staged.sizes.scalex;
  actions_.swap(staged.actions);
  policyObservations_.swap(staged.observations);
  proprioHistoryBuffer_.swap(staged.history);
  lastActions_.swap(staged.lastActions);
  frame_.swap(staged.frame);
  defaultJointAngles_.swap(staged.defaultAngles);
  actuatedDofNum_ = kJointCount;
  for (size_t j = 0; j < jointNames.size(); ++j) {
    jointKp_[j] = gainOf(robotconfig.controlCfg.stiffness, jointNames[j]);
    jointKd_[j] = gainOf(robotconfig.controlCfg.damping, jointNames[j]);
  }
  modelname = layout.section;
  isfirstCompAct_ = true;
  isfirstRecObs_ = nullptr;
}

void PolicyControllerBase::commitStagedSession(StagedPolicy& staged) {
  // The old session goes into `staged` before the old environment, and `staged` releases the
  // session first: no session outlives the environment it was made in.
  std::swap(policySessionPtr, staged.session);
  std::swap(onnxEnvPrt_, staged.env);
  policyInputNames_.swap(staged.inputNames);
  policyOutputNames_.swap(staged.outputNames);
  policyInputNodeNameAllocatedStrings.swap(staged.inputNameStrings);
  policyOutputNodeNameAllocatedStrings.swap(staged.outputNameStrings);
  policyInputShapes_.swap(staged.inputShapes);
  policyOutputShapes_.swap(staged.outputShapes);
  policyOutputs_.swap(staged.outputs);
  std::swap(policyInputTensor_, staged.inputTensor);
  std::swap(policyOutputTensor_, staged.outputTensor);
}

void PolicyControllerBase::repairConsole() {
  if (std::cout.fail()) {
    std::cerr << "std::cout is in a bad state!" << std::endl;
    std::cout.clear();
  }
}

void PolicyControllerBase::runOnnxSession() {
  policySessionPtr->Run(runOptions_, policyInputNames_.data(), &policyInputTensor_, 1,
                        policyOutputNames_.data(), &policyOutputTensor_, 1);
  if (isfirstCompAct_) {
    printPolicyInput();
    isfirstCompAct_ = false;
  }
}

void PolicyControllerBase::printPolicyInput() {
  const auto frameSize = static_cast<size_t>(observationSize_);
  for (size_t i = 0; i < policyObservations_.size(); ++i) {
    std::cout << policyObservations_[i] << ' ';
    if ((i + 1) % frameSize == 0) std::cout << '\n';
  }
  std::cout.flush();
}

bool PolicyControllerBase::acceptPolicyOutput() {
  for (size_t i = 0; i < actions_.size(); ++i) {
    if (std::isfinite(actions_[i])) continue;
    const double value = actions_[i];
    LOGGER_ERROR("policy {} output {} is {}: policy step failed", modelname, i, value);
    for (size_t k = 0; k < actions_.size(); ++k) actions_[k] = static_cast<float>(lastActions_[k]);
    return false;
  }
  return true;
}

void PolicyControllerBase::clipActionsInPlace() {
  const double limit = robotconfig.clipActions;
  for (float& action : actions_) {
    action = static_cast<float>(clipPolicyValue(action, -limit, limit));
  }
}

void PolicyControllerBase::sendJointCommand(int joint, double pos) {
  MotorCmd cmd;
  cmd.pos = pos;
  cmd.vel = 0.0;
  cmd.tau = 0.0;
  cmd.kp = jointKp_[static_cast<size_t>(joint)];
  cmd.kd = jointKd_[static_cast<size_t>(joint)];
  cmd.motor_id = static_cast<uint16_t>(joint);
  hw.set_joint(cmd);
}

void PolicyControllerBase::fillHistory(const vector_t& frame) {
  for (int slot = 0; slot < stackSize_; ++slot) writeHistorySlot(slot, frame);
}

void PolicyControllerBase::pushHistoryFrame(const vector_t& frame) {
  std::copy(proprioHistoryBuffer_.begin() + observationSize_, proprioHistoryBuffer_.end(),
            proprioHistoryBuffer_.begin());
  writeHistorySlot(stackSize_ - 1, frame);
}

void PolicyControllerBase::writeHistorySlot(int slot, const vector_t& frame) {
  float* out = proprioHistoryBuffer_.data() + static_cast<size_t>(slot) * observationSize_;
  for (int k = 0; k < observationSize_; ++k) out[k] = static_cast<float>(frame[k]);
}

void PolicyControllerBase::updatePolicyInput() {
  const double limit = robotconfig.clipObs;
  for (size_t i = 0; i < proprioHistoryBuffer_.size(); ++i) {
    policyObservations_[i] =
        static_cast<float>(clipPolicyValue(proprioHistoryBuffer_[i], -limit, limit));
  }
}

int64_t PolicyControllerBase::sampleJointsAndClock() {
  jointStates_ = hw.get_joint_state();
  return wallClock_();
}

}  // namespace legged
