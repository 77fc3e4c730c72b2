// State and helpers shared by the switch security module's own files.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hxk/gns.h"
#include "hxk/hxk.h"
#include "hxk/port.h"
#include "hxk/portset_class.h"
#include "ozn_core.h"
#include "ozn_fc.h"
#include "ozn_hash_common.h"
#include "ozn_swsec.h"

namespace ozn::swsec {

/* ---- intrusive lists ---- */
struct Link {
  Link* next;
  Link* prev;
};
// A circular list with a head of its own; empty when head.next == &head.
struct List {
  // The default initialiser points the head at itself, so a List has to be constructed or given
  // Init() before use. In zeroed memory head.next is null, Empty() returns false and PushBack()
  // would write through a null head.prev. For the same reason a List can't be copied or moved byte
  // by byte: the copy would still point at the old head.
  Link head{&head, &head};
  bool Empty() const { return head.next == &head; }
  // Forgets the nodes without touching them. Nodes that were still linked keep pointing at this
  // head, so the list should be drained first unless their memory is going away too.
  void Init() { head.next = head.prev = &head; }
  // The node must not be on a list already through this same Link; nothing checks for it, and the
  // old neighbours would keep pointing at the node.
  void PushBack(Link* l) {
    l->next = &head;
    l->prev = head.prev;
    head.prev->next = l;
    head.prev = l;
  }
  // Passing the head itself as the position appends at the tail, so a sorted insert that walks
  // past the last node needs no special case.
  void InsertBefore(Link* at, Link* l) {
    l->next = at;
    l->prev = at->prev;
    at->prev->next = l;
    at->prev = l;
  }
  // Needs no List argument, because the neighbours may be nodes or the head and are patched alike.
  // The null links mark the node as being on no list; a second Unlink of the same node would
  // dereference them.
  static void Unlink(Link* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
  }
  // Peeks without removing. The null for an empty list matters, since the head is not embedded in
  // a record and must not be handed to Of().
  Link* First() const { return Empty() ? nullptr : head.next; }
};
// Where member M sits in T (measured on storage, never on a null object).
template <class T, Link T::*M>
size_t MemberOffset() {
  // Every pair of T and M gets a probe of its own, used for address arithmetic only: no T is
  // constructed in it and no byte of it is read.
  alignas(T) static char probe[sizeof(T)];
  return static_cast<size_t>(reinterpret_cast<char*>(&(reinterpret_cast<T*>(probe)->*M)) - probe);
}
// Steps back from an embedded link to the record around it. M must name the member the list is
// threaded through: in SwSecBinding the stale link lies 32 bytes in and the aging link 16, so
// naming the wrong one yields a pointer that is 16 bytes off, with no error.
template <class T, Link T::*M>
T* Of(Link* l) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(l) - MemberOffset<T, M>());
}

/* ---- the IPv4 port database ---- */

struct SwSecBinding {
  ozn_HashLink hash;  // offset 0: the table's link
  Link aging;         // null links while on the stale list
  Link stale;         // null links while on the aging list
  // VLAN (2 bytes), MAC (6) and address (4) follow each other without padding, at offsets 48, 50
  // and 56, so the key can be handled as one run of bytes. A field inserted among them would break
  // that.
  hxk_uint16 vlanId;  // offset 48: the 12-byte key
  hxk_uint8 macAddr[6];
  hxk_uint32 ipv4Addr;
  hxk_uint8 discMethod;
  hxk_uint8 rsv[3];
  hxk_int64 expiryTs;
  hxk_uint8 dhcpClientAddr[6];
  hxk_uint8 dhcpClientIdLen;
  hxk_uint8 rsv2;
  // Kept outside the record, so a byte copy of a binding copies only the pointer and leaves two
  // records naming one buffer.
  hxk_uint8* clientIdStr;
  hxk_uint32 dhcpServerIp;
  hxk_uint32 dhcpLeaseTime;
  hxk_uint8 gratuitous;
  hxk_uint8 rsv3[7];
};
// Three 16-byte links put the key at 48. The reserved fields spell out the padding, so a changed
// field size or order stops the build here instead of silently moving the key.
static_assert(offsetof(SwSecBinding, vlanId) == 48 && sizeof(SwSecBinding) == 104, "binding layout");

