// The "vswitch" character device: the 24-byte argument record, the query
// record, the command checks and the commands that read switch-wide state.
#include <algorithm>
#include <cstdio>

#include "ozn_chardev_skeleton.h"
#include "vs_chardev.h"

namespace vsdev {

// Answers the ioctls of the switch's character device. CharDevOpsIoctl looks a command up in
// kCommands and calls its handler with a record of user pointers and lengths. A typical handler
// checks the lengths, copies the query in, acquires the switch it names, collects the answer in
// kernel memory, releases the switch and only then copies the answer out. Commands about all
// switches walk vswitchInstanceList under its read lock instead, and the runtime options need no
// switch at all. The helpers in vsdev that check, copy and count are kept apart from the handlers.
void InvalidBuffer(const char* fn, const VSIOCtlData& d, uint32_t in, uint32_t out) {
  VS_LOGST_AS(fn, 2, HXK_BAD_PARAM,
              "Invalid ioctlData buffer: dataInLen %u dataInPtr %lu dataOutLen %u dataOutPtr %lu. Len should be at "
              "least dataInLen %lu dataOutLen %lu",
              d.dataInLen, static_cast<unsigned long>(d.dataInPtr), d.dataOutLen,
              static_cast<unsigned long>(d.dataOutPtr), static_cast<unsigned long>(in),
              static_cast<unsigned long>(out));
}

// The name is ended here whatever the user sent, so handlers can compare and print it as a string.
// The other fields stay as they came: a handler that reads text from args must end it itself, as
// CharDevGetZVMirrorSessionStats does. On a failed copy the status is returned and the query must
// not be used.
HXK_ReturnStatus CopyQuery(const VSIOCtlData& d, VSIOCtlQuery* q) {
  HXK_ReturnStatus st = hxk_CopyFromUser(q, d.dataInPtr, kQueryLen);
  q->name[VS_PORTSET_NAME_MAX - 1] = '\0';
  return st;
}

namespace {
// Counts each port the walk visits without looking at its state; data points to the uint32_t of
// CharDevGetActivePorts.
HXK_ReturnStatus CountPortCB(hxk_Portset*, hxk_PortID, void* data) {
  ++*static_cast<uint32_t*>(data);
  return HXK_OK;
}
}  // namespace

HXK_ReturnStatus CharDevGetActivePorts(hxk_Portset* ps, uint32_t* count) {
  *count = 0;
  // The callback only adds, so the count has to be zeroed before the walk.
  return hxk_PortsetForAllPorts(ps, CountPortCB, count);
}

// Adds one port's counters to the running totals in data, so the caller must pass a zeroed VSStats
// for the first port. A counter that cannot be read ends the callback at once, possibly with one
// direction already added; the totals are therefore valid only when the whole walk succeeded.
HXK_ReturnStatus CharDevGetVSStatsCB(hxk_Portset*, hxk_PortID port, void* data) {
  auto* s = static_cast<VSStats*>(data);
  for (uint32_t dir = 0; dir < 2; ++dir) {
    // Eight counters per direction: packets at 0, 2 and 4, their bytes at 1, 3 and 5, and drops at
    // 6 and 7. The pairs at 2 and 4 are multicast and broadcast.
    uint64_t v[8] = {};
    for (uint32_t t = 0; t < 8; ++t) {
      if (HXK_ReturnStatus st = hxk_PortPktStatsGet(port, dir, t, &v[t]); st != HXK_OK) return st;
    }
    // Zeroed because the status of the next call is not looked at: if it fills in nothing, the I/O
    // chain adds no drops.
    hxk_IOChainStats io{};
    hxk_PortIOChainStatsGet(port, dir, &io);
    // Indexes 1 and 2 reach the two fields that follow in VSStats, so the total, multicast and
    // broadcast counters of a direction must stay next to each other in that order.
    uint64_t* pk = dir == 0 ? &s->pktsTx : &s->pktsRx;  // packets, multicast, broadcast
    uint64_t* by = dir == 0 ? &s->bytesTx : &s->bytesRx;
    // The first total covers all kinds of packets: 10 unicast, 3 multicast and 2 broadcast give
    // pk[0] += 15, pk[1] += 3 and pk[2] += 2.
    pk[0] += v[0] + v[2] + v[4];
    pk[1] += v[2];
    pk[2] += v[4];
    by[0] += v[1] + v[3] + v[5];
    by[1] += v[3];
    by[2] += v[5];
    (dir == 0 ? s->droppedTx : s->droppedRx) += v[6] + v[7] + io.dropped;
  }
  return HXK_OK;
}

}  // namespace vsdev

