// The overlay's hooks on the host switch: the per-port record in the port's
// client storage, the IOChain elements of overlay switches' ports, the
// forwarding policy handed to the virtual switch, and the leaf paths that
// stamp a VM's frames with its network, and the uplink paths that send a
// network's frames through its port's tunnel endpoint and take arriving
// tunnel packets apart.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gnl2_bfd.h"
#include "gnl2_int.h"
#include "gnl2_sttfrag.h"
#include "hxk/event.h"
#include "hxk/portset_class.h"
#include "ozn_vlan_nested.h"
#include "ozn_vswitch.h"

// Filled in by GNL2_OverlayActivate with the first virtual switch module it finds; until then it
// holds the invalid ID.
hxk_ModuleID vswitchModuleID = HXK_INVALID_MODULE_ID;
uint8_t gnl2LearningEnabled = 1;

namespace {

// GNL2_IOCZVPortGet answers with this status when a port has no record or the storage client is
// not registered. GNL2_IOCGetPortKey relies on telling it apart from real failures, so the two
// must keep using the same value.
constexpr HXK_ReturnStatus kNotFound = static_cast<HXK_ReturnStatus>(0xbad0003);
constexpr uint32_t kLeafHeadroom = 72;
constexpr uint32_t kFlowActionSetVNI = 20;
// These are bits of the portset message mask: GNL2_IOCRegister ORs them to subscribe, and the
// callback tests them one by one. A message of 144 (128 | 16) therefore gets both treatments.
constexpr uint64_t kPortsetMsgL2Addr = 16;
constexpr uint64_t kPortsetMsgMTU = 128;

hxk_NCSClient gnl2NcsHandle = 0;
// Gate for GNL2_IOCZVPortGet: while this is false no record is looked up or created. It is kept
// apart from the handle, which is also 0 when nothing is registered.
bool gnl2NcsRegistered = false;
hxk_NetEventHandle portEnableHandle = nullptr;

void GNL2RemoveNCS(hxk_NCSClient, uint64_t data) {
  // The storage slot holds the record's pointer as an integer, and 0 means the port had none. Once
  // a record has been stored, this is where it is freed, so other code must unset the slot rather
  // than free the record itself.
  if (data != 0) GNL2_Free(reinterpret_cast<GNL2_ZVPort*>(data));
}

// The overlay attribute: word 0 (learning source, label, endpoint) and the
// flags in byte 4.
uint64_t OverlayAttr(hxk_Pkt* pkt, bool* present) {
  // Without the attribute the caller gets GNL2_ATTR_INITIAL and `*present` false, so that
  // GNL2ForwardPolicy can skip its endpoint test instead of reading an endpoint nobody set.
  uint64_t v = 0;
  *present = ozn_PktAttrGet(pkt, GNL2_ATTR_OVERLAY, &v) == HXK_OK;
  return *present ? v : GNL2_ATTR_INITIAL;
}

uint32_t NetworkKeyOf(hxk_Pkt* pkt) {
  // Puts the packet's VNI and its overlay flags into the layout of a port key, flags in the top
  // byte, so that the two can be compared directly. VNI 0x1389 with flags 0x01 gives 0x01001389. A
  // packet without the attribute counts as having flags 0.
  return (hxk_PktVNIGet(pkt) & GNL2_KEY_VNI_MASK) | uint32_t(GNL2_PktFlagsGet(pkt, GNL2_ATTR_OVERLAY)) << 24;
}

HXK_ReturnStatus PortInit(GNL2_Instance* in, hxk_PortID port, GNL2_Port* overlayPort) {
  // Hooks one port: finds or creates its record, inserts an input and an output element, then
  // hands the record to the virtual switch. An inactive instance or a port that is not a ZV port
  // is no error and returns HXK_OK with nothing done. A failure after the first insert takes out
  // again what was inserted, while the record stays in the port's storage for a later attempt.
  if (!in->active) {
    GNL2_LOG(3, "Instance inactive, skip registering IOchains for port[%x]", port);
    return HXK_OK;
  }
  int isZV = 0, isUplink = 0;
  HXK_ReturnStatus st = hxk_PortIsZVPort(port, &isZV);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to know if port[#%x] is zvport", port);
    return st;
  }
  if (!isZV) return HXK_OK;
  if ((st = hxk_PortIsUplink(port, &isUplink)) != HXK_OK) {
    GNL2_ERR(st, "Failed to know if port[#%x] is uplink", port);
    return st;
  }
  GNL2_ZVPort* zv = nullptr;
  if ((st = GNL2_IOCZVPortGet(port, true, &zv)) != HXK_OK) {
    GNL2_ERR(st, "Failed to get gnl2 zvport for port[%x]", port);
    return st;
  }
  // The same port can be reported both by the walk over existing ports and by an enable event. An
  // input element already in place marks it as done; a second insert would overwrite the handles
  // and run each frame through the hooks twice.
  if (zv->inElem != nullptr) {
    GNL2_LOG(3, "Duplicate IOChain Enable event for port[%x]", port);
    return HXK_OK;
  }
  // A null argument leaves alone the port that GNL2InitZVPort may have put in the record earlier.
  if (overlayPort != nullptr) zv->port = overlayPort;
  zv->instance = in;
  GNL2_LOG(5, "Adding IOChain on port[#%x]", port);
  char inRank[64], outRank[64];
  std::snprintf(inRank, sizeof inRank, "%s.%u", isUplink ? "GNL2_UPLINK_INPUT" : "GNL2_INPUT", OZN_BUILD_NUMBER);
  std::snprintf(outRank, sizeof outRank, "%s.%u", isUplink ? "GNL2_UPLINK_OUTPUT" : "GNL2_LEAF_OUTPUT",
                OZN_BUILD_NUMBER);
  hxk_IOChainInsertProps p{};
  p.moduleID = gnl2ModuleID;
  p.portID = port;
  p.flags = 1;
  // Called for either element, so it compares handles to learn which one is going. Each handle is
  // cleared on its own, and once both are null the virtual switch is told to forget the record,
  // which must happen before PortDisable lets the record be freed.
  p.preRemove = [](hxk_IOChainHandle self, hxk_PortID portID, void* priv) {
    auto* rec = static_cast<GNL2_ZVPort*>(priv);
    if (self == rec->inElem) {
      GNL2_LOG(3, "Removing input iochain for port[%x]", portID);
      rec->inElem = nullptr;
    } else {
      GNL2_LOG(3, "Removing output iochain for port[%x]", portID);
      rec->outElem = nullptr;
    }
    if (rec->inElem == nullptr && rec->outElem == nullptr) VSwitch_ClearPortGNL2Data(portID);
  };
  // Both elements carry the record as their private data, so the record has to outlive them.
  p.priv = zv;
  p.name = isUplink ? "gnl2-uplink-in" : "gnl2-leaf-in";
  p.chain = 0;
  p.rank = inRank;
  p.fn = isUplink ? GNL2UplinkInput : GNL2LeafInput;
  if ((st = hxk_IOChainInsert(&p, &zv->inElem)) != HXK_OK) {
    zv->inElem = nullptr;
    GNL2_ERR(st, "Failed to insert iochain");
    return st;
  }
  // Leaf input alone asks for headroom. If the platform refuses, the input element is taken out
  // again so that the port is not left hooked on one side.
  if (!isUplink && (st = hxk_IOChainSetHeadroomLen(zv->inElem, kLeafHeadroom)) != HXK_OK) {
    GNL2_ERR(st, "Could not set headroom length for input iochain");
    hxk_IOChainRemove(zv->inElem);
    return st;
  }
  p.name = isUplink ? "gnl2-uplink-out" : "gnl2-leaf-out";
  // The same property block serves the second insert; only name, chain, rank and function change,
  // so module, port, flags, removal callback and private data are shared by both elements.
  p.chain = 1;
  p.rank = outRank;
  p.fn = isUplink ? GNL2UplinkOutput : GNL2LeafOutput;
  if ((st = hxk_IOChainInsert(&p, &zv->outElem)) != HXK_OK) {
    zv->outElem = nullptr;
    GNL2_ERR(st, "Failed to insert iochain");
    hxk_IOChainRemove(zv->inElem);
    return st;
  }
  // The virtual switch gets the record last, when both elements are in place. From then on it can
  // pass the record to GNL2ForwardPolicy.
  if ((st = VSwitch_SetPortGNL2Data(port, zv)) != HXK_OK) {
    hxk_IOChainRemove(zv->outElem);
    hxk_IOChainRemove(zv->inElem);
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus PortDisable(hxk_Portset*, hxk_PortID port, void*) {
  // Undoes PortInit for one port in the order the pointers demand: first the elements, whose
  // callbacks still write to the record, then the storage slot, whose removal frees it. Ports that
  // are not ZV ports or have no record are passed over with HXK_OK.
  int isZV = 0;
  HXK_ReturnStatus st = hxk_PortIsZVPort(port, &isZV);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to know if port[#%x] is zvport", port);
    return HXK_OK;
  }
  if (!isZV) return HXK_OK;
  GNL2_LOG(3, "Disable iochains for port[%x]", port);
  GNL2_ZVPort* zv = nullptr;
  if (GNL2_IOCZVPortGet(port, false, &zv) != HXK_OK || zv == nullptr) return HXK_OK;
  if (zv->inElem && (st = hxk_IOChainRemove(zv->inElem)) != HXK_OK)
    GNL2_ERR(st, "Could not remove input iochain for port[%x]", port);
  if (zv->outElem && (st = hxk_IOChainRemove(zv->outElem)) != HXK_OK)
    GNL2_ERR(st, "Could not remove output iochain for port[%x]", port);
  hxk_NCSHandle ncs = nullptr;
  if ((st = hxk_PortGetNCS(port, &ncs)) != HXK_OK) return st;
  // The platform's remove callback frees the record.
  return hxk_NCSDataUnset(ncs, gnl2NcsHandle);
}

HXK_ReturnStatus PortEnableCB(hxk_Portset*, hxk_PortID port, void* data) {
  // Runs for each port that already exists when an instance registers. It returns HXK_OK even when
  // PortInit fails, so one port that cannot be hooked does not undo the registration of the whole
  // switch.
  auto* in = static_cast<GNL2_Instance*>(data);
  uint32_t key = 0;
  // The result needs no check: the key is set to 0 before anything can fail, and 0 has no trunk
  // bit.
  GNL2_IOCGetPortKey(port, &key);
  GNL2_Port* overlayPort = GNL2_GetPortFromNcsByPortID(port);
  // A trunk works through the reference ports of its overlay port, so without that port it is left
  // unhooked.
  if ((key & GNL2_KEY_TRUNK) && overlayPort == nullptr) {
    GNL2_ERR(kNotFound, "Failed to find GNL2 Port for trunk Port[0x%x]", port);
    return HXK_OK;
  }
  PortInit(in, port, overlayPort);
  return HXK_OK;
}

void PortEventEnableCB(hxk_SwitchPortID port, void*, void*) {
  // Goes from port to portset to name to instance. The name is used while the portset is still
  // held, and the portset is released before the instance lock is taken, so this path does not
  // hold both at once.
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 0, &ps);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to find portset for port[%x]", port);
    return;
  }
  const char* name = hxk_PortsetName(ps);
  GNL2_Instance* in = name ? GNL2_GetInstanceByName(name, 0) : nullptr;
  hxk_PortsetRelease(ps);
  if (in == nullptr) return;
  // PortInit changes the record and its handles, so it runs under the exclusive instance lock. The
  // reference from GNL2_GetInstanceByName keeps the instance until the unref at the end, which has
  // to come after the unlock.
  GNL2_InstanceLockExcl(in);
  GNL2_LOG(5, "Enabled event for port[%x]", port);
  st = PortInit(in, port, GNL2_GetPortFromNcsByPortID(port));
  GNL2_InstanceUnlockExcl(in);
  if (st != HXK_OK) GNL2_ERR(st, "Failed to install IOChains for port[%x]", port);
  GNL2_UnrefInstance(in);
}

}  // namespace

