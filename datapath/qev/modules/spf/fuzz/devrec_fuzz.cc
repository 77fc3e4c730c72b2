// The service path module's outside records: the device's name record and
// command lengths, MAC texts and the switch identifier text.  Byte 0 picks
// the command, bytes 1-8 the lengths; the rest is the record.
#include <cstdint>
#include <cstring>

#include "ozn_spf.h"
#include "spf_devrec.h"

using namespace ozn::spf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  static const uint32_t kCmds[] = {SPF_CMD_PORT_LIST, SPF_CMD_GVM_STATS, SPF_CMD_SVM_STATS,
                                   SPF_CMD_SPFPORT_STATS, SPF_CMD_PLUMB, SPF_CMD_UNPLUMB, 0x3000};
  uint32_t cmd = kCmds[data[0] % (sizeof kCmds / sizeof kCmds[0])];
  uint32_t inLen, outLen;
  std::memcpy(&inLen, data + 1, 4);
  std::memcpy(&outLen, data + 5, 4);
  int why = -1;
  CheckCommand(cmd, inLen, outLen, data[0] & 0x40, data[0] & 0x80, &why);
  const uint8_t* rec = data + 9;
  uint32_t len = static_cast<uint32_t>(size - 9);
  NameRecord r;
  ParseNameRecord(rec, len, &r);
  if (std::strlen(r.id) >= sizeof r.id || std::strlen(r.portId) >= sizeof r.portId ||
      std::strlen(r.mac) >= sizeof r.mac)
    __builtin_trap();
  uint8_t mac[6], uuid[16];
  if (ParseMacFields(r.mac, mac) > 6) __builtin_trap();
  ParseSwitchUuid(r.id, uuid);
  ParseSpMac(rec, len, mac);
  return 0;
}
