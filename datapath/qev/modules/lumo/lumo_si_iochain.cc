// Service-insertion stages on switch ports and the per-port record that
// holds them. A guest port gets classifier stages before and after the
// switch on both chains; a service-VM port gets the proxy's pair and its
// proxy instance. The record lives in the port's client storage and goes
// with it.
#include <cstdio>
#include <cstring>

#include "hxk/module.h"
#include "hxk/portset_class.h"
#include "lumo_core_build.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_port.h"
#include "lumo_si_class.h"
#include "lumo_si_proxy.h"

namespace lumo {

// Puts packet stages on a port's input and output chains, takes them off again, and keeps their
// handles in a record stored under this client handle. Activation registers the handle and must
// come first, since record lookups go through it. An install makes the record, checks the port's
// kind, inserts the stages with the record as their private pointer, and then writes the port's
// marker properties; a failing step takes the stages back out. Packets reach the classifier or the
// proxy through that pointer. When the port's storage goes, RemoveNCS releases both and frees the
// record.
hxk_NCSClient pelixPortNcsHandle;

namespace {

constexpr int kPortMode = 2;
constexpr uint32_t kStageFlags = 9;
constexpr uint32_t kProxyMappedLen = 152;
constexpr uint32_t kPersistent = 8;
constexpr uint32_t kEnabledFlag = 0x4;
constexpr const char* kSpMacKey = "com.talvor.ozn.spf.spmac";
constexpr const char* kEnabledKey = "com.talvor.ozn.spf.enabled";
constexpr const char* kGvmKey = "com.talvor.ozn.spf.gvm";
constexpr const char* kSvmKey = "com.talvor.ozn.spf.svm";
// An array rather than a pointer, so that sizeof gives the 5 bytes of the text with its
// terminator, which is the length SetFlag writes.
constexpr char kTrue[] = "true";

// Indexes PelixPort::stage and kRemoveFailure, and the first four follow the order of
// kGuestStages, so these lists must change together. A guest port fills slots 0 to 3, a service-VM
// port 0 and 1. RemoveSlots takes a count from slot 0, so the slots an install fills have to come
// first.
enum Slot : uint32_t { kSlotIn = 0, kSlotOut, kSlotPostIn, kSlotPostOut, kSlotDummyIn, kSlotDummyOut, kSlots };

struct StageDesc {
  const char* chainName;
  uint32_t chain;
  const char* base;
  hxk_IOChainFn fn;
  // Format string that gets the port number and then the status text, in that order.
  const char* insertFailure;
};

HXK_ReturnStatus PreGVM2S(hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void*);
HXK_ReturnStatus PreS2GVM(hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void*);
HXK_ReturnStatus PostGVM(hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void*);
HXK_ReturnStatus PreSVM2S(hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void*);
HXK_ReturnStatus PreS2SVM(hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void*);

constexpr StageDesc kGuestStages[4] = {
    {"pelix-pre-gvm2s", HXK_IOCHAIN_INPUT, "PELIX_GVM_INPUT_PRE", PreGVM2S,
     "Pelix Classifier: Failed to insert input IOChain on port (%u): %s\n"},
    {"pelix-pre-s2gvm", HXK_IOCHAIN_OUTPUT, "PELIX_GVM_OUTPUT_PRE", PreS2GVM,
     "Pelix Classifier: Failed to insert reverse input IOChain on port (%u): %s\n"},
    {"pelix-post-gvm2s", HXK_IOCHAIN_INPUT, "PELIX_GVM_INPUT_POST", PostGVM,
     "Pelix Classifier: Failed to insert output IOChain on port %d: %s\n"},
    {"pelix-post-s2gvm", HXK_IOCHAIN_OUTPUT, "PELIX_GVM_OUTPUT_POST", PostGVM,
     "Pelix Classifier: Failed to insert reverse output IOChain on port %d: %s\n"},
};
constexpr StageDesc kSvmStages[2] = {
    {"pelix-pre-svm2s", HXK_IOCHAIN_INPUT, "PELIX_PROXY_INPUT", PreSVM2S,
     "Pelix Classifier: Failed to insert input IOChain on port (%u): %s\n"},
    {"pelix-pre-s2svm", HXK_IOCHAIN_OUTPUT, "PELIX_PROXY_OUTPUT", PreS2SVM,
     "Pelix Classifier: Failed to insert reverse input IOChain on port (%u): %s\n"},
};
constexpr const char* kRemoveFailure[kSlots] = {
    "Pelix Classifier: Failed to remove input Pelix IOChain on port %u: %s\n",
    "Pelix Classifier: Failed to remove reverse input Pelix IOChain on port %u: %s\n",
    "Pelix Classifier: Failed to remove ouput Pelix IOChain on port %u: %s\n",
    "Pelix Classifier: Failed to remove reverse ouput Pelix IOChain on port %u: %s\n",
    "Pelix Classifier: Failed to remove dummy input Pelix IOChain on port %u: %s\n",
    "Pelix Classifier: Failed to remove dummy ouput Pelix IOChain on port %u: %s\n",
};

void PreRemove(hxk_IOChainHandle self, hxk_PortID, void* priv);

// A slot that holds its stage already (the key set again) keeps it: a
// second element would run the port's packets through the stage twice.
HXK_ReturnStatus Insert(uint32_t port, const StageDesc& d, PelixPort* rec, hxk_IOChainHandle* out) {
  if (*out) return HXK_OK;
  // Holds the longest base, 21 characters, with a dot, ten digits and the terminator, 33 bytes in
  // all. Build 7 would give PELIX_GVM_INPUT_PRE.7.
  char rank[96];
  // The core's build names the stages' ranks.
  snprintf(rank, sizeof rank, "%s.%u", d.base, LumoCoreBuild());
  hxk_IOChainInsertProps p{};
  p.moduleID = gLumo.module;
  p.portID = port;
  p.name = d.chainName;
  p.chain = d.chain;
  p.flags = kStageFlags;
  p.rank = rank;
  p.fn = d.fn;
  p.preRemove = PreRemove;
  // The stage function and PreRemove both get this record, so it must outlive the stage.
  p.priv = rec;
  HXK_ReturnStatus st = hxk_IOChainInsert(&p, out);
  // The slot is made null on failure, whatever the call left in it, so that a later install tries
  // again and removal skips it.
  if (st != HXK_OK) {
    *out = nullptr;
    hxk_LogLevel(gLumo.log, 4, d.insertFailure, port, hxk_StatusToString(st));
  }
  return st;
}

// The proxy's copy of a stage handle, for the slots it keeps.
void ClearProxyCopy(PelixPort* rec, uint32_t slot) {
  PelixProxyInstance* p = rec->proxy;
  if (!p) return;
  if (slot == kSlotIn) p->inputChain = nullptr;
  if (slot == kSlotOut) p->outputChain = nullptr;
  if (slot == kSlotDummyIn) p->dummyInput = nullptr;
  if (slot == kSlotDummyOut) p->dummyOutput = nullptr;
}

// Removes the stages of the slots given, latest first.
void RemoveSlots(uint32_t port, PelixPort* rec, uint32_t count) {
  // Counts down without the unsigned index wrapping inside the body: a count of 2 visits slots 1
  // and 0, a count of 0 visits none.
  for (uint32_t i = count; i-- > 0;) {
    hxk_IOChainHandle h = rec->stage[i];
    if (!h) continue;
    // Emptied before the removal, so PreRemove, which looks the handle up in the slots, finds
    // nothing left to clear.
    rec->stage[i] = nullptr;
    ClearProxyCopy(rec, i);
    LUMOPelixIOChainStageRemove(port, h);
  }
}

// Insert registers this with each stage. It finds the slot by handle and empties it there and in
// the proxy, so that no dead handle is used or removed later.
void PreRemove(hxk_IOChainHandle self, hxk_PortID, void* priv) {
  auto* rec = static_cast<PelixPort*>(priv);
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (rec->stage[i] != self) continue;
    rec->stage[i] = nullptr;
    ClearProxyCopy(rec, i);
  }
}

HXK_ReturnStatus SetData(uint32_t port, const char* key, const void* value, uint32_t len, bool persistent) {
  return hxk_GNSPortDataSet(port, key, value, len, persistent ? kPersistent : HXK_GNS_PROP_VOLATILE);
}
HXK_ReturnStatus SetFlag(uint32_t port, const char* key) {
  // The flag is persistent only when the port is enabled at this moment; on a port that is not, or
  // whose flags cannot be read, it is volatile.
  return SetData(port, key, kTrue, sizeof kTrue, LUMOPelixPortIsEnabled(port));
}

// "enabled" (a failure is only logged), then the role marker; a marker
// that cannot be written takes "enabled" and `alsoClear` away again.
HXK_ReturnStatus WriteMarkers(uint32_t port, const char* role, const char* roleFailure, const char* alsoClear) {
  if (SetFlag(port, kEnabledKey) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: failed to set SPF property for port 0x%x\n", port);
  }
  HXK_ReturnStatus st = SetFlag(port, role);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, roleFailure, port);
    hxk_GNSPortDataClear(port, kEnabledKey);
    // The guest install passes its MAC key here, as that property is written before the markers;
    // the service-VM install has no such key and passes null.
    if (alsoClear) hxk_GNSPortDataClear(port, alsoClear);
  }
  return st;
}