// ---- start and stop ----
HXK_ReturnStatus GNL2_OverlayActivate() {
  // Brings the module up in three steps: find the virtual switch, subscribe to port enable events,
  // register the storage client. Any step that fails goes through GNL2_OverlayDeactivate, which
  // undoes just the steps that were reached. The three module names are tried in turn and the
  // search stops at the first hit.
  char name[64];
  std::snprintf(name, sizeof name, "oznt-vswitch-%u", OZN_BUILD_NUMBER);
  // The virtual switch runs as this host's "ozn-vswitch".
  if (hxk_ModuleFindByName("oznt-vswitch", &vswitchModuleID) != HXK_OK &&
      hxk_ModuleFindByName(name, &vswitchModuleID) != HXK_OK &&
      hxk_ModuleFindByName("ozn-vswitch", &vswitchModuleID) != HXK_OK) {
    GNL2_OverlayDeactivate();
    return kNotFound;
  }
  // Events may arrive from here on, before the storage client exists. GNL2_IOCZVPortGet then
  // answers kNotFound because gnl2NcsRegistered is still false, and PortInit gives up on that
  // port.
  HXK_ReturnStatus st = hxk_NetEventPortEventSubscribe(0, HXK_PORT_EVENT_ENABLE, PortEventEnableCB, nullptr,
                                                       &portEnableHandle);
  if (st != HXK_OK) {
    portEnableHandle = nullptr;
    GNL2_ALWAYS_ERR(st, "Failed to subscribe to enable event");
    GNL2_OverlayDeactivate();
    return st;
  }
  char ncsName[64];
  std::snprintf(ncsName, sizeof ncsName, "%s.%u", "gnl2_ncs", OZN_BUILD_NUMBER);
  // GNL2RemoveNCS is handed over here as the remove callback, which makes the port's storage the
  // owner of each record put into it.
  hxk_NCSClientProps props{gnl2ModuleID, ncsName, HXK_NCS_TYPE_PORT, GNL2RemoveNCS};
  if ((st = hxk_NCSRegisterClient(&props, &gnl2NcsHandle)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to Register NCS client");
    GNL2_OverlayDeactivate();
    return st;
  }
  // Set only after the registration succeeded, since from now on GNL2_IOCZVPortGet uses the
  // handle.
  gnl2NcsRegistered = true;
  return HXK_OK;
}

void GNL2_OverlayDeactivate() {
  // Works from any stage of a start, because each part is undone only if its own flag or handle
  // says it was done. Flag and handles are reset even when the platform reports an error, so a
  // second call does nothing.
  if (gnl2NcsRegistered) {
    HXK_ReturnStatus st = hxk_NCSUnregisterClient(gnl2NcsHandle);
    if (st != HXK_OK) GNL2_ALWAYS_ERR(st, "NCS unregister failed");
  }
  gnl2NcsRegistered = false;
  gnl2NcsHandle = 0;
  if (portEnableHandle) {
    HXK_ReturnStatus st = hxk_NetEventPortEventUnsubscribe(portEnableHandle);
    if (st != HXK_OK) GNL2_ALWAYS_ERR(st, "Failed to unregister port enable netevent");
  }
  portEnableHandle = nullptr;
}

namespace {

// The instance is found again by its portset's name rather than trusted
// from the registration: a message may still be in flight while the
// instance is torn down.
void GNL2IOCPortsetEventCB(hxk_PortID port, uint64_t message, const void*, void*) {
  GNL2_LOG(5, "Received port[#%x] state update message: %lx", port, static_cast<unsigned long>(message));
  hxk_Portset* ps = nullptr;
  // The portset is held and the instance referenced until both kinds of message are handled; each
  // early return gives back what was taken so far.
  if (hxk_PortsetAcquireByPortID(port, 0, &ps) != HXK_OK) return;
  GNL2_Instance* in = GNL2_GetInstanceByName(hxk_PortsetName(ps), 0);
  if (in == nullptr) {
    hxk_PortsetRelease(ps);
    return;
  }
  if (message & kPortsetMsgMTU) {
    // The new MTU is read from the portset itself, as the message says only that something
    // changed.
    hxk_PortsetGetMTU(ps, &in->mtu);
    GNL2_LOG(3, "MTU changed to %u", in->mtu);
  }
  if (message & kPortsetMsgL2Addr) GNL2_ProcessL2AddrEvent(in, port, kPortsetMsgL2Addr, 0);
  hxk_PortsetRelease(ps);
  GNL2_UnrefInstance(in);
}

}  // namespace

HXK_ReturnStatus GNL2_IOCRegister(hxk_Portset* ps, GNL2_Instance* instance) {
  // Sets the forwarding policy, hooks the ports that already exist, then subscribes to portset
  // messages. If the policy is refused there is nothing to undo; later failures go through
  // GNL2_IOCUnregister, which copes with a half-finished registration.
  HXK_ReturnStatus st = VSwitch_FwdPolicySetGNL2(ps, GNL2ForwardPolicy);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to set gnl2 forward policy");
    return st;
  }
  if ((st = hxk_PortsetForAllPorts(ps, PortEnableCB, instance)) != HXK_OK) {
    GNL2_ERR(st, "Failed to enable iochains on existing ports");
    GNL2_IOCUnregister(ps, instance);
    return st;
  }
  st = hxk_PortsetRegisterMessageCB(ps, instance, kPortsetMsgMTU | kPortsetMsgL2Addr, GNL2IOCPortsetEventCB,
                                    &instance->psMessage);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to register portset message");
    // Must be null before the call below, or GNL2_IOCUnregister would try to unregister a handle
    // that was not handed out.
    instance->psMessage = nullptr;
    GNL2_IOCUnregister(ps, instance);
    return st;
  }
  GNL2_LOG(3, "GNL2 registered iochains");
  return st;
}

