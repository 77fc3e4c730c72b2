#include "lumofw/marrow_port.h"

#include <cstdio>
#include <cstring>

#include "lumofw/exceptions.h"
#include "lumofw/util.h"

namespace LumoFirewall {

namespace {

// The identifier is not NUL-terminated when all 64 bytes are used.
struct Identifier {
  explicit Identifier(const marrow_port_* port) { std::memcpy(text, port->identifier, sizeof port->identifier); }
  char text[sizeof(marrow_port_::identifier) + 1] = {};
};

}  // namespace

int fw_marrowport2str(const marrow_port_* port, char* out, unsigned n) {
  const Identifier id(port);
  return snprintf(out, n, "\"%s:%d\"", id.text, int(marrow_port_index(port)));
}

int fw_vnic2str(const marrow_port_* port, char* out, unsigned n) {
  const Identifier id(port);
  uint8_t uuid[16];
  if (!gcxfstr2uuid(uuid, id.text)) throw CUnsupportedException("marrow switch id format is wrong");
  return snprintf(out, n, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x.%03d", uuid[0],
                  uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                  uuid[12], uuid[13], uuid[14], uuid[15], int(marrow_port_index(port)));
}

}  // namespace LumoFirewall
