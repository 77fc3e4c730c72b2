// Reading and writing the framework's messages (pktfil/pktfil_msg.h) inside
// the library: a block made from received bytes, the value pointers set by
// walking its TLVs, the check of what each type must carry, and the text a
// message is logged as.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pktfil/pktfil_msg.h"

namespace pktfil {

constexpr uint32_t kMsgHdrLen = sizeof(PktfilMsgHdr);
constexpr uint32_t kPktHdrLen = sizeof(PktfilPktHdr);
static_assert(kMsgHdrLen == 8 && kPktHdrLen == 34);
static_assert(sizeof(PktfilRegisterRequest) == 269 && sizeof(PktfilRegisterReply) == 28);
static_assert(sizeof(PktfilFilterConfig) == 4236);

uint32_t MsgType(const PktfilMsg* m);
uint32_t MsgLength(const PktfilMsg* m);
bool IsPacketType(uint32_t type);

// A message block holding `bytes`, a whole message: null when fewer than a
// header's bytes, when the header's length is not their size, or when
// memory runs out. Its value pointers are not set.
PktfilMsg* MsgFromBytes(std::span<const uint8_t> bytes);

// Walks the TLVs and sets the value pointers (unknown types skipped); false
// for a TLV past the end or a value shorter than its type's size, which
// leaves every pointer null.
bool ParseMsg(PktfilMsg* m);
// A received message the library may act on: parsed and carrying what its
// type requires. Packet messages are not parsed.
bool CheckMsg(PktfilMsg* m);

// The value of a TLV type and its length; null when absent.
const uint8_t* Value(const PktfilMsg* m, uint32_t tlvType, uint32_t* length = nullptr);
// The fixed part of a TLV type's value; -1 for a type outside the table.
int64_t TlvSize(uint32_t tlvType);
// "PKTFIL_K2G_HELLO" and the like; types outside the table as "unknown(0x...)".
std::string MsgTypeName(uint32_t type);

// The diagnostic text of one message: its line, a hex dump of its first
// 1024 bytes and its TLVs; at most 8091 characters.
std::string DumpMsg(const PktfilMsg* m, uint64_t registrationId, uint64_t tsc);

}  // namespace pktfil