// The client's remove hook, given the pointer that LUMOGetPelixPort stored as an integer. The
// record holds its classifier and its proxy, so both are let go before the record's own memory.
void RemoveNCS(hxk_NCSClient, uint64_t data) {
  auto* rec = reinterpret_cast<PelixPort*>(data);
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: deleting pelix port\n");
  if (rec->classifier) {
    LUMO_PELIX_DP(6, "Pelix Classifier: releasing classifier %p on port %p\n", static_cast<void*>(rec->classifier),
                  static_cast<void*>(rec));
    LUMOPelixClassifierPortRelease(rec->classifier);
  } else {
    LUMO_PELIX_DP(6, "Pelix Classifier: no classifier to release for port %p\n", static_cast<void*>(rec));
  }
  if (rec->proxy) {
    // Liveness cleanup and the unregister call both need the proxy still in being, the second for
    // its MAC and port number, so the free has to come last.
    LUMOPelixLivenessCleanup(rec->proxy);
    LUMO_PELIX_DP(6, "Pelix Classifier: releasing proxy %p on port %p\n", static_cast<void*>(rec->proxy),
                  static_cast<void*>(rec));
    LUMOPelixProxyUnregister(rec->proxy->mac, rec->proxy->portID);
    LUMOPelixProxyFree(&rec->proxy);
  } else {
    LUMO_PELIX_DP(6, "Pelix Classifier: no proxy to release for port %p\n", static_cast<void*>(rec));
  }
  LUMOFree(rec);
}

