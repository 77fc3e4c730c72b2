// Stand-ins for the rest of the overlay module (see sw_standins.h).
#include "sw_standins.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hxk/lock.h"
#include "hxk/rcu.h"
#include "hxk/util.h"
#include "gnl2_arpnd.h"
#include "log_standin.h"

namespace fake {
// These variables belong to the whole program and outlive a single test, so a fixture has to reset
// the ones its tests change.
int logLevel = 5;
std::vector<std::string> log;
std::vector<uint32_t> invalidations;
std::vector<std::string> queries;
bool outOfSync = false;
HXK_ReturnStatus queryResult = HXK_OK;
// The low bit of the first byte is set, which GNL2_GetDefaultGWMAC reports as no gateway known. A
// test makes one known by writing a unicast address here.
uint8_t gatewayMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
GNL2_Port* port = nullptr;
hxk_RCUDomain rcu = nullptr;
}  // namespace fake

hxk_HeapID gnl2HeapID = nullptr;
hxk_LogHandle gnl2LogHandle = nullptr;
hxk_LogHandle gnl2LogThrotHandle = nullptr;
uint32_t gnl2StatsLevel = 1;
// Not constant: tests overwrite the ageing times to make sweeps come sooner, and have to set the
// value they need before they age anything.
GNL2_CPCfgParams gnl2CPCfgParams = {4086, 1000, 100, 20, 720000000u, 600000000u, 600000000u};

