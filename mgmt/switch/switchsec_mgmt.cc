// The switch security module's management interface: one process-wide
// handle, nine callbacks of one input and one output record each, and the
// commands built on them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hxkuser/hxkmgmt.h"
#include "switchmgmt/switchsec.h"

namespace {

static_assert(sizeof(SwSecPortId) == 112 && sizeof(SwSecPortIdList) == 1793 && sizeof(SwSecStats) == 148);
static_assert(sizeof(SwSecStatsList) == 2372 && sizeof(SwSecUserVmi) == 29 && sizeof(SwSecDelVmiEntry) == 148);
static_assert(sizeof(SwSecSetSpoofguard) == 29700 && sizeof(SwSecVmiEntry) == 804 && sizeof(SwSecV6VmiEntry) == 906);
static_assert(sizeof(SwSecVmiList) == 335924 && sizeof(SwSecConfig) == 3407 && sizeof(SwSecWhiteList) == 614412);
static_assert(sizeof(SwSecIgnoreList) == 4808 && sizeof(SwSecFilteredBpduMacs) == 965);
static_assert(sizeof(GNSPortStatistics) == 264 && sizeof(SwSecParam) == sizeof(SwSecWhiteList));

constexpr uint32_t kStatusLen = 4;

hxk_MgmtUserHandle g_handle = nullptr;

hxk_MgmtCallbackInfo Callback(uint64_t id, uint32_t in, uint32_t out) {
  hxk_MgmtCallbackInfo c{};
  c.location = HXK_MGMT_LOCATION_KERNEL;
  c.synchronous = 1;
  c.numParams = 2;
  c.paramTypes[0] = HXK_MGMT_PARAM_IN;
  c.paramTypes[1] = HXK_MGMT_PARAM_OUT;
  c.paramSizes[0] = in;
  c.paramSizes[1] = out;
  c.callbackId = id;
  return c;
}

// The interface as the module registers it; a handle opens only on an equal one.
const hxk_MgmtApiSignature* Signature() {
  static hxk_MgmtCallbackInfo callbacks[] = {
      Callback(SW_SEC_CB_ID_LIST_VMI, sizeof(SwSecPortId), sizeof(SwSecVmiList)),
      Callback(SW_SEC_CB_ID_GET_CONFIG, sizeof(SwSecPortId), sizeof(SwSecConfig)),
      Callback(SW_SEC_CB_ID_DEL_VMI, sizeof(SwSecDelVmiEntry), kStatusLen),
      Callback(SW_SEC_CB_ID_GET_STATS_BATCH, sizeof(SwSecPortIdList), sizeof(SwSecStatsList)),
      Callback(SW_SEC_CB_ID_GET_WHITELIST, sizeof(SwSecPortId), sizeof(SwSecWhiteList)),
      Callback(SW_SEC_CB_ID_GET_IGNORELIST, sizeof(SwSecPortId), sizeof(SwSecIgnoreList)),
      Callback(SW_SEC_CB_ID_GET_BPDU_MACS, sizeof(SwSecPortId), sizeof(SwSecFilteredBpduMacs)),
      Callback(SW_SEC_CB_ID_LIST_V6_VMI, sizeof(SwSecPortId), sizeof(SwSecVmiList)),
      Callback(SW_SEC_CB_ID_DEL_ON_EXPIRY, 1, kStatusLen),
  };
  static const hxk_MgmtApiSignature sig = [] {
    hxk_MgmtApiSignature s{};
    s.version = 0x01000000;
    std::snprintf(s.name, sizeof s.name, "SwitchSecurity.15945993");
    std::snprintf(s.vendor, sizeof s.vendor, "Talvor Inc.");
    s.numCallbacks = sizeof callbacks / sizeof callbacks[0];
    s.callbacks = callbacks;
    return s;
  }();
  return &sig;
}

const char* StatusText(HXK_ReturnStatus st) {
  const char* name = hxk_StatusName(st);
  return name ? name : "HXK_FAILURE";
}

// One callback; the module's outcome is the status word at `statusOffset` of
// the output.
HXK_ReturnStatus Invoke(uint64_t id, const void* in, void* out, size_t statusOffset, const char* failure) {
  HXK_ReturnStatus st =
      hxk_MgmtUserCallbackInvokeInt(g_handle, 0, id, 2, const_cast<void*>(in), out);
  if (st != HXK_OK) {
    std::fprintf(stderr, "Invoke management callback failed, err: %d", int(st));
    return st;
  }
  uint32_t status;
  std::memcpy(&status, static_cast<const uint8_t*>(out) + statusOffset, sizeof status);
  if (status == 0) return HXK_OK;
  std::fprintf(stderr, failure, StatusText(status));
  return status;
}

// Texts longer than the key's field are cut; `limit` bounds the read of a
// source that is itself a fixed field and may lack its terminator.
void PutText(char* to, size_t room, const char* from, size_t limit) {
  if (from) std::memcpy(to, from, strnlen(from, std::min(room - 1, limit)));
}

void PutPort(SwSecPortId* p, const char* portId, const char* switchId) {
  std::memset(p, 0, sizeof *p);
  PutText(p->zvPortId, sizeof p->zvPortId, portId, SIZE_MAX);
  PutText(p->marrowId, sizeof p->marrowId, switchId, SIZE_MAX);
}

// A batch of at most 16 ports, answered into their entries.
HXK_ReturnStatus StatsBatch(GNSPortStatistics* entries, uint32_t count, const char** errorText) {
  SwSecPortIdList list;
  std::memset(&list, 0, sizeof list);
  for (uint32_t i = 0; i < count; ++i) {
    PutText(list.portIds[i].zvPortId, sizeof list.portIds[i].zvPortId, entries[i].zvpId, sizeof entries[i].zvpId);
    PutText(list.portIds[i].marrowId, sizeof list.portIds[i].marrowId, entries[i].marrowId,
            sizeof entries[i].marrowId);
  }
  list.numPortIds = static_cast<uint8_t>(count);
  SwSecStatsList stats;
  std::memset(&stats, 0, sizeof stats);
  HXK_ReturnStatus st = hxk_MgmtUserCallbackInvokeInt(g_handle, 0, SW_SEC_CB_ID_GET_STATS_BATCH, 2, &list, &stats);
  if (st != HXK_OK) {
    if (errorText) *errorText = "Unable to invoke get batch stats";
    return st;
  }
  if (stats.status != 0) {
    if (errorText) *errorText = "Unable to get any stats";
    return static_cast<HXK_ReturnStatus>(stats.status);
  }
  for (uint32_t i = 0; i < count; ++i) {
    entries[i].swSecStats = stats.stats[i];
    entries[i].status = static_cast<uint32_t>(stats.stats[i].status);
  }
  return HXK_OK;
}

}  // namespace

