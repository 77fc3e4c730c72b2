// Host side of the port services (hxk/port_services.h): the pools a host has
// and what the modules asked of its ports.
#pragma once

#include <cstdint>
#include <string>

#include "hxk/port_services.h"

namespace hxk::net {

// A network resource pool of the calling thread's host; its tag (stable for
// the host's life). Adding a name again gives the same tag.
uint16_t AddResPool(const std::string& name);
// References the modules hold on the pool; -1 for an unknown name.
int ResPoolRefs(const std::string& name);
// Announcements of a port's unicast MAC asked so far.
uint64_t UnicastAdvertisements(hxk_PortID port);

}  // namespace hxk::net
