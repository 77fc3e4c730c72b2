// The overlay module as a client of the live-upgrade module: the running
// build saves its instances' names and VLANs, each portset's networks,
// routing domains and endpoint groups with their learnt tables, and the
// newer build loaded beside it reads them back (byte forms in
// gnl2_staterec.h). Saves never fail the upgrade: what does not fit is left
// out and learnt again. Per-port records (a network's MAC table, once per
// network) are shared with the live-migration client.
#include <cstring>

#include "gnl2_arpnd.h"
#include "gnl2_state.h"
#include "ozn_heap.h"
#include "rtm_client.h"

// Budget of multicast receiver endpoints shared by the runtime saves of all portsets.
// CopyRcvrsIter takes one off for each endpoint it writes, and both the buffer size and the room
// check per routing domain are worked out from what remains.
uint32_t numRemMcastRemoteEntries = 10000;
// HXK_INVALID_HEAP_ID means there is no heap: GNL2RtmAlloc then returns null and GNL2RtmFree does
// nothing, so the handle must go back to that value whenever the heap is destroyed or its creation
// fails.
hxk_HeapID gnl2RtmHeapID = HXK_INVALID_HEAP_ID;

namespace {

char gnl2RtmClientName[RTM_CLIENT_NAME_LEN] = "gnl2";
// Handle filled in by the live-upgrade module's register function and handed back to its
// unregister function; null while this client is not registered.
void* gnl2RtmClient = nullptr;
hxk_NetEventHandle gnl2RtmEventHandle = nullptr;

// Upper bounds for one network's tables. A save reserves room for the full bound before it looks
// at the real table, so raising one of these also raises the room each section needs and calls for
// a matching change in the size formula of GNL2RtmPSRuntimeSave.
constexpr uint32_t kMaxVTEPs = 2048, kMaxBTEs = 8192, kMaxARP = 1024, kMaxND = 1024;
// Compared with "<=", so 94215 bytes left is still refused and 94216 is the least that lets a
// routing domain begin its endpoint list.
constexpr uint32_t kRDMinRoom = 94215;
constexpr uint32_t kRcvrMinRoom = 18432 + 8;

// Memory comes back zeroed. The caller's return address is passed along so the allocation is
// attributed to the caller and not to this wrapper.
void* GNL2RtmAlloc(uint32_t size) {
  if (gnl2RtmHeapID == HXK_INVALID_HEAP_ID) return nullptr;
  return ozn_HeapZallocWithRA(gnl2RtmHeapID, size, __builtin_return_address(0));
}

void GNL2RtmFree(void* buf) {
  if (gnl2RtmHeapID != HXK_INVALID_HEAP_ID) ozn_HeapFree(gnl2RtmHeapID, buf);
}

// Creates the heap that holds the portset runtime buffers. The initial size matters beyond
// start-up: GNL2RtmPSRuntimeSave caps each buffer at the initial size the heap reports, so a
// maximum of 200 MB gives saves of at most 20 MB.
HXK_ReturnStatus GNL2RtmHeapInit() {
  hxk_uint64 max = 0;
  HXK_ReturnStatus st = GNL2_DetermineMaxHeapSize(&max);
  if (st == HXK_OK) {
    hxk_HeapCreateProps p{};
    hxk_Strlcpy(p.name.string, "gnl2Rtm", sizeof p.name.string);
    p.moduleID = gnl2ModuleID;
    p.max = max;
    p.initial = max / 10;
    st = hxk_HeapCreate(&p, &gnl2RtmHeapID);
  }
  if (st != HXK_OK) {
    gnl2RtmHeapID = HXK_INVALID_HEAP_ID;
    GNL2_ERR(st, "Failed to create RTM heap");
  }
  return st;
}

// May be called repeatedly: the second call finds the invalid handle and returns. It is reached
// from the completion callback as well as from unsubscribing.
void GNL2RtmHeapCleanup() {
  if (gnl2RtmHeapID == HXK_INVALID_HEAP_ID) return;
  hxk_HeapDestroy(gnl2RtmHeapID);
  gnl2RtmHeapID = HXK_INVALID_HEAP_ID;
}

const char* TrueFalse(bool v) { return v ? "True" : "False"; }

// ---- per-port callbacks ----

HXK_ReturnStatus GNL2RtmPrefetch(void*, uint32_t port, uint64_t*) {
  GNL2_LOG(3, "GNL2 In RTM Prefetch, Port: 0x%x", port);
  return HXK_OK;
}

// Sizes one port's record and leaves the list of checked networks in the cookie. The same cookie
// goes to GNL2RtmSave, which reads the list, and to GNL2RtmCompleted, which frees it.
HXK_ReturnStatus GNL2RtmGetSize(void*, uint32_t port, uint32_t* size, uint64_t* cookie) {
  GNL2_LOG(3, "GNL2 getting size of RTM data, Port: 0x%x", port);
  if (size == nullptr || cookie == nullptr) return HXK_BAD_PARAM;
  *size = 0;
  // The flag is set by GNL2RtmPreDualLoad. From then on networks travel in the portset runtime
  // state, so each port reports zero bytes instead of sending the same tables again.
  if (isLiveUpgradeFromMod) {
    GNL2_LOG(5, "Network already migrated for port %x", port);
    return HXK_OK;
  }
  hxk_Bool enabled = HXK_FALSE;
  HXK_ReturnStatus st = hxk_GNSPortFlagIsSet(port, HXK_GNS_PORT_FLAG_ENABLED, &enabled);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to get the GNL2 port[%#x] status", port);
    return st;
  }
  // A disabled port is not an error: it has size 0 and the status is HXK_OK. Only a failure to
  // read the flag is passed on.
  if (!enabled) {
    GNL2_LOG(5, "GNL2 port[%#x] is not enabled", port);
    return HXK_OK;
  }
  // The 64-bit cookie slot itself is used as the list pointer, so the state code writes the list's
  // address straight into it.
  auto** list = reinterpret_cast<GNL2_CheckedList**>(cookie);
  *size = GNL2_StatePortSize(GNL2_StateClient::Rtm, port, list);
  return HXK_OK;
}

// Returns HXK_OK on each path, and the byte count is cleared before anything else, so a call
// without a cookie reports an empty record rather than a stale length.
HXK_ReturnStatus GNL2RtmSave(void*, uint32_t port, void* buf, uint32_t size, uint32_t* written, uint64_t* cookie) {
  GNL2_LOG(3, "GNL2 saving RTM data, Port: 0x%x", port);
  if (written) *written = 0;
  if (written == nullptr || cookie == nullptr) return HXK_OK;
  GNL2_StatePortSave(GNL2_StateClient::Rtm, port, static_cast<uint8_t*>(buf), size, written,
                     reinterpret_cast<GNL2_CheckedList*>(*cookie));
  return HXK_OK;
}

HXK_ReturnStatus GNL2RtmRestore(void*, uint32_t port, const void* buf, uint32_t size, void*) {
  GNL2_LOG(3, "GNL2 Restoring RTM data, Port: 0x%x", port);
  if (size == 0) return HXK_OK;
  // The live-upgrade module restores within the pass that saved, and tells
  // no age.
  bool notOverlay = false;
  HXK_ReturnStatus st = GNL2_StatePortRestore(GNL2_StateClient::Rtm, port, static_cast<const uint8_t*>(buf), size,
                                              0, &notOverlay);
  // Timeouts, short buffers, bad parameters and ports that are not on an overlay all become plain
  // HXK_FAILURE for the live-upgrade module; other statuses pass through unchanged.
  if (st == HXK_TIMEOUT || st == HXK_BUF_TOO_SMALL || st == HXK_BAD_PARAM || notOverlay) return HXK_FAILURE;
  return st;
}

// Ends the per-port sequence whether it succeeded or not; the status is only logged. The checked
// list is released here because GNL2RtmSave leaves it in place.
HXK_ReturnStatus GNL2RtmCompleted(void*, uint64_t crossHost, uint64_t status, uint64_t* cookie) {
  GNL2_LOG(3, "GNL2 in RTM completed, isCrossHost: %s, type : %s", TrueFalse(crossHost != 0),
           hxk_StatusToString(static_cast<HXK_ReturnStatus>(status)));
  if (cookie) GNL2_StateFreeChecked(reinterpret_cast<GNL2_CheckedList**>(cookie));
  // While instances exist the heap is kept, and GNL2RtmPreDualLoad reuses it instead of creating a
  // second one.
  if (!GNL2_HasInstances()) GNL2RtmHeapCleanup();
  return HXK_OK;
}

// ---- module-wide callbacks ----

HXK_ReturnStatus GNL2RtmPreDualLoad(void*) {
  // The heap comes first because it is the only step whose failure is returned: at that point the
  // character device and control plane are still untouched and the flag is still clear. Without
  // instances there is no runtime state to save, so no heap is made.
  if (GNL2_HasInstances() && gnl2RtmHeapID == HXK_INVALID_HEAP_ID) {
    HXK_ReturnStatus st = GNL2RtmHeapInit();
    if (st != HXK_OK) {
      GNL2_ERR(st, "GNL2 RTM Heap Init failed");
      return st;
    }
  }
  // The newer build registers the same device name.
  GNL2_CharDevDeactivate(1);
  GNL2_CPDeactivate();
  // Failing to bring up the upgrade device is only logged; the flag is still set and the upgrade
  // goes on.
  if (GNL2_CharDevActivate(1) != HXK_OK) GNL2_LOG(1, "Failed to create upgrade char device");
  isLiveUpgradeFromMod = 1;
  return HXK_OK;
}

// Write position and room left in the global buffer. The two move together, so the length of the
// result can be worked out from what is left.
struct GlobalCopy {
  uint8_t* pos;
  uint32_t left;
};

// Writes one fixed-size entry: the portset name in bytes 0 to 127 and the VLAN in bytes 128 and
// 129. It returns false without writing when a whole entry no longer fits, so the buffer holds no
// partial entries.
bool GNL2CopyGlobalConfig(GNL2_Instance* in, void* data) {
  auto* c = static_cast<GlobalCopy*>(data);
  if (c->left < GNL2_GLOBAL_CFG_ENTRY) {
    GNL2_ERR(HXK_BUF_TOO_SMALL, "Buffer too small to copy Global config");
    return false;
  }
  // Clearing first pads the name with zeros and, as at most 127 characters are copied, guarantees
  // a terminator. An 8-character name leaves bytes 8 to 127 zero.
  std::memset(c->pos, 0, GNL2_GLOBAL_CFG_ENTRY);
  std::memcpy(c->pos, in->psName, strnlen(in->psName, 127));
  std::memcpy(c->pos + 128, &in->vlanID, 2);
  c->pos += GNL2_GLOBAL_CFG_ENTRY;
  c->left -= GNL2_GLOBAL_CFG_ENTRY;
  return true;
}

// Builds the module-wide record: version in bytes 0 to 3, gateway MAC from byte 4, then one entry
// per instance after the header. The buffer has a fixed size, and the reported length covers only
// the part that was filled.
HXK_ReturnStatus GNL2RtmGlobalConfigSave(void*, void** buf, uint32_t* len, uint64_t* cookie) {
  GNL2_LOG(1, "RTM Global config save CB");
  *buf = nullptr;
  *len = 0;
  auto* rec = static_cast<uint8_t*>(GNL2_Alloc(GNL2_GLOBAL_CFG_LEN));
  if (rec == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate buffer for global config");
    return HXK_NO_MEMORY;
  }
  GNL2_PutU32(rec, GNL2_STATE_VERSION);
  std::memcpy(rec + 4, gnl2GatewayMAC, 6);
  GlobalCopy c{rec + GNL2_GLOBAL_CFG_HDR, GNL2_GLOBAL_CFG_LEN - GNL2_GLOBAL_CFG_HDR};
  GNL2_InstanceForEach(GNL2CopyGlobalConfig, &c);
  *buf = rec;
  *len = GNL2_GLOBAL_CFG_LEN - c.left;
  // The cookie keeps the buffer's address so that GNL2RtmGlobalConfigComplete can free it. It
  // comes from GNL2_Alloc and not from the RTM heap, so it must be released with GNL2_Free.
  if (cookie) *cookie = reinterpret_cast<uintptr_t>(rec);
  GNL2_LOG(5, "Number of Instances=%lu,", static_cast<unsigned long>((*len - GNL2_GLOBAL_CFG_HDR) / GNL2_GLOBAL_CFG_ENTRY));
  return HXK_OK;
}

// Recreates the instances by portset name. This must come before GNL2RtmPSRuntimeRestore, which
// looks instances up by name and restores nothing for one that is missing. A failure stops at that
// entry, and instances made for earlier entries stay.
HXK_ReturnStatus GNL2RtmGlobalConfigRestore(void*, const void* buf, uint32_t len) {
  GNL2_LOG(1, "RTM Global config restore CB");
  const auto* rec = static_cast<const uint8_t*>(buf);
  if (rec == nullptr || len < GNL2_GLOBAL_CFG_HDR) {
    GNL2_ERR(HXK_BAD_PARAM, "Incorrect buffer length %d", static_cast<int>(len));
    return HXK_BAD_PARAM;
  }
  const uint32_t version = GNL2_GetU32(rec);
  if (version != GNL2_STATE_VERSION) {
    GNL2_ERR(HXK_BAD_PARAM, "Invalid GNL2 RTM Global config version %d", static_cast<int>(version));
    return HXK_BAD_PARAM;
  }
  std::memcpy(gnl2GatewayMAC, rec + 4, 6);
  // The unsigned subtraction cannot wrap: the length was checked against the header, and each step
  // moves past an entry just found to fit. Trailing bytes shorter than an entry are ignored.
  for (uint32_t off = GNL2_GLOBAL_CFG_HDR; len - off >= GNL2_GLOBAL_CFG_ENTRY; off += GNL2_GLOBAL_CFG_ENTRY) {
    char name[128];
    std::memcpy(name, rec + off, 127);
    // The terminator is forced here, so the lookup by name stays inside the array whatever the
    // record contains.
    name[127] = '\0';
    uint16_t vlan;
    std::memcpy(&vlan, rec + off + 128, 2);
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByName(name, 2, &ps);
    if (st != HXK_OK) {
      GNL2_ERR(st, "Failed to acquire Portset lock for ps %s", name);
      return HXK_FAILURE;
    }
    GNL2_Instance* in = nullptr;
    // The portset stays acquired while the instance is created and its VLAN set, so each way out
    // of the loop body after this point has to release it.
    st = GNL2_CreateInstance(ps, &in);
    if (st != HXK_OK) {
      hxk_PortsetRelease(ps);
      GNL2_ERR(st, "Failed to create GNL2 Instance for ps %s", name);
      return HXK_FAILURE;
    }
    GNL2_InstanceLockExcl(in);
    // Only stored here. The VLAN reaches the instance's interfaces at the end of
    // GNL2RtmPSRuntimeRestore.
    in->vlanID = vlan;
    GNL2_InstanceUnlockExcl(in);
    hxk_PortsetRelease(ps);
  }
  return HXK_OK;
}

// Runs after the save whatever its status. Clearing the cookie after the free makes a repeated
// call harmless.
HXK_ReturnStatus GNL2RtmGlobalConfigComplete(void*, uint32_t status, uint64_t* cookie) {
  GNL2_LOG(1, "RTM Global config complete CB, status = %d", static_cast<int>(status));
  if (cookie && *cookie) {
    GNL2_Free(reinterpret_cast<void*>(static_cast<uintptr_t>(*cookie)));
    *cookie = 0;
  }
  return HXK_OK;
}

// ---- portset runtime save ----

void VTEPToSaved(GNL2_Instance* in, const GNL2VTEP* e, GNL2_SavedVTEP* s) {
  *s = {};
  s->ip = e->ip;
  std::memcpy(s->mac, e->mac, 6);
  s->label = e->label;
  s->segmentID = e->segmentID;
  // The encapsulation type is not kept on the endpoint itself, so it is looked up by IP in the
  // instance's list; an endpoint that is not listed is saved as Geneve.
  GNL2GlobalVTEP* g = GNL2_GetInstanceVTEPByIP(in, e->ip);
  if (g != nullptr) {
    s->encapType = static_cast<uint32_t>(g->encapType);
  } else {
    GNL2_LOG(5, "VTEP with ip: " GNL2_IPFMT "not found in Global VTEP list", GNL2_IPARG(e->ip));
    s->encapType = GNL2_ENCAP_GENEVE;
  }
  // The bit vector is optional, and without one the six words stay zero from the reset above. The
  // order is nbits, nwords, then words[0] to words[3] in bfd[2] to bfd[5]; DescOf must read them
  // back in the same order.
  if (e->BFDIsUP) {
    s->bfd[0] = e->BFDIsUP->nbits;
    s->bfd[1] = e->BFDIsUP->nwords;
    for (int i = 0; i < 4; ++i) s->bfd[2 + i] = e->BFDIsUP->words[i];
  }
}

// Writes up to `limit` saved endpoints of `list` at `buf`; the number written.
uint32_t GNL2RtmCopyVTEPEntries(GNL2_Instance* in, GNL2_VTEPInfo* list, uint8_t* buf, uint32_t limit) {
  uint32_t n = 0;
  for (GNL2VTEP* e = list->vtepHead; e != nullptr; e = e->next) {
    // Tested before writing, so a list of exactly the limit is copied whole without the message
    // and a longer one loses its tail.
    if (n == limit) {
      GNL2_LOG(3, "Buffer exhausted. Skipping other VTEPs");
      break;
    }
    GNL2_SavedVTEP s;
    VTEPToSaved(in, e, &s);
    // The count doubles as the index: with n = 2 the record goes after two full records, and n
    // becomes 3.
    GNL2_StateWriteVTEP(buf + GNL2_SAVED_VTEP_LEN * n++, s);
    GNL2_LOG(5, "Copied entryVTEP IP: " GNL2_IPFMT ", VTEP MAC: " GNL2_MACFMT ", VTEP Label: %X, Segment ID: " GNL2_IPFMT
             ", Encap Type: %d", GNL2_IPARG(s.ip), GNL2_MACARG(s.mac), s.label, GNL2_IPARG(s.segmentID),
             static_cast<int>(s.encapType));
  }
  return n;
}

// Passed through the group, routing-domain and network walks of one save, so that their sections
// follow one another in a single buffer.
struct PsSave {
  GNL2_Instance* in;
  GNL2_StateWriter w;
  bool stop;
};

// Writes one section per endpoint group, keyed by its label and holding a single fixed-size
// record. The callback returns nothing and cannot end the walk, so once the buffer is full each
// remaining group is turned away by the same check.
void GNL2RtmCopyVGDataDualLoad(ozn_HashTable*, GNL2VtepGroup* g, void* data) {
  auto* c = static_cast<PsSave*>(data);
  if (c->w.left() < GNL2_SECTION_HDR) {
    GNL2_LOG(1, "Buffer too small: %d bytes", static_cast<int>(c->w.left()));
    return;
  }
  GNL2_StateBeginSection(&c->w, GNL2_SEC_VGROUP, reinterpret_cast<const uint8_t*>(&g->label), 4);
  uint8_t* d = GNL2_StateBeginSub(&c->w, GNL2_SUB_VG_DATA, GNL2_VG_RECORD_LEN);
  // The section is already open here, so it has to be dropped; returning alone would leave a group
  // header without its data.
  if (d == nullptr) {
    GNL2_StateDropSection(&c->w);
    return;
  }
  GNL2_VgData rec{};
  rec.label = g->label;
  rec.attr = g->attr;
  rec.mode = static_cast<uint8_t>(g->mode);
  rec.count = g->count;
  std::memcpy(rec.members, g->members, sizeof rec.members);
  // The struct is copied byte for byte into the saved form, so any change to its layout or size
  // changes what the other build reads.
  static_assert(sizeof rec == GNL2_VG_RECORD_LEN);
  std::memcpy(d, &rec, sizeof rec);
  GNL2_StateEndSub(&c->w, d, GNL2_VG_RECORD_LEN);
  GNL2_StateKeepSection(&c->w);
  GNL2_LOG(5, "Copied VG %u data size %u", g->label, GNL2_SECTION_HDR + GNL2_SUB_HDR + GNL2_VG_RECORD_LEN);
}

// Subtype 0 with at most 2048 endpoints of `list` under `lock` (shared).
bool CopyVTEPSub(PsSave* c, GNL2_VTEPInfo* list, GNL2_Lock lock) {
  // Room is reserved for 2048 endpoints however short the list is, and the sub-record is closed
  // with the length really written. False therefore means too little room, not an empty list.
  uint8_t* d = GNL2_StateBeginSub(&c->w, GNL2_SUB_VTEPS, kMaxVTEPs * GNL2_SAVED_VTEP_LEN);
  if (d == nullptr) return false;
  hxk_SpinlockReadLock(GNL2_L(lock));
  uint32_t n = GNL2RtmCopyVTEPEntries(c->in, list, d, kMaxVTEPs);
  hxk_SpinlockReadUnlock(GNL2_L(lock));
  GNL2_StateEndSub(&c->w, d, n * GNL2_SAVED_VTEP_LEN);
  return true;
}

// Window over one multicast sub-record. The position moves only past complete group blocks, and
// its distance from the start becomes the sub-record's length.
struct RcvrCopy {
  PsSave* c;
  uint8_t* pos;
  uint8_t* end;
};

// Writes one group block: the group address in bytes 0 to 3, the edge offload flag in byte 4, the
// endpoint count from byte 5, then the endpoints.
void CopyRcvrsIter(OZNL2_VTEPInfo* set, hxk_uint32 group, void* data) {
  auto* r = static_cast<RcvrCopy*>(data);
  if (numRemMcastRemoteEntries == 0) {
    GNL2_LOG(1, "Num Mcast Remote entries exceed Migration Limit");
    return;
  }
  if (r->end - r->pos < static_cast<ptrdiff_t>(GNL2_RCVR_HDR)) return;
  auto* l = reinterpret_cast<GNL2_McastRcvrList*>(set);
  uint8_t* h = r->pos;
  std::memcpy(h, &group, 4);
  h[4] = l->edgeOffload;
  uint32_t n = 0;
  uint8_t* p = h + GNL2_RCVR_HDR;
  // Ends at the last endpoint, at a spent budget or at a full buffer, whichever comes first. A
  // shortened group is still saved: with three endpoints and a budget of two, two are written.
  for (GNL2VTEP* e = l->vteps.vtepHead; e != nullptr && numRemMcastRemoteEntries > 0; e = e->next) {
    if (r->end - p < static_cast<ptrdiff_t>(GNL2_SAVED_VTEP_LEN)) break;
    GNL2_SavedVTEP s;
    VTEPToSaved(r->c->in, e, &s);
    GNL2_StateWriteVTEP(p, s);
    p += GNL2_SAVED_VTEP_LEN;
    ++n;
    --numRemMcastRemoteEntries;
  }
  // The count is filled in only now because the loop may stop early; it has to match the endpoints
  // that follow, or the reader would lose its place.
  GNL2_PutU32(h + 5, n);
  r->pos = p;
}

// Saves a routing domain's endpoints and then its multicast receivers. A domain that does not fit
// is dropped whole and the walk goes on; false is returned only when not even a section header
// fits.
bool GNL2RtmCopyRoutingDomainRuntimeDataDualLoad(GNL2_RoutingDomain* rd, void* data) {
  auto* c = static_cast<PsSave*>(data);
  if (c->w.left() < GNL2_SECTION_HDR) {
    GNL2_ERR(HXK_FAILURE, "RTM buffer is too small: %d bytes", static_cast<int>(c->w.left()));
    return false;
  }
  GNL2_StateBeginSection(&c->w, GNL2_SEC_ROUTING_DOMAIN, rd->uuid, 16);
  if (c->w.left() <= kRDMinRoom || !CopyVTEPSub(c, &rd->vteps, rd->lock)) {
    GNL2_StateDropSection(&c->w);
    return true;
  }
  // Asks for the whole remaining budget, whether or not this domain has receivers. At 46 bytes
  // each, a full budget of 10000 needs 460000 + 18440 = 478440 bytes; with the budget spent, 18440
  // are still required. The sum is 64-bit so that it cannot wrap.
  const uint64_t need = uint64_t(GNL2_SAVED_VTEP_LEN) * numRemMcastRemoteEntries + kRcvrMinRoom;
  if (c->w.left() < need) {
    GNL2_StateDropSection(&c->w);
    return true;
  }
  if (numRemMcastRemoteEntries != 0) {
    // Without a multicast domain the section is kept with its unicast endpoints alone. The lookup
    // takes a reference, which is dropped after the walk.
    if (OZN_MRoutingDomain* md = OZN_GetMRoutingDomainByID(rd->uuid)) {
      // The number of receivers is not known in advance, so the sub-record is opened over all the
      // room left and closed with the length actually used.
      uint8_t* d = GNL2_StateBeginSub(&c->w, GNL2_SUB_MCAST_RCVRS, c->w.left() - GNL2_SUB_HDR);
      RcvrCopy r{c, d, d + (c->w.left() - GNL2_SUB_HDR)};
      OZN_MRoutingDomainIterateRemoteRcvrs(md, 0, CopyRcvrsIter, &r);
      GNL2_StateEndSub(&c->w, d, static_cast<uint32_t>(r.pos - d));
      OZN_UnrefMRoutingDomain(md);
    }
  }
  GNL2_StateKeepSection(&c->w);
  GNL2_LOG(5, "Copied Size %u", c->w.used - c->w.sectionAt);
  return true;
}

template <class Rec, class Copy>
bool CopyTableSub(PsSave* c, uint32_t subtype, uint32_t recLen, uint32_t limit, GNL2_Network* n, Copy copy) {
  uint8_t* d = GNL2_StateBeginSub(&c->w, subtype, limit * recLen);
  if (d == nullptr) return false;
  uint32_t count = 0;
  if (sizeof(Rec) == recLen) {
    count = copy(n, reinterpret_cast<Rec*>(d), limit);
  } else {
    // The saved form is narrower than the table's own record (the ND
    // record's trailing pad byte is not kept).
    auto* tmp = static_cast<Rec*>(GNL2_Alloc(sizeof(Rec) * limit));
    if (tmp != nullptr) {
      count = copy(n, tmp, limit);
      for (uint32_t i = 0; i < count; ++i) std::memcpy(d + i * recLen, &tmp[i], recLen);
      GNL2_Free(tmp);
    }
  }
  GNL2_StateEndSub(&c->w, d, count * recLen);
  return true;
}

// Saves one network: group label, routing domain ID, endpoints, then the bridge, ARP and ND
// tables. The section is kept only if every step had room, so a network is saved with all these
// parts or left out.
bool GNL2RtmCopyNetworkRuntimeDataDualLoad(GNL2_Network* n, void* data) {
  auto* c = static_cast<PsSave*>(data);
  if (c->w.left() < GNL2_SECTION_HDR) {
    GNL2_ERR(HXK_FAILURE, "RTM buffer is too small: %d bytes", static_cast<int>(c->w.left()));
    return false;
  }
  GNL2_LOG(5, "Copying state at buf %p", static_cast<void*>(c->w.base + c->w.used));
  GNL2_StateBeginSection(&c->w, GNL2_SEC_NETWORK, reinterpret_cast<const uint8_t*>(&n->networkID), 4);
  // Drops the open section and returns true, so that lack of room for one network does not end the
  // walk.
  auto drop = [&] {
    GNL2_StateDropSection(&c->w);
    return true;
  };
  // Each step needs room for its worst case, present or not.
  if (c->w.left() < GNL2_SUB_HDR + 4) return drop();
  // A network without a group writes no label, and the restore then leaves it unconnected.
  if (auto* g = static_cast<GNL2VtepGroup*>(n->vg)) {
    uint8_t* d = GNL2_StateBeginSub(&c->w, GNL2_SUB_VG_LABEL, 4);
    GNL2_PutU32(d, g->label);
    GNL2_StateEndSub(&c->w, d, 4);
  }
  if (c->w.left() < GNL2_SUB_HDR + 16) return drop();
  if (n->routingDomain != nullptr) {
    uint8_t* d = GNL2_StateBeginSub(&c->w, GNL2_SUB_RD_ID, 16);
    std::memcpy(d, n->routingDomain->uuid, 16);
    GNL2_StateEndSub(&c->w, d, 16);
  }
  if (!CopyVTEPSub(c, &n->vteps, n->lock)) return drop();
  if (!CopyTableSub<uint8_t>(c, GNL2_SUB_BTES, GNL2_BTE_LEN, kMaxBTEs, n,
                             [](GNL2_Network* net, uint8_t* r, uint32_t cap) {
                               return GNL2_SwCopyBridgeEntries(net, r, cap);
                             }))
    return drop();
  if (!CopyTableSub<GNL2_ARPRecord>(c, GNL2_SUB_ARP, GNL2_ARP_LEN, kMaxARP, n, GNL2_SwCopyARPEntries)) return drop();
  if (!CopyTableSub<GNL2_NDRecord>(c, GNL2_SUB_ND, GNL2_ND_LEN, kMaxND, n, GNL2_SwCopyNDEntries)) return drop();
  GNL2_StateKeepSection(&c->w);
  GNL2_LOG(5, "Copied size: %u", c->w.used - c->w.sectionAt);
  return true;
}

// Saves one portset's runtime state in a single buffer. It returns HXK_OK on each path; with no
// instance, no heap or no memory the buffer stays null with length 0.
HXK_ReturnStatus GNL2RtmPSRuntimeSave(void*, const char* psName, void** buf, uint32_t* len, uint64_t* cookie) {
  GNL2_LOG(1, "RTM PS Runtime save CB %s", psName);
  *buf = nullptr;
  *len = 0;
  GNL2_Instance* in = GNL2_GetInstanceByName(psName, 0);
  if (in == nullptr) {
    GNL2_LOG(1, "GNL2 Instance not found for ps %s", psName);
    return HXK_OK;
  }
  GNL2_InstanceLockNonexcl(in);
  uint64_t N, R, G;
  {
    // The counts are read inside an RCU section. They only size the buffer: the writers below
    // check their room again, so a count that is off costs some sections but cannot cause an
    // overrun.
    hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
    hxk_RCUCookie rc;
    hxk_RCUDomainEnter(rcu, &rc);
    N = in->networkCount;
    R = in->rdCount;
    G = in->vgTable ? ozn_HashCount(in->vgTable) : 0;
    hxk_RCUDomainExit(rcu, rc);
  }
  // Version word plus a worst case per network, routing domain and group, and 46 bytes for each
  // receiver still in the budget. Two networks, one domain, one group and a full budget give 4 +
  // 553072 + 112672 + 460000 + 424 = 1126172 bytes.
  uint64_t size = 4 + 276536 * N + 112672 * R + 46ull * numRemMcastRemoteEntries + 424 * G;
  hxk_HeapProps props{};
  // Starts as an error so that a missing heap takes the failure path below without being queried.
  HXK_ReturnStatus st = HXK_INVALID_HANDLE;
  if (gnl2RtmHeapID != HXK_INVALID_HEAP_ID) st = hxk_HeapGetProperties(gnl2RtmHeapID, &props);
  // Shared way out: the lock is released before the reference, since dropping the reference first
  // could let the instance go while its lock is still held.
  auto done = [&] {
    GNL2_InstanceUnlockNonexcl(in);
    GNL2_UnrefInstance(in);
    return HXK_OK;
  };
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to get heap props for gnl2RtmHeapID %p", static_cast<void*>(gnl2RtmHeapID));
    return done();
  }
  GNL2_LOG(3, "Capping allocsize to heapsize, allocSize %u, heapSize %u", static_cast<unsigned>(size),
           static_cast<unsigned>(props.initial));
  // The cap may leave less than the worst case. That is not a failure: sections that no longer fit
  // are left out by the writers.
  if (size > props.initial) size = props.initial;
  if (size > UINT32_MAX) size = UINT32_MAX;
  auto* rec = size >= 4 ? static_cast<uint8_t*>(GNL2RtmAlloc(static_cast<uint32_t>(size))) : nullptr;
  if (rec == nullptr) {
    GNL2_LOG(1, "Failed to allocate buffer for Runtime state, ps %s", psName);
    return done();
  }
  GNL2_PutU32(rec, GNL2_STATE_VERSION);
  PsSave c{in, {}, false};
  GNL2_StateWriterInit(&c.w, rec, static_cast<uint32_t>(size));
  // Skips the version word, which is written directly; the restore starts its cursor at the same
  // offset.
  c.w.used = 4;
  // The order matters to the restore, which reads sections as they come: a network refers to its
  // group by label and to its routing domain by ID, so both have to exist before the network's
  // section is read.
  GNL2_VGForEachLocked(in, GNL2RtmCopyVGDataDualLoad, &c);
  GNL2_RoutingDomainForEachLocked(in, GNL2RtmCopyRoutingDomainRuntimeDataDualLoad, &c);
  GNL2_NetworkForEachLocked(in, GNL2RtmCopyNetworkRuntimeDataDualLoad, &c);
  *buf = rec;
  *len = c.w.used;
  if (cookie) *cookie = reinterpret_cast<uintptr_t>(rec);
  return done();
}

