// The character device "ipfix": the counters of a switch (the sum over its
// active ports) or of one port.
#include <cstring>

#include "hxk/chardev.h"
#include "ipfix_int.h"
#include "ozn_chardev_skeleton.h"

namespace ozn::ipfix {
namespace {

// Answers two ioctl commands: it copies in a descriptor, then the query the descriptor points to,
// and copies one IpfixStats back. The switch command walks the port list under the table lock, the
// port command reads a single port, and both add into the same zeroed struct through AddStats. The
// portset is acquired before the private data is looked up and released after the counters are
// read. A failing step returns before anything is written to the caller.
constexpr uint32_t kQueryLen = sizeof(IPFIXIOCtlQuery);
constexpr uint32_t kStatsLen = sizeof(IpfixStats);
static_assert(kQueryLen == 176 && kStatsLen == 192 && sizeof(IPFIXIOCtlData) == 24);

// Treats the struct as 192 / 8 = 24 counters, so every field must stay a 64-bit count. Relaxed
// loads give whole values, but not a snapshot of one moment.
void AddStats(IpfixStats* to, const IpfixStats* from) {
  auto* t = reinterpret_cast<uint64_t*>(to);
  auto* f = reinterpret_cast<const uint64_t*>(from);
  for (size_t i = 0; i < sizeof(IpfixStats) / 8; ++i) t[i] += __atomic_load_n(&f[i], __ATOMIC_RELAXED);
}

// A switch with no ports succeeds with zeros; a portset or switch data that cannot be found gives
// HXK_NOT_FOUND.
HXK_ReturnStatus GetStats(const IPFIXIOCtlQuery& q, IpfixStats* out) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByName(q.switchID, 0, &ps) != HXK_OK) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (IpfixSwitchData* sw = SwitchDataGet(ps)) {
    hxk_SpinlockReadLock(L(sw->tableLock));
    for (ozn_ListLink* l = sw->ports.next; l != &sw->ports; l = l->next) {
      auto* pd = ContainerOf<IpfixPortData>(l, offsetof(IpfixPortData, link));
      if (pd->stats) AddStats(out, pd->stats);
    }
    hxk_SpinlockReadUnlock(L(sw->tableLock));
    st = HXK_OK;
  }
  hxk_PortsetRelease(ps);
  return st;
}

HXK_ReturnStatus GetGranularStats(const IPFIXIOCtlQuery& q, IpfixStats* out) {
  hxk_PortID port = 0;
  HXK_ReturnStatus st = hxk_PortFindByGNSPortID(q.switchID, q.zvPortID, &port);
  if (st != HXK_OK) {
    IPFIX_FAIL(st, "Unable to find portID for marrowId : %s, zvportID : %s\n", q.switchID, q.zvPortID);
    return st;
  }
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByPortID(port, 0, &ps) != HXK_OK) return HXK_NOT_FOUND;
  st = HXK_NOT_FOUND;
  if (IpfixPortData* pd = PortDataGet(port)) {
    if (pd->stats) AddStats(out, pd->stats);
    st = HXK_OK;
  }
  hxk_PortsetRelease(ps);
  return st;
}

HXK_ReturnStatus Ioctl(hxk_CharDevFile*, uint32_t cmd, uint64_t userArg, int32_t*) {
  IPFIXIOCtlData d;
  HXK_ReturnStatus st = hxk_CopyFromUser(&d, userArg, sizeof d);
  if (st != HXK_OK) return st;
  if (cmd != IPFIX_IOCTL_GET_STATS && cmd != IPFIX_IOCTL_GET_GRANULAR_STATS) return HXK_NOT_SUPPORTED;
  // Larger buffers are accepted, but only the fixed lengths are copied.
  if (d.dataInLen < kQueryLen || d.dataInPtr == 0 || d.dataOutLen < kStatsLen || d.dataOutPtr == 0) {
    IPFIX_FAIL(HXK_BAD_PARAM,
               "Invalid ioctlData buffer: dataInLen %u dataInPtr %lu dataOutLen %u dataOutPtr %lu. Len should be at "
               "least dataInLen %lu dataOutLen %lu\n",
               d.dataInLen, static_cast<unsigned long>(d.dataInPtr), d.dataOutLen,
               static_cast<unsigned long>(d.dataOutPtr), static_cast<unsigned long>(kQueryLen),
               static_cast<unsigned long>(kStatsLen));
    return HXK_BAD_PARAM;
  }
  IPFIXIOCtlQuery q;
  if ((st = hxk_CopyFromUser(&q, d.dataInPtr, kQueryLen)) != HXK_OK) return st;
  // The text comes from user memory and may fill the whole array, while the lookups and the log's
  // %s need a terminator.
  q.switchID[sizeof q.switchID - 1] = '\0';
  q.zvPortID[sizeof q.zvPortID - 1] = '\0';
  IpfixStats stats{};
  st = cmd == IPFIX_IOCTL_GET_STATS ? GetStats(q, &stats) : GetGranularStats(q, &stats);
  if (st != HXK_OK) return st;
  return hxk_CopyToUser(d.dataOutPtr, &stats, kStatsLen);
}

}  // namespace

HXK_ReturnStatus DevInit() { return CharDevSkeleton_Init(gModuleID, "ipfix", Ioctl); }
void DevCleanup() { CharDevSkeleton_Cleanup(); }

}  // namespace ozn::ipfix
