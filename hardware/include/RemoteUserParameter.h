#pragma once
// Operator parameters copied from the hardware configuration at hardware start. Kept for the
// record graph around Frame; no operation reads them afterwards.

class RemoteUserParameter {
 public:
  double MainThreadPeriod = 0.0;
  double Kp = 0.0;
  double Kd = 0.0;
  double NonZeroAngle = 0.0;
  double TorCmdValue = 0.0;
  double InerpolateTime = 0.0;
  double TorExecTime = 0.0;
};
