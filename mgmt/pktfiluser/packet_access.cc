// Packets between the packet-filter library and the daemon: each one that
// the firewall module copied checked and announced, and ended by the daemon
// (injected back, dropped, or forwarded to a consumer).
#include "packet_access.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "filter_callbacks.h"
#include "pktfiluser/filter_map.h"

namespace pktfiluser {
namespace {

constexpr size_t kDescText = 256;

// A missing map counts as having no such filter, so callers need only one null test.
PktfilUserFilter* ContextOf(uint64_t key) { return fmap == nullptr ? nullptr : fmap->getFilter(key); }

// Starts from zeroes, so base, slot, offset and length stay 0 for a packet that has not been
// placed in shared memory.
PktfilUserPktDesc DescriptorOf(uint64_t key, uint32_t code, Pktfil_Pkt* packet, const ServiceMetadata& m) {
  PktfilUserPktDesc d{};
  d.code = code;
  d.meta1 = m.meta1;
  d.packet = packet;
  d.key = key;
  d.action = m.action;
  d.userServices = m.userServices;
  d.stateId = m.stateId;
  d.idsRuleId = m.idsRuleId;
  d.meta31 = m.meta31;
  d.idsProfileId[0] = m.idsProfileId[0];
  d.idsProfileId[1] = m.idsProfileId[1];
  std::memcpy(d.meta35, m.meta35, sizeof d.meta35);
  return d;
}

}  // namespace

// Accepts metadata of exactly the struct's size and copies it out, so callers need not depend on
// its alignment or on the packet living on. When it returns false, *out is untouched.
bool MetadataOf(Pktfil_Pkt* packet, ServiceMetadata* out) {
  if (Pktfil_GetPktMetadataLen(packet) != sizeof(ServiceMetadata)) return false;
  const void* m = Pktfil_GetPktMetadata(packet);
  if (m == nullptr) return false;
  std::memcpy(out, m, sizeof *out);
  return true;
}

// Checks the metadata, then chooses by the service bits: to the daemon's callback, straight on
// through SendPkt, or freed as refused. A packet with bad metadata or a zero state id is freed
// here and never announced.
void ProcessPacket(void* priv, Pktfil_Pkt* pkt, uint8_t code, PktfilDevice* device) {
  ServiceMetadata m;
  if (!MetadataOf(pkt, &m)) {
    error_log("libpktfiluser: %s: invalid metadata\n", "ProcessPacket");
    PktFree(pkt, kFreedRefused);
    return;
  }
  if (m.stateId == 0) {
    error_log("libpktfiluser: %s: servHdr->stateid == 0\n", "ProcessPacket");
    PktFree(pkt, kFreedRefused);
    return;
  }
  PktfilUserPktNotice notice{};
  notice.key = KeyOf(static_cast<PktfilUserFilter*>(priv));
  notice.code = code;
  notice.action = m.action;
  notice.packet = pkt;
  notice.stateId = m.stateId;
  Pktfil_GetDevId(device, &notice.deviceId);
  // Inspection is tested first, so a packet with both bits set goes to the daemon, which then has
  // to end it.
  if (m.userServices & kInspect) {
    // No daemon to look at it: the packet is not left hanging.
    if (ptrcb == nullptr) PktFree(pkt, kFreedRefused);
    else ptrcb(obj, &notice);
    // Follows even when no packet callback was set and the packet has been freed.
    if (dpcb != nullptr) dpcb(dpob, notice.deviceId);
  } else if (m.userServices & kPassOn) {
    // SendPkt also fails for packets it has already freed or passed on. Only a key without a
    // filter leaves the packet here, hence the second test before freeing.
    if (SendPkt(notice.key, m.action, code, pkt) != 0 && ContextOf(notice.key) == nullptr)
      PktFree(pkt, kFreedRefused);
  } else {
    PktFree(pkt, kFreedRefused);
  }
}

}  // namespace pktfiluser

using namespace pktfiluser;

