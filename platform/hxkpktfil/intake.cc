/*
 * Turns an agent's byte stream into whole messages and picks out what the framework acts on. Feed
 * appends bytes and Take cuts off one message at a time, so a caller repeats Take after each Feed
 * until it returns something other than kMessage. Classify then names a message's purpose, and the
 * two Parse functions test its contents further and may still refuse it. MsgReader carries unread
 * bytes and the broken mark between calls; the other functions keep no state.
 */
#include "platform/hxkpktfil/intake.h"

#include <cstring>

namespace hxk::pktfil {

namespace {

constexpr uint32_t kMaxApiVersion = 7;

template <typename T>
T Load(const uint8_t* p) {
  // Copied rather than cast, since a value in a byte buffer need not be aligned for T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void MsgReader::Feed(std::span<const uint8_t> bytes) {
  // What was taken goes before more comes, so the buffer holds at most one
  // message and the bytes after it.
  if (at_ != 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

MsgReader::Next MsgReader::Take(Msg* out) {
  if (broken_) return Next::kBroken;
  const size_t have = buf_.size() - at_;
  if (have < ::pktfil::kMsgHdrLen) return Next::kNone;
  const uint32_t length = Load<uint32_t>(buf_.data() + at_ + 4);
  // Tested before waiting for the rest, so a bad length ends the stream at once instead of making
  // the buffer grow towards it.
  if (length < ::pktfil::kMsgHdrLen || length > max_) {
    broken_ = true;
    return Next::kBroken;
  }
  if (have < length) return Next::kNone;
  Msg m(::pktfil::MsgFromBytes(std::span<const uint8_t>(buf_.data() + at_, length)));
  if (!m) {
    broken_ = true;
    return Next::kBroken;
  }
  // Only the offset moves here; the bytes themselves are erased by the next Feed, so several Takes
  // in a row shift nothing.
  at_ += length;
  *out = std::move(m);
  return Next::kMessage;
}

Inbound Classify(PktfilMsg* m) {
  // The check comes first because ParseRegistration copies a whole structure from its TLV without
  // looking at the TLV's length.
  if (!::pktfil::CheckMsg(m)) return Inbound::kRefused;
  switch (::pktfil::MsgType(m)) {
    case PKTFIL_G2K_REGISTER_REQUEST: return Inbound::kRegister;
    case PKTFIL_G2K_UNREGISTER_NOTIFICATION: return Inbound::kUnregister;
    case PKTFIL_G2K_CREATE_FILTER_REPLY: return Inbound::kCreateReply;
    case PKTFIL_G2K_IOCTL_REQUEST: return Inbound::kIoctlRequest;
    case PKTFIL_G2K_IOCTL_REPLY: return Inbound::kIoctlReply;
    case PKTFIL_G2K_INJECT_PACKET: return Inbound::kInject;
    case PKTFIL_G2K_SLOW_PATH_STATE_RESTORE_REPLY: return Inbound::kRestoreReply;
    case PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY: return Inbound::kRetrieveReply;
    case PKTFIL_G2K_ECHO_REQUEST: return Inbound::kEchoRequest;
    case PKTFIL_G2K_ECHO_REPLY: return Inbound::kEchoReply;
    default: return Inbound::kRefused;  // the faulter token travels only in shared memory
  }
}

bool ParseRegistration(const PktfilMsg* m, Registration* out) {
  const uint8_t* v = ::pktfil::Value(m, PKFT_REGISTER_REQUEST);
  if (v == nullptr) return false;
  PktfilRegisterRequest r;
  std::memcpy(&r, v, sizeof r);
  // A name that fills the array has no terminator and is refused below, as is an empty one.
  const size_t n = strnlen(r.agentName, sizeof r.agentName);
  if (r.protocolVersion != PKTFIL_PROTOCOL_VERSION || r.apiVersion > kMaxApiVersion || n == 0 ||
      n == sizeof r.agentName ||
      (r.variant != PKTFIL_REGISTER_VARIANT && r.variant != PKTFIL_REGISTER_VARIANT_SHM_DIRECT))
    return false;
  out->name.assign(r.agentName, n);
  out->variant = r.variant;
  out->apiVersion = r.apiVersion;
  out->deviceOpen = r.deviceOpen != 0;
  const uint8_t* flags = ::pktfil::Value(m, PKFT_REGISTER_REQUEST_FLAGS);
  out->shmDirect = flags != nullptr && (Load<uint32_t>(flags) & PKFT_REGISTER_FLAG_SHM_DIRECT) != 0;
  return true;
}

// The spans in *out point into m's own bytes, so m must outlive them.
bool ParseInjected(const PktfilMsg* m, Injected* out) {
  const uint64_t total = ::pktfil::MsgLength(m);
  if (total < ::pktfil::kPktHdrLen) return false;
  PktfilPktHdr h;
  std::memcpy(&h, m->bytes, sizeof h);
  // The sum is made in 64 bits so that a large frameLen cannot wrap round and match the total.
  if (h.metadataLen > PKTFIL_PKT_METADATA_MAX ||
      uint64_t(::pktfil::kPktHdrLen) + h.metadataLen + h.frameLen != total)
    return false;
  out->filterId = h.filterId;
  out->code = h.code;
  out->offload = h.offload;
  out->mss = h.mss;
  out->metadata = std::span<const uint8_t>(m->bytes + ::pktfil::kPktHdrLen, h.metadataLen);
  out->frame = std::span<const uint8_t>(m->bytes + ::pktfil::kPktHdrLen + h.metadataLen, h.frameLen);
  return true;
}

uint16_t MsgId(const PktfilMsg* m) {
  const uint8_t* v = ::pktfil::Value(m, PKFT_MSGID);
  return v ? Load<uint16_t>(v) : 0;
}

uint32_t FilterId(const PktfilMsg* m) {
  const uint8_t* v = ::pktfil::Value(m, PKFT_FILTERID);
  return v ? Load<uint32_t>(v) : 0;
}

uint32_t StatusOf(const PktfilMsg* m) {
  const uint8_t* v = ::pktfil::Value(m, PKFT_STATUS);
  return v ? Load<uint32_t>(v) : 0;
}

}  // namespace hxk::pktfil
