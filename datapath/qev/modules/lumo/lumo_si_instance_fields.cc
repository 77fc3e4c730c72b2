// An instance's fields, references and transport, and the walk over all
// instances. Every operation finds its instance with a reference and works
// on it under the table's lock.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"

namespace lumo {

namespace {

// Runs `f` on the instance under the lock; 0xbad0003 when it is unknown.
template <typename F>
HXK_ReturnStatus WithInstance(const char* id, F f) {
  SIInstance* e = LumoSiTake(id);
  if (!e) {
    hxk_LogLevel(gLumo.log, 4, "No such instance\n");
    return HXK_NOT_FOUND;
  }
  hxk_SpinlockLock(gSiTableSpinLock);
  HXK_ReturnStatus st = f(e);
  hxk_SpinlockUnlock(gSiTableSpinLock);
  LumoSiPut(e);
  return st;
}

// The session a GRE or MAC-rewrite transport is carried by.
LumoGreSession SessionOf(const SITransport& t) {
  LumoGreSession s{};
  if (t.protocol == kSiProtoGre) {
    s.dst = t.addr.v4;
    memset(s.dst.zero, 0, sizeof s.dst.zero);
    s.key = t.opt.gre.key;
    s.flags = t.opt.gre.flags;
    s.encap = t.opt.gre.encap;
    memcpy(s.gwMac, t.opt.gre.gwMac, sizeof s.gwMac);
    s.flip = t.opt.gre.flip;
    s.type = kLumoTunnelGre;
  } else {
    memcpy(s.gwMac, t.addr.mac, sizeof s.gwMac);
    memcpy(s.secondMac, t.opt.macred.dstGwMac, sizeof s.secondMac);
    s.flip = t.opt.macred.flip;
    s.type = kLumoTunnelMacRedirect;
  }
  return s;
}

// Under the lock.
HXK_ReturnStatus SetUpTunnel(SIInstance* e) {
  SITransport& t = e->transport;
  hxk_LogLevel(gLumo.log, 5, "After copy itemSi Protocol=%d, flags=%d, addrstr=%s, mac=%02x.%02x.%02x.%02x.%02x.%02x\n",
               int(t.protocol), int(t.opt.gre.flags), t.addrText, t.opt.gre.gwMac[0], t.opt.gre.gwMac[1],
               t.opt.gre.gwMac[2], t.opt.gre.gwMac[3], t.opt.gre.gwMac[4], t.opt.gre.gwMac[5]);
  if (t.protocol != kSiProtoGre && t.protocol != kSiProtoMacRed) {
    hxk_LogLevel(gLumo.log, 4, "No Transport setup needed for protocol (%d)\n", int(t.protocol));
    return HXK_OK;
  }
  const LumoGreSession s = SessionOf(t);
  if (t.protocol == kSiProtoGre) hxk_LogLevel(gLumo.log, 5, "Setting up GRE v4 tunnel...\n");
  LumoGreTunnel* tunnel = nullptr;
  HXK_ReturnStatus st = LUMOGRECreate(&tunnel, &s);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create GRE v4 with %s\n", t.addrText);
    return st;
  }
  hxk_LogLevel(gLumo.log, t.protocol == kSiProtoGre ? 4 : 5, "Storing gre ref in transport data\n");
  t.tunnel = tunnel;
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus LUMOSIIncrRefCnt(const char* id, uint32_t* count) {
  SIInstance* e = LumoSiTake(id);
  if (!e) {
    hxk_LogLevel(gLumo.log, 4, "No such instance\n");
    return HXK_NOT_FOUND;
  }
  if (count) {
    hxk_SpinlockLock(gSiTableSpinLock);
    *count = uint32_t(e->refCount);
    hxk_SpinlockUnlock(gSiTableSpinLock);
  }
  return HXK_OK;
}

HXK_ReturnStatus LUMOSIDecrRefCnt(const char* id, uint32_t* count) {
  SIInstance* e = LumoSiTake(id);
  if (!e) {
    hxk_LogLevel(gLumo.log, 4, "No such instance\n");
    return HXK_NOT_FOUND;
  }
  hxk_SpinlockLock(gSiTableSpinLock);
  __atomic_sub_fetch(&e->refCount, 1, __ATOMIC_RELAXED);
  if (count) *count = uint32_t(e->refCount - 1);
  hxk_SpinlockUnlock(gSiTableSpinLock);
  LumoSiPut(e);
  return HXK_OK;
}

HXK_ReturnStatus LUMOSIGetName(const char* id, char* buffer, uint32_t length) {
  return WithInstance(id, [&](SIInstance* e) {
    if (length) LumoSiCopyText(buffer, length, e->name, sizeof e->name);
    return HXK_OK;
  });
}

HXK_ReturnStatus LUMOSISetName(const char* id, const char* name) {
  return WithInstance(id, [&](SIInstance* e) {
    LumoSiCopyText(e->name, sizeof e->name, name, sizeof e->name - 1);
    return HXK_OK;
  });
}

HXK_ReturnStatus LUMOSIGetSlotNumber(const char* id, uint32_t* slot) {
  return WithInstance(id, [&](SIInstance* e) {
    *slot = e->slot;
    return HXK_OK;
  });
}

HXK_ReturnStatus LUMOSISetSlotNumber(const char* id, uint32_t slot) {
  return WithInstance(id, [&](SIInstance* e) {
    e->slot = uint8_t(slot);
    return HXK_OK;
  });
}

HXK_ReturnStatus LUMOSIGetDeploymentType(const char* id, uint8_t* type) {
  return WithInstance(id, [&](SIInstance* e) {
    *type = e->deployment;
    return HXK_OK;
  });
}

HXK_ReturnStatus LUMOSISetDeploymentType(const char* id, uint8_t type) {
  return WithInstance(id, [&](SIInstance* e) {
    e->deployment = type;
    return HXK_OK;
  });
}

// A transport that replaces one still holding a tunnel takes that tunnel
// down, or it would live on with nothing to destroy it.
HXK_ReturnStatus LUMOSIAddTransport(const char* id, const SITransport* transport) {
  if (!transport || transport->protocol == 0) {
    hxk_LogLevel(gLumo.log, 4, "Null transport or invalid protocol type for instance %s\n", id);
    return HXK_FAILURE;
  }
  return WithInstance(id, [&](SIInstance* e) {
    hxk_LogLevel(gLumo.log, 5, "itemSi Protocol=%d, flags=%d, GRE_V4=%d\n", int(e->transport.protocol),
                 int(e->transport.opt.gre.flags), int(kSiProtoGre));
    LumoGreTunnel* old = e->transport.tunnel;
    e->transport = *transport;
    if (old && old != e->transport.tunnel) LUMOGREDestroy(old);
    return e->transport.tunnel ? HXK_ReturnStatus(HXK_OK) : SetUpTunnel(e);
  });
}

HXK_ReturnStatus LUMOSIDelTransport(const char* id, const SITransport* transport) {
  return WithInstance(id, [&](SIInstance* e) -> HXK_ReturnStatus {
    SITransport& t = e->transport;
    if (transport && (transport->protocol != t.protocol ||
                      strncmp(transport->addrText, t.addrText, kSiAddrTextLen - 1) != 0)) {
      hxk_LogLevel(gLumo.log, 4, "Provided transport details don't match existing.\n");
      return HXK_OK;
    }
    if ((t.protocol == kSiProtoMacRed || t.protocol == kSiProtoGre) && t.tunnel) {
      HXK_ReturnStatus st = LUMOGREDestroy(t.tunnel);
      if (st != HXK_OK) {
        hxk_LogLevel(gLumo.log, 4, "Failed to destroy GRE v4 tunnel : %s\n", hxk_StatusToString(st));
        return st;
      }
    }
    memset(&t, 0, sizeof t);
    return HXK_OK;
  });
}

LumoGreTunnel* LUMOSIHoldTunnel(SIInstance* e) {
  hxk_SpinlockLock(gSiTableSpinLock);
  LumoGreTunnel* t = LUMOGREHold(e->transport.tunnel);
  hxk_SpinlockUnlock(gSiTableSpinLock);
  return t;
}

HXK_ReturnStatus LUMOSIGetInstanceList(SIInstanceCallback callback, void* ctx) {
  hxk_SpinlockLock(gSiTableSpinLock);
  LumoStrTableWalkAs(gSiTable, callback, ctx);
  hxk_SpinlockUnlock(gSiTableSpinLock);
  return HXK_OK;
}

uint64_t LUMOSIGetTotalCount() { return __atomic_load_n(&gInstanceCount, __ATOMIC_RELAXED); }

}  // namespace lumo
