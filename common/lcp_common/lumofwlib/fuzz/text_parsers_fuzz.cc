// Operator text through every address, port, UUID, SID and time parser.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "lumofw/util.h"

using namespace LumoFirewall;

// Hands one copy of the input to each parser in turn and ignores the verdicts, so a run finds bad
// memory accesses and stray exceptions, not wrong answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy supplies the terminating NUL that the raw input lacks; a zero byte inside the input
  // ends the text early.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();
  long a = 0, b = 0;
  Str2Port(t, &a);
  Str2PortOrRange(t, &a, &b);
  Str2PortRange(t, &a, &b);
  uint8_t mac[6], mask[6], v6[16], w6[16], uuid[16], protos[8];
  uint16_t lo, hi, types[8];
  uint32_t v4, second;
  unsigned range, count, id;
  int index, vnic;
  ParseMACString(t, mac, mask);
  ParseIPv4String(t, &v4, &second, &range);
  ParseIPv6String(t, v6, w6, &range);
  ParsePortString(t, &lo, &hi);
  ParseEtherTypeString(t, types, 8, &count);
  ParseProtocolString(t, protos, 8, &count);
  const char* names[] = {"misc", "api"};
  ParseCompString(t, &id, names, 2);
  ParseUUIDString(t, uuid, &index, &vnic);
  vnicstr2uuid(uuid, &index, t);
  fwattr_sid sid;
  // Printed back only after a successful parse, since the record starts out uninitialized.
  if (sid_str2bin(t, &sid)) {
    char out[256];
    sid_bin2str(&sid, out, sizeof out);
  }
  fwattr_intrv interval;
  try {
    strToAttrIvl(t, interval);
  } catch (const std::logic_error&) {
    // stoi's own errors reach the caller by design
  }
  char name[64];
  normalizeContainerName(t, name);
  return 0;
}
