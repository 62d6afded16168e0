/*
 * Picks one network interface whose name starts with 'e' from the getifaddrs list and prints it.
 */
#include "network_interface_listing.h"

#include <cstdio>
#include <cstring>

namespace legged {

namespace {

bool sameName(const ifaddrs& a, const ifaddrs& b) {
  return a.ifa_name && b.ifa_name && std::strcmp(a.ifa_name, b.ifa_name) == 0;
}

}  // namespace

const char* listedInterface(const ifaddrs* list) {
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    // Of consecutive entries that share a name, only the last is considered.
    if (entry->ifa_next && sameName(*entry, *entry->ifa_next)) continue;
    if (!entry->ifa_name || entry->ifa_name[0] != 'e') continue;
    return entry->ifa_name;
  }
  return nullptr;
}

void printNetworkInterface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == -1) {
    std::perror("getifaddrs");
    // After a failure, the null list makes listedInterface return null, so only the header is
    // printed.
    list = nullptr;
  }
  std::printf("network interface:\n");
  if (const char* name = listedInterface(list)) std::printf("  %s\n", name);
  if (list) freeifaddrs(list);
}

}  // namespace legged
