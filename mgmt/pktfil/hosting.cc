// Filters hosted for the framework: each received message handled, packets
// from the stream and the ring delivered to their filter, a filter's
// teardown, and the agent's ioctl requests and replies.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "channel.h"
#include "hxkuser/hxku.h"
#include "msg_codec.h"

namespace pktfil {
namespace {

constexpr uint32_t kStateReplyOverhead = 120;  // room a retrieve reply needs beside its data
// DATA that still leaves a message length in 32 bits.
constexpr size_t kMaxDataLen = UINT32_MAX - 64;

// A TLV that is absent reads as zero. The bytes are copied because a value in the message need not
// be aligned for T.
template <class T>
T Scalar(const PktfilMsg* m, uint32_t tlv) {
  T v{};
  if (const uint8_t* p = Value(m, tlv)) std::memcpy(&v, p, sizeof v);
  return v;
}

// The type of `v` decides how many bytes are written, so it must match the TLV: 16 bits for MSGID,
// 32 for FILTERID. The message must have been created with that TLV.
template <class T>
void Put(PktfilMsg* m, uint32_t tlv, T v) {
  std::memcpy(m->value[tlv - PKFT_FIRST], &v, sizeof v);
}

const Pktfil_Callbacks& Cb() { return Pktfil_g.callbacks; }

// A reply carrying MSGID, FILTERID and STATUS, the status still to be set.
PktfilMsg* NewStatusReply(PktfilDevice* d, uint32_t type, uint16_t msgId, uint32_t filterId) {
  PktfilMsg* r = PktfilCreateMsg(d, type, 3, PKFT_MSGID, 0u, PKFT_FILTERID, 0u, PKFT_STATUS, 0u);
  if (r == nullptr) return nullptr;
  Put(r, PKFT_MSGID, msgId);
  Put(r, PKFT_FILTERID, filterId);
  return r;
}

// The result tells whether the reply was queued, not the status it carries.
Pktfil_Status SendStatusReply(PktfilDevice* d, uint32_t type, uint16_t msgId, uint32_t filterId,
                              Pktfil_Status status) {
  PktfilMsg* r = NewStatusReply(d, type, msgId, filterId);
  if (r == nullptr) return PKTFIL_ERROR;
  Put(r, PKFT_STATUS, status);
  return SendMsg(d, r);
}

// The slot of `id` given to a new filter, or left to the live one of that id.
Pktfil_Status ClaimSlot(PktfilDevice* d, const PktfilMsg* m, uint32_t id) {
  // Each id has just one possible slot, its low bits. With a mask of 7, ids 3 and 11 share slot 3,
  // and creating 11 tears down 3.
  PktfilFilter* f = &d->filters[id & d->filterMask];
  // A repeated request for a live filter succeeds without calling createFilter again or taking
  // over the new name and configuration.
  if (f->id == id) return PKTFIL_OK;
  if (f->id != 0) TeardownFilter(d, f);
  // Id, name and configuration are in place before createFilter runs, so the callback can already
  // query the filter.
  f->id = id;
  std::memcpy(f->name, Value(m, PKFT_CREATE_FILTER_REQUEST), sizeof f->name - 1);
  f->name[sizeof f->name - 1] = '\0';
  std::memcpy(&f->config, Value(m, PKFT_FILTER_CONFIG), sizeof f->config);
  const Pktfil_Status status = Cb().createFilter(f, &f->priv, d);
  if (status != PKTFIL_OK) {
    *f = PktfilFilter{};
    return status;
  }
  // Without the kernel library's descriptor nothing is registered; `registered` stays 0 and
  // TeardownFilter skips the removal ioctl.
  if (Pktfil_g.klibFd < 0) return PKTFIL_OK;
  uint32_t arg = id;
  if (hxku_ioctl(Pktfil_g.klibFd, kKlibFilterCreated, &arg) != 0) {
    // createFilter has succeeded by now, so the filter needs its destroyFilter call, not just an
    // emptied slot.
    TeardownFilter(d, f);
    return PKTFIL_ERROR;
  }
  f->registered = 1;
  return PKTFIL_OK;
}

Pktfil_Status CreateFilter(PktfilDevice* d, const PktfilMsg* m) {
  const uint32_t id = Scalar<uint32_t>(m, PKFT_FILTERID);
  // The reply is had first: a filter the framework never hears of is never
  // made, and the slot's old filter stays.
  PktfilMsg* r = NewStatusReply(d, PKTFIL_G2K_CREATE_FILTER_REPLY, Scalar<uint16_t>(m, PKFT_MSGID), id);
  if (r == nullptr) return PKTFIL_ERROR;
  // Id 0 marks an empty slot and can name no filter. The framework still gets its reply, with the
  // bad-parameter status.
  Put(r, PKFT_STATUS, id == 0 ? PKTFIL_BAD_PARAM : ClaimSlot(d, m, id));
  return SendMsg(d, r);
}

Pktfil_Status FilterDestroyed(PktfilDevice* d, const PktfilMsg* m) {
  PktfilFilter* f = FindFilter(d, Scalar<uint32_t>(m, PKFT_FILTERID));
  if (f == nullptr) return PKTFIL_NOT_FOUND;
  return TeardownFilter(d, f);
}

Pktfil_Status IoctlReply(PktfilDevice* d, const PktfilMsg* m) {
  PktfilPending* e = MatchPending(d, PKTFIL_K2G_IOCTL_REPLY, Scalar<uint16_t>(m, PKFT_MSGID));
  if (e == nullptr) return PKTFIL_ERROR;
  uint32_t len = 0;
  const uint8_t* data = Value(m, PKFT_DATA, &len);
  // Copied and released first, because the completion may send a new request that takes this slot.
  PktfilPending done = *e;
  ReleasePending(d, e);
  // The data points into the message, which Dispatch frees afterwards: a callback that needs it
  // longer must copy it.
  CompletePending(&done, len == 0 ? nullptr : data, len, PKTFIL_OK);
  return PKTFIL_OK;
}

// No reply is sent here. The callback gets the msgId and has to hand it back with its reply, at
// once or later. Filter id 0 goes to the slow path.
Pktfil_Status IoctlRequest(PktfilDevice* d, const PktfilMsg* m) {
  const uint32_t id = Scalar<uint32_t>(m, PKFT_FILTERID);
  const uint16_t msgId = Scalar<uint16_t>(m, PKFT_MSGID);
  uint32_t len = 0;
  const uint8_t* data = Value(m, PKFT_DATA, &len);
  if (len == 0) data = nullptr;
  if (id == 0) {
    Cb().slowPathIoctl(msgId, data, len, d);
    return PKTFIL_OK;
  }
  PktfilFilter* f = FindFilter(d, id);
  if (f == nullptr) return PKTFIL_NOT_FOUND;
  Cb().filterIoctl(f->priv, msgId, data, len, d);
  return PKTFIL_OK;
}

Pktfil_Status StateRestore(PktfilDevice* d, const PktfilMsg* m) {
  const uint32_t id = Scalar<uint32_t>(m, PKFT_FILTERID);
  PktfilFilter* f = FindFilter(d, id);
  uint32_t len = 0;
  const uint8_t* data = Value(m, PKFT_DATA, &len);
  const Pktfil_Status status = f == nullptr ? PKTFIL_NOT_FOUND : Cb().restoreState(f->priv, len ? data : nullptr, len);
  // The state is restored either way; this byte only says whether a reply is wanted. When it is
  // zero, a failed restore is not reported.
  if (Scalar<uint8_t>(m, PKFT_STATE_RESTORE_REQUEST) == 0) return PKTFIL_OK;
  return SendStatusReply(d, PKTFIL_G2K_SLOW_PATH_STATE_RESTORE_REPLY, Scalar<uint16_t>(m, PKFT_MSGID), id, status);
}

// Asks the filter for its length, builds a reply with that much room, then lets the filter write
// straight into it. A missing filter or a failure still gets a reply, carrying the status.
Pktfil_Status StateRetrieve(PktfilDevice* d, const PktfilMsg* m) {
  const uint32_t id = Scalar<uint32_t>(m, PKFT_FILTERID);
  PktfilFilter* f = FindFilter(d, id);
  uint32_t len = 0;
  Pktfil_Status status = PKTFIL_NOT_FOUND;
  if (f != nullptr) {
    status = Cb().savedStateLength(f->priv, &len);
    if (status != PKTFIL_OK) len = 0;
    // Added in 64 bits: in 32, a length of 0xFFFFFFF0 plus 120 would wrap to 104 and pass. With a
    // maxMessage of 65536 the longest state accepted is 65416 bytes.
    if (uint64_t(len) + kStateReplyOverhead > d->maxMessage) {
      len = 0;
      status = PKTFIL_PROTOCOL_ERROR;
    }
  }
  PktfilMsg* r = PktfilCreateMsg(d, PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY, 4, PKFT_MSGID, 0u, PKFT_FILTERID, 0u,
                                 PKFT_STATUS, 0u, PKFT_DATA, len);
  if (r == nullptr) return PKTFIL_PROTOCOL_ERROR;
  if (status == PKTFIL_OK) {
    // Passed in as the room available and read back as the bytes used.
    uint32_t written = len;
    status = Cb().saveState(f->priv, len == 0 ? nullptr : r->value[PKFT_DATA - PKFT_FIRST], &written);
    if (written > len) written = len;  // a callback cannot claim more than its room
    // DATA is the last TLV: the message ends where the state does.
    std::memcpy(r->value[PKFT_DATA - PKFT_FIRST] - 4, &written, sizeof written);
    // The header's total shrinks by the unused room: 600 bytes written of 1000 take 400 off. Both
    // lengths must change together, or the message no longer ends where its last TLV does.
    const uint32_t total = MsgLength(r) - (len - written);
    std::memcpy(r->bytes + 4, &total, sizeof total);
  }
  Put(r, PKFT_MSGID, Scalar<uint16_t>(m, PKFT_MSGID));
  Put(r, PKFT_FILTERID, id);
  Put(r, PKFT_STATUS, status);
  return SendMsg(d, r);
}

// MSGID and DATA go back unchanged, which lets the sender match the reply to its request.
Pktfil_Status EchoRequest(PktfilDevice* d, const PktfilMsg* m) {
  uint32_t len = 0;
  const uint8_t* data = Value(m, PKFT_DATA, &len);
  PktfilMsg* r = PktfilCreateMsg(d, PKTFIL_G2K_ECHO_REPLY, 2, PKFT_MSGID, 0u, PKFT_DATA, len);
  if (r == nullptr) return PKTFIL_ERROR;
  Put(r, PKFT_MSGID, Scalar<uint16_t>(m, PKFT_MSGID));
  std::memcpy(r->value[PKFT_DATA - PKFT_FIRST], data, len);
  return SendMsg(d, r);
}

Pktfil_Status EchoReply(PktfilDevice* d, const PktfilMsg* m) {
  PktfilPending* e = MatchPending(d, PKTFIL_K2G_ECHO_REPLY, Scalar<uint16_t>(m, PKFT_MSGID));
  if (e == nullptr) return PKTFIL_ERROR;
  // No callback waits for an echo; releasing the entry just ends its timeout.
  ReleasePending(d, e);
  return PKTFIL_OK;
}

Pktfil_Status ConfigChanged(PktfilDevice* d, const PktfilMsg* m) {
  PktfilFilter* f = FindFilter(d, Scalar<uint32_t>(m, PKFT_FILTERID));
  if (f == nullptr) return PKTFIL_NOT_FOUND;
  // Replaced before the callback, so what it queries is already the new configuration. The name
  // stays as it was at creation.
  std::memcpy(&f->config, Value(m, PKFT_FILTER_CONFIG), sizeof f->config);
  Cb().configChanged(f->priv);
  return PKTFIL_OK;
}

Pktfil_Status NoAuth(PktfilDevice* d) {
  const uint64_t token[2] = {d->tokenWord, d->tokenRegistrationId};
  return PktfilSendFaulterToken(token, d);
}

// A packet to its filter, which owns it from then on.
Pktfil_Status Deliver(PktfilDevice* d, Pktfil_Pkt* p) {
  // Tested before the filter id and code are used. On any failure here the packet still belongs to
  // the caller, which frees it.
  if (!PktConsistent(p)) {
    PktfilLog(1, "pktfil: device %d: %s\n", d->id, PktfilErrorStr_PktHdr);
    return PKTFIL_ERROR;
  }
  const PktfilPktHdr* h = PktHeader(p);
  PktfilFilter* f = FindFilter(d, h->filterId);
  if (f == nullptr) return PKTFIL_NOT_FOUND;
  // The filter may free the packet inside this call, so neither `p` nor `h` may be used after it.
  Cb().processPkt(f->priv, p, h->code, d);
  return PKTFIL_OK;
}

Pktfil_Status DispatchTlv(PktfilDevice* d, const PktfilMsg* m) {
  switch (MsgType(m)) {
    case PKTFIL_K2G_CREATE_FILTER_REQUEST: return CreateFilter(d, m);
    case PKTFIL_K2G_FILTER_DESTROYED_NOTIFICATION: return FilterDestroyed(d, m);
    case PKTFIL_K2G_IOCTL_REPLY: return IoctlReply(d, m);
    case PKTFIL_K2G_IOCTL_REQUEST: return IoctlRequest(d, m);
    case PKTFIL_K2G_SLOW_PATH_STATE_RESTORE_REQUEST: return StateRestore(d, m);
    case PKTFIL_K2G_SLOW_PATH_STATE_RETRIEVE_REQUEST: return StateRetrieve(d, m);
    case PKTFIL_K2G_NO_AUTH_NOTIFICATION: return NoAuth(d);
    case PKTFIL_K2G_ECHO_REPLY: return EchoReply(d, m);
    case PKTFIL_K2G_ECHO_REQUEST: return EchoRequest(d, m);
    case PKTFIL_K2G_CONFIGURATION_CHANGED_NOTIFICATION: return ConfigChanged(d, m);
    default: return PKTFIL_ERROR;
  }
}

// Builds, registers and sends an ioctl request; `f` null for the slow path.
Pktfil_Status SendIoctlRequest(PktfilDevice* d, PktfilFilter* f, const void* data, size_t length,
                               Pktfil_FilterIoctlDoneFn filterDone, Pktfil_SlowPathIoctlDoneFn slowDone,
                               void* userData, int timeoutMs) {
  // Checked before the cast to 32 bits, which would turn a length of 2^32 + 8 into 8.
  if (length > kMaxDataLen) return PKTFIL_BAD_PARAM;
  PktfilMsg* m = PktfilCreateMsg(d, PKTFIL_G2K_IOCTL_REQUEST, 3, PKFT_MSGID, 0u, PKFT_FILTERID, 0u, PKFT_DATA,
                                 uint32_t(length));
  if (m == nullptr) {
    errno = ENOMEM;
    return PKTFIL_ERROR;
  }
  const uint16_t id = NextMsgId(d);
  // With no callback nothing is recorded, and a reply that does come is answered with PKTFIL_ERROR
  // by IoctlReply.
  if (filterDone != nullptr || slowDone != nullptr) {
    PktfilPending* e = AllocPending(d);
    if (e == nullptr) {
      PktfilFreeMsg(m);
      errno = ENOMEM;
      return PKTFIL_ERROR;
    }
    e->replyType = PKTFIL_K2G_IOCTL_REPLY;
    e->msgId = id;
    e->filter = f;
    if (f != nullptr) e->filterDone = filterDone;
    else e->slowPathDone = slowDone;
    e->userData = userData;
    // Counted down by Tick; a timeout of 0 ends the request at the next tick that sees time pass.
    e->msLeft = timeoutMs;
  }
  Put(m, PKFT_MSGID, id);
  Put(m, PKFT_FILTERID, f == nullptr ? 0u : f->id);
  if (length > 0) std::memcpy(m->value[PKFT_DATA - PKFT_FIRST], data, length);
  // The entry is filled in before this because a failing send completes it with PKTFIL_ERROR, so
  // the callback can run before this function returns. The send's own result is not returned.
  SendMsg(d, m);
  return PKTFIL_OK;
}

Pktfil_Status SendIoctlReply(PktfilDevice* d, uint32_t filterId, uint16_t msgId, const void* data, size_t length) {
  if (length > kMaxDataLen) return PKTFIL_BAD_PARAM;
  PktfilMsg* m = PktfilCreateMsg(d, PKTFIL_G2K_IOCTL_REPLY, 3, PKFT_MSGID, 0u, PKFT_FILTERID, 0u, PKFT_DATA,
                                 uint32_t(length));
  if (m == nullptr) {
    errno = ENOMEM;
    return PKTFIL_ERROR;
  }
  Put(m, PKFT_MSGID, msgId);
  Put(m, PKFT_FILTERID, filterId);
  if (length > 0) std::memcpy(m->value[PKFT_DATA - PKFT_FIRST], data, length);
  SendMsg(d, m);
  return PKTFIL_OK;
}

}  // namespace

// The stored id is compared as well, since ids share slots: with a mask of 7, looking up 11 while
// 3 is live finds nothing.
PktfilFilter* FindFilter(PktfilDevice* d, uint32_t id) {
  if (id == 0 || d->filters == nullptr) return nullptr;
  PktfilFilter* f = &d->filters[id & d->filterMask];
  return f->id == id ? f : nullptr;
}

Pktfil_Status TeardownFilter(PktfilDevice* d, PktfilFilter* f) {
  // Set before any completion runs: it makes Pktfil_SendFilterIoctlRequest refuse, so a callback
  // cannot add a request in a slot this loop has passed, which would outlive the filter.
  f->destroying = 1;
  for (uint32_t i = 0; i < PKTFIL_PENDING_MAX; ++i) {
    PktfilPending& e = d->pending[i];
    if (e.replyType == 0 || e.msgId == 0 || e.filter != f) continue;
    PktfilPending done = e;
    ReleasePending(d, &e);
    CompletePending(&done, nullptr, 0, PKTFIL_ERROR);
  }
  if (f->registered && Pktfil_g.klibFd >= 0) {
    uint32_t arg = f->id;
    hxku_ioctl(Pktfil_g.klibFd, kKlibFilterRemoved, &arg);
  }
  // Comes after the completions, which still use priv. The slot is emptied even when the callback
  // reports an error, so `f` names no filter afterwards.
  const Pktfil_Status st = Cb().destroyFilter(f->priv);
  *f = PktfilFilter{};
  return st;
}

// Takes ownership of the message. A delivered packet belongs to its filter and is freed here only
// if delivery failed; any other message is freed once its handler returns.
Pktfil_Status Dispatch(PktfilDevice* d, PktfilMsg* m) {
  if (MsgType(m) == PKTFIL_K2G_PACKET) {
    auto* p = reinterpret_cast<Pktfil_Pkt*>(m);
    const Pktfil_Status st = Deliver(d, p);
    if (st != PKTFIL_OK) Pktfil_FreePkt(p);
    return st;
  }
  const Pktfil_Status st = DispatchTlv(d, m);
  PktfilFreeMsg(m);
  return st;
}

// Takes at most one packet from the ring. PKTFIL_OK means one was taken, even if no filter
// accepted it, so that a draining caller goes on; PKTFIL_SHM_EMPTY also covers a lack of memory
// and a frame that is not a packet.
Pktfil_Status RingStep(PktfilDevice* d) {
  KerlanShmRing* ring = &d->ring;
  if (ring->assembling == nullptr) {
    ring->assembling = NewShmPkt(ring);
    if (ring->assembling == nullptr) return PKTFIL_SHM_EMPTY;
  }
  auto* s = static_cast<PktfilShmPkt*>(ring->assembling);
  // Fragments gathered so far stay in `assembling`, so a packet whose end has not arrived is
  // continued by a later call.
  if (kerlan_shm_recvpkt(ring, &s->frags) != 0) return PKTFIL_SHM_EMPTY;
  // Let go before delivery: the packet will be freed by the filter or below, and the next step
  // must start a new one.
  ring->assembling = nullptr;
  s->ring = ring;
  // The header is read in place, 14 bytes into the first page, and only if the first fragment is
  // long enough to hold it.
  s->hdr = s->frags.count > 0 && s->frags.frags[0].length >= PKTFIL_SHM_OVERHEAD
               ? reinterpret_cast<PktfilPktHdr*>(kerlan_shm_idx2ptr(ring, s->frags.frags[0].page) + 14)
               : nullptr;
  auto* p = reinterpret_cast<Pktfil_Pkt*>(s);
  if (s->hdr == nullptr || s->hdr->type != PKTFIL_K2G_PACKET) {
    Pktfil_FreePkt(p);
    return PKTFIL_SHM_EMPTY;
  }
  if (Deliver(d, p) != PKTFIL_OK) Pktfil_FreePkt(p);
  return PKTFIL_OK;
}

}  // namespace pktfil

