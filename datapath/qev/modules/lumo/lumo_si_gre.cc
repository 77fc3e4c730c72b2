// Session objects of the tunnels to service appliances, and the table of
// GRE tunnels by source address.
#include <cstring>

#include "lumo_gre.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

const char kSessionFormat[] =
    "%s GRE Tunnel Address= %x\n\tGRE Key  %x\n\tGRE Flags %x\n\tGRE Encap Protocol  %x\n\tGRE Flip Dir  %x\n"
    "\tGW MAC Address %X:%X:%X:%X:%X:%X\n";

void LogSession(const char* what, const LumoGreSession& s) {
  hxk_LogLevel(gLumo.log, 5, kSessionFormat, what, s.dst.addr, s.key, s.flags, s.encap, s.flip, s.gwMac[0],
               s.gwMac[1], s.gwMac[2], s.gwMac[3], s.gwMac[4], s.gwMac[5]);
}

bool KnownEncap(uint32_t encap) {
  return encap == kLumoGreEncapEthernet || encap == kLumoGreEncapIPv4 || encap == kLumoGreEncapErspan;
}

// Written by the device's commands, which may run side by side.
LumoGreSession gTunnel[kLumoGreTunnelSlots];
bool gTunnelBusy;

struct TunnelLock {
  TunnelLock() {
    while (__atomic_test_and_set(&gTunnelBusy, __ATOMIC_ACQUIRE)) {
    }
  }
  ~TunnelLock() { __atomic_clear(&gTunnelBusy, __ATOMIC_RELEASE); }
};

}  // namespace

HXK_ReturnStatus LUMOGRECreate(LumoGreTunnel** out, const LumoGreSession* config) {
  hxk_LogLevel(gLumo.log, 5, "LUMOGRECreate\n");
  *out = nullptr;
  if (config->type == kLumoTunnelGre && !KnownEncap(config->encap)) {
    hxk_LogLevel(gLumo.log, 3, "Invalid Encap Protocol Specified %x\n", config->encap);
    return HXK_FAILURE;
  }
  auto* t = static_cast<LumoGreTunnel*>(LUMOAlloc(sizeof(LumoGreTunnel)));
  if (!t) {
    hxk_LogLevel(gLumo.log, 4, "Failed to allocate memory for tunnel\n");
    return HXK_NO_MEMORY;
  }
  t->s = *config;
  t->holds = 1;
  t->retired = 0;
  LogSession("Adding", t->s);
  *out = t;
  return HXK_OK;
}

HXK_ReturnStatus LUMOGREDestroy(LumoGreTunnel* t) {
  if (!t) return HXK_OK;
  LogSession("Delete", t->s);
  __atomic_store_n(&t->retired, 1, __ATOMIC_RELEASE);
  LUMOGRERelease(t);
  return HXK_OK;
}

LumoGreTunnel* LUMOGREHold(LumoGreTunnel* t) {
  if (t) __atomic_add_fetch(&t->holds, 1, __ATOMIC_RELAXED);
  return t;
}

void LUMOGRERelease(LumoGreTunnel* t) {
  if (t && __atomic_sub_fetch(&t->holds, 1, __ATOMIC_ACQ_REL) == 0) LUMOFree(t);
}

bool LUMOGREIsRetired(const LumoGreTunnel* t) { return __atomic_load_n(&t->retired, __ATOMIC_ACQUIRE) != 0; }

bool LUMOCompareSessions(const LumoGreSession* s, const LumoGreSession* c) {
  if (!s || !c) return false;
  switch (s->type) {
    case kLumoTunnelMacRedirect:
      return memcmp(s->gwMac, c->gwMac, sizeof s->gwMac) == 0;
    case kLumoTunnelGre:
      return s->key == c->key && s->encap == c->encap && s->dst.addr == c->dst.addr;
    default:
      return false;
  }
}

bool VGRESetTunnelBySRC(const LumoGreSession& entry) {
  TunnelLock hold;
  LumoGreSession* slot = nullptr;
  for (LumoGreSession& t : gTunnel) {
    if (t.source == entry.source) {
      slot = &t;
      break;
    }
    if (!slot && t.source == 0) slot = &t;
  }
  if (!slot) return false;
  *slot = entry;
  return true;
}

bool VGREGetTunnelBySRC(uint32_t source, LumoGreSession* out) {
  TunnelLock hold;
  for (const LumoGreSession& t : gTunnel) {
    if (t.source != 0 && t.source == source) {
      *out = t;
      return true;
    }
  }
  return false;
}

void VGREClearTunnels() {
  TunnelLock hold;
  memset(gTunnel, 0, sizeof gTunnel);
}

}  // namespace lumo