// After HXK_OK the caller owes an LUMO_PortRelease in the same mode; after a failure there is
// nothing to release.
HXK_ReturnStatus AcquirePort(uint32_t port) {
  HXK_ReturnStatus st = LUMO_PortAcquireByPortID(port, kPortMode);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: failed to acquire the port lock for port 0x%x\n", port);
  }
  return st;
}

// The port taken and its record, made when missing; the caller releases
// the port.
HXK_ReturnStatus TakeRecord(uint32_t port, PelixPort** rec) {
  HXK_ReturnStatus st = AcquirePort(port);
  if (st != HXK_OK) return st;
  if ((st = LUMOGetPelixPort(port, rec, true)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: failed to get pelixport for port %x\n", port);
    LUMO_PortRelease(port, kPortMode);
  }
  return st;
}

HXK_ReturnStatus InstallSVM(uint32_t port, const uint8_t mac[6], PelixPort* rec) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: SVM Iochain insert called \n");
  HXK_ReturnStatus st = AcquirePort(port);
  if (st != HXK_OK) return st;
  // No dummy stages are inserted here, so the proxy is given null for both.
  rec->stage[kSlotDummyIn] = rec->stage[kSlotDummyOut] = nullptr;
  if ((st = Insert(port, kSvmStages[0], rec, &rec->stage[kSlotIn])) != HXK_OK) {
    LUMO_PortRelease(port, kPortMode);
    return st;
  }
  if (hxk_IOChainSetMinPktMappedLen(rec->stage[kSlotIn], kProxyMappedLen) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Classifier: PERF unable to provide packet mapped length\n");
  }
  if ((st = Insert(port, kSvmStages[1], rec, &rec->stage[kSlotOut])) != HXK_OK) {
    // The port is given up before RemoveSlots, since LUMOPelixIOChainStageRemove takes it again
    // for each stage. The count of 1 covers the input stage alone.
    LUMO_PortRelease(port, kPortMode);
    RemoveSlots(port, rec, 1);
    return st;
  }
  LUMO_PortRelease(port, kPortMode);
  st = LUMOPelixProxyInit_locked(&rec->proxy, port, mac, rec->stage[kSlotIn], rec->stage[kSlotDummyIn],
                                 rec->stage[kSlotOut], rec->stage[kSlotDummyOut]);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Classifier: Failed to initialize proxy on port 0x%x: %s\n", port,
                 hxk_StatusToString(st));
    RemoveSlots(port, rec, 2);
    return st;
  }
  if ((st = WriteMarkers(port, kSvmKey, "Pelix Classifier: failed to set SPF property for port 0x%x\n", nullptr)) !=
      HXK_OK) {
    RemoveSlots(port, rec, 2);
  }
  return st;
}