using namespace pktfil;

extern "C" {

Pktfil_Status Pktfil_SendFilterIoctlRequest(PktfilFilter* filter, const void* data, size_t length,
                                            Pktfil_FilterIoctlDoneFn done, void* userData, int timeoutMs,
                                            PktfilDevice* device) {
  if (!UsableDevice(device) || filter == nullptr) return PKTFIL_BAD_PARAM;
  // Refused with ENOTCONN, which callers can tell from the ENOMEM of a full table or a failed
  // allocation.
  if (filter->destroying) {
    errno = ENOTCONN;
    return PKTFIL_ERROR;
  }
  if (data == nullptr && length > 0) return PKTFIL_BAD_PARAM;
  return SendIoctlRequest(device, filter, data, length, done, nullptr, userData, timeoutMs);
}

Pktfil_Status Pktfil_SendSlowPathIoctlRequest(const void* data, size_t length, Pktfil_SlowPathIoctlDoneFn done,
                                              void* userData, int timeoutMs, PktfilDevice* device) {
  if (!UsableDevice(device) || (data == nullptr && length > 0)) return PKTFIL_BAD_PARAM;
  return SendIoctlRequest(device, nullptr, data, length, nullptr, done, userData, timeoutMs);
}

Pktfil_Status Pktfil_SendFilterIoctlReply(PktfilFilter* filter, uint16_t msgId, const void* data, size_t length,
                                          PktfilDevice* device) {
  // Replies are not refused while the filter is being destroyed: they leave no pending entry
  // behind that could point at it.
  if (!UsableDevice(device) || filter == nullptr || (data == nullptr && length > 0)) return PKTFIL_BAD_PARAM;
  return SendIoctlReply(device, filter->id, msgId, data, length);
}

Pktfil_Status Pktfil_SendSlowPathIoctlReply(uint16_t msgId, const void* data, size_t length, PktfilDevice* device) {
  if (!UsableDevice(device) || (data == nullptr && length > 0)) return PKTFIL_BAD_PARAM;
  // Filter id 0 marks the reply as the slow path's, as it does in requests.
  return SendIoctlReply(device, 0, msgId, data, length);
}

}  // extern "C"