extern "C" {

// Relaxed atomics suffice because the counters are independent totals and order no other data
// between threads.
void PktFree(Pktfil_Pkt* packet, uint32_t reason) {
  if (reason == kFreedDone) __atomic_add_fetch(&pktFreedCount, 1, __ATOMIC_RELAXED);
  else if (reason == kFreedDropped) __atomic_add_fetch(&pktFreedCountCopy, 1, __ATOMIC_RELAXED);
  else __atomic_add_fetch(&pktFreedCountError, 1, __ATOMIC_RELAXED);
  Pktfil_FreePkt(packet);
}

uint32_t GetPktLen(const Pktfil_Pkt* packet) { return Pktfil_GetPktLen(packet); }

// Looks up the key before touching the packet, so an unknown key leaves it with the caller. Bad
// metadata or a zero state id frees the packet and still returns -1, so that result alone does not
// tell who holds it.
int SendPkt(uint64_t key, uint32_t flag, uint32_t code, Pktfil_Pkt* packet) {
  if (ContextOf(key) == nullptr) return -1;
  if (packet == nullptr && flag == 0) return 0;
  // Counts attempts, including a null packet with a nonzero flag and packets refused below.
  __atomic_add_fetch(&pktOutCount, 1, __ATOMIC_RELAXED);
  if (packet == nullptr) return -1;
  ServiceMetadata m;
  if (!MetadataOf(packet, &m)) {
    error_log("libpktfiluser: %s : invalid metadata\n", "SendPkt");
    PktFree(packet, kFreedRefused);
    return -1;
  }
  if (m.stateId == 0) {
    PktFree(packet, kFreedRefused);
    return -1;
  }
  PktfilUserPktDesc d = DescriptorOf(key, code, packet, m);
  return DoneWithPkt(&d);
}

// The drop is handled before the filter lookup, so a packet can still be dropped after its filter
// has gone. Otherwise the result is the library's own send status, which need not be 0 or -1.
int ReleasePkt(PktfilUserPktDesc* d) {
  if (d->action == PKTFILUSER_ACTION_DROP) {
    PktFree(d->packet, kFreedDropped);
    return 0;
  }
  PktfilUserFilter* c = ContextOf(d->key);
  if (c == nullptr) return -1;
  return int(Pktfil_SendPkt(c->filter, d->packet, uint8_t(d->code), c->device));
}

void PrintPktDesc(const PktfilUserPktDesc* d) {
  char text[kDescText];
  std::snprintf(text, sizeof text,
                "libpktfiluser: Packet base %p index %d offset %d length %d  pktHdl %paction %u user_services %u "
                "stateid %lu ids_profile_id [%lu, %lu] ids_ruleid %u",
                reinterpret_cast<void*>(d->base), d->slot, d->offset, int(d->length), static_cast<void*>(d->packet),
                unsigned(d->action), unsigned(d->userServices), static_cast<unsigned long>(d->stateId),
                static_cast<unsigned long>(d->idsProfileId[0]), static_cast<unsigned long>(d->idsProfileId[1]),
                d->idsRuleId);
  // Passed as an argument and not as the format, so a percent sign in the text would not be
  // interpreted.
  debug_log("%s", text);
}

}  // extern "C"

// Fixes the layout shared with the daemon: key (8), code, action and 6 unset bytes put packet at
// 16, and stateId at 24 plus 8 and 12 unset bytes put deviceId at 44.
static_assert(sizeof(PktfilUserPktNotice) == 48 && offsetof(PktfilUserPktNotice, packet) == 16);
static_assert(offsetof(PktfilUserPktNotice, stateId) == 24 && offsetof(PktfilUserPktNotice, deviceId) == 44);
// Ring entries are 104 bytes, so 4096 of them take 425984, the distance from the rx ring at 52 to
// the tx ring at 426036.
static_assert(sizeof(PktfilUserPktDesc) == 104 && offsetof(PktfilUserPktDesc, meta1) == 24);
static_assert(offsetof(PktfilUserPktDesc, packet) == 32 && offsetof(PktfilUserPktDesc, action) == 48);
static_assert(offsetof(PktfilUserPktDesc, stateId) == 56 && offsetof(PktfilUserPktDesc, meta31) == 68);
static_assert(offsetof(PktfilUserPktDesc, idsProfileId) == 72 && offsetof(PktfilUserPktDesc, meta35) == 88);
