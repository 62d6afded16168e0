#pragma once
// The network interface listing of the hardware start: one line naming the first wired
// (Ethernet) interface, for the operator's information. The bus itself starts on the
// configured card, whatever the listing shows.

#include <ifaddrs.h>

namespace legged {

// The name the listing shows for `list` (getifaddrs order), or nullptr when none qualifies.
// An entry is passed over when it has no address, when the entry right after it carries the same
// name (the later one stands for both), or when its name does not begin with a lower-case 'e'.
const char* listedInterface(const ifaddrs* list);

// Prints "network interface:" and, when one qualifies, "  <name>". A failing getifaddrs is
// reported as perror does ("getifaddrs: <reason>") and lists nothing.
void printNetworkInterface();

}  // namespace legged
