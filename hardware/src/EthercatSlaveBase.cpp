/*
 * Constructs a bus slave object from its name and bus address.
 */
#include "EthercatSlaveBase.h"

EthercatSlaveBase::EthercatSlaveBase(const std::string& name, unsigned int address)
    : address_(address), slave_name_(name) {}