// A DHCPv4 request waiting for the server's answer.
struct SwSecDhcpReq {
  Link link;
  hxk_uint16 vlanId;
  // Not byte-swapped, so compare it with the raw four bytes of another frame, not with a value
  // that went through Get32().
  hxk_uint32 xId;  // as in the frame
  hxk_uint8 chaddr[6];
  hxk_uint8 clientIdLen;
  hxk_uint8* clientIdStr;
  hxk_int64 expiry;
};

/* ---- the IPv6 port database ---- */

// 128 bytes; format-0 queries hand it out byte for byte.
struct SwSecV6Binding {
  // The order differs from SwSecBinding: the two list links come first and the hash link sits at
  // offset 32, so a pointer to the hash link is not a pointer to the record.
  Link aging;  // null links while on the stale list
  Link stale;  // null links while on the aging list
  ozn_HashLink hash;
  // VLAN (2 bytes), MAC (6) and address (16) fill offsets 48 to 71 without padding, which makes up
  // the 24 bytes that SwSecFindV6Vmi() takes as its key.
  hxk_uint16 vlanId;  // offset 48: the 24-byte key
  hxk_uint8 macAddr[6];
  hxk_uint8 ipv6Addr[16];
  hxk_uint8 discMethod;
  hxk_uint8 rsv[7];
  hxk_int64 expiryTs;
  hxk_uint32 intIaid;
  hxk_uint8 serverAddr[16];
  hxk_uint32 valLifetime;
  hxk_uint32 prefLifetime;
  hxk_uint16 duidLen;
  hxk_uint8 duidRef[8];  // unaligned: reached through Duid()/SetDuid()
  hxk_uint8 rsv2[2];
};
// duidLen ends at 118, so the pointer is stored as bytes. Declared as a real pointer it would be
// aligned to 120 and, with rsv2 behind it, push the record past 128 bytes.
static_assert(offsetof(SwSecV6Binding, vlanId) == 48 && offsetof(SwSecV6Binding, duidRef) == 118 &&
                  sizeof(SwSecV6Binding) == 128,
              "v6 binding layout");
// Copies the pointer out because offset 118 is not aligned for a direct load. The DUID bytes
// themselves are not copied, and the result is writable even though the binding is const.
inline hxk_uint8* Duid(const SwSecV6Binding* b) {
  hxk_uint8* p;
  std::memcpy(&p, b->duidRef, sizeof p);
  return p;
}
// Overwrites the stored pointer without releasing the old one, so the caller has to deal with any
// earlier buffer first. duidLen is not updated here either.
inline void SetDuid(SwSecV6Binding* b, hxk_uint8* p) { std::memcpy(b->duidRef, &p, sizeof p); }

// A DHCPv6 client message waiting for its Reply; the message copy and the
// DUID follow the record in the same allocation.
struct SwSecDhcpV6Req {
  Link link;
  hxk_uint16 vlanId;
  hxk_uint8 mac[6];
  hxk_uint16 duidLen;
  // This and msg point into the record's own allocation, so neither may be freed separately, and a
  // byte copy of the record would still refer to the original block.
  hxk_uint8* duid;
  hxk_uint8* msg;
  hxk_uint32 msgLen;
  hxk_int64 expiry;
  hxk_uint32 confirmMark;
  hxk_uint32 timeout;
};

// References into a DHCPv6 message (a frame's or a stored request's).
struct SwSecIaAddrOpt {
  Link link;
  const hxk_uint8* opt;     // the whole IA Address option
  // Borrowed like opt: no option bytes are held here, so the message buffer must outlive this
  // node.
  const hxk_uint8* status;  // its Status Code, or null
};
struct SwSecIaOpt {
  Link link;
  const hxk_uint8* opt;  // the whole IA_NA or IA_TA option
  hxk_uint8 isNa;
  const hxk_uint8* status;
  // An empty list points at itself, so an SwSecIaOpt has to stay where it was set up; moving it
  // would leave the address nodes linked to the old head.
  List addrs;
};
struct SwSecDhcpV6Hdrs {
  const hxk_uint8* msg;
  // Being whole options, these start at the 2-byte code and 2-byte length, so the option's value
  // begins 4 bytes in.
  const hxk_uint8* clientId;  // whole options, or null
  const hxk_uint8* serverId;
  const hxk_uint8* rapidCommit;
  const hxk_uint8* status;
  List ias;
};

