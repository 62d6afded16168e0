// The motor simulations of the virtual motor-controller boards. None yet: every slot treats its
// command payload as opaque bytes and reports the feedback payload set through
// virtual_segment_control.h. The joint map's simulated joints plug in here, one entry per wired
// slot.
#include "virtual_segment_control.h"

namespace virtual_segment {

MotorModels default_motor_models() { return {}; }

}  // namespace virtual_segment