// ---- portset runtime restore ----

// The saved endpoint at `p` as an endpoint description; its bit vector in *bv.
GNL2VTEPDesc DescOf(const uint8_t* p, GNL2_BitVector* bv) {
  GNL2_SavedVTEP s;
  GNL2_StateReadVTEP(p, &s);
  *bv = {s.bfd[0], s.bfd[1], {s.bfd[2], s.bfd[3], s.bfd[4], s.bfd[5]}};
  GNL2VTEPDesc d{};
  d.ip = s.ip;
  std::memcpy(d.mac, s.mac, 6);
  d.label = s.label;
  d.segmentID = s.segmentID;
  d.encapType = static_cast<int32_t>(s.encapType);
  // The description only points at the caller's bit vector, which must therefore outlive every use
  // of the description.
  d.BFDIsUP = bv;
  return d;
}

// Callers hold the exclusive lock of the list's owner. Running out of memory ends the loop, while
// any other status for one endpoint does not keep the rest from being added.
void GNL2RtmRestoreVTEPEntries(GNL2_VTEPInfo* list, const uint8_t* data, uint32_t len) {
  for (uint32_t off = 0; len - off >= GNL2_SAVED_VTEP_LEN; off += GNL2_SAVED_VTEP_LEN) {
    GNL2_BitVector bv;
    const GNL2VTEPDesc d = DescOf(data + off, &bv);
    if (GNL2_AddVTEPInList(list, &d, GNL2_NEVER, false) == HXK_NO_MEMORY) return;
  }
}