struct SwSecRateLimit {
  hxk_uint32 window;
  hxk_uint32 limit;
  hxk_uint64 windowEnd;
  hxk_uint32 count;
};
// Four consecutive values, one for each slot of SwSecFilter::rl. Bit 0 tells receive from transmit
// and bit 1 multicast from broadcast, so RL_RX_MCAST is 2 + 1 = 3. Another kind would need a
// larger array.
enum { RL_TX_BCAST = 0, RL_RX_BCAST = 1, RL_TX_MCAST = 2, RL_RX_MCAST = 3 };


struct SwSecFilter {
  hxk_uint32 portId;
  hxk_Spinlock configLock;
  std::atomic<hxk_uint8> writeHeld;
  std::atomic<hxk_uint8> dying;  // set once, by the destruction
  char portsetName[128];
  // IPv4 database.
  ozn_HashTable* vmiHash;
  // A binding is on this list or on staleList, not on both. Each list uses its own Link member,
  // and the null pair in the other member tells which list holds the binding.
  List agingList;
  List staleList;
  hxk_uint32 numVmiEntries, numDhcpSnoopingVmi, numArpSnoopingVmi, numExpiredArpVmi, numStaticVmi;
  hxk_uint32 totalClientIdLen;
  List dhcpReqs;
  hxk_uint32 numPendingDhcpReqs;
  hxk_int32 arpSnoopedAgeout;
  hxk_uint32 maxArpVmi;
  // IPv6 database.
  ozn_HashTable* v6VmiHash;
  List v6AgingList;
  List v6StaleList;
  hxk_uint32 numNdVmi, numDhcpv6Vmi, numExpiredNdVmi, totalDuidLen;
  List dhcpv6Reqs;
  hxk_uint32 numDhcpv6Reqs, totalReqLen;
  // Added straight to Uptime() when an ND binding is learned, so it is held in the unit of that
  // clock and not in the minutes that SwSecConfigNdExpiry() takes.
  hxk_int32 ndSnoopedAgeout;
  hxk_uint32 maxNdVmi, maxDhcpv6Vmi, maxDhcpv6Reqs;
  // Hooks.
  hxk_IOChainHandle inputHook;
  hxk_IOChainHandle outputHook;
  hxk_uint32 vnicType;
  hxk_uint8 disabled;
  // Bits, so several methods can be on at once. They steer learning only: the DHCPv6 blocks and RA
  // Guard are switched by secCfg.featuresEnabled and work with all of these clear.
  hxk_uint32 discFeatures;  // 1 DHCP, 2 ARP, 8 ND, 16 DHCPv6
  // Aging (under the aging queue's lock).
  hxk_uint32 agingSlot;
  // Holding the filter's own lock is not enough to touch this or agingSlot; the aging queue's lock
  // covers both.
  hxk_int64 agingKey;
  // Ignore list and security.
  SwSecIgnoreEntry* ignoreList;
  hxk_uint32 portIgnoreListSize;
  SwSecSecurityHdr secCfg;
  SwSecWhiteListEntry* switchWL;
  SwSecWhiteListEntry* portWL;
  hxk_uint64 bpduMask;
  SwSecRateLimit rl[4];
  // The counts and window ends in rl are plain integers, unlike the atomic stats, so holding the
  // filter for reading does not protect an update of them.
  hxk_Spinlock rateLock;
  std::atomic<hxk_uint64> stats[SWSEC_STATS_COUNT];
};

// The largest signed 64-bit value, so it compares later than any uptime and the binding never
// comes due. Adding a positive delta to it would overflow, so adjustments of expiry times have to
// leave it alone.
constexpr hxk_int64 kNoExpiry = 0x7fffffffffffffffll;
constexpr hxk_uint32 kMaxDhcpVmi = 128;
constexpr hxk_uint32 kMaxDhcpReqs = 128;
constexpr hxk_uint32 kPortDbSize = 384;
// A DUID is a 2-byte type and at most 128 bytes (RFC 8415).
constexpr hxk_uint32 kMaxDuidLen = 130;

