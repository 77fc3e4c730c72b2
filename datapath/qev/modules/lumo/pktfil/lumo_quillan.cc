// Firewall filters on ports of the enhanced datapath: such a port hands its
// packets to the firewall only while its per-port flag says so, so the flag
// follows the firewall filters of the port, and the portset's events that
// move ports to or from the enhanced datapath set or clear it again.
#include <cstring>

#include "hxk/event.h"
#include "hxk/module.h"
#include "hxk/port.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pktfil.h"

namespace lumo {

namespace {

constexpr uint32_t kPortCommandSet = 0xFFF;
constexpr uint32_t kCommandNameLen = 128;
constexpr uint32_t kValueKindBool = 1;
constexpr uint32_t kClientVnic = 2;
constexpr uint32_t kClientContainer = 1000;
constexpr uint32_t kEventPortEnabled = 5;
constexpr uint32_t kEventPortDisabled = 6;
constexpr uint32_t kEventPayloadLen = 4;
constexpr uint32_t kInvalidatePort = 28;  // the flow cache's reason: the port's firewall changed
constexpr const char* kFlowCacheModule = "oznt-fc";
constexpr const char* kDfwFilterKey = "ozn.quillan.port.dfw.filter.conf";
constexpr const char* kPortsetEventName = "talvor.quillan.portset.event";

// The port command that marks a port (137 bytes):
//
//    0                                   128        132       136   137
//   +-----------------------------------+----------+---------+-----+
//   | key, NUL-terminated               | kind (1) | 0       | on  |
//   +-----------------------------------+----------+---------+-----+
struct __attribute__((packed)) LumoQuillanPortCommand {
  char key[kCommandNameLen];
  uint32_t kind;
  uint32_t zero;
  uint8_t value;
};
static_assert(sizeof(LumoQuillanPortCommand) == 137);

// What the portset posts (12 bytes): u32 type | u32 payload length | u32 port.
struct __attribute__((packed)) LumoQuillanPortsetEvent {
  uint32_t type;
  uint32_t length;
  uint32_t portID;
};

struct LumoQuillanIterCtx {
  hxk_PortID port;
  hxk_PortID assocPort;  // 0: none
  uint8_t enabled;
};

hxk_NetEventHandle gPortsetEvent = nullptr;

// The flow cache is another module: reached by name, and when it is not
// loaded nothing is cached to drop.
void InvalidatePortFlows(hxk_PortID port) {
  hxk_ModuleID fc = 0;
  void* sym = nullptr;
  if (hxk_ModuleFindByName(kFlowCacheModule, &fc) != HXK_OK ||
      hxk_ModuleLookupSymbol(fc, "FC_InvalidateFlows", &sym) != HXK_OK)
    return;
  reinterpret_cast<HXK_ReturnStatus (*)(uint32_t, uint64_t)>(sym)(kInvalidatePort, port);
}

void LogSetFailed(HXK_ReturnStatus st) {
  hxk_LogLevel(gLumo.log, 3, "Set DFW flag for QUILLAN port returned status %s\n", hxk_StatusToString(st));
}

// Clearing gives the portset back before the port command takes it.
HXK_ReturnStatus ClearPort(hxk_Portset* ps, hxk_PortID port) {
  hxk_PortsetRelease(ps);
  HXK_ReturnStatus st = LUMOQuillanPortsetDFWFlag(port, 0, 1);
  if (st != HXK_OK) LogSetFailed(st);
  return st;
}

HXK_ReturnStatus SetPort(hxk_Portset* ps, hxk_PortID port, uint8_t* quillanEnabled) {
  HXK_ReturnStatus st = LUMOQuillanPortsetDFWFlag(port, 1, 0);
  if (st == HXK_OK) {
    *quillanEnabled = 1;
  } else {
    LogSetFailed(st);
  }
  InvalidatePortFlows(port);
  hxk_PortsetRelease(ps);
  return st;
}

void EventCB(hxk_Portset* ps, void* data, void*) { LumoQuillanPortsetEventCB(ps, data); }

}  // namespace

HXK_ReturnStatus LUMOQuillanPortsetDFWFlag(hxk_PortID port, uint8_t value, uint32_t takePortset) {
  LumoQuillanPortCommand cmd;
  std::memset(&cmd, 0, sizeof cmd);
  std::strncpy(cmd.key, kDfwFilterKey, sizeof cmd.key - 1);
  cmd.kind = kValueKindBool;
  cmd.value = value;
  uint32_t result = 0;
  HXK_ReturnStatus st = hxk_QuillanPortCommand(port, kPortCommandSet, takePortset, &cmd, sizeof cmd, nullptr, &result);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Fail to set DFW flag for QUILLAN port with portID %#x with status: %s\n", port,
                 hxk_StatusToString(st));
  }
  return st;
}