namespace {

using namespace vsdev;

// These records cross the boundary to user space, so a changed size would break programs built
// against them and stops the build here. Two fields of equal size that swap places are not noticed
// by this check.
static_assert(sizeof(VSIOCtlQuery) == 212 && sizeof(VSIOCtlData) == 24);
static_assert(sizeof(VSInfo) == 208 && sizeof(VSStats) == 112 && sizeof(VSZVMirrorSessionStats) == 121);

HXK_ReturnStatus GetRarpStats(const VSIOCtlData& d) {
  // The counters are loaded one after the other while the switch may go on counting, so the values
  // of one reply need not belong to the same instant.
  return SwitchReply<VSRARPStats>(d, true, [](const VSIOCtlQuery&, Held& h, VSRARPStats* r) {
    *r = {static_cast<uint32_t>(h.vs->rarpPktsSent.load()), static_cast<uint32_t>(vsMaxRARPTime.load()),
          vsRarpTime.load()};
    return HXK_OK;
  });
}

HXK_ReturnStatus CharDevGetServicePortTeamingStats(const VSIOCtlData& d) {
  return SwitchReply<VSServicePortTeamingStats>(d, true, [](const VSIOCtlQuery&, Held& h,
                                                            VSServicePortTeamingStats* r) {
    // The braces below fill the reply by position, so the loads must follow the field order of
    // VSServicePortTeamingStats.
    const ServicePortStats& s = h.vs->spStats;
    *r = {s.txFromSrvPort.load(), s.txUsingSrvPortFRP.load(), s.txUsingPktSrcPortFRP.load(),
          s.txErrors.load(),     s.rxToSrvPort.load(),       s.rxRpfOverride.load()};
    return HXK_OK;
  });
}

// A list reply of fixed-size entries: `fill(buf, room)` gives the total and
// fills at most `room` entries; both of its calls share one read section.
template <class Fill>
HXK_ReturnStatus MirrorList(const VSIOCtlData& d, uint32_t size, Fill fill) {
  // The output must hold at least the header. The room computed below subtracts the header's size
  // from an unsigned length and relies on this check not to wrap.
  if (!AtLeast(d, kQueryLen, sizeof(VSListHeader))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  Held h;
  if ((st = Acquire(q, &h)) != HXK_OK) return st;
  uint8_t* buf = nullptr;
  uint32_t total, n;
  {
    RcuRead r;
    // A null buffer with no room asks for the total alone. The read section stays open until the
    // second call, so the list is not freed between sizing and filling.
    total = fill(h.vs, nullptr, 0);
    // Entries that do not fit whole are left out. With 5 sessions and room for 3, the reply
    // carries total 5 and n 3, which tells the caller to come back with a larger buffer.
    n = std::min(total, (d.dataOutLen - uint32_t(sizeof(VSListHeader))) / size);
    buf = static_cast<uint8_t*>(VS_ALLOC(sizeof(VSListHeader) + uint64_t(n) * size));
    if (buf == nullptr) return HXK_NO_MEMORY;
    std::memset(buf, 0, sizeof(VSListHeader) + n * size);
    total = fill(h.vs, buf + sizeof(VSListHeader), n);
    // The total is taken again from the second call. If the list became shorter meanwhile, n
    // follows it, so the header does not announce entries that were not filled.
    n = std::min(n, total);
  }
  // The switch is no longer needed once the entries are in buf, so it is let go before the copy to
  // the user.
  h.Release();
  VSListHeader hdr{total, n};
  std::memcpy(buf, &hdr, sizeof hdr);
  st = hxk_CopyToUser(d.dataOutPtr, buf, uint32_t(sizeof hdr) + n * size);
  VSFree(buf);
  return st;
}

HXK_ReturnStatus GetPromiscDsts(const VSIOCtlData& d) {
  // Entries are four-byte port numbers, and the room passed on counts entries and not bytes.
  return MirrorList(d, 4, [](VSwitch* vs, uint8_t* out, uint32_t room) {
    return Mirror_PromiscActiveDsts(vs, reinterpret_cast<uint32_t*>(out), room);
  });
}

HXK_ReturnStatus GetMirrorSessionIds(const VSIOCtlData& d) {
  return MirrorList(d, 32, [](VSwitch* vs, uint8_t* out, uint32_t room) {
    return Mirror_SessionIDs(vs, reinterpret_cast<char(*)[32]>(out), room);
  });
}

HXK_ReturnStatus CharDevGetZVMirrorSessionStats(const VSIOCtlData& d) {
  return SwitchReply<VSZVMirrorSessionStats>(d, false, [](const VSIOCtlQuery& q, Held& h,
                                                          VSZVMirrorSessionStats* r) {
    // One byte more than the 32 taken from args, so an id that fills them all still ends in a
    // zero.
    char sid[33] = {};
    std::memcpy(sid, q.args, 32);
    // Held until the lambda returns, so the session found by its id stays valid while its counters
    // are read into r.
    RcuRead rcu;
    return Mirror_SessionStats(h.vs, h.ps, sid, r);
  });
}

// Failing to acquire the named switch is the answer here and not an error: the caller gets a 0
// byte with status OK. Errors are kept for bad buffers and failed copies.
HXK_ReturnStatus CharDevGetIsVSwitch(const VSIOCtlData& d) {
  if (!AtLeast(d, kQueryLen, 1)) {
    InvalidBuffer("CharDevGetIsVSwitch", d, kQueryLen, 1);
    return HXK_BAD_PARAM;
  }
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) {
    VS_LOGST_AS("CharDevGetIsVSwitch", 2, st, "Copy from userspace failed: %s", hxk_StatusToString(st));
    return st;
  }
  uint8_t is = 0;
  {
    // The inner block ends the life of h before the user copy; only the one-byte answer is carried
    // out of it.
    Held h;
    is = Acquire(q, &h) == HXK_OK ? 1 : 0;
  }
  if ((st = hxk_CopyToUser(d.dataOutPtr, &is, 1)) != HXK_OK)
    VS_LOGST_AS("CharDevGetIsVSwitch", 2, st, "Failed to copy data to user");
  return st;
}

HXK_ReturnStatus CharDevGetVSInfo(const VSIOCtlData& d) {
  const char* fn = "CharDevGetVSInfo";
  if (!AtLeast(d, kQueryLen, sizeof(VSInfo))) {
    InvalidBuffer(fn, d, kQueryLen, sizeof(VSInfo));
    return HXK_BAD_PARAM;
  }
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Copy from userspace failed: %s", hxk_StatusToString(st));
    return st;
  }
  Held h;
  if ((st = Acquire(q, &h)) != HXK_OK) return st;
  // Zeroed as a whole because the entire record goes to the user, including fields and string
  // tails that are not written below.
  VSInfo info{};
  if ((st = hxk_PortsetGetMTU(h.ps, &info.mtu)) != HXK_OK) return st;
  info.maxValidVlan = 4094;
  info.minValidVlan = 1;
  info.maxPorts = hxk_PortsetSize(h.ps);
  if ((st = CharDevGetActivePorts(h.ps, &info.activePorts)) != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Failed to count active ports: %s", hxk_StatusToString(st));
    return st;
  }
  st = hxk_PortsetLookupGNSID(h.ps, info.gnsID, sizeof info.gnsID);
  // A portset without an id is an ordinary case and is reported as an empty string; any other
  // failure fails the whole command.
  if (st == HXK_NOT_FOUND) {
    info.gnsID[0] = '\0';
  } else if (st != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Could not get marrowName");
    return st;
  }
  // Must come before h.Release(), since the alias is read from the held switch.
  std::snprintf(info.marrowName, sizeof info.marrowName, "%s", h.vs->marrowAlias);
  h.Release();
  if ((st = hxk_CopyToUser(d.dataOutPtr, &info, sizeof info)) != HXK_OK)
    VS_LOGST_AS(fn, 2, st, "Failed to copy data to user: %s", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus CharDevGetVSStats(const VSIOCtlData& d) {
  const char* fn = "CharDevGetVSStats";
  if (!AtLeast(d, kQueryLen, sizeof(VSStats))) {
    InvalidBuffer(fn, d, kQueryLen, sizeof(VSStats));
    return HXK_BAD_PARAM;
  }
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Copy from userspace failed: %s", hxk_StatusToString(st));
    return st;
  }
  Held h;
  if ((st = Acquire(q, &h)) != HXK_OK) return st;
  // CharDevGetVSStatsCB adds to these totals, so they start at zero. If the walk fails, the
  // partial sums are dropped and nothing is copied out.
  VSStats s{};
  if ((st = hxk_PortsetForAllPorts(h.ps, CharDevGetVSStatsCB, &s)) != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Browsing portset failed: %s", hxk_StatusToString(st));
    return st;
  }
  h.Release();
  if ((st = hxk_CopyToUser(d.dataOutPtr, &s, sizeof s)) != HXK_OK)
    VS_LOGST_AS(fn, 2, st, "Failed to copy data to user: %s", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus CharDevGetSwitches(const VSIOCtlData& d) {
  const char* fn = "CharDevGetSwitches";
  // Unlike most commands this one takes no query record, just a four-byte list type, and needs
  // room for the eight-byte header at least.
  if (!AtLeast(d, 4, 8)) {
    InvalidBuffer(fn, d, 4, 8);
    return HXK_BAD_PARAM;
  }
  uint32_t type = 0;
  HXK_ReturnStatus st = hxk_CopyFromUser(&type, d.dataInPtr, 4);
  if (st != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Copy from userspace failed: %s", hxk_StatusToString(st));
    return st;
  }
  if (type != VS_LIST_PS && type != VS_LIST_MARROW_ALIAS) {
    VS_LOGST_AS(fn, 2, HXK_BAD_PARAM, "Wrong list type provided: %u", type);
    return HXK_BAD_PARAM;
  }
  const uint32_t each = type == VS_LIST_PS ? VS_PORTSET_NAME_MAX : 81;
  uint32_t count = VSwitch_InstanceCount();
  // The header plus one fixed-size slot per switch: three aliases need 8 + 3 * 81 = 251 bytes. The
  // product is taken in 64 bits so that it cannot wrap before the comparison.
  uint64_t need = 8 + uint64_t(count) * each;
  if (d.dataOutLen < need) {
    // A buffer that is too small still gets the header with the count, so the caller can work out
    // the size and ask again. The status tells this apart from a complete list.
    VSList hdr{int32_t(count), int32_t(type)};
    if ((st = hxk_CopyToUser(d.dataOutPtr, &hdr, 8)) != HXK_OK) {
      VS_LOGST_AS(fn, 2, st, "Failed to copy data to user: %s", hxk_StatusToString(st));
      return st;
    }
    return HXK_BUF_TOO_SMALL;
  }
  auto* buf = static_cast<uint8_t*>(VS_ALLOC(need));
  if (buf == nullptr) return HXK_NO_MEMORY;
  uint32_t written = 0;
  hxk_SpinlockReadLock(vswitchInstanceListLock);
  // The count was taken before the lock, so switches may have come or gone since. The bound on
  // written keeps a list that grew from running past the buffer, and the header later reports the
  // number really written.
  for (VSwitch* v = vswitchInstanceList; v && written < count; v = v->next, ++written) {
    char* slot = reinterpret_cast<char*>(buf + 8 + written * each);
    std::snprintf(slot, each, "%s", type == VS_LIST_PS ? v->name : v->marrowAlias);
  }
  hxk_SpinlockReadUnlock(vswitchInstanceListLock);
  VSList hdr{int32_t(written), int32_t(type)};
  std::memcpy(buf, &hdr, 8);
  st = hxk_CopyToUser(d.dataOutPtr, buf, static_cast<uint32_t>(need));
  VSFree(buf);
  if (st != HXK_OK) VS_LOGST_AS(fn, 2, st, "Failed to copy data to user: %s", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus CharDevGetMarrowID(const VSIOCtlData& d) {
  // Wants the lengths to match exactly, where most other commands accept larger buffers.
  if (!Exact(d, kQueryLen, 64)) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  char id[64] = {};
  bool found = false;
  hxk_SpinlockReadLock(vswitchInstanceListLock);
  for (VSwitch* v = vswitchInstanceList; v && !found; v = v->next) {
    // The query's name field holds the alias here and not the portset name. The first match ends
    // the walk.
    if (std::strcmp(v->marrowAlias, q.name) == 0) {
      // The id is copied to the stack so that the list lock can be dropped before the copy to user
      // space, which may fault and must not run under a spinlock.
      std::memcpy(id, v->marrowID, sizeof id);
      found = true;
    }
  }
  hxk_SpinlockReadUnlock(vswitchInstanceListLock);
  if (!found) return HXK_NOT_FOUND;
  return hxk_CopyToUser(d.dataOutPtr, id, sizeof id);
}

HXK_ReturnStatus GetRuntimeOptions(const VSIOCtlData& d) {
  // At most 15 ids of two bytes each, hence 30. Input is optional: with length 0 the pointer may
  // be null.
  if (d.dataInLen > 30 || (d.dataInLen && !d.dataInPtr) || d.dataOutLen < 4096 || !d.dataOutPtr) return HXK_BAD_PARAM;
  uint16_t ids[15];
  // An odd last byte is ignored: 7 bytes give 3 ids and 6 bytes are copied. A count of 0 selects
  // all ids from 0 to 14.
  uint16_t count = static_cast<uint16_t>(d.dataInLen / 2);
  if (count == 0) {
    count = 15;
    for (uint16_t i = 0; i < 15; ++i) ids[i] = i;
  } else if (HXK_ReturnStatus st = hxk_CopyFromUser(ids, d.dataInPtr, count * 2u); st != HXK_OK) {
    return st;
  }
  uint8_t* buf = nullptr;
  HXK_ReturnStatus st = Runtime_CollectOptions(ids, count, &buf);
  if (st != HXK_OK) return st;
  // The collected buffer begins with its own length in bytes, which sets how much is copied out.
  // It belongs to the caller and goes back through Runtime_FreeOptions on both outcomes of the
  // copy.
  uint32_t total;
  std::memcpy(&total, buf, 4);
  st = hxk_CopyToUser(d.dataOutPtr, buf, total);
  Runtime_FreeOptions(buf);
  return st;
}

HXK_ReturnStatus SetRuntimeOptions(const VSIOCtlData& d) {
  // Four bytes are the least, since the length field at the start is read from the copy.
  if (d.dataInLen < 4 || d.dataInLen > 4096 || !d.dataInPtr) return HXK_BAD_PARAM;
  auto* buf = static_cast<uint8_t*>(VS_ALLOC(d.dataInLen));
  if (buf == nullptr) return HXK_NO_MEMORY;
  HXK_ReturnStatus st = hxk_CopyFromUser(buf, d.dataInPtr, d.dataInLen);
  uint32_t total = 0;
  if (st == HXK_OK) {
    std::memcpy(&total, buf, 4);
    // The length inside the buffer must equal the length passed with the ioctl: a 20-byte buffer
    // has to begin with 20. Otherwise the parser could be led beyond the allocation. The options
    // are applied from the kernel's copy, so the user cannot change them after this check.
    st = total == d.dataInLen ? Runtime_ConfigureOptions(buf) : static_cast<HXK_ReturnStatus>(HXK_BAD_PARAM);
  }
  VSFree(buf);
  return st;
}

// Every command of the device; a number not here (0x2002 and the masks
// themselves among them) is not supported.
constexpr CharDevSkeletonCommand<VSIOCtlData> kCommands[] = {
    {VS_IOCMD_GET_RARP_STATS, GetRarpStats},
    {VS_IOCMD_GET_SERVICE_PORT_TEAMING_STATS, CharDevGetServicePortTeamingStats},
    {VS_IOCMD_GET_RUNTIME_OPTIONS, GetRuntimeOptions},
    {VS_IOCMD_GET_PROMISC_SESSION_ACTIVE_DSTS, GetPromiscDsts},
    {VS_IOCMD_GET_ZVMIRROR_SESSION_IDS, GetMirrorSessionIds},
    {VS_IOCMD_GET_ZVMIRROR_SESSION_STATS, CharDevGetZVMirrorSessionStats},
    {VS_IOCMD_GET_IS_VSWITCH, CharDevGetIsVSwitch},
    {VS_IOCMD_GET_VSWITCH_INFO, CharDevGetVSInfo},
    {VS_IOCMD_GET_VSWITCH_STATS, CharDevGetVSStats},
    {VS_IOCMD_GET_SWITCHES, CharDevGetSwitches},
    {VS_IOCMD_GET_MARROWID, CharDevGetMarrowID},
    {VS_IOCMD_SET_RUNTIME_OPTIONS, SetRuntimeOptions},
    {VS_IOCMD_GET_PORT_LIST, CharDevGetPortList},
    {VS_IOCMD_GET_PORT_INFO, CharDevGetPortInfo},
    {VS_IOCMD_GET_UPLINKS, CharDevGetUplinks},
    {VS_IOCMD_GET_UPLINK_LINK_STATE, GetUplinkLinkState},
    {VS_IOCMD_GET_UPLINK_LACP_LINK_STATE, GetUplinkLacpLinkState},
    {VS_IOCMD_GET_LAG_TABLE, GetLagTable},
    {VS_IOCMD_GET_UPLINK_VLAN_LIST, CharDevGetUplinkVlanList},
    {VS_IOCMD_GET_VLAN_INFO, CharDevGetVlanInfo},
    {VS_IOCMD_PORT_GET_TEAM_UPLINK_HINT, CharDevPortGetTeamUplinkHint},
    {VS_IOCMD_GET_UPLINK_ZVPORT_ID, CharDevGetUplinkZVPortID},
    {VS_IOCMD_PORT_GET_LS_TEAM_POLICY_NAME, CharDevGetPortLSTeamPolicyName},
    {VS_IOCMD_GET_LS_TEAM_POLICY, CharDevGetLSTeamPolicy},
    {VS_IOCMD_REFRESH_DEV_NUMAID, RefreshDevNumaId},
    {VS_IOCMD_GET_PORT_MAC_TABLE, CharDevGetPortMACTable},
    {VS_IOCMD_GET_TEAM_MAC_TABLE, CharDevGetTeamMACTable},
    {VS_IOCMD_GET_PORT_MAC_LEARNING_STATS, CharDevGetPortMACLearningStats},
    {VS_IOCMD_GET_GLOBAL_MAC_LEARNING_PROPS, GetGlobalMACLearningProps},
    {VS_IOCMD_GET_SWITCH_MAC_LEARNING_INFO, CharDevGetSwitchMACLearningInfo},
    {VS_IOCMD_SET_PORT_MAC_TABLE, CharDevSetPortMACTable},
    {VS_IOCMD_CLEAR_PORT_MAC_TABLE, CharDevClearPortMACTable},
    {VS_IOCMD_SET_SWITCH_MAC_LEARNING, CharDevSetSwitchMACLearning},
    {VS_IOCMD_GET_MCAST_FILTER_MODE, GetMcastFilterMode},
    {VS_IOCMD_GET_MCAST_FILTERS, CharDevGetMcastFilters},
    {VS_IOCMD_GET_MCAST_FILTER_STATS, CharDevGetMcastFilterStats},
};

// The outcome travels in the returned status; *result is set to 0 for all commands, unsupported
// ones included.
HXK_ReturnStatus CharDevOpsIoctl(hxk_CharDevFile*, uint32_t cmd, uint64_t userArg, int32_t* result) {
  *result = 0;
  return CharDevSkeleton_Run(kCommands, cmd, userArg);
}

}  // namespace

// Registers the device under VS_DEVICE_NAME with the handler above. Requests may arrive from then
// on, so the state that the commands read has to be set up before.
HXK_ReturnStatus CharDev_Init() { return CharDevSkeleton_Init(vswitchModID, VS_DEVICE_NAME, CharDevOpsIoctl); }

void CharDev_Cleanup() { CharDevSkeleton_Cleanup(); }