// Finds the routing domain or creates it, then applies its sub-records. An unknown subtype ends
// the section, and what was restored before it stays.
void RestoreRoutingDomain(GNL2_Instance* in, const GNL2_StateSection& s) {
  GNL2_RoutingDomain* rd = GNL2_GetRoutingDomainByIDLocked(in, s.key);
  if (rd == nullptr) {
    HXK_ReturnStatus st = GNL2_CreateRoutingDomain(in, s.key, &rd, false);
    if (st != HXK_OK || rd == nullptr) {
      GNL2_ERR(HXK_NO_RESOURCES, "[switch:%s] Routing domain creation failed RD " GNL2_UUIDFMT " during restore",
               in->psName, GNL2_UUIDARG(s.key));
      return;
    }
  }
  GNL2_LOG(5, "Restoring size: %u", s.size);
  GNL2_StateCursor c = s.payload;
  GNL2_StateSub sub;
  while (GNL2_StateNextSub(&c, &sub)) {
    if (sub.subtype == GNL2_SUB_VTEPS) {
      GNL2_RoutingDomainLockExcl(rd);
      GNL2RtmRestoreVTEPEntries(&rd->vteps, sub.data, sub.len);
      GNL2_RoutingDomainUnlockExcl(rd);
    } else if (sub.subtype == GNL2_SUB_MCAST_RCVRS) {
      OZN_MRoutingDomain* md = OZN_GetMRoutingDomainByID(s.key);
      if (md == nullptr) {
        GNL2_LOG(1, "Mcast Routing domain not found for RD " GNL2_UUIDFMT " during restore", GNL2_UUIDARG(s.key));
        // Only this sub-record is skipped; the loop goes on with the domain's others.
        continue;
      }
      const uint64_t hold = OZN_MRoutingDomainGetRcvrExpireTimeMS(md);
      GNL2_StateCursor rc{sub.data, sub.len};
      GNL2_StateRcvrs r;
      while (GNL2_StateNextRcvrs(&rc, &r)) {
        for (uint32_t i = 0; i < r.count; ++i) {
          GNL2_BitVector bv;
          GNL2_MRcvrReport rep{};
          rep.instance = in;
          rep.holdMs = hold;
          rep.vtep = DescOf(r.vteps + i * GNL2_SAVED_VTEP_LEN, &bv);
          rep.edgeOffload = r.edgeOffload;
          // Saved receivers are replayed as membership reports with the domain's own expiry time,
          // so they age out like learnt ones if nobody refreshes them.
          OZN_MRoutingDomainUpdateRemoteRcvrs(md, r.group, &rep);
        }
      }
      OZN_UnrefMRoutingDomain(md);
    } else {
      return;
    }
  }
}

