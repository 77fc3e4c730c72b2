// Switch (GNS) properties: written at once to one switch, or remembered and
// written in a helper world to every switch that tracks port state; the
// liveness and sync state of the local control plane travel this way too.
#include "kcp_int.h"

namespace ozn::kcp {

// Maps property keys to full names and sets or clears them on switches by one of two routes. A
// named switch is written directly, in the caller's context. The all-switch scope goes through the
// remembered list first: KCPCheckPSProp updates it, and only a change is copied and queued per
// switch for the helper. A full sync clears the listed keys that a set left out, then runs as an
// ordinary update. The remembered list and psList need kcpGlobalLock, and a failed write marks the
// channel out of sync.
const hxk_uint16 kcpPSProps[7] = {2, 4, 5, 6, 7, 8, 9};
// Keys 7 and 8 exist in both scopes, while key 3 is in neither array, so a full sync that omits it
// leaves it in place.
const hxk_uint16 kcpGlobalPSProps[3] = {1, 7, 8};

namespace {

struct GnsRow {
  hxk_uint16 key;
  const char* name;
};
const GnsRow kcpGNSProps[] = {
    {1, "com.talvor.common.opaqueMarrow.status.component.lcp.vurSession"},
    {2, "com.talvor.vswitch.uplinkMirrorSessions"},
    {3, "com.talvor.vswitch.pvlanMap"},
    {4, "com.talvor.vswitch.LLSPAN.rxDispatcher"},
    {5, "com.talvor.net.portset.fc.enabled"},
    {6, "com.talvor.net.portset.fc.mcast.enabled"},
    {7, "com.talvor.ozn.extraConfig.murla.management.clusterVirtualIp"},
    {8, "com.talvor.ozn.extraConfig.murla.management.clusterMasterIp"},
    {9, "com.talvor.vswitch.macLearning.learnStatic"},
};

// Has no key in the table above, so a keyed property set cannot reach it; KCP_SetPSLCPLiveStatus
// writes it.
const char* const kLivenessProp = "com.talvor.common.opaqueMarrow.status.component.lcp.liveness";

bool Allowed(const char* name) {
  for (const GnsRow& r : kcpGNSProps)
    if (std::strcmp(r.name, name) == 0) return true;
  return std::strncmp(name, "com.talvor.oznData", 18) == 0 || std::strncmp(name, "com.talvor.extraconfig", 22) == 0;
}

// One queued write for one switch. It holds its own copies of the names and the value, because the
// caller's buffer or the remembered entry may have changed by the time the helper runs.
struct KCPPortsetPropWork {
  char portset[KCP_PORTSET_NAME_LEN];
  char name[128];
  hxk_uint8* value;
  hxk_uint32 len;
  hxk_uint8 op;
};

void KCPDropPSPropWork(void* arg) {
  auto* w = static_cast<KCPPortsetPropWork*>(arg);
  KCP_Free(w->value);
  KCP_Free(w);
}

void KCPSetPSPropDeferred(void* arg) {
  auto* w = static_cast<KCPPortsetPropWork*>(arg);
  KCP_SetPSPropSyncCall(w->portset, w->name, w->value, w->len, w->op);
  KCPDropPSPropWork(w);
}

HXK_ReturnStatus KCPSetAllPSProp(const char* name, const void* value, hxk_uint32 len, int op) {
  // The walk needs kcpGlobalLock, so each write is queued instead of made here. The first failure
  // ends it; switches earlier in the list keep their queued write.
  for (KCPPortset* p = psList.head; p; p = p->next) {
    HXK_ReturnStatus st = KCP_SetPSPropAsyncCall(p->name, name, value, len, op);
    if (st != HXK_OK) return st;
  }
  return HXK_OK;
}

// Keeps the remembered list; true when the property changed.
bool KCPCheckPSProp(const char* name, const void* value, hxk_uint32 len, int op) {
  KCPPortsetProp* prev = nullptr;
  for (KCPPortsetProp* p = kcpPSPropList.head; p; prev = p, p = p->next) {
    if (std::strncmp(p->name, name, sizeof p->name) != 0) continue;
    if (op == 1) {
      // Leaving the loop with op 1 leads to the length check below, which refuses the value; the
      // old remembered one stays as it was.
      if (len > KCP_PSPROP_VALUE_MAX) break;
      if (p->len == len && std::memcmp(p->value, value, len) == 0) return false;
      std::memcpy(p->value, value, len);
      p->len = len;
      return true;
    }
    // Here op is not 1, so the entry is forgotten, and true tells the caller to pass the clear on
    // to the switches.
    kcpPSPropList.Unlink(prev, p);
    KCP_Free(p);
    return true;
  }
  if (op == 2) return false;
  if (len > KCP_PSPROP_VALUE_MAX) {
    // Remembered values hold 128 bytes; a longer one would be cut.
    KCP_ERR(HXK_LIMIT_EXCEEDED, "Refused portset property %s of %u bytes over %u, set outOfSync : %s", name, len,
            static_cast<unsigned>(KCP_PSPROP_VALUE_MAX), hxk_StatusToString(HXK_LIMIT_EXCEEDED));
    cpOutOfSync = 1;
    return false;
  }
  auto* p = static_cast<KCPPortsetProp*>(KCP_Alloc(sizeof(KCPPortsetProp)));
  if (p == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "Failed to alloc portset property, set outOfSync");
    cpOutOfSync = 1;
    return false;
  }
  CopyText(p->name, name, sizeof p->name);
  std::memcpy(p->value, value, len);
  p->len = len;
  kcpPSPropList.Append(p);
  return true;
}

// A null portset means every switch on psList and skips the class check. Entries with an unknown
// key are skipped singly.
void KCPSetPSGNSProp(const char* portset, KCPGnsPropSet* set) {
  if (portset != nullptr) {
    hxk_Portset* ps = nullptr;
    if (hxk_PortsetAcquireByName(portset, 1, &ps) != HXK_OK) {
      KCP_ERR(HXK_NOT_FOUND, "Failed to acquire portset lock for %s", portset);
      KCP_ERR(HXK_NOT_FOUND, "Not support to configure properties on portset %s which doesn't have class type %s",
              portset, "vswitch");
      return;
    }
    char cls[128] = {};
    HXK_ReturnStatus st = hxk_PortsetLookupGNSClassName(ps, cls, sizeof cls);
    hxk_PortsetRelease(ps);
    if (st != HXK_OK || std::strcmp(cls, "vswitch") != 0) {
      if (st != HXK_OK) KCP_ERR(st, "Failed to get class name for %s", portset);
      else KCP_ERR(HXK_NOT_SUPPORTED, "Only support configuring %s, now portset %s has class name %s", "vswitch", portset, cls);
      KCP_ERR(HXK_NOT_SUPPORTED, "Not support to configure properties on portset %s which doesn't have class type %s",
              portset, "vswitch");
      return;
    }
  }
  for (hxk_uint16 i = 0; i < set->count; ++i) {
    KCPGnsProp* e = set->entries[i];
    const char* name = KCP_GNSPropName(e->key);
    if (name == nullptr) {
      KCP_ERR(HXK_NOT_FOUND, "Failed to get GNS property type %u", e->key);
      continue;
    }
    if (!Allowed(name)) {
      KCP_ERR(HXK_NOT_SUPPORTED, "Skip to set GNS property name %s, not supported", name);
      continue;
    }
    // storedLen counts 6 bytes beyond the value: 10 gives a 4-byte value, 6 an empty one. It must
    // not be below 6, or the unsigned subtraction wraps.
    hxk_uint32 vlen = e->storedLen - 6;
    // An update with an empty value is turned into a clear: op 1 with vlen 0 becomes 2.
    int op = set->op == 1 ? (vlen == 0 ? 2 : 1) : set->op;
    if (set->op == 1) {
      if (portset) {
        KCP_LOG(10, "Set property %s len %lu to portset %s, operation %u", name, static_cast<unsigned long>(vlen),
                portset, op);
        KCP_SetPSPropSyncCall(portset, name, vlen ? e->value : nullptr, vlen, op);
      } else {
        KCP_LOG(10, "Set property %s len %lu to all portsets, operation %u", name, static_cast<unsigned long>(vlen), op);
        GlobalLock();
        KCP_SetAllPSPropWithCheck(name, vlen ? e->value : nullptr, vlen, op);
        GlobalUnlock();
      }
    } else if (portset) {
      KCP_LOG(3, "Delete property %s on portset %s", name, portset);
      KCP_SetPSPropSyncCall(portset, name, nullptr, 0, op);
    } else {
      KCP_LOG(3, "Delete property %s on all portsets", name);
      GlobalLock();
      KCP_SetAllPSPropWithCheck(name, nullptr, 0, op);
      GlobalUnlock();
    }
  }
}

bool SetNamesKey(const KCPGnsPropSet* set, hxk_uint16 key) {
  for (hxk_uint16 i = 0; i < set->count; ++i)
    if (set->entries[i]->key == key) return true;
  return false;
}

}  // namespace