// One frame's parse results, handed from check to check. The flags say which header pointers may
// be read: l4, for instance, is read as UDP only once PKT_UDP is known to be set. Later parsers
// such as SwSecNDParsePkt() add pointers of their own, which refer to frame data and must not be
// kept after the frame is done.
struct SwSecPktInfo {
  hxk_uint32 flags;  // 1 Ethernet, 2 IPv4, 4 IPv6, 16 UDP, 32 ICMPv6
  hxk_Pkt* pkt;
  hxk_uint8* mapped;
  hxk_uint32 mappedLen;
  hxk_uint32 frameLen;
  hxk_uint32 usable;
  hxk_uint32 ethLen;
  // Counted from the start of the frame. With an untagged 14-byte Ethernet header l3Off is 14, and
  // an IPv6 frame without extension headers then has l4Off 14 + 40 = 54.
  hxk_uint32 l3Off;
  hxk_uint32 l4Off;
  const hxk_uint8* eth;
  hxk_uint16 ethType;
  const hxk_uint8* ip;
  const hxk_uint8* l4;
  hxk_uint16 vlanId;
  hxk_uint8* pktCopy;
  const hxk_uint8* tfMeta;
  // Nonzero while the filter is held for reading only. A check that would change a database must
  // then set VERDICT_RETRY and return before changing anything, so that the frame can be run again
  // under the write lock.
  hxk_uint8 readLocked;
  // DHCP.
  const hxk_uint8* dhcpHdr;
  const hxk_uint8* dhcpMsgType;
  hxk_uint32 clientIdLen;
  const hxk_uint8* clientId;
  const hxk_uint8* leaseTime;
  // ND: the NS/NA body (reserved word and target) and its link-layer option.
  const hxk_uint8* ndBody;
  // Starts at the option's type byte, so the MAC address is at + 2. Null if none was found, in
  // which case the Ethernet source address stands in for it.
  const hxk_uint8* ndLlOpt;
  // DHCPv6.
  SwSecDhcpV6Hdrs dhcp6;
};

enum : hxk_uint32 { PKT_ETH = 1, PKT_IPV4 = 2, PKT_IPV6 = 4, PKT_UDP = 16, PKT_ICMPV6 = 32 };
// RETRY is not a decision about the frame: it asks for another pass with the write lock. Zero is
// none of the three, so an unset verdict can be told apart.
enum : hxk_uint32 { VERDICT_DROP = 1, VERDICT_PASS = 2, VERDICT_RETRY = 3 };

/* ---- module state ---- */
extern hxk_ModuleID moduleID;
extern hxk_HeapID heapID;
extern hxk_LogHandle logHandle;
extern hxk_LogHandle swSecThrottledLogHandle;
extern hxk_LockDomainID lockDomain;
extern std::atomic<hxk_uint8> isLiveUpgradeFromMod;
extern hxk_uint64 tfPktAttrHandle;
extern std::atomic<hxk_uint64> numFilters;

/* ---- logging ---- */
void Log(bool withCode, HXK_ReturnStatus status, int level, bool throttled, const char* func, int line,
         const char* fmt, ...) HXK_PRINTF(7, 8);
int LogLevel();
#define SWSEC_ERR(st, ...) ::ozn::swsec::Log(true, (st), 0, false, __func__, __LINE__, __VA_ARGS__)
// The arguments are evaluated only when the level is enabled, so they must have no side effects.
// The do/while makes the macro a single statement that is fit for an unbraced if.
#define SWSEC_LOG(lvl, ...)                                                                        \
  do {                                                                                             \
    if (::ozn::swsec::LogLevel() >= (lvl))                                                         \
      ::ozn::swsec::Log(false, HXK_OK, (lvl), false, __func__, __LINE__, __VA_ARGS__);             \
  } while (0)
// Has no level test in front, so its arguments are evaluated on every call, even on the frame
// path.
#define SWSEC_THROT(...) ::ozn::swsec::Log(false, HXK_OK, 0, true, __func__, __LINE__, __VA_ARGS__)

void* SwSec_HeapAlloc(size_t size);
void SwSec_HeapFree(void* p);
HXK_ReturnStatus CreateLock(const char* name, hxk_uint32 type, hxk_LockRank rank, hxk_Spinlock* out);
void DestroyLock(hxk_Spinlock* lock);
hxk_int64 Uptime();
// Relaxed order is enough because a counter publishes no other data, and the atomic add lets
// several holders of the read lock count at once. The index is not checked and must be below
// SWSEC_STATS_COUNT.
inline void Count(SwSecFilter* f, int index) { f->stats[index].fetch_add(1, std::memory_order_relaxed); }