void RestoreVGroup(GNL2_Instance* in, const GNL2_StateSection& s) {
  GNL2_LOG(5, "Restoring VG: %u, size: %u", GNL2_GetU32(s.key), s.size);
  GNL2_StateCursor c = s.payload;
  GNL2_StateSub sub;
  while (GNL2_StateNextSub(&c, &sub)) {
    if (sub.subtype != GNL2_SUB_VG_DATA) return;
    // A short record is skipped, while an unknown subtype ends the section.
    if (sub.len < GNL2_VG_RECORD_LEN) continue;
    GNL2_VgData rec;
    std::memcpy(&rec, sub.data, sizeof rec);
    GNL2_VgAdd(in, &rec);
  }
}

template <class Rec>
void RestoreTable(GNL2_Network* n, const GNL2_StateSub& sub, uint32_t recLen,
                  HXK_ReturnStatus (*restore)(GNL2_Network*, const Rec*, uint32_t)) {
  // Rounds down to whole records: 100 bytes of 30-byte records give 3, and the last 10 bytes are
  // ignored. If the allocation below fails, the table is simply not restored.
  const uint32_t count = sub.len / recLen;
  if (count == 0) return;
  // Widened into the table's own records (aligned, with their pad bytes).
  auto* recs = static_cast<Rec*>(GNL2_Alloc(sizeof(Rec) * count));
  if (recs == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) std::memcpy(&recs[i], sub.data + i * recLen, recLen);
  restore(n, recs, count);
  GNL2_Free(recs);
}

