// The overlay channel's messages as bytes: field access, the check that a
// received message's framing holds (every TLV inside its message, every
// fixed body and every count inside what carries it) and walks over the
// TLVs, entries and VTEP group records of a message that passed it. No
// allocation and no platform call: the module, the agent side and the fuzz
// target share it.
#pragma once

#include <cstdint>
#include <cstring>

#include "ozn_gnl2_channel.h"

namespace gnl2wire {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// An IPv4 address as it travels (network order) into a native word that
// keeps the bytes in that order.
inline uint32_t AddrAt(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Null when the message (len bytes, header included) is whole; else why not.
const char* ValidateMessage(const uint8_t* msg, uint32_t len);

// The TLVs of a message from offset 4, or of any byte range.
struct TlvWalk {
  const uint8_t* next;
  const uint8_t* end;
};
inline TlvWalk TlvsOf(const uint8_t* msg, uint32_t len) {
  return TlvWalk{msg + GNL2_MSG_HDR_LEN, msg + len};
}
// The next TLV; false at the end (or at a TLV that does not fit, which a
// validated message has none of).
bool NextTlv(TlvWalk* walk, const uint8_t** tlv, uint16_t* type, uint16_t* len);

// Entry counts of an update TLV of entries (types 2 to 7, 9, 11): where the
// entries start, how long each is, how many are deleted and added.
struct EntryCounts {
  uint32_t head;
  uint32_t entryLen;
  uint32_t numDel;
  uint32_t numAdd;
};
bool UpdateEntryCounts(uint16_t type, const uint8_t* tlv, uint16_t len, EntryCounts* out);

// The group records of a TLV 12 or 13.
struct VgRecordWalk {
  const uint8_t* next;
  const uint8_t* end;
  uint32_t left;
};
bool VgRecords(uint16_t type, const uint8_t* tlv, uint16_t len, VgRecordWalk* out);
// The next record and its member count; false when none is left or it does
// not fit.
bool NextVgRecord(VgRecordWalk* walk, const uint8_t** record, uint32_t* members);

}  // namespace gnl2wire
