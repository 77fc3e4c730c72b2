// The device's GRE tunnel commands: add (16) stores a tunnel by its source
// address; delete (17) and update (18) check their request and do no more.
#include <cstring>

#include "lumo_gre.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"

namespace lumo {

namespace {

enum : uint32_t {
  kCmdGreAdd = 16,
  kCmdGreDelete = 17,
  kCmdGreUpdate = 18,
};

void LogRequest(const LumoGreRequest& r) {
  hxk_LogLevel(gLumo.log, 4, "GRE Tunnel Address= %x\n", r.tunnel);
  hxk_LogLevel(gLumo.log, 4, "GRE SRC Address= %x\n", r.source);
  hxk_LogLevel(gLumo.log, 4, "GRE Key  %x\n", r.key);
  hxk_LogLevel(gLumo.log, 4, "GRE Flags  %x\n", r.flags);
  hxk_LogLevel(gLumo.log, 4, "GRE Encap  %x\n", r.encap);
  const uint8_t* m = r.gwMac;
  hxk_LogLevel(gLumo.log, 4, "MAC Address %X:%X:%X:%X:%X:%X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// ERSPAN carries neither key nor flags.
LumoGreSession EntryOf(const LumoGreRequest& r) {
  LumoGreSession e{};
  e.source = r.source;
  e.dst.addr = r.tunnel;
  if (r.encap != kLumoGreEncapErspan) {
    e.key = r.key;
    e.flags = r.flags;
  }
  e.encap = r.encap;
  memcpy(e.gwMac, r.gwMac, sizeof e.gwMac);
  return e;
}

HXK_ReturnStatus IoctlGRE(uint32_t cmd, LumoIoctlRecord* rec, void*, int32_t*) {
  LumoGreRequest r;
  if (cmd == kCmdGreAdd) hxk_LogLevel(gLumo.log, 4, "GRE data length to copy = %d\n", int(rec->length));
  HXK_ReturnStatus st = LumoSiCopyRequest(rec, &r, sizeof r);
  if (st != HXK_OK || cmd != kCmdGreAdd) return st;
  LogRequest(r);
  if (!VGRESetTunnelBySRC(EntryOf(r))) hxk_LogLevel(gLumo.log, 4, "GRE Tunnel Could Not Be Added\n");
  return HXK_OK;
}

}  // namespace

// A new device starts with an empty tunnel table.
HXK_ReturnStatus LUMOGREIoctlImplInit() {
  VGREClearTunnels();
  LUMOIoctlRegister(kCmdGreAdd, IoctlGRE, nullptr);
  LUMOIoctlRegister(kCmdGreDelete, IoctlGRE, nullptr);
  LUMOIoctlRegister(kCmdGreUpdate, IoctlGRE, nullptr);
  return HXK_OK;
}

}  // namespace lumo