// Runs with the instance locked exclusively by GNL2RtmPSRuntimeRestore, as the lookups by VNI and
// routing domain ID expect. The network's own lock is taken only around the steps that change its
// fields directly.
void RestoreNetwork(GNL2_Instance* in, const GNL2_StateSection& s) {
  const uint32_t vni = GNL2_GetU32(s.key);
  GNL2_Network* n = GNL2_GetNetworkFromHTLocked(in, vni);
  if (n == nullptr) {
    GNL2_LOG(3, "GNL2_Network not found with vni %u", vni);
    HXK_ReturnStatus st = GNL2_CreateNetwork(in, vni, &n);
    if (st != HXK_OK || n == nullptr) {
      GNL2_ERR(st != HXK_OK ? st : HXK_ReturnStatus(HXK_FAILURE), "[switch:%s] Failed to create network", in->psName);
      return;
    }
  }
  GNL2_LOG(5, "Restoring size: %u", s.size);
  GNL2_NetworkLockExcl(n);
  // Set on every restored network, whatever its section holds, and before any of its tables are
  // read back.
  n->cp.flags |= GNL2_CP_MCAST_PROXY | GNL2_CP_ARP_PROXY;
  GNL2_NetworkUnlockExcl(n);
  GNL2_StateCursor c = s.payload;
  GNL2_StateSub sub;
  while (GNL2_StateNextSub(&c, &sub)) {
    switch (sub.subtype) {
      case GNL2_SUB_VTEPS:
        GNL2_NetworkLockExcl(n);
        GNL2RtmRestoreVTEPEntries(&n->vteps, sub.data, sub.len);
        GNL2_NetworkUnlockExcl(n);
        break;
      case GNL2_SUB_BTES:
        if (sub.len >= GNL2_BTE_LEN) GNL2_SwRestoreBridgeEntries(n, sub.data, sub.len / GNL2_BTE_LEN);
        break;
      case GNL2_SUB_ARP:
        RestoreTable<GNL2_ARPRecord>(n, sub, GNL2_ARP_LEN, GNL2_SwRestoreARPEntries);
        break;
      case GNL2_SUB_ND:
        RestoreTable<GNL2_NDRecord>(n, sub, GNL2_ND_LEN, GNL2_SwRestoreNDEntries);
        break;
      case GNL2_SUB_VG_LABEL:
        // Label 0 is treated as no group, so the network is not connected.
        if (sub.len >= 4 && GNL2_GetU32(sub.data) != 0) {
          GNL2_NetworkLockExcl(n);
          GNL2_NetworkConnectVg(n, GNL2_GetU32(sub.data));
          GNL2_NetworkUnlockExcl(n);
        }
        break;
      case GNL2_SUB_RD_ID:
        if (sub.len >= 16) {
          // A routing domain that was left out of the save or could not be created is not found
          // here, and the network stays unattached.
          if (GNL2_RoutingDomain* rd = GNL2_GetRoutingDomainByIDLocked(in, sub.data))
            GNL2_AttachNetworkToRoutingDomain(in, n, rd);
        }
        break;
      default:
        return;
    }
  }
}