HXK_ReturnStatus GNL2_IOCUnregister(hxk_Portset* ps, GNL2_Instance* instance) {
  GNL2_LOG(5, "Unregister iochains");
  // Messages stop first, then the policy is withdrawn, and the ports come last: GNL2ForwardPolicy
  // reads the very records that PortDisable causes to be freed. A null instance is accepted and
  // merely skips the message part.
  if (instance != nullptr && instance->psMessage != nullptr) {
    hxk_PortsetUnregisterMessageCB(instance->psMessage);
    instance->psMessage = nullptr;
  }
  VSwitch_FwdPolicyClearGNL2(ps);
  HXK_ReturnStatus st = hxk_PortsetForAllPorts(ps, PortDisable, nullptr);
  if (st != HXK_OK) GNL2_ERR(st, "failed to disable iochains on every enabled ports");
  return st;
}

// ---- per-port records ----
HXK_ReturnStatus GNL2_IOCZVPortGet(uint32_t port, bool create, GNL2_ZVPort** out) {
  *out = nullptr;
  // Looks up the port's record and, if asked, creates it. `*out` is null on each failure. Callers
  // on teardown and read paths pass `create` as false so that they do not bring a record into
  // being for a port that had none.
  if (!gnl2NcsRegistered) return kNotFound;
  hxk_NCSHandle ncs = nullptr;
  HXK_ReturnStatus st = hxk_PortGetNCS(port, &ncs);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to get port[%x] NCS handle", port);
    return st;
  }
  uint64_t data = 0;
  // A slot that reads as 0 counts as empty, the same rule GNL2RemoveNCS follows.
  if (hxk_NCSDataGet(ncs, gnl2NcsHandle, &data) == HXK_OK && data != 0) {
    *out = reinterpret_cast<GNL2_ZVPort*>(data);
    return HXK_OK;
  }
  if (!create) return kNotFound;
  auto* zv = GNL2_New<GNL2_ZVPort>();
  if (zv == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate memory for new gnl2ZVPort");
    return HXK_NO_MEMORY;
  }
  // Ownership passes to the port's storage when this succeeds. If it fails the remove callback
  // does not know of the record, so it is freed here.
  if ((st = hxk_NCSDataSet(ncs, gnl2NcsHandle, reinterpret_cast<uint64_t>(zv))) != HXK_OK) {
    GNL2_ERR(st, "Failed to set NCS value for port[%x]", port);
    GNL2_Free(zv);
    return st;
  }
  GNL2_LOG(5, "Set gnl2 ncs for port[%x]", port);
  *out = zv;
  return HXK_OK;
}

HXK_ReturnStatus GNL2_IOCSetPortKey(uint32_t port, uint32_t key) {
  // Creates the record if need be, so a key can be set before the port is enabled and hooked. The
  // release store pairs with the acquire loads in the policy and the leaf paths, which read the
  // key as frames pass.
  GNL2_ZVPort* zv = nullptr;
  HXK_ReturnStatus st = GNL2_IOCZVPortGet(port, true, &zv);
  if (st == HXK_OK) __atomic_store_n(&zv->portKey, key, __ATOMIC_RELEASE);
  return st;
}

HXK_ReturnStatus GNL2_IOCClearPortKey(uint32_t port) {
  // A port without a record already reads as key 0, so none is created and the answer is HXK_OK
  // either way. With key 0 GNL2LeafInput lets frames through unstamped.
  GNL2_ZVPort* zv = nullptr;
  if (GNL2_IOCZVPortGet(port, false, &zv) == HXK_OK) __atomic_store_n(&zv->portKey, 0u, __ATOMIC_RELEASE);
  return HXK_OK;
}

HXK_ReturnStatus GNL2_IOCGetPortKey(uint32_t port, uint32_t* key) {
  *key = 0;
  GNL2_ZVPort* zv = nullptr;
  HXK_ReturnStatus st = GNL2_IOCZVPortGet(port, false, &zv);
  // No record means no key: the caller gets 0 and HXK_OK. Other errors are returned, also with the
  // key at 0.
  if (st == kNotFound) return HXK_OK;
  if (st == HXK_OK) *key = __atomic_load_n(&zv->portKey, __ATOMIC_ACQUIRE);
  return st;
}

HXK_ReturnStatus GNL2InitZVPort(GNL2_Port* port, uint32_t key) {
  GNL2_ZVPort* zv = nullptr;
  HXK_ReturnStatus st = GNL2_IOCZVPortGet(port->portID, true, &zv);
  if (st != HXK_OK) return st;
  // Port and instance are written before the key is stored with release order. A path that loads
  // the new key with acquire order therefore also sees the pointers that belong to it.
  zv->port = port;
  zv->instance = port->instance;
  __atomic_store_n(&zv->portKey, key, __ATOMIC_RELEASE);
  return HXK_OK;
}