// The memory comes back zeroed, as calloc gives it.
void* __GNL2_Alloc(hxk_HeapID, uint32_t size, const void*) { return std::calloc(1, size); }
void* __GNL2_Align(hxk_HeapID, uint32_t size, const void*) {
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // become 128. The memset below clears the 100 asked for, not the padding.
  void* p = std::aligned_alloc(64, (size + 63) / 64 * 64);
  if (p) std::memset(p, 0, size);
  return p;
}
// Serves both allocators above, since free takes blocks from calloc and aligned_alloc alike.
void __GNL2_Free(hxk_HeapID, void* block) { std::free(block); }
int GNL2_LogLevel(hxk_LogHandle) { return fake::logLevel; }
GNL2_TEST_LOG_LINE(&fake::log, nullptr)
HXK_ReturnStatus GNL2_CreateRWLock(const char* name, hxk_LockRank rank, GNL2_Lock* out) {
  // Locks are real ones from the host library, so concurrent readers and a writer are truly kept
  // apart in the tests. If creation fails, the caller's handle is still written, from a null lock.
  hxk_SpinlockCreateProps p{};
  hxk_NameInitialize(&p.name, name);
  p.type = HXK_SPINLOCK_RW;
  p.domain = HXK_INVALID_LOCK_DOMAIN_ID;
  p.rank = rank;
  hxk_Spinlock l = nullptr;
  HXK_ReturnStatus st = hxk_SpinlockCreate(&p, &l);
  *out = reinterpret_cast<GNL2_Lock>(l);
  return st;
}
void GNL2_DestroyLock(GNL2_Lock* lock) {
  // The handle is set to the invalid value afterwards, so destroying the same lock twice does
  // nothing the second time.
  if (*lock != OZN_INVALID_LOCK) hxk_SpinlockDestroy(GNL2_L(*lock));
  *lock = OZN_INVALID_LOCK;
}
bool GNL2_isInVg(GNL2_Network*, uint32_t) { return false; }
HXK_ReturnStatus GNL2_VgSwLookupTranslate(GNL2_Network*, GNL2_BridgeEntry*, uint32_t*, uint8_t*, GNL2_VTEPXlate*) {
  return HXK_NOT_FOUND;
}
// Copies the address even when it returns false. 0xff has its low bit set and means no gateway,
// 0x02 does not and counts as one.
bool GNL2_GetDefaultGWMAC(uint8_t* mac) {
  std::memcpy(mac, fake::gatewayMac, 6);
  return (mac[0] & 1) == 0;
}
uint8_t GNL2_CPIsOutOfSync() { return fake::outOfSync; }
// Gives the same port whatever id is asked for. No reference is counted, which is why the release
// below is empty.
GNL2_Port* GNL2_GetPortFromNetworkByPortID(GNL2_Network*, uint32_t) { return fake::port; }
void GNL2_UnrefPort(GNL2_Port*) {}
int GNL2_CPPortQueryFreqControl(GNL2_Port*) { return 1; }
// Reads the network's own flags, so a test turns the proxy on and off through cp.flags.
bool GNL2_CPIsARPProxyEnabled(GNL2_Network* network) { return (network->cp.flags & GNL2_CP_ARP_PROXY) != 0; }
namespace fake {
std::vector<std::string> ipQueries;
HXK_ReturnStatus ipQueryResult = HXK_OK;
}  // namespace fake
// The address is noted before the result is returned, so a query made to fail with ipQueryResult
// is still on the list.
HXK_ReturnStatus GNL2_CPQueryARPv4(GNL2_Network*, uint32_t ip) {
  char s[32];
  std::snprintf(s, sizeof s, GNL2_IPFMT, GNL2_IPARG(ip));
  fake::ipQueries.emplace_back(s);
  return fake::ipQueryResult;
}
HXK_ReturnStatus GNL2_CPQueryNDv6(GNL2_Network*, const uint8_t* ip) {
  char s[48];
  // inet_ntop writes the shortened form, so tests compare with text such as "fd00::11". 48 bytes
  // hold the longest IPv6 text.
  inet_ntop(AF_INET6, ip, s, sizeof s);
  fake::ipQueries.emplace_back(s);
  return fake::ipQueryResult;
}
HXK_ReturnStatus GNL2_CPQueryVMMAC(GNL2_Network*, const uint8_t* mac) {
  char s[32];
  std::snprintf(s, sizeof s, GNL2_MACFMT, GNL2_MACARG(mac));
  fake::queries.emplace_back(s);
  return fake::queryResult;
}
// There is never a multicast destination, so encapsulating to a MAC without a table entry ends in
// HXK_NOT_FOUND.
HXK_ReturnStatus GNL2McastLookup(GNL2_Network*, hxk_Pkt*, uint8_t*, uint32_t*) { return HXK_NOT_FOUND; }
// Network byte order: the outer UDP header carries the bytes 12 b5.
uint16_t vxlanUDPPortNBO = htons(4789);
uint8_t gnl2LearningEnabled = 1;
bool GNL2_CPPreDecapPkt(GNL2_Network*, GNL2_Hxknic*, hxk_Pkt*, const OZN_GeneveEncapData*, uint32_t) { return true; }
GNL2GlobalVTEP* GNL2_GetInstanceVTEPByIP(GNL2_Instance*, uint32_t) { return nullptr; }
bool GNL2_IsCDOActivated(GNL2_Instance*) { return false; }
namespace fake {
bool tfActive = false, tfMetaMissing = false;
uint8_t tfMeta[16] = {};
std::vector<TFDrop> tfDrops;
}  // namespace fake
bool GNL2_TraceflowActive() { return fake::tfActive; }
const hxk_uint8* GNL2_TFPktMeta(hxk_Pkt*, hxk_Pkt** whole, const char* failText) {
  *whole = nullptr;
  // When the identifier is missing the caller's text goes to the log and null is returned, which
  // lets a test check both the message and how the caller carries on.
  if (!fake::tfMetaMissing) return fake::tfMeta;
  GNL2_ERR(HXK_FAILURE, "%s", failText);
  return nullptr;
}
// As the module's: observed only while a round is open.
void GNL2TFARPFail(const uint8_t* meta, uint32_t portID, GNL2_Instance* instance, uint32_t reason) {
  if (!fake::tfActive) return;
  fake::TFDrop d{{}, portID, instance, reason};
  // The identifier is copied because the request that owns it is going away, and tests read it
  // after that.
  std::memcpy(d.meta, meta, 16);
  fake::tfDrops.push_back(d);
}
// Geneve and STT are driven through the module in gnl2_tunnel_test.cc; a
// program that links their code gets it instead of these.
#define GNL2_WEAK __attribute__((weak))
// A weak definition gives way to a strong one at link time. Where none is linked, these four fail
// without touching the output packet.
GNL2_WEAK HXK_ReturnStatus GNL2EncapPktGeneve(GNL2_Network*, GNL2_Hxknic*, GNL2_Port*, hxk_Pkt*, hxk_Pkt**,
                                              GNL2_VTEPXlate*, GNL2_VTEPXlate*) {
  return HXK_FAILURE;
}
GNL2_WEAK HXK_ReturnStatus GNL2DecapPktGeneve(GNL2_Network*, GNL2_Hxknic*, hxk_Pkt*, hxk_Pkt**, GNL2_LearnCache*) {
  return HXK_FAILURE;
}
GNL2_WEAK HXK_ReturnStatus GNL2EncapPktSTT(GNL2_Network*, GNL2_Hxknic*, hxk_Pkt*, hxk_Pkt**, GNL2_VTEPXlate*) {
  return HXK_FAILURE;
}
GNL2_WEAK HXK_ReturnStatus GNL2DecapPktSTT(GNL2_Network*, GNL2_Hxknic*, hxk_Pkt*, hxk_Pkt**, GNL2_LearnCache*) {
  return HXK_FAILURE;
}
#undef GNL2_WEAK