/* ---- worlds: aging and the control plane ---- */
HXK_ReturnStatus SwSecAgingWorldInit();
HXK_ReturnStatus SwSecAgingWorldDestroy();
HXK_ReturnStatus SwSecUpdateFilterAging(SwSecFilter* f);
void SwSecAgingForget(SwSecFilter* f);
HXK_ReturnStatus SwSecCPWorldInit();
HXK_ReturnStatus SwSecCPWorldDestroy();
HXK_ReturnStatus SwSecPostPortsetMessage(const char* portset, hxk_uint32 port, const void* payload, hxk_uint32 len);
void SwSecCPWorldFlushTaskQ();

/* ---- port properties ---- */
// One per "vswitch" portset the module serves.
struct ClientRecord {
  Link link;
  char portsetName[128];
  hxk_GNSClient props[5];  // enabled, discovery, discovery.ipv6, discovery.ignorelist, security
  hxk_GNSClient valtry;
};
HXK_ReturnStatus SwSec_GnsPropRegister(const char* portset, ClientRecord* rec);
HXK_ReturnStatus SwSec_GnsPropUnregister(ClientRecord* rec);

/* ---- filters, locks and hooks ---- */
HXK_ReturnStatus SwSec_CreateFilter(hxk_Portset* ps, hxk_uint32 port, SwSecFilter** out);
HXK_ReturnStatus SwSec_DestroyFilter(hxk_uint32 port);
HXK_ReturnStatus SwSec_CleanupFilter(hxk_Portset* ps, hxk_uint32 port);
HXK_ReturnStatus SwSec_CleanupFilters();
HXK_ReturnStatus SwSecClearFeaturesWithOptFlush(SwSecFilter* f, bool flush);
void SwSec_RemoveIOChainAndFeatures(hxk_uint32 port);
HXK_ReturnStatus SwSec_InstallIOChain(SwSecFilter* f);
HXK_ReturnStatus SwSec_RemoveIOChain(SwSecFilter* f);
SwSecFilter* SwSec_GetPortFilter(hxk_uint32 port);
HXK_ReturnStatus SwSecFilterTableInit();
void SwSecFilterTableDestroy();
SwSecFilter* SwSec_LockFilter(hxk_uint32 port, bool write);
// Takes the mode again, so the caller has to remember which one it locked with, above all after
// moving from read to write.
void SwSec_UnlockFilter(SwSecFilter* f, bool write);
// A plain forward, so this and SwSec_LockFilter() are the same lock under two names and one unlock
// undoes either.
inline SwSecFilter* SwSec_LockPortAndFilter(hxk_uint32 port, bool write) { return SwSec_LockFilter(port, write); }
inline void SwSec_UnlockPortAndFilter(SwSecFilter* f, bool write) { SwSec_UnlockFilter(f, write); }
SwSecFilter* SwSec_RelockFilterForWrite(SwSecFilter* f);
SwSecFilter* SwSec_LockPsPortAndFilter(hxk_uint32 port, bool write, hxk_Portset** ps);
void SwSec_UnlockPsPortFilter(SwSecFilter* f, bool write, hxk_Portset* ps);
inline void SwSec_AssertFilterIsLocked(SwSecFilter*, bool) {}
hxk_uint8 GetDeleteExpiry();
void SetDeleteExpiry(hxk_uint8 v);

/* ---- security and discovery configuration ---- */
HXK_ReturnStatus SwSecConfigSecurity(SwSecFilter* f, const hxk_uint8* prop);
HXK_ReturnStatus SwSecValidateWhiteList(SwSecFilter* f, const SwSecWhiteListEntry* e, hxk_uint32 count);
HXK_ReturnStatus SwSecConfigDiscoveryIL(SwSecFilter* f, const hxk_uint8* prop);
HXK_ReturnStatus SwSecConfigDiscovery(SwSecFilter* f, hxk_uint32 methods, bool flush);
HXK_ReturnStatus SwSecConfigIpv4Discovery(SwSecFilter* f, hxk_uint8 dhcp, hxk_uint8 arp, bool flush);
HXK_ReturnStatus SwSecConfigArpExpiry(SwSecFilter* f, hxk_uint32 minutes);
extern const hxk_uint8 supportedBpduFilterMacs[31][6];
// Has to match the first bound of supportedBpduFilterMacs: raising this alone would let a loop
// over the table run past its end.
constexpr int numSupportedBpdus = 31;