void GNL2_DetachZVPort(uint32_t portID, uint32_t key) {
  GNL2_ZVPort* zv = nullptr;
  if (GNL2_IOCZVPortGet(portID, false, &zv) != HXK_OK) return;
  // The key goes first here: if it carries GNL2_KEY_DETACHED, GNL2LeafInput releases its frames
  // before it looks at the port. The record stays in storage and keeps its instance.
  __atomic_store_n(&zv->portKey, key, __ATOMIC_RELEASE);
  zv->port = nullptr;
}

// ---- packet fields ----
HXK_ReturnStatus GNL2_PktFlagsSet(hxk_Pkt* pkt, uint64_t handle, uint8_t flags) {
  // Replaces bits 32 to 39 and keeps the rest. With 0x2a00000005 stored, flags 0x01 give
  // 0x0100000005. The starting value is for packets that do not carry the attribute yet.
  uint64_t v = GNL2_ATTR_INITIAL;
  ozn_PktAttrGet(pkt, handle, &v);
  v = (v & ~(0xffull << 32)) | uint64_t(flags) << 32;
  return ozn_PktAttrSet(pkt, handle, v);
}

uint8_t GNL2_PktFlagsGet(hxk_Pkt* pkt, uint64_t handle) {
  uint64_t v = 0;
  // A packet without the attribute reads as flags 0, so callers cannot tell it from one whose
  // flags are all clear.
  if (ozn_PktAttrGet(pkt, handle, &v) != HXK_OK) return 0;
  return static_cast<uint8_t>(v >> 32);
}

HXK_ReturnStatus GNL2_PktRxEndpointIDSet(hxk_Pkt* pkt, uint16_t id) {
  uint64_t v = 0;
  ozn_PktAttrGet(pkt, GNL2_ATTR_OVERLAY, &v);
  // The endpoint takes seven bits from bit 22 up, so ID 3 is stored as 0xc00000, and an ID of 128
  // or more would lose its upper bits. Label and flags around it are kept.
  v = (v & ~(0x7full << 22)) | uint64_t(id & 0x7f) << 22;
  return ozn_PktAttrSet(pkt, GNL2_ATTR_OVERLAY, v);
}

HXK_ReturnStatus GNL2PktRXEndpointIDGet(hxk_Pkt* pkt, uint16_t* id) {
  uint64_t v = 0;
  HXK_ReturnStatus st = ozn_PktAttrGet(pkt, GNL2_ATTR_OVERLAY, &v);
  *id = st == HXK_OK ? static_cast<uint16_t>((v >> 22) & 0x7f) : GNL2_ENDPOINT_NONE;
  return st;
}

// ---- forwarding policy ----
hxk_Bool GNL2ForwardPolicy(uint32_t port, void* record, uint32_t mode, hxk_Pkt* pkt) {
  // Answers whether a port may take part in a frame's forwarding: mode 2 asks for it as the
  // source, other modes as a destination. A port without a record is refused. Counters are touched
  // only when detailed statistics are on and the instance is known.
  auto* zv = static_cast<GNL2_ZVPort*>(record);
  if (zv == nullptr) return HXK_FALSE;
  uint32_t key = __atomic_load_n(&zv->portKey, __ATOMIC_ACQUIRE);
  GNL2_Instance* in = zv->instance;
  bool detailed = GNL2_DETAILED() && in != nullptr;
  uint32_t v = NetworkKeyOf(pkt);
  if (mode == 2) {
    uint64_t svc = 0;
    // As a source a port passes if any one of these holds: the frame came from it, the service
    // attribute names it, the keys are equal, it is a hxknic port and the frame has no network, or
    // it is a trunk that is not detached.
    bool allow = hxk_PktSrcPortIDGet(pkt) == port ||
                 (ozn_PktAttrGet(pkt, GNL2_ATTR_SVC_TX, &svc) == HXK_OK && svc == port) || v == key ||
                 ((key & GNL2_KEY_HXKNIC) && (v & GNL2_KEY_NETWORK_MASK) == 0) ||
                 (key & (GNL2_KEY_DETACHED | GNL2_KEY_TRUNK)) == GNL2_KEY_TRUNK;
    if (!allow && detailed) in->stats.fwdSrcRefused++;
    return allow ? HXK_TRUE : HXK_FALSE;
  }
  bool allow;
  bool present = false;
  uint64_t attr = OverlayAttr(pkt, &present);
  uint32_t endpoint = static_cast<uint32_t>((attr >> 22) & 0x7f);
  GNL2_Port* p = zv->port;
  // The first rule that fits decides, so the endpoint comes before any network match. A frame
  // received for endpoint 3 is refused at a port tied to endpoint 1 even if both are on the same
  // network.
  if (present && endpoint != GNL2_ENDPOINT_NONE && p != nullptr && p->endpointID != endpoint) {
    allow = false;
  } else if ((v & 0x3f000000u) == 0 && v == key) {
    // Full equality, with the lower six flag bits clear, is the plain case and needs no masks.
    allow = true;
  } else if ((v | key) & GNL2_KEY_DETACHED) {
    allow = false;
  } else if (!(key & GNL2_KEY_TRUNK)) {
    // An ordinary port compares just the network part of the keys, so flag bits outside that mask
    // do not keep a frame from its own network.
    allow = (v & GNL2_KEY_NETWORK_MASK) == (key & GNL2_KEY_NETWORK_MASK);
  } else {
    // A trunk takes frames of any network except the internal kind, and except those sent by one
    // of the instance's own hxknics.
    allow = (v & GNL2_KEY_KIND_MASK) != GNL2_KEY_INTERNAL &&
            (in == nullptr || GNL2_GetHxknicByPortIDLocked(in, hxk_PktSrcPortIDGet(pkt)) == nullptr);
  }
  if (detailed) (allow ? in->stats.fwdDstAllowed : in->stats.fwdDstRefused)++;
  return allow ? HXK_TRUE : HXK_FALSE;
}

// ---- leaf paths ----
namespace {

void DropAtLeaf(hxk_PktListIter* it) {
  // Removing the packet leaves the iterator at the one that followed, so callers go on without
  // moving it; a move on top would skip a frame.
  hxk_Pkt* gone = nullptr;
  hxk_PktListIterRemovePkt(it, &gone);
  hxk_PktRelease(gone);
}

// A traced frame the leaf input keeps is looked at once more on its way.
void KeepAtLeaf(hxk_PktListIter* it, bool tf, GNL2_Port* port, bool trunk, uint32_t key) {
  // Result 0 means the trace wants the frame gone. Either way the iterator ends up at the next
  // frame, so the leaf input continues its loop straight after this call.
  if (tf && GNL2TFLeafInput(it, port, trunk, key) == 0) {
    DropAtLeaf(it);
    return;
  }
  hxk_PktListIterMove(it);
}

}  // namespace

