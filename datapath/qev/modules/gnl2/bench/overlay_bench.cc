// The overlay bench programs' network and the module's calls around the
// datapath code they run: labels known for the remote VTEP, no traceflow,
// gateway groups, IGMP or teaming.
#include "overlay_bench.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "hxk/pkt_host.h"
#include "hxk/rcu.h"
#include "ozn_geneve_opts.h"
#include "gnl2_arpnd.h"
#include "ozn_vswitch.h"
#include "platform/hxktest/frames.h"
#include "sw_standins.h"

namespace {
// Set by the Overlay constructor and read by the label lookup below. They are process-wide, as is
// fake::rcu, so keep one Overlay alive at a time.
uint32_t remoteLabel = 0;
uint32_t remoteIP = 0;
}  // namespace

hxk_ModuleID gnl2ModuleID = 0;
hxk_ModuleID vswitchModuleID = HXK_INVALID_MODULE_ID;
FC_ClientHandle fcInHdl = 0, fcOutHdl = 0;
uint16_t NETSCHED_QUELLON_RESPOOL_TAG = GNL2_RESPOOL_NONE, NETSCHED_VM_RESPOOL_TAG = GNL2_RESPOOL_NONE;
// Knows a single label, the one the constructor publishes. `ip` must be non-null; `mac` may be
// null when the caller needs the address alone.
HXK_ReturnStatus GNL2_GetInstanceVTEPIPMACByLabel(GNL2_Instance*, uint32_t label, uint32_t* ip, uint8_t* mac) {
  if (label != remoteLabel) return HXK_NOT_FOUND;
  *ip = remoteIP;
  if (mac) std::memcpy(mac, gnl2bench::kRemoteMac, 6);
  return HXK_OK;
}
HXK_ReturnStatus GNL2_VgMbrVtepStateUpdate(GNL2_Network*, uint32_t, uint32_t) { return HXK_OK; }
HXK_ReturnStatus GNL2_DecapTraceflow(GNL2_Network*, GNL2_Hxknic*, hxk_Pkt*, hxk_Pkt**, const char*) { return HXK_OK; }
void GNL2_ProcessIGMPPktOnUplink(GNL2_Network*, hxk_Pkt*, const OZN_GeneveEncapData*, uint32_t) {}
// No count is kept: the network is a member of Overlay and lives exactly as long as it does.
GNL2_Network* GNL2_RefNetwork(GNL2_Network* network) { return network; }
void GNL2_UnrefNetwork(GNL2_Network*) {}
// The clock stands still, so no interval measured with it ever grows.
int64_t GNL2_NowMs() { return 0; }
HXK_ReturnStatus GNL2_GetUplinkByPortID(uint32_t, uint32_t*) { return HXK_NOT_FOUND; }
GNL2_Port* GNL2_GetPortFromNcsByPortID(uint32_t) { return nullptr; }
HXK_ReturnStatus GNL2_PktFlagsSet(hxk_Pkt*, uint64_t, uint8_t) { return HXK_OK; }
// The switch's MAC table add: already present, as on every answer but the
// first.
HXK_ReturnStatus VSwitch_MACEntryAdd(const VSwitch_MACEntry*) { return HXK_EALREADY; }
// No round is ever open here: the suppression's observations are never sent.
void GNL2TFARPSuppress(const uint8_t*, GNL2_Network*, uint32_t, uint32_t, const uint8_t*, uint32_t) {}
void GNL2TFNDSuppress(const uint8_t*, GNL2_Network*, uint32_t, const uint8_t*, const uint8_t*, uint32_t) {}
void GNL2TFResendObsv(const uint8_t*, GNL2_Network*, uint32_t, bool) {}