/* ---- frame checks ---- */
HXK_ReturnStatus SwSecProcessPktRx(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict);
HXK_ReturnStatus SwSecProcessPktTx(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict);
HXK_ReturnStatus SwSecProcessTxIpv6Spoofguard(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict);
bool SwSecDhcpIpv4ClientValidate(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi);
hxk_uint32 SwSecSpoofGuard(SwSecFilter* f, hxk_uint16 vlan, const hxk_uint8* srcMac, const hxk_uint8* addr,
                           const hxk_uint8* arpSenderMac, int sgType, const hxk_uint8* tfMeta, hxk_uint32 tfFlags);

/* ---- the IPv4 port database ---- */
HXK_ReturnStatus SwSecVmiHashAlloc(ozn_HashTable** out);
void SwSecVmiHashFree(ozn_HashTable* t);
SwSecBinding* SwSecFindVmi(SwSecFilter* f, hxk_uint16 vlan, const hxk_uint8* mac, hxk_uint32 ipv4);
HXK_ReturnStatus SwSecAddVmi(SwSecFilter* f, SwSecBinding* b);
void SwSecDelVmi(SwSecFilter* f, SwSecBinding* b);
void SwSecRefreshVmiExpiryTs(SwSecFilter* f, SwSecBinding* b, hxk_int64 expiry);
void SwSecIgnoreListDelPortDb(SwSecFilter* f);
void SwSecDelVmiByDiscMethod(SwSecFilter* f, hxk_uint32 mask);
HXK_ReturnStatus SwSecConfigL3(SwSecFilter* f, hxk_uint32 newMethods, bool flush);
HXK_ReturnStatus SwSecQueryPortDb(SwSecFilter* f, void* buf, hxk_uint32 capacity, hxk_uint32* count, int format,
                                  hxk_uint32 mask);
void SwSecPortDbTimeoutChange(SwSecFilter* f, hxk_int32 delta);
void SwSecPortDbDoAging(SwSecFilter* f, hxk_int64 now);
void SwSecClearVmi(SwSecFilter* f, bool all, hxk_uint32 count, const hxk_uint8* keys);
void SwSecFreeBinding(SwSecBinding* b);
bool SwSecMatchV4IgnoreList(const SwSecIgnoreEntry* list, hxk_uint32 n, hxk_uint16 vlan, const hxk_uint8* mac,
                            hxk_uint32 ipv4);
void SwSecPostPortDbMsg(SwSecFilter* f, hxk_uint32 op, const SwSecBinding* b);
// The "portdb.entry.added"/"removed" message around one 32-byte binding record.
void SwSecPostPortDbRecord(SwSecFilter* f, hxk_uint32 op, const hxk_uint8 (&record)[32]);

/* ---- DHCP and ARP snooping ---- */
HXK_ReturnStatus SwSecDhcpParse(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi);
HXK_ReturnStatus SwSecDhcpSnoopTx(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict);
HXK_ReturnStatus SwSecDhcpSnoopRx(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict);
HXK_ReturnStatus SwSecArpSnoop(SwSecFilter* f, SwSecPktInfo* pi, const hxk_uint8* arp, hxk_uint32* verdict);
void SwSecDelDhcpReq(SwSecFilter* f, SwSecDhcpReq* r);
// `length` bytes of the frame at *offset (advanced), or null.
const hxk_uint8* SwSecGetMappedPtr(hxk_Pkt* pkt, hxk_uint32* offset, hxk_uint32 length, SwSecPktInfo* pi);

/* ---- management interface ---- */
HXK_ReturnStatus SwSecMgmtIntfInit();
void SwSecMgmtIntfCleanup();

/* ---- the IPv6 port database ---- */
HXK_ReturnStatus SwSecV6VmiHashAlloc(ozn_HashTable** out);
SwSecV6Binding* SwSecFindV6Vmi(SwSecFilter* f, const hxk_uint8* key);
// The template is const and Learn() passes one from its stack, so its address must not be linked
// into a list or kept after the call.
HXK_ReturnStatus SwSecAddV6Vmi(SwSecFilter* f, const SwSecV6Binding* tmpl);
HXK_ReturnStatus SwSecDelV6Vmi(SwSecFilter* f, SwSecV6Binding* b);
void SwSecRefreshV6VmiExpiryTs(SwSecFilter* f, SwSecV6Binding* b, hxk_int64 expiry);
bool SwSecMatchV6IgnoreList(const SwSecIgnoreEntry* list, hxk_uint32 n, hxk_uint16 vlan, const hxk_uint8* mac,
                            const hxk_uint8* ipv6);