HXK_ReturnStatus GNL2LeafInput(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  // The port's key decides how frames are treated. A detached port loses them all, a port with
  // neither network nor trunk bit lets them through untouched, an ordinary port has its own
  // network stamped on them, and a trunk keeps the network each frame already carries. The key is
  // loaded once, so a whole list is treated alike even if the key changes meanwhile.
  auto* zv = static_cast<GNL2_ZVPort*>(priv);
  uint32_t key = __atomic_load_n(&zv->portKey, __ATOMIC_ACQUIRE);
  if (key & GNL2_KEY_DETACHED) {
    hxk_PktListReleaseAllPkts(list);
    return HXK_OK;
  }
  if ((key & GNL2_KEY_NETWORK_MASK) == 0 && !(key & GNL2_KEY_TRUNK)) return HXK_OK;
  GNL2_Port* p = zv->port;
  GNL2_Instance* in = zv->instance;
  const bool trunk = (key & GNL2_KEY_TRUNK) != 0;
  const bool tfActive = GNL2_TraceflowActive();
  // Remembers the last network found, so a run of trunk frames for one network costs a single
  // table lookup.
  GNL2_Network* netCache = nullptr;
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    uint32_t k = NetworkKeyOf(pkt);
    uint64_t tfAttr = 0;
    const bool tf = tfActive && ozn_PktAttrGet(pkt, GNL2_ATTR_TRACEFLOW, &tfAttr) == HXK_OK;
    // Traced frames with bit 0 of the attribute clear are shown to the trace before any stamping;
    // KeepAtLeaf shows traced frames again afterwards.
    if (tf && !(tfAttr & 1u) && GNL2TFLeafInput(&it, p, trunk, k) == 0) {
      DropAtLeaf(&it);
      continue;
    }
    // Fetched anew because the trace call was given the iterator, not just the packet.
    pkt = hxk_PktListIterGetPkt(&it);
    // The frame brings its own network. The request bit is taken out of the flags so that it is
    // not acted on again, and the frame's VNI, not the port's, goes into the fast-path action.
    if (k & GNL2_PKTFLAG_REWRITE) {
      uint32_t vni = k & GNL2_KEY_VNI_MASK;
      hxk_PktVNISet(pkt, vni);
      GNL2_PktFlagsSet(pkt, GNL2_ATTR_OVERLAY, static_cast<uint8_t>((k & ~GNL2_PKTFLAG_REWRITE) >> 24));
      FC_AddFastPathAction(pkt, kFlowActionSetVNI, &vni, sizeof vni, nullptr);
      KeepAtLeaf(&it, tf, p, trunk, k);
      continue;
    }
    if (k & GNL2_PKTFLAG_PASSTHRU) {
      GNL2_LOG(5, "Passthrough pkt");
      KeepAtLeaf(&it, tf, p, trunk, k);
      continue;
    }
    if (p != nullptr && GNL2_DETAILED()) p->stats.in++;
    if (trunk) {
      // A trunk speaks for each network it carries through that network's
      // reference port and has no say in the others; frames of no network,
      // or of one not here, are the switch's alone.
      const uint32_t nk = k & GNL2_KEY_NETWORK_MASK;
      GNL2_Network* n = nullptr;
      // Network 0 is not looked up at all, which leaves `n` null and sends the frame on as it is.
      if (nk != 0) n = netCache && netCache->networkID == nk ? netCache : GNL2_GetNetworkFromHTLocked(in, nk);
      if (n == nullptr) {
        KeepAtLeaf(&it, tf, p, trunk, k);
        continue;
      }
      netCache = n;
      GNL2_Port* ref = p != nullptr ? GNL2_GetRefPortFromHTLocked(p, n->networkID) : nullptr;
      // Here the network is known. A trunk without a reference port for it may not send there, so
      // the frame is dropped, as it is when the control plane keeps it. The two low flag bits go
      // along as the frame carried them.
      if (ref == nullptr || !GNL2_CPPreInputPkt(ref, pkt, &it, GNL2_PktFlagsGet(pkt, GNL2_ATTR_OVERLAY) & 3u, tf)) {
        DropAtLeaf(&it);
        continue;
      }
      KeepAtLeaf(&it, tf, p, trunk, k);
      continue;
    }
    uint32_t vni = key & GNL2_KEY_VNI_MASK;
    // Read before the stamp below overwrites the flags, because the control plane wants the two
    // low bits as the frame arrived with them.
    const uint8_t sent = GNL2_PktFlagsGet(pkt, GNL2_ATTR_OVERLAY);
    hxk_PktVNISet(pkt, vni);
    // Whatever network the frame claimed, it leaves with the port's. If the flags cannot be
    // written the frame is dropped, since it would otherwise travel with the port's VNI but a
    // wrong or missing kind.
    if (GNL2_PktFlagsSet(pkt, GNL2_ATTR_OVERLAY, static_cast<uint8_t>((key & GNL2_KEY_KIND_MASK) >> 24)) != HXK_OK) {
      if (in) in->stats.flagFail++;
      hxk_Pkt* drop = nullptr;
      hxk_PktListIterRemovePkt(&it, &drop);
      hxk_PktRelease(drop);
      continue;
    }
    // A request answered here goes no further.
    if (p != nullptr && !GNL2_CPPreInputPkt(p, pkt, &it, sent & 3u, tf)) {
      hxk_Pkt* done = nullptr;
      hxk_PktListIterRemovePkt(&it, &done);
      hxk_PktRelease(done);
      continue;
    }
    // Reached only by frames that the control plane lets go on, so a request answered locally
    // leaves no fast-path action here.
    FC_AddFastPathAction(pkt, kFlowActionSetVNI, &vni, sizeof vni, nullptr);
    if (p != nullptr) GNL2_LeafProcessMcastPkt(p, pkt);
    KeepAtLeaf(&it, tf, p, trunk, k);
  }
  return HXK_OK;
}

HXK_ReturnStatus GNL2LeafOutput(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  auto* zv = static_cast<GNL2_ZVPort*>(priv);
  // Delivery to a port does not change frames: it counts them and lets the trace look at marked
  // ones. Without traceflow the list is not even walked.
  if (zv->port == nullptr) return HXK_OK;
  if (GNL2_DETAILED()) zv->port->stats.out += hxk_PktListGetCount(list);
  if (!GNL2_TraceflowActive()) return HXK_OK;
  const bool trunk = (__atomic_load_n(&zv->portKey, __ATOMIC_ACQUIRE) & GNL2_KEY_TRUNK) != 0;
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    uint64_t attr = 0;
    if (ozn_PktAttrGet(hxk_PktListIterGetPkt(&it), GNL2_ATTR_TRACEFLOW, &attr) == HXK_OK &&
        !GNL2TFLeafOutput(&it, trunk)) {
      DropAtLeaf(&it);
      continue;
    }
    hxk_PktListIterMove(&it);
  }
  return HXK_OK;
}

namespace {

void DropAt(hxk_PktListIter* it) {
  // Unlike DropAtLeaf this offers the packet to capture, which must happen before the release.
  // Here too the iterator is left at the next packet.
  hxk_Pkt* gone = nullptr;
  hxk_PktListIterRemovePkt(it, &gone);
  // Capture sees what the uplink paths drop.
  hxk_PktCapPkt(gone, 14, "reason", 10);
  hxk_PktRelease(gone);
}

// The packet at the iterator gives way to its copy.
void ReplaceAt(hxk_PktListIter* it, hxk_Pkt* copy) { hxk_PktListIterReplace(it, copy); }

// The number of bytes that are both part of the frame and directly readable: a frame of 1500 with
// 128 mapped gives 128, one of 60 gives 60. The uplink paths check it against the Ethernet header
// length before they go into the headers.
uint32_t MappedFrameLen(hxk_Pkt* pkt) { return std::min(hxk_PktFrameLenGet(pkt), hxk_PktFrameMappedLenGet(pkt)); }

}  // namespace