// ---- packet entry points ----
PelixPort* Rec(void* priv) { return static_cast<PelixPort*>(priv); }

// The guest install sets the classifier before it inserts a stage, so it is there for the first
// packet. This stage and PreS2GVM differ only in the last argument, 2 on the input chain and 1 on
// the output chain.
HXK_ReturnStatus PreGVM2S(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  LUMOPelixClassifierClassify(port, Rec(priv)->classifier, list, 2);
  return HXK_OK;
}
HXK_ReturnStatus PreS2GVM(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  LUMOPelixClassifierClassify(port, Rec(priv)->classifier, list, 1);
  return HXK_OK;
}
// One function serves the stage after the switch on both chains. Dropping and clearing run
// whatever the configuration; reporting and flow programming run only while siConfigured is set,
// and come first so that they get the list as the chain handed it over.
HXK_ReturnStatus PostGVM(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  if (__atomic_load_n(&siConfigured, __ATOMIC_RELAXED)) {
    LUMOPelixClassifierReportReceived(list);
    LUMOPelixClassifierHandleFlowProgramming(port, Rec(priv)->classifier, list);
  }
  LUMOPelixClassifierDropOAM(port, list);
  LUMOPelixClassifierClearMetadata(port, list);
  return HXK_OK;
}
HXK_ReturnStatus PreSVM2S(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  PelixProxyInstance* p = Rec(priv)->proxy;
  // The stage is in the chain before the install has set up the proxy; until then the list passes
  // untouched.
  if (!p) return HXK_OK;
  return LUMOPelixProxyProcessPacketsFromSVM(p, list);
}
HXK_ReturnStatus PreS2SVM(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  PelixProxyInstance* p = Rec(priv)->proxy;
  if (!p) return HXK_OK;
  return LUMOPelixProxyProcessPacketsToSVM(p, list);
}

}  // namespace

bool LUMOPelixPortIsEnabled(uint32_t portID) {
  uint32_t flags = 0;
  return hxk_PortFlagsGet(portID, &flags) == HXK_OK && (flags & kEnabledFlag) != 0;
}

// Looks the port's record up and makes one if asked. The out pointer is written only on HXK_OK, so
// callers must not read it after a failure.
HXK_ReturnStatus LUMOGetPelixPort(uint32_t portID, PelixPort** out, bool create) {
  hxk_NCSHandle ncs = nullptr;
  HXK_ReturnStatus st = hxk_PortGetNCS(portID, &ncs);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: Failed to get port[%x] NCS handle\n", portID);
    return st;
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: found handle for port %x\n", portID);
  uint64_t data = 0;
  st = hxk_NCSDataGet(ncs, pelixPortNcsHandle, &data);
  if (st == HXK_OK && data) {
    *out = reinterpret_cast<PelixPort*>(data);
    return HXK_OK;
  }
  // A stored zero counts as missing, like HXK_NOT_FOUND. Other errors go back to the caller, since
  // a new record might otherwise be stored over one that could not be read.
  if (st != HXK_OK && st != HXK_NOT_FOUND) return st;
  if (!create) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to get ncs for port %u\n", portID);
    return HXK_NOT_FOUND;
  }
  auto* rec = static_cast<PelixPort*>(LUMOAlloc(sizeof(PelixPort)));
  if (!rec) return HXK_NO_MEMORY;
  // Once this succeeds the port's storage holds the record and RemoveNCS frees it; until then it
  // belongs to this call, so a failure frees it here.
  st = hxk_NCSDataSet(ncs, pelixPortNcsHandle, reinterpret_cast<uint64_t>(rec));
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: Failed to set NCS value for port[%x]\n", portID);
    LUMOFree(rec);
    return st;
  }
  *out = rec;
  return HXK_OK;
}

