// Text forms of the filter a message is meant for. Both return the formatted
// length, as snprintf does; the index is the low 24 bits of the port word.
#pragma once

#include "lumofw/fw_records.h"

namespace LumoFirewall {

// "identifier:index" between double quotes.
int fw_marrowport2str(const marrow_port_* port, char* out, unsigned n);
// The identifier read as a gcxf UUID, then "." and the index as three digits;
// an identifier in any other form raises CUnsupportedException.
int fw_vnic2str(const marrow_port_* port, char* out, unsigned n);

}  // namespace LumoFirewall