bool ApplyVLAN(GNL2_Hxknic* h, void* data) {
  GNL2_SetHxknicIPAndVLAN(h, *static_cast<uint16_t*>(data));
  return true;
}

// Reads the sections back in the order they were saved. A bad version, a short buffer or a missing
// instance is logged and returned as HXK_OK, so the upgrade continues without the saved state.
HXK_ReturnStatus GNL2RtmPSRuntimeRestore(void*, const char* psName, const void* buf, uint32_t len) {
  GNL2_LOG(1, "RTM PS Runtime restore CB %s", psName);
  const auto* rec = static_cast<const uint8_t*>(buf);
  if (rec == nullptr || len < 4) {
    GNL2_LOG(1, "Buffer size invalid for restore, ps %s", psName);
    return HXK_OK;
  }
  if (GNL2_GetU32(rec) != GNL2_STATE_VERSION) {
    GNL2_LOG(1, "Invalid GNL2 RTM PS state version %d", static_cast<int>(GNL2_GetU32(rec)));
    return HXK_OK;
  }
  GNL2_Instance* in = GNL2_GetInstanceByName(psName, 0);
  if (in == nullptr) {
    GNL2_LOG(1, "GNL2 Instance not found for ps %s", psName);
    return HXK_OK;
  }
  GNL2_InstanceLockExcl(in);
  GNL2_StateCursor c{rec + 4, len - 4};
  GNL2_StateSection s;
  bool more = true;
  while (more && GNL2_StateNextSection(&c, &s)) {
    switch (s.type) {
      case GNL2_SEC_NETWORK:
        RestoreNetwork(in, s);
        break;
      case GNL2_SEC_ROUTING_DOMAIN:
        RestoreRoutingDomain(in, s);
        break;
      case GNL2_SEC_VGROUP:
        RestoreVGroup(in, s);
        break;
      default:
        // An unknown section type ends the reading; sections already applied are kept.
        more = false;
    }
  }
  // Applied last, to the interfaces the instance has by now, using the VLAN set by
  // GNL2RtmGlobalConfigRestore.
  uint16_t vlan = in->vlanID;
  GNL2_HxknicForEachLocked(in, ApplyVLAN, &vlan);
  GNL2_InstanceUnlockExcl(in);
  GNL2_UnrefInstance(in);
  return HXK_OK;
}