HXK_ReturnStatus LUMOQuillanFilterHelper(hxk_PktfilHandle handle, uint8_t* quillanEnabled, bool set) {
  hxk_PortID port = 0;
  HXK_ReturnStatus st = hxk_PktfilGetPortID(handle, &port);
  if (st != HXK_OK) return st;
  if (!set) InvalidatePortFlows(port);
  hxk_Portset* ps = nullptr;
  if ((st = hxk_PortsetAcquireByPortID(port, 1, &ps)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Errored while acquiring portset with status %s\n", hxk_StatusToString(st));
    return st;
  }
  if (!hxk_QuillanIsEnabled(ps)) {
    hxk_PortsetRelease(ps);
    return HXK_OK;
  }
  uint32_t client = 0;
  if (hxk_PortGetClientType(port, &client) == HXK_OK && client == kClientContainer) {
    hxk_PortID assoc = 0;
    st = hxk_PortGetAssociatedPort(port, &assoc);
    hxk_LogLevel(gLumo.log, 5, "Got associated port for port: %x with status: %x\n", port, st);
    if (st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 3, "Failed to get associated port for port: %x with status: %x\n", port, st);
      hxk_PortsetRelease(ps);
      return st;
    }
    port = assoc;
  }
  return set ? SetPort(ps, port, quillanEnabled) : ClearPort(ps, port);
}

HXK_ReturnStatus LUMOQuillanFilterIter(LumoSolution*, LumoPktfilFilter* filter, void* arg) {
  const auto* ctx = static_cast<const LumoQuillanIterCtx*>(arg);
  if (!filter || filter->kind != 1) return HXK_OK;
  if (!ctx->enabled) {
    filter->quillanEnabled = 0;
    return HXK_OK;
  }
  HXK_ReturnStatus st = LUMOQuillanPortsetDFWFlag(ctx->assocPort ? ctx->assocPort : ctx->port, 1, 0);
  if (st == HXK_OK) {
    filter->quillanEnabled = 1;
  } else {
    LogSetFailed(st);
  }
  return HXK_OK;
}

