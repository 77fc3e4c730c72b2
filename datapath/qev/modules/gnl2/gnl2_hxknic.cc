// Tunnel-endpoint NICs: the overlay's record of each hxknic port, its
// attachment to the switch's instance, readiness of the overlay from its
// endpoints' addresses, and the event-rate limiter.
#include <cstdio>
#include <cstring>

#include "gnl2_int.h"
#include "hxk/port_services.h"

namespace {

constexpr uint32_t kQueueRSS = 0x4, kQueueLRO = 0x1;

// The module's one client-name buffer, under the module lock.
char gnl2ClientName[1040];

GNL2_Instance* InstanceOfPortset(hxk_Portset* ps) { return GNL2_GetInstanceByName(hxk_PortsetName(ps), 0); }

}  // namespace

// An instance with no endpoint is not ready, and one endpoint without a usable address or netmask
// holds back the whole instance. Callers store the answer as 1 for ready and 2 for not ready.
bool GNL2_CheckMarrowStatus(GNL2_Instance* instance) {
  if (instance->hxknicHead == nullptr) return false;
  for (GNL2_Hxknic* h = instance->hxknicHead; h; h = h->next)
    if (!GNL2_IsUsableIP(h->ip) || h->netmask == 0) return false;
  return true;
}

// Counts calls in two windows, one of periodMs and one of ten times that, each restarted by the
// first call after its end. With a limit of 5, four calls pass in a period and the fifth is
// refused; over the long window 14 pass, since a count of 15 already fails the last test.
bool GNL2_FrequencyCtlCheck(GNL2FrequencyCtl* ctl, uint32_t limit, uint32_t periodMs) {
  uint64_t now = static_cast<uint64_t>(GNL2_NowMs());
  if (ctl->shortEnd < now) {
    ctl->shortEnd = now + periodMs;
    ctl->shortCount = 1;
  } else {
    ctl->shortCount = static_cast<uint16_t>(ctl->shortCount + 1);
  }
  if (ctl->longEnd < now) {
    ctl->longEnd = now + 10ull * periodMs;
    ctl->longCount = 1;
    if (ctl->shortCount >= limit) return false;
  } else {
    // A call refused here returns before the long count grows, so a burst within one period does
    // not use up the long allowance.
    if (ctl->shortCount >= limit) return false;
    ctl->longCount = static_cast<uint16_t>(ctl->longCount + 1);
  }
  return ctl->longCount < 3 * limit;
}

// Failed creations end here too once the record is attached. The caller must not hold the instance
// lock, because GNL2_IFMCleanupHxknic and the unlinking below each take it.
void GNL2DestroyHxknicInt(GNL2_Hxknic* hxknic) {
  GNL2_Instance* in = hxknic->instance;
  GNL2_LOG(5, "[hxknic:%s ID:%u switch:%s] Clearing RSS feature request...", hxknic->name,
           unsigned(hxknic->endpointID), in ? in->psName : "");
  hxk_PortClearQueueFeature(hxknic->portID);
  GNL2_IFMCleanupHxknic(hxknic);
  GNL2_IOCClearPortKey(hxknic->portID);
  if (in == nullptr) return;
  GNL2_InstanceLockExcl(in);
  GNL2_LOG(3, "[hxknic:%s ID:%u switch:%s] Detach Hxknic from instance", hxknic->name, unsigned(hxknic->endpointID),
           in->psName);
  GNL2_HxknicLockExcl(hxknic);
  GNL2_Hxknic* prev = nullptr;
  for (GNL2_Hxknic* h = in->hxknicHead; h; prev = h, h = h->next) {
    if (h != hxknic) continue;
    // Readers walk the list without a lock: the next pointer stays valid.
    __atomic_store_n(prev ? &prev->next : &in->hxknicHead, h->next, __ATOMIC_RELEASE);
    if (in->hxknicTail == h) in->hxknicTail = prev;
    break;
  }
  hxknic->instance = nullptr;
  GNL2_HxknicUnlockExcl(hxknic);
  in->hxknicCount--;
  gnl2HxknicCount.fetch_sub(1);
  // Recomputed after the removal: losing the one endpoint that lacked an address can make the
  // instance ready, and losing the last one makes it not ready.
  GNL2_SetGnl2MarrowStatus(in, GNL2_CheckMarrowStatus(in) ? 1 : 2);
  GNL2_InstanceUnlockExcl(in);
  // Drops the list's reference, the 1 stored at attach. A caller that still uses the record needs
  // its own, as GNL2_DestroyHxknic has from its lookup.
  GNL2_UnrefHxknic(hxknic);
}

HXK_ReturnStatus GNL2_DestroyHxknic(hxk_Portset* ps, uint32_t port) {
  GNL2_Instance* in = InstanceOfPortset(ps);
  if (in == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "No VXLAN instance for port[0x%0x] on GNS[%s]", port, hxk_PortsetName(ps));
    return HXK_NOT_FOUND;
  }
  GNL2_Hxknic* h = GNL2_GetHxknicByPortID(in, port);
  if (h == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] GNL2 hxknic not created on port[0x%0x]", in->psName, port);
    GNL2_UnrefInstance(in);
    return HXK_NOT_FOUND;
  }
  GNL2DestroyHxknicInt(h);
  GNL2_UnrefHxknic(h);
  GNL2_UnrefInstance(in);
  return HXK_OK;
}