// For callers that do not hold the port. LUMOPelixIOChainRemove holds it already and so calls
// hxk_IOChainRemove directly.
void LUMOPelixIOChainStageRemove(uint32_t portID, hxk_IOChainHandle handle) {
  if (AcquirePort(portID) != HXK_OK) return;
  hxk_IOChainRemove(handle);
  LUMO_PortRelease(portID, kPortMode);
}

// Gets the classifier first, then inserts the stages, then writes the properties. A later failure
// leaves the classifier on the record, where the next install reuses it and RemoveNCS releases it.
HXK_ReturnStatus LUMOPelixIOChainInstallGVM(uint32_t portID, const uint8_t mac[6], PelixPort* rec) {
  HXK_ReturnStatus st;
  if (!rec->classifier) {
    char vif[kLumoVifIdSize];
    if ((st = LUMOGetVifID_locked(portID, vif)) != HXK_OK) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: failed to retrieve VIF ID for port %x\n", portID);
      return st;
    }
    if ((st = LUMOPelixClassifierPortLookupOrCreate(vif, mac, &rec->classifier, false)) != HXK_OK) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to create classifier for port %x\n: %s", portID,
                   hxk_StatusToString(st));
      return st;
    }
  }
  if ((st = AcquirePort(portID)) != HXK_OK) return st;
  for (uint32_t i = 0; i < 4; ++i) {
    if ((st = Insert(portID, kGuestStages[i], rec, &rec->stage[i])) != HXK_OK) {
      LUMO_PortRelease(portID, kPortMode);
      // Here i is the slot that failed and so also the number of slots before it: a failure at 2
      // takes out 1 and then 0.
      RemoveSlots(portID, rec, i);
      return st;
    }
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: successfully inserted IOChain for GVM port %0x\n", portID);
  LUMO_PortRelease(portID, kPortMode);
  char text[18];
  snprintf(text, sizeof text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  // Stores 17 bytes, twelve digits and five colons, without the terminator that the 18-byte buffer
  // also holds. Unlike the flags, this value is persistent whether or not the port is enabled.
  if ((st = SetData(portID, kSpMacKey, text, 17, true)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: failed to set SP mac address for port 0x%x\n", portID);
    RemoveSlots(portID, rec, 4);
    return st;
  }
  if ((st = WriteMarkers(portID, kGvmKey, "Pelix Classifier: failed to set GVM SPF property for port\n 0x%x",
                         kSpMacKey)) != HXK_OK) {
    RemoveSlots(portID, rec, 4);
  }
  return st;
}

// HXK_OK does not mean that stages went in: a port that is not a zvport, or whose client is
// neither a container nor a vnic, is passed over with HXK_OK. A property of the port that cannot
// be read is an error.
HXK_ReturnStatus LUMOPelixIOChainInstall(uint32_t portID, bool guest) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: attempt IOChain install on port %x\n", portID);
  PelixPort* rec = nullptr;
  // The record is made before the port's kind is known, so a port passed over below keeps one
  // until its storage goes.
  HXK_ReturnStatus st = TakeRecord(portID, &rec);
  if (st != HXK_OK) return st;
  rec->portID = portID;
  LUMO_PortRelease(portID, kPortMode);
  int zv = 0;
  if ((st = hxk_PortIsZVPort(portID, &zv)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: Failed to know if port[#%x] is zvport\n", portID);
    return st;
  }
  if (!zv) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: port %x is not a zvport\n", portID);
    return HXK_OK;
  }
  uint32_t type = 0;
  if ((st = hxk_PortGetClientType(portID, &type)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: Failed to know if port[#%x] is Uplink port\n", portID);
    return st;
  }
  if (type != HXK_PORT_CLIENT_CONTAINER && type != HXK_PORT_CLIENT_VNIC) {
    hxk_LogLevel(gLumo.logDatapath, 5, "Pelix Classifier: port 0x%x is not a vnic port, skip IOchain install\n",
                 portID);
    return HXK_OK;
  }
  uint8_t mac[6];
  if ((st = hxk_PortClientFixedEthAddrGet(portID, mac)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: unable to set spmac for port 0x%x\n", portID);
    return st;
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: port %0x has MAC %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx, isGVM: %d\n",
               portID, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], guest);
  if (guest) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: GVM Iochain insert called\n");
    return LUMOPelixIOChainInstallGVM(portID, mac, rec);
  }
  return InstallSVM(portID, mac, rec);
}

// Takes off the stages in one hold of the port and goes on to the next slot when a removal fails.
// The classifier and proxy stay on the record for RemoveNCS.
HXK_ReturnStatus LUMOPelixIOChainRemove(uint32_t portID) {
  int zv = 0;
  HXK_ReturnStatus st = hxk_PortIsZVPort(portID, &zv);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: Failed to know if port[#%x] is zvport\n", portID);
    return st;
  }
  if (!zv) {
    hxk_LogLevel(gLumo.logDatapath, 5, "Pelix Classifier: port %x is not a zvport\n", portID);
    return HXK_OK;
  }
  PelixPort* rec = nullptr;
  if ((st = TakeRecord(portID, &rec)) != HXK_OK) return st;
  HXK_ReturnStatus last = HXK_OK;
  for (uint32_t i = 0; i < kSlots; ++i) {
    hxk_IOChainHandle h = rec->stage[i];
    if (!h) continue;
    // The pre-remove callback runs inside the removal and clears the slot.
    last = hxk_IOChainRemove(h);
    if (last == HXK_OK) {
      rec->stage[i] = nullptr;
      ClearProxyCopy(rec, i);
    } else {
      hxk_LogLevel(gLumo.log, 4, kRemoveFailure[i], portID, hxk_StatusToString(last));
    }
  }
  hxk_LogLevel(gLumo.log, 5, "pelixpelix Pelix IOChain removed on port 0x%x\n", uint32_t(rec->portID));
  LUMO_PortRelease(portID, kPortMode);
  return last;
}

HXK_ReturnStatus LUMOPelixIocActivate() {
  hxk_NCSClientProps props{};
  props.moduleID = gLumo.module;
  props.name = "lumo";
  props.type = HXK_NCS_TYPE_PORT;
  props.remove = RemoveNCS;
  HXK_ReturnStatus st = hxk_NCSRegisterClient(&props, &pelixPortNcsHandle);
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: register ncs\n");
  if (st != HXK_OK) {
    // Zero tells LUMOPelixIocDeactivate that nothing is registered, so it skips the unregister
    // call.
    pelixPortNcsHandle = 0;
    LUMOPelixIocDeactivate();
  }
  return st;
}

// May follow a failed activation or an earlier deactivation: the handle is zero by then and only
// the log line is written.
void LUMOPelixIocDeactivate() {
  if (pelixPortNcsHandle) {
    if (hxk_NCSUnregisterClient(pelixPortNcsHandle) != HXK_OK) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: NCS unregister failed\n");
    }
    pelixPortNcsHandle = 0;
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: IOChain deactivate\n");
}

// Asking for statistics does not make a record. The result points into the proxy itself and is not
// a copy, so it is good only as long as the proxy lives.
HXK_ReturnStatus LUMOPelixGetSvmStats(uint32_t portID, PelixProxyStats** out) {
  PelixPort* rec = nullptr;
  HXK_ReturnStatus st = LUMOGetPelixPort(portID, &rec, false);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: GetSvmStats Failed to get pelix port [%u]\n", portID);
    *out = nullptr;
    return st;
  }
  if (!rec->proxy) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Classifier: Proxy stats not found for port [%u]\n", portID);
    return HXK_NOT_FOUND;
  }
  *out = &rec->proxy->stats;
  return HXK_OK;
}

}  // namespace lumo