HXK_ReturnStatus LUMOQuillanIterFilterFromPortID(hxk_PortID port, hxk_PortID assocPort, uint8_t enabled) {
  const uint32_t uuidLen = hxk_VMUUIDGetMaxLength();
  auto* uuid = static_cast<char*>(LUMOAlloc(uuidLen));
  if (!uuid) return HXK_NO_MEMORY;
  hxk_VNICHandle vnic = 0;
  uint32_t index = 0;
  HXK_ReturnStatus st = hxk_PortGetVMUUID(port, uuid, uuidLen);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Could not find vm uuid on switch port %u\n", port);
  } else if ((st = hxk_VNICHandleGet(port, &vnic)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Could not get vnic handle on switch port %u\n", port);
  } else if ((st = hxk_VNICIndexGet(vnic, &index)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Could not get vnic index on switch port %u\n", port);
  }
  if (st != HXK_OK) {
    LUMOFree(uuid);
    return st;
  }
  LumoQuillanIterCtx ctx{port, assocPort, enabled};
  // A port without a firewall filter has nothing to mark.
  (void)LUMOPktfilGetFiltersByVNIC(kLumoAgentFirewall, uuid, index, LUMOQuillanFilterIter, &ctx);
  LUMOFree(uuid);
  hxk_LogLevel(gLumo.log, 5, "quillanEnabled flag is set to %u on DFW filter for switch port %u with vnic index %d\n",
               unsigned(enabled), port, int(index));
  return HXK_OK;
}

HXK_ReturnStatus LUMOQuillanIterFilterAssocPorts(hxk_PortID port, uint8_t enabled) {
  uint32_t n = 0;
  HXK_ReturnStatus st = hxk_PortGetNumAssociatingPorts(port, &n);
  if (st == HXK_NOT_READY || (st == HXK_OK && n == 0)) {
    hxk_LogLevel(gLumo.log, 5, "No associating ports for portID %u\n", port);
    return HXK_NOT_READY;
  }
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Failed to get the associating port number for portID %u: %x\n", port, st);
    return st;
  }
  hxk_LogLevel(gLumo.log, 5, "Get %u associating ports for portID %u\n", n, port);
  auto* ports = static_cast<hxk_PortID*>(LUMOAlloc(n * sizeof(hxk_PortID)));
  if (!ports) {
    hxk_LogLevel(gLumo.log, 3, "Failed to allocate memory for associating ports: %x\n", HXK_NO_MEMORY);
    return HXK_NO_MEMORY;
  }
  uint32_t got = 0;
  st = hxk_PortGetAssociatingPorts(port, ports, n, &got);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Failed to get associating ports for portID %u: %x\n", port, st);
  }
  for (uint32_t i = 0; st == HXK_OK && i < got && i < n; ++i) st = LUMOQuillanIterFilterFromPortID(ports[i], port, enabled);
  LUMOFree(ports);
  return st;
}

HXK_ReturnStatus LumoQuillanPortsetEventCB(hxk_Portset* ps, const void* data) {
  if (!ps || !data || !hxk_QuillanIsEnabled(ps)) return HXK_OK;
  LumoQuillanPortsetEvent ev;
  std::memcpy(&ev, data, sizeof ev);
  if (ev.type == kEventPortEnabled) {
    hxk_LogLevel(gLumo.log, 5, "Captured the QUILLAN port enabled event\n");
  } else if (ev.type == kEventPortDisabled) {
    hxk_LogLevel(gLumo.log, 5, "Captured the QUILLAN port disabled event\n");
  } else {
    return HXK_OK;
  }
  if (ev.length != kEventPayloadLen) return HXK_NOT_SUPPORTED;
  uint32_t client = 0;
  if (hxk_PortGetClientType(ev.portID, &client) != HXK_OK || client != kClientVnic) return HXK_OK;
  HXK_ReturnStatus st = LUMOQuillanIterFilterFromPortID(ev.portID, 0, ev.type == kEventPortEnabled);
  if (st != HXK_OK) return st;
  // The containers behind the port follow it, off the enhanced datapath too.
  st = LUMOQuillanIterFilterAssocPorts(ev.portID, ev.type == kEventPortEnabled);
  if (st == HXK_NOT_READY) return HXK_OK;
  return st;
}

HXK_ReturnStatus LumoQuillanSubscribe() {
  HXK_ReturnStatus st = hxk_NetEventPortsetEventSubscribe(nullptr, kPortsetEventName, EventCB, nullptr,
                                                          &gPortsetEvent);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to subscribe netevent %s\n", kPortsetEventName);
  return st;
}

void LumoQuillanUnsubscribe() {
  if (gPortsetEvent) hxk_NetEventPortsetEventUnsubscribe(gPortsetEvent);
  gPortsetEvent = nullptr;
}

}  // namespace lumo
