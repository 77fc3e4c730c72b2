// Outside texts and records of the service path module.
#include "spf_devrec.h"

#include <cstdio>
#include <cstring>

#include "ozn_spf.h"

namespace ozn::spf {

namespace {

// Turns bytes and text from outside into bounded, terminated fields, MAC bytes or identifier
// bytes, and judges device commands by their lengths and buffers. ParseNameRecord cuts a record
// through Field, ParseSpMac copies its text into a terminated buffer before handing it to
// ParseMacFields, and CheckCommand reads no payload at all. Nothing here keeps state between
// calls.
void Field(const uint8_t* in, uint32_t len, uint32_t off, uint32_t size, char* out) {
  std::memset(out, 0, size);
  // The test on off comes first because len - off is unsigned and would wrap. With len 130, off
  // 128 and size 48, two bytes are copied and the rest stay zero.
  if (off < len) std::memcpy(out, in + off, len - off < size ? len - off : size);
  out[size - 1] = '\0';
}

}  // namespace

void ParseNameRecord(const uint8_t* in, uint32_t len, NameRecord* out) {
  if (in == nullptr) len = 0;
  Field(in, len, 0, sizeof out->id, out->id);
  Field(in, len, SPF_DEV_PORT_ID_OFF, sizeof out->portId, out->portId);
  Field(in, len, SPF_DEV_MAC_OFF, sizeof out->mac, out->mac);
}

int ParseMacFields(const char* text, uint8_t mac[6]) {
  int n = std::sscanf(text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &mac[0], &mac[1], &mac[2], &mac[3],
                      &mac[4], &mac[5]);
  // sscanf returns a negative EOF when the text ends before the first pair; callers get a plain
  // count of 0.
  return n < 0 ? 0 : n;
}

bool ParseSpMac(const void* value, uint32_t len, uint8_t mac[6]) {
  constexpr uint32_t kTextLen = sizeof "00:00:00:00:00:00" - 1;
  if (value == nullptr || len < kTextLen) return false;
  char text[kTextLen + 1];
  std::memcpy(text, value, kTextLen);
  text[kTextLen] = '\0';
  return ParseMacFields(text, mac) == 6;
}

bool ParseSwitchUuid(const char* text, uint8_t u[16]) {
  int n = std::sscanf(text,
                      "%02hhx %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx-"
                      "%02hhx %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx %02hhx",
                      &u[0], &u[1], &u[2], &u[3], &u[4], &u[5], &u[6], &u[7], &u[8], &u[9], &u[10], &u[11], &u[12],
                      &u[13], &u[14], &u[15]);
  return n == 16;
}

HXK_ReturnStatus CheckCommand(uint32_t cmd, uint32_t inLen, uint32_t outLen, bool hasIn, bool hasOut, int* why) {
  uint32_t minIn = 0, minOut = 0;
  switch (cmd) {
    case SPF_CMD_PORT_LIST: minIn = SPF_DEV_NAME_REC_LEN, minOut = 4; break;
    case SPF_CMD_GVM_STATS: minIn = 4, minOut = SPF_GVM_STATS_LEN; break;
    case SPF_CMD_SVM_STATS: minIn = 4, minOut = SPF_SVM_STATS_LEN; break;
    case SPF_CMD_SPFPORT_STATS: minIn = SPF_DEV_NAME_REC_LEN, minOut = SPF_SPFPORT_STATS_LEN; break;
    case SPF_CMD_PLUMB:
    case SPF_CMD_UNPLUMB:
      *why = 0;
      if (!hasIn) return HXK_BAD_PARAM;
      *why = 2;
      return inLen < SPF_DEV_NAME_REC_LEN ? HXK_BAD_PARAM : HXK_OK;
    default:
      // Leaves *why untouched. The other paths set it ahead of each test, so it is non-zero even
      // on HXK_OK and means something only with HXK_BAD_PARAM.
      return HXK_INVALID_IOCTL;
  }
  *why = 0;
  if (!hasIn || !hasOut) return HXK_BAD_PARAM;
  *why = 1;
  return inLen < minIn || outLen < minOut ? HXK_BAD_PARAM : HXK_OK;
}

}  // namespace ozn::spf