void SwSecFlushV6VmiByDiscoveryMethod(SwSecFilter* f, hxk_uint32 mask);
HXK_ReturnStatus SwSecConfigIpv6Discovery(SwSecFilter* f, hxk_uint8 dhcpv6, hxk_uint8 nd, bool flush);
HXK_ReturnStatus SwSecConfigNdExpiry(SwSecFilter* f, hxk_uint32 minutes);
void SwSecPortDbV6TimeoutChange(SwSecFilter* f, hxk_int32 delta);
void SwSecPortDbV6DoAging(SwSecFilter* f, hxk_int64 now);
void SwSecIgnoreListDelPortDbV6(SwSecFilter* f);
HXK_ReturnStatus SwSecQueryPortDbV6(SwSecFilter* f, void* buf, hxk_uint32 capacity, hxk_uint32* count, int format,
                                    hxk_uint32 mask);
void SwSecClearV6Vmi(SwSecFilter* f, bool all, hxk_uint32 count, const hxk_uint8* keys);

/* ---- DHCPv6 snooping ---- */
HXK_ReturnStatus SwSecParseDhcpv6Pkt(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi);
HXK_ReturnStatus SwSecDhcpV6ParseReq(SwSecFilter* f, const hxk_uint8* msg, hxk_uint32 len, SwSecDhcpV6Hdrs* out);
HXK_ReturnStatus SwSecDhcpV6ParseIaOpt(SwSecFilter* f, SwSecIaOpt* ia);
void SwSecDhcpV6ReleaseHdrs(SwSecFilter* f, SwSecDhcpV6Hdrs* h);
HXK_ReturnStatus SwSecProcessTxDhcpv6Discovery(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict);
HXK_ReturnStatus SwSecProcessRxDhcpv6Discovery(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi);
void SwSecDhcpV6DelReqAddr(SwSecFilter* f, SwSecDhcpV6Req* r);
void SwSecDelDhcpV6Req(SwSecFilter* f, SwSecDhcpV6Req* r);
HXK_ReturnStatus SwSecPopulateDhcp6V1Tlv(SwSecFilter* f, void* tlv, hxk_uint32 capacity);

/* ---- the migration stream and its clients ---- */
HXK_ReturnStatus SwSecMigrationInit();
hxk_uint32 SwSecGetFilterSaveLen(SwSecFilter* f);
HXK_ReturnStatus SwSecMigrationSave(hxk_uint32 portId, void* buffer, hxk_uint32 bufLen, hxk_uint32* dataLen);
HXK_ReturnStatus SwSecMigrationRestore(hxk_uint32 portId, const void* buffer, hxk_uint32 len, hxk_uint64 elapsedMs);
HXK_ReturnStatus SwSecMigrationRestoreTlv(hxk_uint32 portId, const void* buffer, hxk_uint32 len,
                                          hxk_uint64 elapsedMs);
extern const SwSecValtryStateOps valtryStateOps;
HXK_ReturnStatus SwSec_ValtryRegister(const char* portset, ClientRecord* rec);
void SwSec_ValtryUnregister(ClientRecord* rec);
HXK_ReturnStatus SwSecRtmSubscribe();
void SwSecRtmUnsubscribe();

/* ---- IPv6 transmit and receive, ND snooping ---- */
HXK_ReturnStatus SwSecProcessTxIpv6(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict);
HXK_ReturnStatus SwSecProcessRxIpv6(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict);
bool SwSecIsPktDhcpV6Msg(const SwSecPktInfo* pi);
HXK_ReturnStatus SwSecNDParsePkt(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi);

/* ---- byte helpers ---- */
inline hxk_uint16 Get16(const void* p) {
  hxk_uint16 v;
  // Copying instead of casting allows any alignment, which header fields in a frame often need.
  // Two readable bytes are required; 02 23 gives 547 on either host byte order.
  std::memcpy(&v, p, 2);
  return ntohs(v);
}
inline hxk_uint32 Get32(const void* p) {
  hxk_uint32 v;
  // The same for four bytes: 00 00 0e 10 gives 3600.
  std::memcpy(&v, p, 4);
  return ntohl(v);
}
void MacText(const hxk_uint8* m, char* out, size_t len);
void Ip6Text(const hxk_uint8* a, char* out, size_t len);

}  // namespace ozn::swsec