const char* KCP_GNSPropName(hxk_uint16 key) {
  for (const GnsRow& r : kcpGNSProps)
    if (r.key == key) return r.name;
  return nullptr;
}

hxk_uint32 KCP_GetPortsetPropSize() { return sizeof kcpGNSProps / sizeof kcpGNSProps[0]; }

HXK_ReturnStatus KCP_SetPSPropSyncCall(const char* portset, const char* name, const void* value, hxk_uint32 len,
                                       int op) {
  HXK_ReturnStatus st = op == 1 ? hxk_GNSHostPropSet(portset, name, value, len) : hxk_GNSHostPropClear(portset, name);
  // A not-found answer counts as success, for a set as for a clear, and leaves the sync state
  // alone.
  if (st == HXK_NOT_FOUND) return HXK_OK;
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to %s %s on portset %s, set outOfSync : %s", op == 1 ? "set" : "clear", name, portset,
            hxk_StatusToString(st));
    KCP_CPSetOutOfSync(1);
  }
  return st;
}

HXK_ReturnStatus KCP_SetPSPropAsyncCall(const char* portset, const char* name, const void* value, hxk_uint32 len,
                                        int op) {
  auto* w = static_cast<KCPPortsetPropWork*>(KCP_Alloc(sizeof(KCPPortsetPropWork)));
  if (w == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "Failed to alloc portset property callback data, set outOfSync");
    KCP_CPSetOutOfSync(1);
    return HXK_NO_MEMORY;
  }
  CopyText(w->portset, portset, sizeof w->portset);
  CopyText(w->name, name, sizeof w->name);
  w->op = static_cast<hxk_uint8>(op);
  if (op == 1 && len > 0) {
    w->value = static_cast<hxk_uint8*>(KCP_Alloc(len));
    if (w->value == nullptr) {
      KCP_ERR(HXK_NO_MEMORY, "Failed to alloc portset property value, set outOfSync");
      KCP_Free(w);
      KCP_CPSetOutOfSync(1);
      return HXK_NO_MEMORY;
    }
    std::memcpy(w->value, value, len);
    w->len = len;
  }
  // Once the post succeeds, the item belongs to the helper and is freed through one of the two
  // callbacks; after a failure it is still owned here.
  HXK_ReturnStatus st = KCP_HelperPost(KCPSetPSPropDeferred, KCPDropPSPropWork, w);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to schedule portset %s property clear helper, set outOfSync : %s", portset,
            hxk_StatusToString(st));
    KCP_Free(w->value);
    KCP_Free(w);
    KCP_CPSetOutOfSync(1);
  }
  return st;
}