HXK_ReturnStatus GNL2McastLookup(GNL2_Network* network, hxk_Pkt* pkt, uint8_t* outerMac, uint32_t* outerIP) {
  // Multicast routing domains are not built: a network's group carries it.
  uint32_t group = network->mcastIP;
  // Writes both outputs only on success, so a caller must not use them after an error.
  if (group == 0) {
    GNL2_TERR(static_cast<HXK_ReturnStatus>(0xbad0039), "Multicast IP not set");
    return static_cast<HXK_ReturnStatus>(0xbad0039);
  }
  const uint8_t* b = GNL2_IPBytes(group);
  if (b[0] == 0 && b[1] == 0 && b[2] == 0) {
    // Head-end replication: the multicast proxy sends such frames, and a
    // switch without its controller sends those that let hosts find each
    // other.
    GNL2_Instance* in = network->instance;
    if (!GNL2_CPIsMcastProxyEnabled(network) &&
        !(in != nullptr && GNL2_IsInCDOMode(in) && GNL2_CDOAllowedPkt(in, pkt)))
      return static_cast<HXK_ReturnStatus>(0xbad0007);
  }
  std::memcpy(outerMac, network->mcastMAC, 6);
  *outerIP = group;
  return HXK_OK;
}

namespace {

// One batch of the uplink as the phases of its receive share it: the
// instance, what the last packets found (their network, hxknic, source
// verdict and learning) and the frames STT reassembly completed.
struct UplinkBatch {
  GNL2_Instance* in;
  GNL2_InstanceStats& is;
  hxk_PktListIter it;
  // Holds the last network found, which suits traffic that arrives in runs for one VNI.
  GNL2_Network* netCache = nullptr;
  // The last receiving hxknic. A unicast packet reuses it only if the address matches, while a
  // multicast packet takes whichever is here.
  GNL2_Hxknic* hxCache = nullptr;
  // `valid` means something only while `set` is true and source, destination and MAC all equal the
  // packet's.
  struct {
    bool set = false, valid = false;
    uint32_t src = 0, dst = 0;
    uint8_t mac[6] = {};
  } verdict{};
  // The last outer source address that proved not to be one of our hxknics, kept so that a run
  // from one sender is looked up once.
  uint32_t notLocal = 0;
  GNL2_LearnCache learn{};
  // Frames completed here are no longer in the caller's list; GNL2UplinkInput has to process them
  // and append them at the end.
  hxk_PktList assembled{};
};

// What a tunnel packet's outer headers say.
struct TunnelFacts {
  uint32_t vni = 0, srcIP = 0, dstIP = 0, type = 0;
  bool seg = false;
};

// How the batch goes on after a packet: past it, or at the packet now in
// its place (it was taken from the list).
enum class Step { kPast, kInPlace };

// A tunnel packet of the instance's VLAN, or a packet that goes on as it
// is (false: `*step` says how).
bool IsTunnelPacket(UplinkBatch& b, hxk_Pkt* pkt, TunnelFacts* t, Step* step) {
  *step = Step::kPast;
  // Packets of other VLANs are no concern of the overlay and go past untouched. Of the ways to
  // return false, only the short frame takes the packet from the list and so changes the step to
  // kInPlace.
  if (hxk_PktVlanIDGet(pkt) != b.in->vlanID) return false;
  uint32_t k = NetworkKeyOf(pkt);
  if (k & GNL2_PKTFLAG_PASSTHRU) {
    GNL2_LOG(5, "Pass through packet");
    if (GNL2_DETAILED()) b.is.passThrough++;
    return false;
  }
  uint32_t mapped = MappedFrameLen(pkt);
  // Has to come before the encapsulation test, which goes by the packet's headers.
  if (mapped < OZN_ETH_HLEN) {
    GNL2_TERR(HXK_FAILURE, "Drop frame mapped len too short:%d", int(mapped));
    b.is.shortFrames++;
    DropAt(&b.it);
    *step = Step::kInPlace;
    return false;
  }
  return GNL2_PktIsGNL2Encaped(pkt, &t->vni, &t->srcIP, &t->dstIP, &t->type, &t->seg);
}

// With source-VTEP validation: the sender is a known VTEP reaching one of
// our hxknics, with the MAC its segment says. The verdict holds for the
// packets after it of the same addresses.
bool SourceVtepValid(UplinkBatch& b, hxk_Pkt* pkt, const TunnelFacts& t) {
  auto& verdict = b.verdict;
  uint8_t outerSrcMac[OZN_ETH_ALEN] = {};
  hxk_PktCopyBytesOut(outerSrcMac, OZN_ETH_ALEN, offsetof(OZN_EthHdr, src), pkt);
  // A refusal is remembered just like an approval, and the counters below move only when a verdict
  // is made: ten packets in a row from one unknown sender add 1 to unknownSrc, not 10.
  if (!verdict.set || verdict.src != t.srcIP || verdict.dst != t.dstIP || std::memcmp(verdict.mac, outerSrcMac, 6)) {
    verdict.set = true;
    verdict.src = t.srcIP;
    verdict.dst = t.dstIP;
    std::memcpy(verdict.mac, outerSrcMac, 6);
    verdict.valid = false;
    GNL2GlobalVTEP* vtep = GNL2_GetVTEPByIPNonPreempt(b.in, t.srcIP);
    // The destination is looked up only for a known sender, so an unknown one is counted as such
    // whatever address it sent to.
    GNL2_Hxknic* local = vtep ? GNL2_GetHxknicByIPLocked(b.in, t.dstIP) : nullptr;
    if (vtep == nullptr) {
      b.is.unknownSrc++;
    } else if (local == nullptr) {
      GNL2_TERR(HXK_FAILURE, "Wrong IP address[" GNL2_IPFMT "] in pkt", GNL2_IPARG(t.dstIP));
      b.is.wrongDst++;
    } else if (vtep->segmentID == local->segmentID && std::memcmp(vtep->mac, outerSrcMac, 6) != 0) {
      b.is.macMismatch++;
    } else {
      verdict.valid = true;
    }
  }
  return verdict.valid;
}

// The network the packet is for and the hxknic that receives it: a known
// VNI, not our own endpoint's packet, to the network's group or one of our
// hxknics. False when the packet was dropped.
bool FindReceiver(UplinkBatch& b, hxk_Pkt* pkt, const TunnelFacts& t, GNL2_Network** nOut, GNL2_Hxknic** hOut) {
  GNL2_Instance* in = b.in;
  // The cached network is used only if its ID equals the VNI of this packet.
  GNL2_Network* n = b.netCache && b.netCache->networkID == t.vni ? b.netCache : GNL2_GetNetworkFromHTLocked(in, t.vni);
  if (n == nullptr) {
    GNL2_LOG(5, "VNI %d not applicable on this instance", int(t.vni));
    b.is.vniNotHere++;
    DropAt(&b.it);
    return false;
  }
  b.netCache = n;
  // A packet sent by one of our own endpoints has come back from the wire, as can happen with
  // multicast, and delivering it would duplicate the frame.
  if (t.srcIP != b.notLocal) {
    if (GNL2_Hxknic* own = GNL2_GetHxknicByIPLocked(in, t.srcIP)) {
      own->stats.looped++;
      DropAt(&b.it);
      return false;
    }
    b.notLocal = t.srcIP;
  }
  GNL2_Hxknic* h = nullptr;
  if (GNL2_IsMulticastIP(t.dstIP)) {
    if (t.dstIP != n->mcastIP) {
      GNL2_TERR(HXK_FAILURE, "Wrong multicast IP address[" GNL2_IPFMT "]", GNL2_IPARG(t.dstIP));
      n->stats.badDst++;
      DropAt(&b.it);
      return false;
    }
    // Group traffic is not addressed to one endpoint, so any hxknic can stand for the receiver:
    // the cached one, or else that of endpoint 0.
    h = b.hxCache ? b.hxCache : GNL2_GetHxknicByEndpointIDLocked(in, 0);
    if (h == nullptr) {
      GNL2_TERR(HXK_FAILURE, "No VTEPs on this instance");
      n->stats.badDst++;
      DropAt(&b.it);
      return false;
    }
    if (GNL2_DETAILED()) n->stats.mcastRecv++;
  } else {
    h = b.hxCache && b.hxCache->ip == t.dstIP ? b.hxCache : GNL2_GetHxknicByIPLocked(in, t.dstIP);
    if (h == nullptr) {
      GNL2_TERR(HXK_FAILURE, "No VTEP with IP address[" GNL2_IPFMT "]", GNL2_IPARG(t.dstIP));
      n->stats.badDst++;
      DropAt(&b.it);
      return false;
    }
    // Only unicast packets are marked with the receiving endpoint, which GNL2ForwardPolicy
    // compares with the port's. Multicast is left unmarked here, so that ports of the other
    // endpoints are not ruled out.
    if (GNL2_PktRxEndpointIDSet(pkt, h->endpointID) != HXK_OK) {
      GNL2_TERR(HXK_FAILURE, "Failed to set pkt rxEndpointID");
      DropAt(&b.it);
      return false;
    }
  }
  b.hxCache = h;
  *nOut = n;
  *hOut = h;
  return true;
}

// The inner frame in the packet's place: decapsulated, its nested VLAN tag
// stripped (or VLAN 0), told to the control plane and marked with its
// network. False when the packet was taken or dropped.
bool Decapsulate(UplinkBatch& b, GNL2_Network* n, GNL2_Hxknic* h, hxk_Pkt* pkt, const TunnelFacts& t) {
  if (GNL2_DETAILED()) {
    n->stats.recv++;
    h->stats.recv++;
  }
  // Counted while the packet is still in its tunnel, so the hxknic's port statistics see the outer
  // packet.
  hxk_PortUpdateDispatchStatsDir(h->portID, pkt, 0, 0);
  hxk_Pkt* out = nullptr;
  // Four outcomes: HXK_OK hands back a new packet that takes the old one's place, HXK_EALREADY
  // means the packet itself goes on, HXK_NOT_SUPPORTED takes it without counting a drop, and
  // anything else is a drop for both network and hxknic.
  HXK_ReturnStatus st = GNL2_DecapPktVTEP(n, h, pkt, &out, t.type, &b.learn);
  if (st == HXK_OK) {
    ReplaceAt(&b.it, out);
    pkt = out;
  } else if (st == HXK_NOT_SUPPORTED) {
    // Only control options: taken, not a drop.
    hxk_Pkt* taken = nullptr;
    hxk_PktListIterRemovePkt(&b.it, &taken);
    hxk_PktRelease(taken);
    return false;
  } else if (st != HXK_EALREADY) {
    n->stats.drops++;
    h->stats.drops++;
    DropAt(&b.it);
    return false;
  }
  OZN_Be16 tpid{};
  // By now `pkt` is the inner frame, so this reads the inner type and not that of the tunnel
  // packet.
  hxk_PktCopyBytesOut(tpid.b, sizeof tpid, offsetof(OZN_EthHdr, type), pkt);
  if (tpid.Get() == OZN_ETHERTYPE_VLAN) {
    hxk_Pkt* stripped = nullptr;
    if (OZN_VLANPktStripNestedTag(pkt, &stripped) != HXK_OK) {
      b.is.flagFail++;
      n->stats.drops++;
      h->stats.drops++;
      DropAt(&b.it);
      return false;
    }
    // Stripping may give a new packet or work on the one it got; only a different, non-null result
    // is put in the list.
    if (stripped != nullptr && stripped != pkt) {
      ReplaceAt(&b.it, stripped);
      pkt = stripped;
    }
  } else {
    // Without a nested tag the packet would still bear the VLAN of the tunnel network, which
    // IsTunnelPacket required, and the inner frame does not belong to it.
    hxk_PktVlanIDSet(pkt, 0);
  }
  GNL2_CPPostDecapPkt(n, h, pkt);
  hxk_PktVNISet(pkt, t.vni & GNL2_KEY_VNI_MASK);
  // The kind comes from the network's own ID and the VNI from the tunnel header. Together they
  // form the key that GNL2ForwardPolicy compares with each port's, so a frame that cannot be
  // marked is dropped.
  if (GNL2_PktFlagsSet(pkt, GNL2_ATTR_OVERLAY, static_cast<uint8_t>((n->networkID & GNL2_KEY_KIND_MASK) >> 24)) !=
      HXK_OK) {
    GNL2_TERR(HXK_FAILURE, "Failed to set pkt net key");
    b.is.copyFail++;
    n->stats.drops++;
    h->stats.drops++;
    DropAt(&b.it);
    return false;
  }
  return true;
}

// The iterator's packet: a tunnel packet for one of our networks becomes
// its inner frame; STT segments go to reassembly, BFD to its sessions.
Step ReceiveOne(UplinkBatch& b) {
  hxk_Pkt* pkt = hxk_PktListIterGetPkt(&b.it);
  TunnelFacts t;
  Step step;
  if (!IsTunnelPacket(b, pkt, &t, &step)) return step;
  // Validation comes before reassembly and BFD, so neither sees a packet whose source was refused.
  if (b.in->svtepValidation && !SourceVtepValid(b, pkt, t)) {
    DropAt(&b.it);
    return Step::kInPlace;
  }
  if (t.seg) {
    // Whole frames go through this path again once their last segment came.
    hxk_Pkt* s = nullptr;
    // The segment leaves the list before reassembly gets it. The finished frame turns up in
    // `assembled`, not here, hence kInPlace.
    hxk_PktListIterRemovePkt(&b.it, &s);
    uint32_t whole = 0;
    if (OZN_ReassemblePktSTT(b.in->sttFrags, &s, &b.assembled, &whole) == HXK_FAILURE) b.is.drops++;
    return Step::kInPlace;
  }
  // VNI 0 with the BFD encapsulation type belongs to the tunnel sessions. The handler gets the
  // iterator and sees to the packet, so the loop must not move on by itself.
  if (t.vni == 0 && t.type == b.in->bfd.encapType) {
    GNL2BFDReceive(b.in, &b.it);
    return Step::kInPlace;
  }
  if (GNL2_DETAILED()) b.is.overlayRecv++;
  GNL2_Network* n = nullptr;
  GNL2_Hxknic* h = nullptr;
  if (!FindReceiver(b, pkt, t, &n, &h)) return Step::kInPlace;
  return Decapsulate(b, n, h, pkt, t) ? Step::kPast : Step::kInPlace;
}

}  // namespace

