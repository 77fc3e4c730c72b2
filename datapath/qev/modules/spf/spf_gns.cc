// Service path module: the switch-property clients that follow each
// portset, the property callbacks that make instances and port records, and
// the insertion and removal of the module's IOChain elements.
#include <cstdio>
#include <cstring>

#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/portset_class.h"
#include "spf_int.h"

namespace ozn::spf {

namespace {

// Ties the service path to switch properties and to the packet chains. Activation and deactivation
// events, plus a walk over the portsets already present, keep one client record per portset name
// on a list guarded by gClientLock. The property callbacks registered through it turn "true" into
// an instance, a guest port or a service port, and a clear into its removal; setting a port
// property also connects the portset's spfPort if there is none yet. The IOChain half installs
// input and output elements in pairs, with the owning record as priv, so the pre-remove callbacks
// can drop the record's handles.
constexpr const char* kKeyEnabled = "com.talvor.ozn.spf.enabled";
constexpr const char* kKeyGvm = "com.talvor.ozn.spf.gvm";
constexpr const char* kKeySvm = "com.talvor.ozn.spf.svm";

// The property registrations of one portset, linked into gClients. A null client handle means that
// registration is not held, which lets one teardown routine serve complete and half-built records.
struct SPFGnsClientHandles {
  SPFGnsClientHandles* next;
  SPFGnsClientHandles* prev;
  char portsetName[128];
  hxk_GNSClient gvmClient;
  hxk_GNSClient svmClient;
  hxk_GNSClient psClient;
};

SPFGnsClientHandles* gClients;
// OZN_INVALID_LOCK doubles as the sign that the client list was never set up;
// SPF_GnsClientDeactivate stops there instead of taking the lock.
ozn_Spinlock gClientLock = OZN_INVALID_LOCK;
hxk_NetEventHandle gActivateSub;
hxk_NetEventHandle gDeactivateSub;

// Holds gClientLock for a scope, so early returns release it too. SPF_GnsClientDeactivate needs an
// inner block for this, because the lock must be released before it is destroyed.
struct ClientLock {
  ClientLock() { hxk_SpinlockLock(reinterpret_cast<hxk_Spinlock>(gClientLock)); }
  ~ClientLock() { hxk_SpinlockUnlock(reinterpret_cast<hxk_Spinlock>(gClientLock)); }
};

bool IsTrue(const void* value, uint32_t len) {
  // The store may or may not keep the text's terminator.
  if (value == nullptr) return false;
  const char* v = static_cast<const char*>(value);
  // The length is tested before v[4] is read, so a 4-byte value is not read past its end. "true"
  // with length 4 or with its terminator as length 5 passes; a longer text that merely starts with
  // "true" does not.
  return (len == 4 || (len == 5 && v[4] == '\0')) && std::memcmp(v, "true", 4) == 0;
}

// Creates the instance when the enabled property is set to "true". Other keys fall through with
// HXK_NOT_SUPPORTED. The property cannot be turned off by writing another value; only a clear
// reaches SPF_DeleteInstance.
HXK_ReturnStatus SPFPortsetPropSet(hxk_Portset* ps, const char* key, const void* value, uint32_t len) {
  HXK_ReturnStatus st = HXK_NOT_SUPPORTED;
  if (std::strcmp(key, kKeyEnabled) == 0) {
    if (!IsTrue(value, len)) {
      SPF_ERR("Try to set %s, only 'true' supported", key);
      return HXK_NOT_SUPPORTED;
    }
    SPFInstance* inst = nullptr;
    st = SPF_CreateInstance(ps, &inst);
    // Setting the property again on a configured portset counts as success and leaves the present
    // instance as it is.
    if (st == HXK_EXISTS) return HXK_OK;
  }
  SPF_LOG(0, "Set GNS portset property[%s] on portset[%s]", key, hxk_PortsetName(ps));
  return st;
}

// A failed delete is passed back to the caller, for example HXK_BUSY while guest or service ports
// still belong to the instance. Keys other than the enabled one are accepted and only logged.
HXK_ReturnStatus SPFPortsetPropClear(hxk_Portset* ps, const char* key) {
  if (std::strcmp(key, kKeyEnabled) == 0) {
    if (HXK_ReturnStatus st = SPF_DeleteInstance(ps); st != HXK_OK) {
      SPF_ERR("Failed to clear marrow property %s : %s", key, St(st));
      return st;
    }
  }
  SPF_LOG(0, "Cleared GNS portset property[%s] on portset[%s]", key, hxk_PortsetName(ps));
  return HXK_OK;
}

// Undoes what SPFPortPropSet did for the same key, and also serves as its rollback. There is no
// status to return, so a failed removal can only be logged.
void SPFPortPropClear(hxk_Portset* ps, hxk_PortID port, const char* key) {
  if (std::strcmp(key, kKeyGvm) == 0) {
    if (HXK_ReturnStatus st = SPF_GVMDisablePort(ps, port); st != HXK_OK)
      SPF_ERR("Failed to clear spf port %#x : %s", port, St(st));
  } else if (std::strcmp(key, kKeySvm) == 0) {
    if (HXK_ReturnStatus st = SPF_SVMRemove(ps, port); st != HXK_OK)
      SPF_ERR("Failed to remove service on port %#x : %s", port, St(st));
  }
  SPF_LOG(0, "Cleared port %#x property %s", port, key);
}

// Needs the portset's instance first, so the enabled property must take effect before any port
// property does. The key then picks the guest or the service role for the port.
HXK_ReturnStatus SPFPortPropSet(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value, uint32_t len) {
  SPF_LOG(0, "Set port %#x property %s", port, key);
  SPFInstance* inst = nullptr;
  HXK_ReturnStatus st = SPF_InstanceFindFromPortset(ps, &inst);
  if (st != HXK_OK) {
    SPF_ERR("Tried to configure SPF on port %#x where portset isn't configured", port);
    return st;
  }
  if (!IsTrue(value, len)) {
    SPF_ERR("Wrong value set for %s on port %#x, only expect 'true'", key, port);
    return HXK_BAD_PARAM;
  }
  if (std::strcmp(key, kKeyGvm) == 0) st = SPF_GVMEnablePort(ps, port);
  else if (std::strcmp(key, kKeySvm) == 0) st = SPF_InitSVM(ps, port);
  else st = HXK_BAD_PARAM;
  if (st != HXK_OK) return st;
  // The service-path port is connected lazily, when a port is configured and the instance has
  // none. Later ports find spfPort non-zero and skip this.
  if (inst->spfPort == 0) {
    uint32_t spfPort = 0;
    if ((st = SPFPort_Connect(ps, inst, kSpfPortMac, &spfPort)) != HXK_OK) {
      SPF_ERR("Failed to get to connect spfPort for ps %s : %s", hxk_PortsetName(ps), St(st));
      // Without a connected spfPort the port just configured is taken back, so a failed set leaves
      // no guest or service record counted in the instance.
      SPFPortPropClear(ps, port, key);
      return st;
    }
    inst->spfPort = spfPort;
    SPF_LOG(0, "Connected spfPort 0x%x for spf instance on portset %s", spfPort, hxk_PortsetName(ps));
  }
  return HXK_OK;
}

const hxk_GNSPortsetPropOps spfPortsetConfOps = {SPFPortsetPropSet, nullptr, SPFPortsetPropClear};
const hxk_GNSPortPropOps spfPortConfOps = {SPFPortPropSet, nullptr, nullptr, SPFPortPropClear};

// Walks gClients, so the caller must hold gClientLock, and keep holding it for as long as it uses
// the returned record.
SPFGnsClientHandles* SPFGnsGetClientHandlesByPSName(const char* name) {
  for (SPFGnsClientHandles* c = gClients; c; c = c->next)
    if (std::strncmp(c->portsetName, name, sizeof c->portsetName) == 0) return c;
  return nullptr;
}

// Skips null handles and nulls the ones it releases, so it also fits a record whose registration
// stopped halfway. The record itself stays allocated and, if linked, on the list.
void SPF_GnsPropUnregister(SPFGnsClientHandles* c) {
  SPF_LOG(0, "Unregistering GNS Prop CBs for ps %s", c->portsetName);
  if (c->psClient) hxk_GNSClientPortsetUnregister(c->psClient);
  if (c->gvmClient) hxk_GNSClientPortUnregister(c->gvmClient);
  if (c->svmClient) hxk_GNSClientPortUnregister(c->svmClient);
  c->psClient = c->gvmClient = c->svmClient = nullptr;
}

// Each step runs only if the one before succeeded, and key follows along so that the error line
// names the property that failed. A failed handle is nulled, since SPF_GnsPropUnregister takes
// non-null to mean registered. Earlier handles are left for the caller to release.
HXK_ReturnStatus SPF_GnsPropRegister(const char* name, SPFGnsClientHandles* c) {
  SPF_LOG(0, "Registering GNS Prop CBs for ps %s", name);
  HXK_ReturnStatus st = hxk_GNSClientPortsetRegister(&c->psClient, name, kKeyEnabled, &spfPortsetConfOps, 0);
  const char* key = kKeyEnabled;
  if (st != HXK_OK) c->psClient = nullptr;
  if (st == HXK_OK && (st = hxk_GNSClientPortRegister(&c->gvmClient, name, key = kKeyGvm, &spfPortConfOps)) != HXK_OK)
    c->gvmClient = nullptr;
  if (st == HXK_OK && (st = hxk_GNSClientPortRegister(&c->svmClient, name, key = kKeySvm, &spfPortConfOps)) != HXK_OK)
    c->svmClient = nullptr;
  if (st != HXK_OK) SPF_ERR("Failed to register %s callback : %s", key, St(st));
  return st;
}

// The lock covers the lookup, the registration and the linking, so two activations of the same
// portset cannot both register. The record joins the list only once all three clients are in
// place.
HXK_ReturnStatus SPFGnsRegisterClients(const char* name) {
  ClientLock lock;
  if (SPFGnsGetClientHandlesByPSName(name)) {
    SPF_LOG(0, "Clients already registered for ps %s", name);
    return HXK_EXISTS;
  }
  auto* c = static_cast<SPFGnsClientHandles*>(Alloc(sizeof(SPFGnsClientHandles)));
  if (c == nullptr) {
    SPF_ERR("Failed to allocate GNS client handles : %s", St(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  hxk_Strlcpy(c->portsetName, name, sizeof c->portsetName);
  if (HXK_ReturnStatus st = SPF_GnsPropRegister(name, c); st != HXK_OK) {
    SPF_ERR("Failed to register GNS Props CBs for ps %s : %s", name, St(st));
    SPF_GnsPropUnregister(c);
    Free(c);
    return st;
  }
  // Pushed at the head. prev needs no store because Alloc returns zeroed memory, and a null prev
  // is how Unlink recognises the head.
  c->next = gClients;
  if (gClients) gClients->prev = c;
  gClients = c;
  return HXK_OK;
}

void Unlink(SPFGnsClientHandles* c) {
  if (c->prev) c->prev->next = c->next;
  else gClients = c->next;
  if (c->next) c->next->prev = c->prev;
}

// Run for portsets that exist when the module loads. One without a readable class name, or of a
// class other than "vswitch", returns HXK_OK, so being skipped is not reported as an error.
HXK_ReturnStatus SPFGnsRegisterClientsCB(hxk_Portset* ps, void*) {
  char cls[64];
  HXK_ReturnStatus st = hxk_PortsetLookupGNSClassName(ps, cls, sizeof cls);
  if (st != HXK_OK) {
    SPF_LOG(0, "Skipping GNS Prop registration for ps %s: %s", hxk_PortsetName(ps), St(st));
    return HXK_OK;
  }
  if (std::strcmp(cls, "vswitch") != 0) {
    SPF_LOG(0, "Skipping GNS prop registration for portset class %s", cls);
    return HXK_OK;
  }
  return SPFGnsRegisterClients(hxk_PortsetName(ps));
}

void SPFVswitchActivateCB(hxk_Portset* ps, void*, void*) {
  if (ps == nullptr) return;
  if (HXK_ReturnStatus st = SPFGnsRegisterClients(hxk_PortsetName(ps)); st != HXK_OK)
    SPF_ERR("Failed to register CBs for GNS Props, ps %s : %s", hxk_PortsetName(ps), St(st));
}

// Finding, unregistering, unlinking and freeing happen under one hold of the lock, so nobody else
// can find the record halfway through.
void SPFVswitchDeactivateCB(hxk_Portset* ps, void*, void*) {
  if (ps == nullptr) return;
  ClientLock lock;
  SPFGnsClientHandles* c = SPFGnsGetClientHandlesByPSName(hxk_PortsetName(ps));
  if (c == nullptr) {
    SPF_LOG(0, "Clients not registered for ps %s", hxk_PortsetName(ps));
    return;
  }
  SPF_GnsPropUnregister(c);
  Unlink(c);
  Free(c);
}

}  // namespace

// Builds the lock, then both subscriptions, then the walk; the first failure skips the rest and
// SPF_GnsClientDeactivate removes what was built. gLockProps must be filled in before this is
// called, as the lock is created from it.
HXK_ReturnStatus SPF_GnsClientActivate() {
  gClients = nullptr;
  HXK_ReturnStatus st = ozn_SpinlockCreate("spf_gns_client", 1, &gLockProps, &gClientLock);
  char name[64];
  if (st != HXK_OK) {
    gClientLock = OZN_INVALID_LOCK;
    SPF_ERR("Failed to create gns client lock : %s", St(st));
  } else if (std::snprintf(name, sizeof name, "com.talvor.ozn.vswitch.activate.%u", OZN_BUILD_NUMBER),
             (st = hxk_NetEventPortsetEventSubscribe(nullptr, name, SPFVswitchActivateCB, nullptr, &gActivateSub)) !=
                 HXK_OK) {
    gActivateSub = nullptr;
    SPF_ERR("Failed to subscribe to Portset Activate Event : %s", St(st));
  } else if (std::snprintf(name, sizeof name, "com.talvor.ozn.vswitch.deactivate.%u", OZN_BUILD_NUMBER),
             (st = hxk_NetEventPortsetEventSubscribe(nullptr, name, SPFVswitchDeactivateCB, nullptr,
                                                     &gDeactivateSub)) != HXK_OK) {
    gDeactivateSub = nullptr;
    SPF_ERR("Failed to subscribe to Portset Deactivate Event : %s", St(st));
  } else if (!isLiveUpgrade && (st = hxk_PortsetForAllPortsets(2, SPFGnsRegisterClientsCB, nullptr)) != HXK_OK) {
    SPF_ERR("Failed to register CBs for active portsets : %s", St(st));
  }
  if (st != HXK_OK) SPF_GnsClientDeactivate();
  return st;
}

// Works from any stage SPF_GnsClientActivate can reach. Subscriptions go first so that no later
// activation adds clients while the list is drained; the lock goes last because draining needs it.
void SPF_GnsClientDeactivate() {
  if (gActivateSub) hxk_NetEventPortsetEventUnsubscribe(gActivateSub);
  if (gDeactivateSub) hxk_NetEventPortsetEventUnsubscribe(gDeactivateSub);
  gActivateSub = gDeactivateSub = nullptr;
  if (gClientLock == OZN_INVALID_LOCK) return;
  {
    ClientLock lock;
    while (SPFGnsClientHandles* c = gClients) {
      SPF_GnsPropUnregister(c);
      Unlink(c);
      Free(c);
    }
  }
  ozn_SpinlockDestroy(&gClientLock);
  gClientLock = OZN_INVALID_LOCK;
}

// ---- IOChains ----

namespace {

// Fills in one element. The rank gets the build number appended, like the event names, and lives
// in a stack buffer that is valid until this function returns. On failure *out is null, so callers
// can treat non-null as installed.
HXK_ReturnStatus Insert(hxk_PortID port, const char* name, uint32_t chain, const char* rank, hxk_IOChainFn fn,
                        hxk_IOChainPreRemoveFn pre, void* priv, hxk_IOChainHandle* out) {
  char r[64];
  std::snprintf(r, sizeof r, "%s.%u", rank, OZN_BUILD_NUMBER);
  hxk_IOChainInsertProps p{};
  p.moduleID = gModuleID;
  p.portID = port;
  p.name = name;
  p.chain = chain;
  p.flags = 9;
  p.rank = r;
  p.fn = fn;
  p.preRemove = pre;
  p.priv = priv;
  HXK_ReturnStatus st = hxk_IOChainInsert(&p, out);
  if (st != HXK_OK) *out = nullptr;
  return st;
}

// Installs both elements or neither: when the output insertion fails, the input element is removed
// again. The handles are written straight into the owning record through in and out.
HXK_ReturnStatus InsertPair(hxk_PortID port, const char* inName, const char* outName, const char* inRank,
                            const char* outRank, hxk_IOChainFn inFn, hxk_IOChainFn outFn, hxk_IOChainPreRemoveFn pre,
                            void* priv, hxk_IOChainHandle* in, hxk_IOChainHandle* out) {
  HXK_ReturnStatus st = Insert(port, inName, HXK_IOCHAIN_INPUT, inRank, inFn, pre, priv, in);
  if (st == HXK_OK && (st = Insert(port, outName, HXK_IOCHAIN_OUTPUT, outRank, outFn, pre, priv, out)) != HXK_OK) {
    hxk_IOChainRemove(*in);
    *in = nullptr;
  }
  if (st != HXK_OK) SPF_ERR("Failed to insert iochain on port[%#x] : %s", port, St(st));
  return st;
}

// Forgets a handle before the element goes, so the pre-remove callback
// (which runs inside the removal) finds it gone already.
void RemoveElem(hxk_IOChainHandle* h) {
  hxk_IOChainHandle e = *h;
  *h = nullptr;
  if (e) hxk_IOChainRemove(e);
}

// Called while an element is being removed. If that was started elsewhere, self still matches a
// handle and is cleared here. Once both handles are null the record's port number is zeroed too.
void SPFPreRemoveGVM(hxk_IOChainHandle self, hxk_PortID port, void* priv) {
  auto* g = static_cast<SPFGVMPort*>(priv);
  if (self == g->in) {
    SPF_LOG(5, "Removing input iochain for port[%#x]", port);
    g->in = nullptr;
  } else if (self == g->out) {
    SPF_LOG(5, "Removing output iochain for port[%#x]", port);
    g->out = nullptr;
  }
  if (g->in == nullptr && g->out == nullptr) g->port = 0;
}

void SPFPreRemoveSVM(hxk_IOChainHandle self, hxk_PortID port, void* priv) {
  auto* s = static_cast<SPFSVMPort*>(priv);
  if (self == s->in) {
    SPF_LOG(5, "Removing input iochain for svm port[%x]", port);
    s->in = nullptr;
  } else if (self == s->out) {
    SPF_LOG(5, "Removing output iochain for svm port[%x]", port);
    s->out = nullptr;
  }
}

// Matches the element against the instance's two handles. Unlike the guest callback it leaves the
// port number alone; spfPort is reset by SPFPort_Disconnect.
void SPFPreRemoveSPFPort(hxk_IOChainHandle self, hxk_PortID, void* priv) {
  auto* inst = static_cast<SPFInstance*>(priv);
  if (self == inst->spfIn) inst->spfIn = nullptr;
  else if (self == inst->spfOut) inst->spfOut = nullptr;
}

}  // namespace

HXK_ReturnStatus SPF_GVMPortAddIOChain(hxk_PortID port, SPFGVMPort* g) {
  if (g->in) {
    SPF_ERR("IOChain already installed on port[%#x]", port);
    return HXK_BAD_PARAM;
  }
  SPF_LOG(5, "Adding iochain for spf port[%#x]", port);
  return InsertPair(port, "SPF-GVM-in", "SPF-GVM-out", "SPF_GVM_INPUT", "SPF_GVM_OUTPUT", SPFGVMPortInput,
                    SPFGVMPortOutput, SPFPreRemoveGVM, g, &g->in, &g->out);
}

void SPF_GVMRemovePortIOChain(SPFGVMPort* g) {
  SPF_LOG(5, "Removing iochain for spf port[%x]", g->port);
  // Removing the second element makes SPFPreRemoveGVM see both handles null and zero g->port, so
  // the number is saved here and put back afterwards.
  uint32_t port = g->port;
  RemoveElem(&g->in);
  RemoveElem(&g->out);
  g->port = port;
}

HXK_ReturnStatus SPF_SVMPortAddIOChain(hxk_PortID port, SPFSVMPort* s) {
  if (s->in || s->out) {
    SPF_ERR("IOChain already installed on svm port[%x]", port);
    return HXK_BAD_PARAM;
  }
  SPF_LOG(5, "Adding iochain for svm port[%#x]", port);
  return InsertPair(port, "SPF-SVM-in", "SPF-SVM-out", "SPF_SVM_INPUT", "SPF_SVM_OUTPUT", SPFSVMPortInput,
                    SPFSVMPortOutput, SPFPreRemoveSVM, s, &s->in, &s->out);
}

void SPF_SVMPortIOChainRemove(SPFSVMPort* s) {
  // Nothing is left to remove when the elements were already taken out from elsewhere and
  // SPFPreRemoveSVM cleared both handles.
  if (s->in == nullptr && s->out == nullptr) {
    SPF_ERR("iochain already removed on svm port[%x]", s->port);
    return;
  }
  SPF_LOG(5, "Removing iochain for svm port[%x]", s->port);
  RemoveElem(&s->in);
  RemoveElem(&s->out);
}

// Uses the same rank names as the guest elements, but with its own packet functions and with the
// instance, not a port record, as priv.
HXK_ReturnStatus SPF_SPFPortAddIOChain(hxk_PortID port, SPFInstance* inst) {
  SPF_LOG(5, "Adding iochain for SPF port[%#x]", port);
  return InsertPair(port, "SPF-spfPort-in", "SPF-spfPort-out", "SPF_GVM_INPUT", "SPF_GVM_OUTPUT", SPFPortInput,
                    SPFPortOutput, SPFPreRemoveSPFPort, inst, &inst->spfIn, &inst->spfOut);
}

void SPF_SPFPortRemoveIOChain(SPFInstance* inst) {
  if (inst->spfIn == nullptr && inst->spfOut == nullptr) {
    SPF_LOG(5, "Iochain already removed on SPF port[%x]", inst->spfPort);
    return;
  }
  SPF_LOG(5, "Removing iochain for SPF port[%x]", inst->spfPort);
  RemoveElem(&inst->spfIn);
  RemoveElem(&inst->spfOut);
}

}  // namespace ozn::spf