HXK_ReturnStatus KCP_SetAllPSPropWithCheck(const char* name, const void* value, hxk_uint32 len, int op) {
  // False covers an unchanged property and a refused one alike, so HXK_OK does not prove that the
  // value was taken. The caller holds kcpGlobalLock over both steps.
  if (!KCPCheckPSProp(name, value, len, op)) return HXK_OK;
  return KCPSetAllPSProp(name, value, len, op);
}

HXK_ReturnStatus KCP_SetPSLCPLiveStatus(const char* status) {
  if (std::strcmp(status, "down") == 0) {
    KCP_SetLCPLive(0);
    KCP_INFO("LCP status is down, set outOfSync");
    KCP_CPSetOutOfSync(1);
    KCP_CPCheckOutOfSync();
  } else {
    KCP_SetLCPLive(1);
  }
  KCP_ResetLCPLiveCounter();
  // The terminator is part of the value: "up" gives 3 bytes, "down" gives 5.
  hxk_uint32 len = static_cast<hxk_uint32>(strnlen(status, 10)) + 1;
  return KCP_SetAllPSPropWithCheck(kLivenessProp, status, len, 1);
}

HXK_ReturnStatus KCP_ResyncAllPSProp() {
  GlobalLock();
  // Key 1 is remembered as "up" with its terminator, 3 bytes. Whether it changed does not matter,
  // since the loop below queues remembered properties regardless, until one fails.
  KCPCheckPSProp(KCP_GNSPropName(1), "up", 3, 1);
  HXK_ReturnStatus st = HXK_OK;
  for (KCPPortsetProp* p = kcpPSPropList.head; p && st == HXK_OK; p = p->next)
    st = KCPSetAllPSProp(p->name, p->value, p->len, 1);
  GlobalUnlock();
  return st;
}