// Frees the buffer handed out by GNL2RtmPSRuntimeSave, back to the RTM heap it came from.
HXK_ReturnStatus GNL2RtmPSRuntimeComplete(void*, const char*, uint32_t status, uint64_t* cookie) {
  GNL2_LOG(1, "RTM PS Runtime complete CB, status = %d", static_cast<int>(status));
  if (cookie && *cookie) {
    GNL2RtmFree(reinterpret_cast<void*>(static_cast<uintptr_t>(*cookie)));
    *cookie = 0;
  }
  return HXK_OK;
}

// Filled in by position, so the entries must keep the order of the fields in RTM_ClientOps.
const RTM_ClientOps gnl2RtmOps = {
    GNL2RtmPrefetch,          GNL2RtmGetSize,          GNL2RtmSave,
    GNL2RtmRestore,           GNL2RtmCompleted,        GNL2RtmPreDualLoad,
    GNL2RtmGlobalConfigSave,  GNL2RtmGlobalConfigRestore, GNL2RtmGlobalConfigComplete,
    GNL2RtmPSRuntimeSave,     GNL2RtmPSRuntimeRestore, GNL2RtmPSRuntimeComplete,
    0,
};

// Reacts to the live-upgrade module's announcements by calling the register or unregister function
// carried in the event. Any operation other than register is handled as unregister.
void GNL2RtmRegUnregEventCB(hxk_Portset*, void* eventData, void*) {
  GNL2_LOG(3, "gnl2build %u", OZN_BUILD_NUMBER);
  const auto* ev = static_cast<const RTMEventOps*>(eventData);
  if (ev == nullptr) {
    GNL2_ERR(HXK_BAD_PARAM, "RTM eventData is NULL");
    return;
  }
  const RTM_ClientOps* ops = &gnl2RtmOps;
  if (ev->version > RTM_VERSION_DUALLOAD) {
    GNL2_ERR(HXK_BAD_PARAM, "Unsupported RTM version : %d", static_cast<int>(ev->version));
    ops = nullptr;
  }
  if (ev->op != RTM_OP_REGISTER) {
    GNL2_LOG(3, "RTM Unregister Event");
    if (ev->fn == nullptr) {
      GNL2_ERR(HXK_BAD_PARAM, "Event data Unreg pointer is NULL");
      return;
    }
    // Both flags are cleared before the client check, so an unregister event ends upgrade mode
    // even in a build that had skipped registration.
    isLiveUpgradeFromMod = 0;
    isLiveUpgrade = 0;
    if (gnl2RtmClient == nullptr) {
      GNL2_LOG(3, "Client: %s not registered with RTM, SKIP unregister", gnl2RtmClientName);
      return;
    }
    // The function belongs to the other module, so its module ID is pushed for the length of the
    // call and has to be popped straight after it.
    hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
    HXK_ReturnStatus st = reinterpret_cast<RTM_UnregisterFn>(ev->fn)(gnl2RtmClient);
    hxk_ModulePopId();
    if (st != HXK_OK) GNL2_ERR(st, "RTM Unregister Event : Unregister CB Failed");
    else gnl2RtmClient = nullptr;
    return;
  }
  GNL2_LOG(3, "RTM Register Event");
  // With two builds loaded side by side both may receive the event, and only the one whose build
  // number matches registers. Events from before dual load skip this check.
  if (ev->version >= RTM_VERSION_DUALLOAD && ev->build != OZN_BUILD_NUMBER) {
    GNL2_LOG(3, "Gnl2 build %u eventData->buildNum %udo not match, Skip registration for %s", OZN_BUILD_NUMBER,
             ev->build, gnl2RtmClientName);
    return;
  }
  if (ev->fn == nullptr) {
    GNL2_ERR(HXK_BAD_PARAM, "registration function is NULL");
    return;
  }
  hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
  HXK_ReturnStatus st = reinterpret_cast<RTM_RegisterFn>(ev->fn)(gnl2ModuleID, gnl2RtmClientName, ops, &gnl2RtmClient);
  hxk_ModulePopId();
  if (st != HXK_OK) GNL2_ERR(st, "RTM Register Event : Register CB Failed");
}

}  // namespace

