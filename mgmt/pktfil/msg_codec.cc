#include "msg_codec.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pktfil {
namespace {

struct TlvInfo {
  uint32_t type;
  uint32_t size;  // the value's fixed part
};
constexpr TlvInfo kTlvs[PKFT_COUNT] = {
    {PKFT_FILTERID, 4},           {PKFT_MSGID, 2},
    {PKFT_STATUS, 4},             {PKFT_DATA, 0},
    {PKFT_FILTER_CONFIG, 4236},   {PKFT_REGISTER_REQUEST, 269},
    {PKFT_REGISTER_REPLY, 28},    {PKFT_CREATE_FILTER_REQUEST, PKTFIL_FILTER_NAME_LEN},
    {PKFT_STATE_RESTORE_REQUEST, 1}, {PKFT_REGISTER_REQUEST_FLAGS, 4},
    {PKFT_REGISTER_REPLY_GRICOM, 4},
};

int SlotOf(uint32_t tlvType) {
  return tlvType >= PKFT_FIRST && tlvType < PKFT_FIRST + PKFT_COUNT ? int(tlvType - PKFT_FIRST) : -1;
}

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void PutWord(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

PktfilMsg* Block(uint32_t length) {
  auto* m = static_cast<PktfilMsg*>(std::calloc(1, sizeof(PktfilMsg) + length));
  if (m != nullptr) m->kind = PKTFIL_MSG_KIND;
  return m;
}

// The TLVs each type must carry before the library acts on it.
struct Required {
  uint32_t type;
  uint32_t tlvs[4];
};
constexpr Required kRequired[] = {
    {PKTFIL_K2G_REGISTER_REPLY, {PKFT_MSGID, PKFT_STATUS, PKFT_REGISTER_REPLY}},
    {PKTFIL_K2G_CREATE_FILTER_REQUEST, {PKFT_FILTERID, PKFT_MSGID, PKFT_FILTER_CONFIG, PKFT_CREATE_FILTER_REQUEST}},
    {PKTFIL_K2G_FILTER_DESTROYED_NOTIFICATION, {PKFT_FILTERID}},
    {PKTFIL_K2G_IOCTL_REPLY, {PKFT_FILTERID, PKFT_MSGID, PKFT_DATA}},
    {PKTFIL_K2G_IOCTL_REQUEST, {PKFT_FILTERID, PKFT_MSGID, PKFT_DATA}},
    {PKTFIL_K2G_SLOW_PATH_STATE_RESTORE_REQUEST, {PKFT_FILTERID, PKFT_MSGID, PKFT_DATA, PKFT_STATE_RESTORE_REQUEST}},
    {PKTFIL_K2G_SLOW_PATH_STATE_RETRIEVE_REQUEST, {PKFT_FILTERID, PKFT_MSGID}},
    {PKTFIL_K2G_ECHO_REPLY, {PKFT_MSGID, PKFT_DATA}},
    {PKTFIL_K2G_ECHO_REQUEST, {PKFT_MSGID, PKFT_DATA}},
    {PKTFIL_K2G_CONFIGURATION_CHANGED_NOTIFICATION, {PKFT_FILTERID, PKFT_FILTER_CONFIG}},
    {PKTFIL_G2K_REGISTER_REQUEST, {PKFT_MSGID, PKFT_REGISTER_REQUEST}},
    {PKTFIL_G2K_CREATE_FILTER_REPLY, {PKFT_FILTERID, PKFT_MSGID, PKFT_STATUS}},
    {PKTFIL_G2K_SLOW_PATH_STATE_RESTORE_REPLY, {PKFT_FILTERID, PKFT_MSGID, PKFT_STATUS}},
    {PKTFIL_G2K_IOCTL_REQUEST, {PKFT_FILTERID, PKFT_MSGID, PKFT_DATA}},
    {PKTFIL_G2K_IOCTL_REPLY, {PKFT_FILTERID, PKFT_MSGID, PKFT_DATA}},
    {PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY, {PKFT_FILTERID, PKFT_MSGID, PKFT_STATUS, PKFT_DATA}},
    {PKTFIL_G2K_ECHO_REQUEST, {PKFT_MSGID, PKFT_DATA}},
    {PKTFIL_G2K_ECHO_REPLY, {PKFT_MSGID, PKFT_DATA}},
};

}  // namespace

uint32_t MsgType(const PktfilMsg* m) { return Word(m->bytes); }
uint32_t MsgLength(const PktfilMsg* m) { return Word(m->bytes + 4); }
bool IsPacketType(uint32_t type) { return type == PKTFIL_K2G_PACKET || type == PKTFIL_G2K_INJECT_PACKET; }

int64_t TlvSize(uint32_t tlvType) {
  const int slot = SlotOf(tlvType);
  return slot < 0 ? -1 : int64_t(kTlvs[slot].size);
}

PktfilMsg* MsgFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < kMsgHdrLen || Word(bytes.data() + 4) != bytes.size()) return nullptr;
  PktfilMsg* m = Block(uint32_t(bytes.size()));
  if (m != nullptr) std::memcpy(m->bytes, bytes.data(), bytes.size());
  return m;
}