void KCP_ProcessGNSPropertyList(KCPGnsPropSet* sets) {
  if (sets == nullptr || sets->op == 0 || sets->op > 3) return;
  // The first set's op decides for the whole chain, even if a later set carries another one.
  bool replace = sets->op == KCP_OP_FULL_SYNC;
  for (KCPGnsPropSet* s = sets; s; s = s->next) {
    char name[KCP_PORTSET_NAME_LEN] = {};
    bool all = s->gnsId[0] == '\0';
    if (!all) {
      char id[KCP_GNS_ID_LEN + 1] = {};
      // gnsId may fill its whole width without a terminator; the extra zero byte supplies one.
      std::memcpy(id, s->gnsId, KCP_GNS_ID_LEN);
      hxk_Portset* ps = nullptr;
      HXK_ReturnStatus st = hxk_PortsetFindByGNSID(id, &ps);
      if (st != HXK_OK) {
        KCP_ERR(st, "Failed to find portset name for gnsID %s : %s", id, hxk_StatusToString(st));
        continue;
      }
      CopyText(name, hxk_PortsetName(ps), sizeof name);
    }
    if (replace) {
      const hxk_uint16* rows = all ? kcpGlobalPSProps : kcpPSProps;
      size_t n = all ? 3 : 7;
      for (size_t i = 0; i < n; ++i) {
        // Keys present in the set are left for the write below. A full sync naming keys 2 and 5
        // for one switch clears 4, 6, 7, 8 and 9, then writes 2 and 5.
        if (SetNamesKey(s, rows[i])) continue;
        if (all) {
          GlobalLock();
          KCP_SetAllPSPropWithCheck(KCP_GNSPropName(rows[i]), nullptr, 0, 2);
          GlobalUnlock();
        } else {
          KCP_SetPSPropSyncCall(name, KCP_GNSPropName(rows[i]), nullptr, 0, 2);
        }
      }
      // With the full-sync op left in place, KCPSetPSGNSProp would take its delete branch and
      // clear the entries just received.
      s->op = KCP_OP_UPDATE;
    }
    KCPSetPSGNSProp(all ? nullptr : name, s);
  }
}

}  // namespace ozn::kcp
