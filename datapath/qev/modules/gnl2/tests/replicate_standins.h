// The rest of the module as replication sees it, for the programs that
// link gnl2_replicate.cc alone (its unit test and its fuzz target): VTEPs
// found in fake::vteps, the gateway MAC in fake::gatewayMac, log lines kept.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include "gnl2_int.h"
#include "hxk/rcu.h"
#include "ozn_traceflow.h"
#include "platform/hxk/host.h"
#include "log_standin.h"

// ---- the rest of the module, as replication sees it ----
namespace fake {
std::vector<std::string> log;
uint8_t gatewayMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
std::unordered_map<uint32_t, GNL2GlobalVTEP> vteps;
hxk_RCUDomain rcu = nullptr;
int logLevel = 5;
}  // namespace fake

uint32_t gnl2StatsLevel = 2;
int trimPacket = 0;
int GNL2_LogLevel(hxk_LogHandle) { return fake::logLevel; }
hxk_LogHandle gnl2LogHandle = nullptr;
hxk_LogHandle gnl2LogThrotHandle = nullptr;
GNL2_TEST_LOG_LINE(&fake::log, nullptr)
hxk_RCUDomain OZN_RCUGetDomainHandle(void) { return fake::rcu; }

namespace fake {
// The fuzz targets' host: a manual clock, and fake::rcu made in it.
struct FuzzHost {
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  explicit FuzzHost(const char* name) {
    hxk::HostConfig c;
    c.root = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(c.root);
    c.manualClock = true;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    hxk_RCUDomainCreateProps rp{};
    hxk_NameInitialize(&rp.name, name);
    if (hxk_RCUDomainCreate(&rp, &rcu) != HXK_OK) std::abort();
  }
};
}  // namespace fake
bool GNL2_GetDefaultGWMAC(uint8_t* mac) {
  std::memcpy(mac, fake::gatewayMac, 6);
  return (mac[0] & 1) == 0;
}
GNL2GlobalVTEP* GNL2_GetInstanceVTEPByIP(GNL2_Instance*, uint32_t ip) {
  auto it = fake::vteps.find(ip);
  return it == fake::vteps.end() ? nullptr : &it->second;
}
GNL2_RoutingDomain* GNL2_GetRoutingDomainForMatchedPkt(GNL2_Network*, hxk_Pkt*, uint16_t, const OZN_GeneveEncapData*) {
  return nullptr;
}
uint8_t GNL2_CPIsMcastProxyEnabled(GNL2_Network* n) { return (n->cp.flags & GNL2_CP_MCAST_PROXY) != 0; }
HXK_ReturnStatus GNL2_PktFlagsSet(hxk_Pkt*, uint64_t, uint8_t) { return HXK_OK; }
HXK_ReturnStatus GNL2_PktRxEndpointIDSet(hxk_Pkt*, uint16_t) { return HXK_OK; }
// No tunnel group: received requests are taken from any uplink.
HXK_ReturnStatus GNL2_GetUplinkByPortID(uint32_t, uint32_t*) { return HXK_NOT_FOUND; }
HXK_ReturnStatus ozn_PktAttrSet(hxk_Pkt*, hxk_uint64, hxk_uint64) { return HXK_OK; }
// The label option's replicate bit (0x10 of its first body byte at 54).
HXK_ReturnStatus OZN_GeneveHandleMtepOptions(hxk_Pkt* pkt, hxk_Bool mtep, hxk_Bool) {
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  f[54] = mtep ? uint8_t(f[54] | 0x10) : uint8_t(f[54] & ~0x10);
  return HXK_OK;
}
// Another encapsulation around what is left of the packet: its outer
// length of zeros with the protocol and a marker of the kind.
HXK_ReturnStatus GNL2_EncapPktVTEP(GNL2_Network*, GNL2_Hxknic*, GNL2_Port*, hxk_Pkt* pkt, hxk_Pkt** out, uint32_t type,
                                   GNL2_VTEPXlate*, GNL2_VTEPXlate*) {
  const uint32_t len = type == GNL2_ENCAP_STT ? GNL2_STT_OUTER_LEN : GNL2_VXLAN_OUTER_LEN;
  const uint32_t inner = hxk_PktFrameLenGet(pkt);
  if (hxk_PktPullHeadroom(pkt, len) != HXK_OK) return HXK_FAILURE;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  std::memset(f, 0, len);
  f[12] = 0x08;
  f[14] = 0x45;
  f[16] = uint8_t((inner + len - 14) >> 8);
  f[17] = uint8_t(inner + len - 14);
  f[22] = 64;
  f[23] = type == GNL2_ENCAP_STT ? 6 : 17;
  *out = pkt;
  return HXK_EALREADY;
}
// Controller-disconnected mode from the instance's own state; the frame
// filter's answer is the test's to set.
namespace fake {
bool cdoAllowed = false;
}  // namespace fake
bool GNL2_IsInCDOMode(GNL2_Instance* in) {
  return in->cdoEnabled && in->cdoActivated && in->globalRD != nullptr && in->globalRD->vteps.vtepHead != nullptr;
}
bool GNL2_CDOAllowedEncapPkt(GNL2_Instance*, hxk_Pkt*) { return fake::cdoAllowed; }
// A multicast routing domain of the core: its remote receiver lists by
// group, laid out by the test; the read lock is checked to be held.
namespace fake {
std::map<uint32_t, GNL2_McastRcvrList*> mrouteReceivers;
bool mrouteEnabled = true;
int mrouteReaders = 0;
uint32_t querierVni = 5001;
std::map<uint32_t, GNL2_Network*> networks;
}  // namespace fake
hxk_uint32 OZN_GetMRoutingDomainQuerierVni(OZN_MRoutingDomain*) { return fake::querierVni; }
GNL2_Network* GNL2_GetNetworkFromHTLocked(GNL2_Instance*, uint32_t id) {
  auto it = fake::networks.find(id);
  return it == fake::networks.end() ? nullptr : it->second;
}
hxk_uint8 OZN_IsMRoutingDomainEnabled(OZN_MRoutingDomain*) { return fake::mrouteEnabled; }
OZNL2_VTEPInfo* OZN_MRoutingDomainFindRemoteRcvrs(OZN_MRoutingDomain*, hxk_uint32 group) {
  if (fake::mrouteReaders <= 0) std::abort();
  auto it = fake::mrouteReceivers.find(group);
  return it == fake::mrouteReceivers.end() ? nullptr : reinterpret_cast<OZNL2_VTEPInfo*>(it->second);
}
void OZN_MRoutingDomainRcvrReadLock(OZN_MRoutingDomain*) { ++fake::mrouteReaders; }
void OZN_MRoutingDomainRcvrReadUnlock(OZN_MRoutingDomain*) { --fake::mrouteReaders; }
HXK_ReturnStatus FC_FastpathActionDoNotCache(hxk_Pkt*, const char*) { return HXK_OK; }
// The core maps an inner group to the outer group the test sets; no trace
// round runs here unless the test opens the window.
// Traced packets are those the test marks; the observations sent are kept
// with the frame the round identifier was looked for in.
namespace fake {
uint32_t outerGroup = 0;
bool traced = false;
struct Observed {
  TF_ReplicateObsv obsv;
  std::vector<uint8_t> frame;
};
std::vector<Observed> replicateObsv;
std::vector<uint8_t> metaFrame;
}  // namespace fake
hxk_uint32 OZN_GetMRoutingDomainOuterMcastGroup(OZN_MRoutingDomain*, hxk_uint32) { return fake::outerGroup; }
hxk_uint64 traceflow_global_time = 0;
HXK_ReturnStatus TF_PktGetMetadata(hxk_Pkt* pkt, hxk_Pkt**, const hxk_uint8** meta) {
  const uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  fake::metaFrame.assign(f, f + hxk_PktFrameLenGet(pkt));
  *meta = f;
  return HXK_EALREADY;
}
void TF_SendReplicateObsv(const hxk_uint8*, const TF_ReplicateObsv* r) {
  fake::replicateObsv.push_back({*r, fake::metaFrame});
}
HXK_ReturnStatus ozn_PktAttrGet(hxk_Pkt*, hxk_uint64 id, hxk_uint64* out) {
  if (!fake::traced || id != GNL2_ATTR_TRACEFLOW) return HXK_NOT_FOUND;
  *out = 0;
  return HXK_OK;
}