// Subscribes without naming a portset. On failure the handle is reset to null, which
// GNL2RtmUnsubscribe takes to mean that there is nothing to undo.
HXK_ReturnStatus GNL2RtmSubscribe() {
  GNL2_LOG(3, "GNL2 Subscribing to RTM Event");
  HXK_ReturnStatus st =
      hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, GNL2RtmRegUnregEventCB, nullptr, &gnl2RtmEventHandle);
  if (st != HXK_OK) {
    gnl2RtmEventHandle = nullptr;
    GNL2_ERR(st, "GNL2 failed to register RTM callback");
  }
  return st;
}

void GNL2RtmUnsubscribe() {
  GNL2_LOG(3, "GNL2 Unsubscribing to RTM Event");
  if (gnl2RtmEventHandle != nullptr) {
    HXK_ReturnStatus st = hxk_NetEventPortsetEventUnsubscribe(gnl2RtmEventHandle);
    if (st != HXK_OK) {
      GNL2_ERR(st, "GNL2 failed to unsubscribe to event OZN_RTM_CLIENT_REG_UNREG");
      // The callback may still be called after a failed unsubscribe, so both the handle and the
      // heap are kept.
      return;
    }
    gnl2RtmEventHandle = nullptr;
  }
  GNL2RtmHeapCleanup();
}
