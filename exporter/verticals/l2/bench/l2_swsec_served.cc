/*
 * Serves the switch security management interface from this process for as long as a
 * ServedSwitchSecurity lives. The constructor describes nine callbacks and registers them under
 * one signature, and the destructor takes the registration down. A user's call then lands in one
 * of two handlers: the statistics batch gets made-up counts, and the other eight are refused as
 * not supported.
 */
#include "exporter/verticals/l2/bench/l2_swsec_served.h"

#include <cstdio>
#include <cstring>

#include "switchmgmt/switchsec.h"

namespace ozn::exporter::bench {
namespace {

constexpr uint32_t kStatusLen = 4;
constexpr uint32_t kVersion = 0x01000000;
constexpr const char* kName = "SwitchSecurity.15945993";
constexpr const char* kVendor = "Talvor Inc.";

// Only the batch of statistics is answered; a user opens the interface
// only with the module's whole table, so the rest stand in it unanswered.
HXK_ReturnStatus Unanswered(uint64_t, uint64_t, void*, void*) { return HXK_NOT_SUPPORTED; }

HXK_ReturnStatus StatsBatch(uint64_t, uint64_t, void* in, void* out) {
  const auto* list = static_cast<const SwSecPortIdList*>(in);
  auto* stats = static_cast<SwSecStatsList*>(out);
  // Ports beyond those asked for, and counters not set below, read as zero.
  std::memset(stats, 0, sizeof *stats);
  // The count comes from the caller, so it is capped at what the arrays hold.
  for (uint32_t i = 0; i < list->numPortIds && i < SWSEC_MAX_BATCH_PORT_IDS; ++i) {
    SwSecStats& s = stats->stats[i];
    // Counts follow the place in the list, not the port id, which is not read: the third port gets
    // 3, 4 and 5.
    s.spoofGuardIpv4DropCnt = i + 1;
    s.bpduFilterDropCnt = i + 2;
    s.dhcpClientBlockIpv4DropCnt = i + 3;
  }
  return HXK_OK;
}

hxk_MgmtCallbackInfo Callback(uint64_t id, uint32_t in, uint32_t out) {
  hxk_MgmtCallbackInfo c{};
  c.location = HXK_MGMT_LOCATION_KERNEL;
  c.callback = id == SW_SEC_CB_ID_GET_STATS_BATCH ? StatsBatch : Unanswered;
  c.synchronous = 1;
  c.numParams = 2;
  c.paramTypes[0] = HXK_MGMT_PARAM_IN;
  c.paramTypes[1] = HXK_MGMT_PARAM_OUT;
  // These must be the sizes of the structures the handler casts its two pointers to.
  c.paramSizes[0] = in;
  c.paramSizes[1] = out;
  c.callbackId = id;
  return c;
}

}  // namespace

ServedSwitchSecurity::ServedSwitchSecurity() {
  hxk_MgmtCallbackInfo callbacks[] = {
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
  // The platform copies the signature and its table.
  hxk_MgmtApiSignature sig{};
  sig.version = kVersion;
  std::snprintf(sig.name, sizeof sig.name, "%s", kName);
  std::snprintf(sig.vendor, sizeof sig.vendor, "%s", kVendor);
  sig.numCallbacks = sizeof callbacks / sizeof callbacks[0];
  sig.callbacks = callbacks;
  hxk_MgmtProps props{};
  props.sig = &sig;
  // A null handle marks a failed registration, and the destructor then has nothing to take down.
  if (hxk_MgmtInit(&props, &handle_) != HXK_OK) handle_ = nullptr;
}

ServedSwitchSecurity::~ServedSwitchSecurity() {
  if (handle_ != nullptr) hxk_MgmtDestroy(handle_);
}

}  // namespace ozn::exporter::bench