extern "C" {

HXK_ReturnStatus SwSecMgmtIntfInit(void) {
  HXK_ReturnStatus st = hxk_MgmtUserInit(Signature(), 0, &g_handle);
  if (st != HXK_OK) {
    std::fprintf(stderr, "Failed to init mgmt interface for switch security,err: %d\n", int(st));
    g_handle = nullptr;
  }
  return st;
}

HXK_ReturnStatus SwSecMgmtIntfCleanup(void) {
  HXK_ReturnStatus st = hxk_MgmtUserDestroy(g_handle);
  g_handle = nullptr;
  return st;
}

HXK_ReturnStatus SwSecListVmi(const SwSecPortId* port, SwSecVmiList* out) {
  return Invoke(SW_SEC_CB_ID_LIST_VMI, port, out, offsetof(SwSecVmiList, status), "List Vmi failed, err: %s\n");
}
HXK_ReturnStatus SwSecGetConfig(const SwSecPortId* port, SwSecConfig* out) {
  return Invoke(SW_SEC_CB_ID_GET_CONFIG, port, out, offsetof(SwSecConfig, status), "Get Config failed, err: %s\n");
}
HXK_ReturnStatus SwSecDelVmi(const SwSecDelVmiEntry* entry, uint32_t* status) {
  return Invoke(SW_SEC_CB_ID_DEL_VMI, entry, status, 0, "Del Vmi failed, err: %s\n");
}
HXK_ReturnStatus SwSecGetStatsBatch(const SwSecPortIdList* ports, SwSecStatsList* out) {
  return Invoke(SW_SEC_CB_ID_GET_STATS_BATCH, ports, out, offsetof(SwSecStatsList, status),
                "Get Stats Batch failed, err: %s\n");
}
HXK_ReturnStatus SwSecGetWhiteList(const SwSecPortId* port, SwSecWhiteList* out) {
  return Invoke(SW_SEC_CB_ID_GET_WHITELIST, port, out, offsetof(SwSecWhiteList, status),
                "Get Whitelist failed, err: %s\n");
}
HXK_ReturnStatus SwSecGetIgnoreList(const SwSecPortId* port, SwSecIgnoreList* out) {
  return Invoke(SW_SEC_CB_ID_GET_IGNORELIST, port, out, offsetof(SwSecIgnoreList, status),
                "Get Ignorelist failed, err: %s\n");
}
HXK_ReturnStatus SwSecGetFilteredBpduMacs(const SwSecPortId* port, SwSecFilteredBpduMacs* out) {
  return Invoke(SW_SEC_CB_ID_GET_BPDU_MACS, port, out, offsetof(SwSecFilteredBpduMacs, status),
                "Get Filtered BPDU MACs failed, err: %s\n");
}
HXK_ReturnStatus SwSecListV6Vmi(const SwSecPortId* port, SwSecVmiList* out) {
  return Invoke(SW_SEC_CB_ID_LIST_V6_VMI, port, out, offsetof(SwSecVmiList, status), "List V6 Vmi failed, err: %s\n");
}
HXK_ReturnStatus SwSecDeleteExpiry(const uint8_t* flag, uint32_t* status) {
  return Invoke(SW_SEC_CB_ID_DEL_ON_EXPIRY, flag, status, 0, "Del on Expiry failed, err: %s\n");
}

HXK_ReturnStatus SwSecDelExpiry(bool flag) {
  const uint8_t b = flag ? 1 : 0;
  uint32_t status = 0;
  return SwSecDeleteExpiry(&b, &status);
}

HXK_ReturnStatus SwSecExecuteCmd(SwSecCmd cmd, const char* alias, const char* portId, SwSecParam* param) {
  HXK_ReturnStatus st = SwSecMgmtIntfInit();
  if (st != HXK_OK) return st;
  char switchId[64];
  SwSecPortId port;
  st = MarrowAliasToSwitchId(alias, switchId);
  if (st == HXK_OK && param == nullptr && cmd <= REMOVE_DISC_IP) st = HXK_BAD_PARAM;
  if (st == HXK_OK) {
    PutPort(&port, portId, switchId);
    switch (cmd) {
      case GET_CONFIG:
        st = SwSecGetConfig(&port, &param->config);
        break;
      case GET_STATS: {
        SwSecPortIdList list;
        std::memset(&list, 0, sizeof list);
        list.portIds[0] = port;
        list.numPortIds = 1;
        SwSecStatsList stats;
        std::memset(&stats, 0, sizeof stats);
        st = SwSecGetStatsBatch(&list, &stats);
        // The port's own status travels in its counters.
        if (st == HXK_OK) param->stats = stats.stats[0];
        break;
      }
      case GET_WHITELIST:
        st = SwSecGetWhiteList(&port, &param->whiteList);
        break;
      case GET_IGNORELIST:
        st = SwSecGetIgnoreList(&port, &param->ignoreList);
        break;
      case GET_DISC_IP:
        st = SwSecListVmi(&port, &param->vmiList);
        break;
      case GET_DISC_IPV6:
        st = SwSecListV6Vmi(&port, &param->vmiList);
        break;
      case GET_FILTERED_BPDU_MACS:
        st = SwSecGetFilteredBpduMacs(&port, &param->filteredMacs);
        break;
      case REMOVE_DISC_IP: {
        param->delVmiEntry.swPortId = port;
        uint32_t status = 0;
        st = SwSecDelVmi(&param->delVmiEntry, &status);
        break;
      }
      default:
        break;
    }
  }
  (void)SwSecMgmtIntfCleanup();
  return st;
}

HXK_ReturnStatus GetSwSecExportStats(GNSPortStatistics* entries, uint32_t count, const char** errorText) {
  if (entries == nullptr && count != 0) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = SwSecMgmtIntfInit();
  if (st != HXK_OK) {
    if (errorText) *errorText = "Mgmt Interface Init failed with error";
    return st;
  }
  // The request list holds 16 ports: more go in further batches.
  for (uint32_t at = 0; at < count && st == HXK_OK; at += NUM_ZVPORT_STATS_PER_POLL)
    st = StatsBatch(entries + at, std::min<uint32_t>(count - at, NUM_ZVPORT_STATS_PER_POLL), errorText);
  (void)SwSecMgmtIntfCleanup();
  return st;
}

}  // extern "C"