namespace gnl2bench {
namespace {

// The process id in the root keeps bench programs running at once out of each other's directory.
hxk::HostConfig Config() {
  hxk::HostConfig c;
  c.name = "gnl2-bench";
  c.root = std::filesystem::temp_directory_path() / ("gnl2-bench-" + std::to_string(getpid()));
  return c;
}

}  // namespace

Bytes InnerFrame() {
  const hxk::testing::Ip4Header ip{{0x02, 0, 0, 0, 0, 0x01}, {0x02, 0, 0, 0, 0, 0x02}, -1, {10, 0, 0, 1},
                                   {10, 0, 0, 2}};
  // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP plus 22 of payload make 64; the resize pins that
  // length.
  Bytes f = hxk::testing::UdpFrame(ip, 4000, 5000, Bytes(22, 0x5a));
  f.resize(64, 0);
  return f;
}

Overlay::Overlay(std::initializer_list<const char*> modules) : host_(Config()), scope_(host_) {
  for (const char* m : modules)
    if (host_.load(m, {}) != HXK_OK) std::abort();
  fake::logLevel = 0;
  // The hashing of shared buffers is a test's write check, not the datapath.
  hxk::net::SetDebugMode(false);
  OZN_GeneveInit();
  hxk_RCUDomainCreateProps rp{};
  hxk_NameInitialize(&rp.name, "gnl2-bench");
  if (hxk_RCUDomainCreate(&rp, &fake::rcu) != HXK_OK) std::abort();
  if (GNL2_CreateRWLock("net", GNL2_RANK_NETWORK, &net_.lock) != HXK_OK) std::abort();
  instance_.mtu = 1500;
  instance_.resPoolTag = GNL2_RESPOOL_NONE;
  net_.instance = &instance_;
  net_.networkID = 5001;
  if (GNL2_SwInit(&net_) != HXK_OK) std::abort();
  local_.ip = inet_addr("172.16.0.1");
  local_.netmask = inet_addr("255.255.255.0");
  std::memcpy(local_.mac, kLocalMac, 6);
  remote_.ip = inet_addr("172.16.0.2");
  remote_.netmask = local_.netmask;
  std::memcpy(remote_.mac, kRemoteMac, 6);
  remote_.label = remoteLabel = 0x1234;
  remoteIP = remote_.ip;
  const Bytes f = InnerFrame();
  // Learns the inner frame's destination MAC, its first six bytes, behind the remote VTEP, which
  // gives Encap() a destination to find.
  if (GNL2_SwLearn(&net_, &local_, f.data(), kRemoteMac, remote_.ip, false, false, nullptr) != HXK_OK) std::abort();
  // What the remote end sends towards us.
  toLocal_.vniKey = net_.networkID;
  // Filled by hand because the learnt entry for this same MAC points at the remote VTEP, while
  // EncapFromRemote() needs the local one.
  std::memcpy(toLocal_.macKey, f.data(), 6);
  std::memcpy(toLocal_.outerDstMac, kLocalMac, 6);
  toLocal_.dstIP = local_.ip;
}

// Runs before the members go, so the host and its scope are still up while the network, its lock
// and the RCU domain are torn down.
Overlay::~Overlay() {
  GNL2_SwDestroy(&net_);
  GNL2_DestroyLock(&net_.lock);
  hxk_RCUDomainDestroy(fake::rcu);
}

bool Overlay::EncapFromRemote(hxk_Pkt* p, uint32_t type) {
  hxk_Pkt* out = nullptr;
  // HXK_EALREADY means `p` itself was encapsulated. HXK_OK, where the result is a separate packet
  // in `out`, counts as false here.
  return GNL2_EncapPktVTEP(&net_, &remote_, nullptr, p, &out, type, &toLocal_, &alt_) == HXK_EALREADY;
}

bool Overlay::Encap(hxk_Pkt* p, bool cached) {
  // Key 0 cannot match network 5001, so the translation is looked up afresh; otherwise the one
  // left by the previous call is reused.
  if (!cached) toRemote_.vniKey = 0;
  hxk_Pkt* out = nullptr;
  return GNL2_EncapPktVTEP(&net_, &local_, nullptr, p, &out, GNL2_ENCAP_VXLAN, &toRemote_, &alt_) == HXK_EALREADY;
}

bool Overlay::Decap(hxk_Pkt* p, uint32_t type) {
  hxk_Pkt* out = nullptr;
  // `learn_` persists between calls, so later packets meet the state earlier ones left.
  return GNL2_DecapPktVTEP(&net_, &local_, p, &out, type, &learn_) == HXK_EALREADY;
}

}  // namespace gnl2bench
