// The IPv4 route record's copy, which the LIF policy list shares.
#pragma once

#include "gnrhxk/gnrhxk_get.h"

namespace gnrhxk {

void ConvertRoute(const uint8_t* from, uint8_t* to);
ListShape RouteShape();

}  // namespace gnrhxk