bool ParseMsg(PktfilMsg* m) {
  uint8_t* found[PKFT_COUNT] = {};
  const uint64_t total = MsgLength(m);
  for (uint64_t at = kMsgHdrLen; at < total;) {
    if (total - at < sizeof(PktfilTlvHdr)) return false;
    const uint32_t type = Word(m->bytes + at), len = Word(m->bytes + at + 4);
    at += sizeof(PktfilTlvHdr);
    if (len > total - at) return false;
    const int slot = SlotOf(type);
    if (slot >= 0) {
      if (len < kTlvs[slot].size) return false;
      found[slot] = m->bytes + at;
    }
    at += len;
  }
  std::memcpy(m->value, found, sizeof found);
  return true;
}

bool CheckMsg(PktfilMsg* m) {
  const uint32_t type = MsgType(m);
  if (IsPacketType(type)) return true;
  if (!ParseMsg(m)) return false;
  for (const Required& r : kRequired) {
    if (r.type != type) continue;
    for (uint32_t tlv : r.tlvs)
      if (tlv != 0 && m->value[SlotOf(tlv)] == nullptr) return false;
  }
  return true;
}

const uint8_t* Value(const PktfilMsg* m, uint32_t tlvType, uint32_t* length) {
  const int slot = SlotOf(tlvType);
  if (slot < 0 || m->value[slot] == nullptr) return nullptr;
  // The value's length word sits right before it.
  if (length != nullptr) *length = Word(m->value[slot] - 4);
  return m->value[slot];
}

}  // namespace pktfil

using namespace pktfil;

extern "C" {

const char PktfilErrorStr_PktHdr[] = "Internal error: failed to locate packet header.";

const char* Pktfil_StatusToString(Pktfil_Status status) {
  static const char* const kTexts[] = {
      "Success",      "Timed out",           "Bad parameter",   "Not found",
      "Buffer too small", "Pktfil Protocol error", "Already initialized", "Disconnected",
      "Not initialized",  "Shared memory empty",   "Not supported",       "Error",
  };
  return status < sizeof kTexts / sizeof kTexts[0] ? kTexts[status] : "Unknown error code";
}

PktfilMsg* PktfilCreateMsg(PktfilDevice*, uint32_t type, int count, ...) {
  if (count < 0) return nullptr;
  struct Want {
    uint32_t type, length;
  };
  std::vector<Want> wants(static_cast<size_t>(count));
  uint64_t total = kMsgHdrLen;
  bool known = true;
  va_list args;
  va_start(args, count);
  for (Want& w : wants) {
    w.type = va_arg(args, uint32_t);
    const uint32_t extra = va_arg(args, uint32_t);
    const int64_t size = TlvSize(w.type);
    known = known && size >= 0;
    w.length = size < 0 ? 0 : uint32_t(size) + extra;
    total += sizeof(PktfilTlvHdr) + uint64_t(size < 0 ? 0 : size) + extra;
  }
  va_end(args);
  if (!known || total > UINT32_MAX) return nullptr;
  PktfilMsg* m = Block(uint32_t(total));
  if (m == nullptr) return nullptr;
  PutWord(m->bytes, type);
  PutWord(m->bytes + 4, uint32_t(total));
  uint64_t at = kMsgHdrLen;
  for (const Want& w : wants) {
    PutWord(m->bytes + at, w.type);
    PutWord(m->bytes + at + 4, w.length);
    at += sizeof(PktfilTlvHdr) + w.length;
  }
  ParseMsg(m);
  return m;
}

void PktfilFreeMsg(PktfilMsg* msg) { std::free(msg); }

}  // extern "C"