HXK_ReturnStatus GNL2_CreateHxknic(hxk_Portset* ps, uint32_t port, uint32_t label) {
  uint32_t type = 0;
  if (hxk_PortGetClientType(port, &type) != HXK_OK || type != HXK_PORT_CLIENT_TCPIP) {
    GNL2_ERR(HXK_INVALID_HANDLE, "Specified IP interface port[0x%x] not a hxknic", port);
    return HXK_INVALID_HANDLE;
  }
  GNL2_Instance* in = InstanceOfPortset(ps);
  if (in == nullptr) {
    GNL2_ERR(HXK_WOULD_BLOCK, "No VXLAN instance for port[0x%0x] on GNS[%s]", port, hxk_PortsetName(ps));
    return HXK_WOULD_BLOCK;
  }
  // The instance reference is held from here on, and each later return goes through this to
  // release it.
  auto done = [&](HXK_ReturnStatus st) {
    GNL2_UnrefInstance(in);
    return st;
  };
  uint32_t key = 0;
  if (GNL2_IOCGetPortKey(port, &key) == HXK_OK &&
      (GNL2_IsValidNetworkID(key) || (key & (GNL2_KEY_DETACHED | GNL2_KEY_TRUNK)) != 0)) {
    GNL2_ERR(HXK_EXISTS, "Port[0x%x] is configured to be a VXLAN port", port);
    return done(HXK_EXISTS);
  }
  // A repeated create removes the old record and lets the code below build a new one with the new
  // label. The lookup's reference is dropped first, as GNL2_DestroyHxknic does its own lookup.
  if (GNL2_Hxknic* old = GNL2_GetHxknicByPortID(in, port)) {
    GNL2_LOG(3, "[hxknic:%s ID:%u switch:%s] Port already configured as GNL2 IP interface, consider it as label update.",
             old->name, unsigned(old->endpointID), in->psName);
    GNL2_UnrefHxknic(old);
    GNL2_DestroyHxknic(ps, port);
  }
  if (gnl2HxknicCount.load() >= GNL2_MAX_HXKNICS) {
    GNL2_ERR(HXK_NO_RESOURCES, "GNL2 IP interface already reached the max number: %d", int(GNL2_MAX_HXKNICS));
    return done(HXK_NO_RESOURCES);
  }
  char name[16] = "";
  // The name is copied out of the shared buffer only if it fits with its terminator: 15 characters
  // are kept, 16 or more leave name empty.
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  HXK_ReturnStatus st = hxk_PortClientNameGet(port, gnl2ClientName, sizeof gnl2ClientName);
  if (st == HXK_OK && std::strlen(gnl2ClientName) < sizeof name) hxk_Strlcpy(name, gnl2ClientName, sizeof name);
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to get port client name for port[0x%0x]", port);
    return done(HXK_NO_RESOURCES);
  }
  GNL2_Hxknic* h = GNL2CreateHxknicResource(port, name, label);
  if (h == nullptr) return done(HXK_NO_RESOURCES);
  // Starting from the port's present features keeps the others: 0x3 becomes 0x7 with RSS
  // requested, then 0x6 with LRO taken out.
  uint32_t features = 0;
  hxk_PortGetQueueFeatures(port, &features);
  GNL2_LOG(5, "[hxknic:%s ID:%u] Requesting RSS feature...", h->name, unsigned(h->endpointID));
  features |= kQueueRSS;
  GNL2_LOG(5, "[hxknic:%s ID:%u] Disabling LRO feature...", h->name, unsigned(h->endpointID));
  features &= ~kQueueLRO;
  hxk_PortRequestQueueFeature(port, features);
  // Without its key the port is no tunnel endpoint to the datapath: an
  // endpoint attached all the same would pass for made.
  if ((st = GNL2_IOCSetPortKey(port, GNL2_KEY_HXKNIC)) != HXK_OK) {
    GNL2_ERR(st, "[hxknic:%s ID:%u] Failed to set the port key of port[0x%x]", h->name, unsigned(h->endpointID), port);
    hxk_PortClearQueueFeature(port);
    GNL2_FreeHxknic(h);
    return done(st);
  }

  GNL2_InstanceLockExcl(in);
  GNL2_LOG(3, "[hxknic:%s ID:%u switch:%s] Attach hxknic to instance", h->name, unsigned(h->endpointID), in->psName);
  // The head is a temporary place; GNL2_IFMInitializeHxknic chooses the endpoint ID and moves the
  // record into ID order. Its fields are filled before the release store because readers without a
  // lock can reach it from then on.
  h->next = in->hxknicHead;
  if (in->hxknicTail == nullptr) in->hxknicTail = h;
  h->refCount.store(1);
  h->instance = in;
  __atomic_store_n(&in->hxknicHead, h, __ATOMIC_RELEASE);
  in->hxknicCount++;
  gnl2HxknicCount.fetch_add(1);
  GNL2_InstanceUnlockExcl(in);

  // After the attach a failure has to go through GNL2DestroyHxknicInt, which unlinks the record
  // and lowers both counts; the plain free used above would leave it on the list.
  if (hxk_PortGetUnicastAddr(port, h->mac) != HXK_OK) {
    GNL2_ERR(HXK_FAILURE, "[hxknic:%s ID:%u switch:%s] Unable to get MAC address of hxknic.", h->name,
             unsigned(h->endpointID), in->psName);
    GNL2DestroyHxknicInt(h);
    return done(HXK_FAILURE);
  }
  if ((st = GNL2_IFMInitializeHxknic(h)) != HXK_OK) {
    GNL2DestroyHxknicInt(h);
    return done(st);
  }
  return done(HXK_OK);
}
