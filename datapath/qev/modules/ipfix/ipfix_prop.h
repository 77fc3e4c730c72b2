// Checks of the values that configure a port: "com.talvor.net.ipfix.port"
// as written by the port-control path.
#pragma once

#include <cstdint>

#include "hxk/status.h"

namespace ozn::ipfix {

// HXK_OK, or HXK_BAD_PARAM with the reason in *why: a length other than
// 184 + virtualObsLen, a virtual observation id too long for a message,
// more than eight collectors, a zero timeout or a rate outside 1-100000.
HXK_ReturnStatus CheckPortProp(const void* value, uint32_t len, const char** why);

}  // namespace ozn::ipfix
