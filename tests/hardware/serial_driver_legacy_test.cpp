// The serial receiver of the older 1.2.9 library, whose sample shares the queue mutex.
#include "build_config.h"
#include "serial_driver_cases.h"

static_assert(legged::build::kLegacy129, "this program must link the 1.2.9 library");
