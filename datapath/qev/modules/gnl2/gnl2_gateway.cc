// The one default gateway of the overlay netstack: its address from the
// route messages, its MAC from the stack's neighbour table, kept fresh and
// retried every 10 seconds while the table cannot answer.
#include <cstring>

#include "gnl2_int.h"

uint32_t gnl2GatewayIP = 0;
alignas(8) uint8_t gnl2GatewayMAC[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0};
hxk_Timer gnl2GatewayMACUpdateTimer = 0;

namespace {

constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr hxk_int64 kRetryUs = 10000000;
constexpr ozn_TimerQueue kTimerQueue = 2;

// Readers take the MAC in one load; writers store it in one.
void StoreMAC(const uint8_t* mac) {
  uint64_t v = 0;
  std::memcpy(&v, mac, 6);
  __atomic_store_n(reinterpret_cast<uint64_t*>(gnl2GatewayMAC), v, __ATOMIC_RELEASE);
}

void ResolveTimerCB(void* arg) {
  GNL2IFMDefaultGatewayMACResolveCB(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(arg)));
}

}  // namespace

void GNL2_LoadDefaultGWMAC(uint8_t* mac) {
  const uint64_t v = __atomic_load_n(reinterpret_cast<const uint64_t*>(gnl2GatewayMAC), __ATOMIC_ACQUIRE);
  std::memcpy(mac, &v, 6);
}

void GNL2_IFMDefaultGWMACUpdateCB(uint32_t ip, const uint8_t* mac) {
  if (ip != gnl2GatewayIP) return;
  uint8_t current[6];
  GNL2_LoadDefaultGWMAC(current);
  if (std::memcmp(current, mac, 6) == 0) return;
  StoreMAC(mac);
  GNL2_LOG(3, "Gateway MAC changed [" GNL2_MACFMT "]", GNL2_MACARG(mac));
}

void GNL2IFMDefaultGatewayMACResolveCB(uint8_t unchanged) {
  if (gnl2GatewayIP == 0) return;
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  const uint32_t ip = gnl2GatewayIP;
  uint8_t mac[6];
  HXK_ReturnStatus st = GNL2_ARPRefreshEntry(ip, mac);
  if (st == HXK_OK) {
    GNL2_IFMDefaultGWMACUpdateCB(ip, mac);
  } else {
    // A known gateway keeps its last MAC through a failed refresh.
    if (!unchanged) GNL2_IFMDefaultGWMACUpdateCB(ip, kBroadcast);
    const bool pending = gnl2GatewayMACUpdateTimer != 0 && ozn_TimerIsPending(gnl2GatewayMACUpdateTimer) == 1;
    // Pending: the neighbour's answer comes as a route message.
    if (st != HXK_STATUS_PENDING && !pending) {
      GNL2_ERR(st, "Failed to refresh gateway MAC");
      const ozn_TimerRecord rec{kTimerQueue, ResolveTimerCB, static_cast<hxk_uint64>(unchanged), kRetryUs,
                                OZN_LockGetDomainID(), GNL2_RANK_TIMER};
      if ((st = ozn_TimerScheduleOneShot(&rec, &gnl2GatewayMACUpdateTimer)) != HXK_OK)
        GNL2_ALWAYS_ERR(st, "Failed to schedule timer");
    }
  }
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
}

void GNL2_IFMDefaultGWIPUpdateCB(uint32_t ip) {
  if (ip == gnl2GatewayIP) {
    if (ip != 0) GNL2IFMDefaultGatewayMACResolveCB(1);
    return;
  }
  if (gnl2GatewayIP != 0) GNL2_ARPDeleteEntry(gnl2GatewayIP);
  gnl2GatewayIP = ip;
  if (ip == 0) {
    GNL2_LOG(3, "WARNING: No gateway configured");
    StoreMAC(kBroadcast);
    return;
  }
  GNL2_LOG(3, "New gateway configured [ip: " GNL2_IPFMT "]", GNL2_IPARG(ip));
  GNL2IFMDefaultGatewayMACResolveCB(0);
}

// The retry timer must not outlive the module.
void GNL2_GatewayCleanup() {
  if (gnl2GatewayMACUpdateTimer != 0) ozn_TimerCancel(gnl2GatewayMACUpdateTimer, HXK_TRUE);
  gnl2GatewayMACUpdateTimer = 0;
  gnl2GatewayIP = 0;
  StoreMAC(kBroadcast);
}
