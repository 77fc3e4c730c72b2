// Underlay multicast groups of a tunnel endpoint: one entry per group an
// hxknic's ports need, joined once on the hxknic's interface and left with
// its last user. A join that cannot be made yet is kept and retried when the
// hxknic gets a usable address; a refused one is reported as a switch event.
// Every call runs under the hxknic's misc lock.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "gnl2_int.h"

namespace {

constexpr HXK_ReturnStatus kNoMemory = static_cast<HXK_ReturnStatus>(0xbad0017);
constexpr HXK_ReturnStatus kNotReady = static_cast<HXK_ReturnStatus>(0xbad0039);

const char* SwitchOf(const GNL2_Hxknic* h) { return h->instance ? h->instance->psName : ""; }

GNL2_McastGroupEntry* Find(GNL2_Hxknic* h, uint32_t group) {
  if (h->mcastGroups == nullptr) return nullptr;
  ozn_HashLink* l = ozn_HashFind(h->mcastGroups, &group);
  return l ? static_cast<GNL2_McastGroupEntry*>(ozn_HashObjectOf(h->mcastGroups, l)) : nullptr;
}

void Drop(GNL2_Hxknic* h, GNL2_McastGroupEntry* e) {
  if (--e->refCount != 0) return;
  if (e->joined) {
    HXK_ReturnStatus st = GNL2_IFLeaveMcastGroup(h->ifIndex, e->group);
    if (st == HXK_OK) GNL2_LOG(3, "Left mcast group[" GNL2_IPFMT "]", GNL2_IPARG(e->group));
    else GNL2_ERR(st, "Failed to leave multicast group[" GNL2_IPFMT "]", GNL2_IPARG(e->group));
  } else {
    GNL2_LOG(3, "Mcast group[" GNL2_IPFMT "] not joined", GNL2_IPARG(e->group));
  }
  ozn_HashListRemove(h->mcastGroups, ozn_HashListBucketOf(h->mcastGroups, &e->group), &e->link);
  GNL2_Free(e);
}

int RetryOne(ozn_HashTable*, ozn_HashLink* l, void* data) {
  auto* h = static_cast<GNL2_Hxknic*>(data);
  auto* e = static_cast<GNL2_McastGroupEntry*>(ozn_HashObjectOf(h->mcastGroups, l));
  if (e->joined) return 1;
  HXK_ReturnStatus st = GNL2_IFJoinMcastGroup(h->ifIndex, e->group);
  if (st == HXK_OK) {
    e->joined = 1;
    GNL2_LOG(3, "Joined mcast group[%08x]", unsigned(ntohl(e->group)));
  } else {
    GNL2_ALWAYS_ERR(st, "Failed to join multicast group[%08x] of hxknic[%s] on GNS[%s]", unsigned(ntohl(e->group)), h->name,
                    SwitchOf(h));
    e->toReport = 1;
    h->pendingFlags |= GNL2_PENDING_JOINFAIL;
  }
  return 1;
}

int PostOne(ozn_HashTable*, ozn_HashLink* l, void* data) {
  auto* h = static_cast<GNL2_Hxknic*>(data);
  auto* e = static_cast<GNL2_McastGroupEntry*>(ozn_HashObjectOf(h->mcastGroups, l));
  if (!e->toReport) return 1;
  char ip[16];
  const uint8_t* b = GNL2_IPBytes(e->group);
  std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  GNL2_PostHxknicEvent(h, "com.talvor.vxlan.mcastgroup.joinfail", ip);
  e->toReport = 0;
  return 1;
}

}  // namespace

GNL2_McastGroupEntry* GNL2_JoinMcastGroup(GNL2_Hxknic* h, uint32_t group) {
  if (GNL2_McastGroupEntry* e = Find(h, group)) {
    ++e->refCount;
    return e;
  }
  HXK_ReturnStatus st = HXK_OK;
  auto* e = h->mcastGroups ? GNL2_New<GNL2_McastGroupEntry>() : nullptr;
  if (e == nullptr) {
    st = kNoMemory;
  } else {
    e->group = group;
    if (!GNL2_IsUsableIP(h->ip)) {
      // Joined by the retry once the hxknic has an address.
      GNL2_ERR(kNotReady, "GNL2 IP not allocated");
    } else if ((st = GNL2_IFJoinMcastGroup(h->ifIndex, group)) == HXK_OK) {
      e->joined = 1;
      GNL2_LOG(3, "Joined mcast group[" GNL2_IPFMT "]", GNL2_IPARG(group));
    }
    ozn_HashListInsertTail(h->mcastGroups, ozn_HashListBucketOf(h->mcastGroups, &e->group), &e->link);
    e->refCount = 1;
  }
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to join mcast group[" GNL2_IPFMT "] in VLAN[%u] on GNS[%s]", GNL2_IPARG(group),
                    unsigned(h->vlanID), SwitchOf(h));
    if (e != nullptr) {
      e->toReport = 1;
      h->pendingFlags |= GNL2_PENDING_JOINFAIL;
    } else {
      h->pendingFlags |= GNL2_PENDING_GROUP_MISSING;
    }
  }
  return e;
}

HXK_ReturnStatus GNL2_LeaveMcastGroup(GNL2_Hxknic* h, uint32_t group) {
  GNL2_McastGroupEntry* e = Find(h, group);
  if (e == nullptr) return HXK_NOT_FOUND;
  Drop(h, e);
  return HXK_OK;
}

void GNL2LeaveMcastGroup(GNL2_Port* port) {
  auto* e = static_cast<GNL2_McastGroupEntry*>(port->mcastEntry);
  port->mcastEntry = nullptr;
  if (e != nullptr && port->hxknic != nullptr) Drop(port->hxknic, e);
}

void GNL2_RetryJoinMcastGroups(GNL2_Hxknic* h) {
  if (h->mcastGroups != nullptr) ozn_HashListIterate(h->mcastGroups, RetryOne, h);
}

void GNL2_PostMcastGroupFailures(GNL2_Hxknic* h) {
  if (h->mcastGroups != nullptr) ozn_HashListIterate(h->mcastGroups, PostOne, h);
}

void GNL2_IFMPortMcastGroupChange(GNL2_Port* port) {
  GNL2_Hxknic* h = port->hxknic;
  if (h == nullptr) return;
  GNL2_HxknicLockExcl(h);
  GNL2_PortLockExcl(port);
  hxk_SpinlockWriteLock(GNL2_L(h->miscLock));
  GNL2LeaveMcastGroup(port);
  // As association does: only groups of the multicast range are joined.
  if (port->network != nullptr && GNL2_IsMulticastIP(port->network->mcastIP))
    port->mcastEntry = GNL2_JoinMcastGroup(h, port->network->mcastIP);
  hxk_SpinlockWriteUnlock(GNL2_L(h->miscLock));
  GNL2_PortUnlockExcl(port);
  GNL2_HxknicUnlockExcl(h);
  if (h->pendingFlags != 0) GNL2_CheckAndPostHxknicEventInt(h);
}

void GNL2_NetworkMcastGroupChanged(GNL2_Network* network) {
  for (ozn_ListLink *l = network->ports.next, *next; l != &network->ports; l = next) {
    next = l->next;
    GNL2_IFMPortMcastGroupChange(GNL2_PortOfNetworkLink(l));
  }
}