HXK_ReturnStatus GNL2UplinkInput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* zv = static_cast<GNL2_ZVPort*>(priv);
  GNL2_Instance* in = zv->instance;
  // A record not yet tied to an instance lets the whole list pass unchanged.
  if (in == nullptr) return HXK_OK;
  UplinkBatch b{in, in->stats, {}};
  hxk_PktListInit(&b.assembled);
  hxk_PktListIterStart(list, &b.it);
  while (!hxk_PktListIterIsAtEnd(&b.it))
    if (ReceiveOne(b) == Step::kPast) hxk_PktListIterMove(&b.it);
  if (!hxk_PktListIsEmpty(&b.assembled)) {
    // Reassembled frames are still encapsulated, so they take the same way through a batch of
    // their own. What remains of them is appended, and thus follows the packets that arrived
    // whole.
    GNL2UplinkInput(self, port, &b.assembled, priv);
    hxk_PktListAppend(list, &b.assembled);
  }
  return HXK_OK;
}

HXK_ReturnStatus GNL2UplinkOutput(hxk_IOChainHandle, hxk_PortID uplink, hxk_PktList* list, void* priv) {
  // Each frame with a network needs three things before it can be tunnelled: the overlay port that
  // sent it, the network, and that port's hxknic as tunnel endpoint. If one is missing the frame
  // is dropped, as it must not reach the wire without its tunnel. The finished packet gets the
  // instance's VLAN, and replicas made by the control plane follow it.
  auto* zv = static_cast<GNL2_ZVPort*>(priv);
  GNL2_Instance* in = zv->instance;
  if (in == nullptr) return HXK_OK;
  GNL2_InstanceStats& is = in->stats;
  GNL2_Port* portCache = nullptr;
  // Shared by the whole list: each encapsulation gets the same two objects, so they must be
  // declared outside the loop.
  GNL2_VTEPXlate xlate{}, alt{};
  const bool tfActive = GNL2_TraceflowActive();
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    uint32_t k = NetworkKeyOf(pkt);
    uint64_t svc = 0, tfAttr = 0;
    // Stays 0 when the attribute is absent, which below means that the frame's source port counts.
    ozn_PktAttrGet(pkt, GNL2_ATTR_SVC_TX, &svc);
    const bool tf = tfActive && ozn_PktAttrGet(pkt, GNL2_ATTR_TRACEFLOW, &tfAttr) == HXK_OK;
    if (k & GNL2_PKTFLAG_PASSTHRU) {
      GNL2_LOG(5, "Pass through packet");
      if (GNL2_DETAILED()) is.passThrough++;
      if (tf && GNL2TFForwardObsv(pkt, in, GNL2_GetNetworkFromHTLocked(in, k & GNL2_KEY_NETWORK_MASK), nullptr,
                                  uplink) != HXK_OK) {
        DropAt(&it);
        continue;
      }
      hxk_PktListIterMove(&it);
      continue;
    }
    // Marked to stay on this host, so it is dropped here and not sent.
    if (k & GNL2_PKTFLAG_NO_UPLINK) {
      GNL2_TERR(static_cast<HXK_ReturnStatus>(0xbad0001), "Drop non-uplink pkt");
      DropAt(&it);
      continue;
    }
    uint32_t mapped = MappedFrameLen(pkt);
    if (mapped < OZN_ETH_HLEN) {
      GNL2_TERR(HXK_FAILURE, "Drop frame mapped len too short:%d", int(mapped));
      is.shortFrames++;
      DropAt(&it);
      continue;
    }
    if ((k & GNL2_KEY_NETWORK_MASK) == 0) {
      // Frames without a network go as they are, but for our tunnel
      // endpoints' BFD, which goes in a tunnel.
      if (!GNL2BFDSend(in, &it)) hxk_PktListIterMove(&it);
      continue;
    }
    if (GNL2_DETAILED()) is.overlaySent++;
    uint32_t src = hxk_PktSrcPortIDGet(pkt);
    GNL2_Port* p = nullptr;
    // The service port takes precedence in the lookup: with svc 0x30 and source 0x21 the record of
    // 0x30 is read, with svc 0 that of 0x21.
    if (portCache && (portCache->portID == svc || portCache->portID == src)) {
      p = portCache;
    } else {
      GNL2_ZVPort* szv = nullptr;
      if (GNL2_IOCZVPortGet(svc ? static_cast<uint32_t>(svc) : src, false, &szv) == HXK_OK && szv) p = szv->port;
    }
    if (p == nullptr) {
      is.drops++;
      DropAt(&it);
      continue;
    }
    portCache = p;
    // The port's own network is the usual case and saves a lookup. The sender may be a trunk,
    // whose frames carry other networks, so the IDs have to be compared.
    GNL2_Network* n = p->network && (p->network->networkID == (k & GNL2_KEY_NETWORK_MASK))
                          ? p->network
                          : GNL2_GetNetworkFromHTLocked(in, k & GNL2_KEY_NETWORK_MASK);
    if (n == nullptr) {
      is.drops++;
      DropAt(&it);
      continue;
    }
    if (GNL2_DETAILED()) n->stats.sent++;
    GNL2_Hxknic* h = p->hxknic;
    if (h == nullptr) {
      is.drops++;
      n->stats.drops++;
      DropAt(&it);
      continue;
    }
    if (GNL2_DETAILED()) h->stats.sent++;
    // 4094 is the highest usable VLAN ID, as 802.1Q reserves 4095. A larger value means the tunnel
    // network has no VLAN to send on.
    if (in->vlanID > 0xffe) {
      h->stats.noVlan++;
      is.drops++;
      n->stats.drops++;
      DropAt(&it);
      continue;
    }
    uint32_t type = GNL2_GetDstVTEPEncap(in, n, pkt);
    hxk_Pkt* out = nullptr;
    // Follows the same convention as the decapsulation: HXK_OK brings a new packet to put in the
    // list, HXK_EALREADY means `pkt` itself goes on, and the rest are drops.
    HXK_ReturnStatus st = GNL2_EncapPktVTEP(n, h, p, pkt, &out, type, &xlate, &alt);
    if (st == HXK_OK) {
      ReplaceAt(&it, out);
      pkt = out;
    } else if (st != HXK_EALREADY) {
      // Splitting a frame too large for the tunnel is not built.
      n->stats.drops++;
      h->stats.drops++;
      DropAt(&it);
      continue;
    }
    // Set after encapsulation so that it applies to the outer packet. The receiving side requires
    // its instance's VLAN in the same way.
    hxk_PktVlanIDSet(pkt, in->vlanID);
    hxk_PktList replicas;
    hxk_PktListInit(&replicas);
    bool consumed = false;
    // Dropping the original does not affect the replicas, which are sent all the same. The control
    // plane may thus replace one frame by several copies.
    if (!GNL2_CPPostEncapPkt(n, h, uplink, pkt, &replicas, type, &consumed) || consumed) {
      GNL2_LOG(5, "Dropping Original Packet, pktList length = %d", int(hxk_PktListGetCount(&replicas)));
      DropAt(&it);
    } else if (tf && GNL2TFForwardObsv(pkt, in, n, h, uplink) != HXK_OK) {
      DropAt(&it);
    } else {
      hxk_PktListIterMove(&it);
    }
    // A replica that cannot be observed stays behind; the others go out.
    while (hxk_Pkt* r = hxk_PktListPopFirstPkt(&replicas)) {
      // Runs until the replica list is empty, so each copy is either sent or released before the
      // next frame is taken up.
      if (tf && GNL2TFForwardObsv(r, in, n, h, uplink) != HXK_OK) {
        hxk_PktCapPkt(r, 14, "reason", 10);
        hxk_PktRelease(r);
        continue;
      }
      // Inserted before the iterator, a replica is not visited by the outer loop and so is not
      // encapsulated a second time. It lands right behind the original, or in its place if that
      // was dropped.
      hxk_PktListIterInsertPktBefore(&it, r);
    }
  }
  return HXK_OK;
}
