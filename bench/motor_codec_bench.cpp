// Payload codec cost of one control cycle: 18 command encodings and 18 feedback decodings with
// the robot's joint families and the shipped limit table. Target: well under a microsecond per
// cycle, with no allocation (reported as the allocations_per_cycle counter, which must read 0).

#include "JointLimits.h"
#include "allocation_counter.h"
#include "can_protocol_func.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

struct BusJoint {
  int row;
  int col;
  int bus_id;
  MotorType family;
};

// Limb rows 0 right arm, 1 left arm (DMBOT), 2 right leg, 3 left leg (INKEXBOT).
std::array<BusJoint, 18> busJoints() {
  std::array<BusJoint, 18> joints{};
  constexpr int kFirstBusId[4] = {0, 4, 8, 13};
  constexpr int kColumns[4] = {4, 4, 5, 5};
  int n = 0;
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < kColumns[row]; ++col) {
      joints[n++] = {row, col, kFirstBusId[row] + col, row < 2 ? DMBOT : INKEXBOT};
    }
  }
  return joints;
}

std::shared_ptr<ControlFSMData> shippedControlData() {
  auto data = std::make_shared<ControlFSMData>(std::make_shared<Frame>(
      std::make_shared<RobotModel>(), std::make_shared<RemoteUserParameter>()));
  legged::HwConfig config;
  // The source tree is found from this file's own path: bench/ sits beside example/.
  const std::string source = __FILE__;
  const std::string root = source.substr(0, source.rfind("/bench/"));
  legged::loadHwConfigFile(root + "/example/config/hwconfig.yaml", config);
  if (!legged::motor_setting(config, data)) std::abort();
  return data;
}

void BM_EncodeDecodeOneCycle(benchmark::State& state) {
  const auto data = shippedControlData();
  const auto joints = busJoints();
  std::array<Byte8, 18> payloads{};
  float phase = 0.0f;
  allocation_counter::start();
  for (auto _ : state) {
    phase += 0.001f;
    for (std::size_t i = 0; i < joints.size(); ++i) {
      const BusJoint& j = joints[i];
      pack_pvt_cmd_ex(payloads[i].buffer, 40.0f, 0.8f, 0.3f * phase, 1.5f, -2.0f, j.bus_id, data,
                      j.family);
    }
    for (std::size_t i = 0; i < joints.size(); ++i) {
      const BusJoint& j = joints[i];
      unpack_pvt_data_ex(payloads[i].buffer, data, j.row, j.col, j.bus_id, j.family);
    }
    benchmark::DoNotOptimize(payloads);
    benchmark::ClobberMemory();
  }
  const long allocations = allocation_counter::stop();
  state.counters["allocations_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocations),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeDecodeOneCycle);

void BM_EncodeOneJoint(benchmark::State& state) {
  const auto data = shippedControlData();
  const MotorType family = static_cast<MotorType>(state.range(0));
  Byte8 payload{};
  float pos = 0.0f;
  for (auto _ : state) {
    pos += 1e-4f;
    benchmark::DoNotOptimize(
        pack_pvt_cmd_ex(payload.buffer, 40.0f, 0.8f, pos, 1.5f, -2.0f, 8, data, family));
  }
}
BENCHMARK(BM_EncodeOneJoint)->Arg(DMBOT)->Arg(INKEXBOT)->Arg(LZBOT);

void BM_DecodeOneJoint(benchmark::State& state) {
  const auto data = shippedControlData();
  const MotorType family = static_cast<MotorType>(state.range(0));
  Byte8 payload{};
  payload.udata = 0x1234567890ABCDEFull;
  for (auto _ : state) {
    unpack_pvt_data_ex(payload.buffer, data, 2, 0, 8, family);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecodeOneJoint)->Arg(DMBOT)->Arg(INKEXBOT)->Arg(LZBOT);

}  // namespace

BENCHMARK_MAIN();
