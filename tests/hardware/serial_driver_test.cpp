// The serial receiver of the default library.
#include "serial_driver_cases.h"
