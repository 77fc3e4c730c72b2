// The new build's side of a live upgrade: the saved global configuration
// checked whole against its bytes, then its connections, the control-plane
// messages replayed in order, the neighbours of each LIF and the LIFs with
// local multicast receivers.
#include <cstring>

#include "gnr_di.h"
#include "gnr_hxklink.h"
#include "gnr_mcast.h"
#include "gnr_rtm.h"
#include "hxk/port.h"
#include "hxk/portset_class.h"
#include "ozn_gnr_common.h"

// By default 25 rounds of 1,000,000 microseconds, so one barrier gives up after about 25 seconds.
uint32_t gnrRtmBarrierRounds = 25, gnrRtmBarrierWaitUs = 1000000;
std::atomic<uint64_t> gnrRtmRefused{0};

namespace {

// A control-plane message starts with a 2-byte type and a 2-byte length, and the length counts
// these four bytes too.
constexpr uint32_t kCpHeaderLen = 4;
constexpr uint32_t kPortFrpFlags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST;
constexpr uint16_t kConnAttrTeam = 0x1;


// Message fields are big-endian, unlike the section headers, which are in host order. The bytes 00
// 05 01 2C read as type 5 and length 300.
uint16_t CpLen(const uint8_t* m) { return static_cast<uint16_t>((m[2] << 8) | m[3]); }
uint16_t CpType(const uint8_t* m) { return static_cast<uint16_t>((m[0] << 8) | m[1]); }

// Copies instead of casting, because records sit at unaligned offsets: after one connection record
// of 2695 bytes everything that follows is shifted by an odd amount.
template <typename T>
T Read(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Counts and logs the refusal, and always returns false so that a check can return its result
// directly.
bool Refuse(uint32_t type, uint64_t at, const char* why) {
  gnrRtmRefused.fetch_add(1);
  GNR_LOGST(2, HXK_BAD_PARAM, "CP:GNR RTM saved section %u refused at byte %lu: %s status: %s", type,
            static_cast<unsigned long>(at), why, St(HXK_BAD_PARAM));
  return false;
}

// Each check sees one section's data; counts are taken in 64 bits so that
// no product wraps past the bytes left.
bool CheckLcp(const uint8_t* d, uint32_t len) {
  // Here off never passes len, because each message is checked against the bytes left before it is
  // stepped over. The unsigned difference therefore cannot wrap.
  for (uint32_t off = 0; len - off >= kCpHeaderLen;) {
    const uint32_t m = CpLen(d + off);
    if (m < kCpHeaderLen) return true;  // the replay ends here
    if (m > len - off) return Refuse(kRtmSectionLcpConfig, off, "message past the section");
    off += m;
  }
  return true;
}

// Serves both sections built from a header with a count and that many fixed-size items. countAt is
// where the count lies in the header, and each is the size of one item.
bool CheckCounted(uint32_t type, const uint8_t* d, uint32_t len, uint32_t hdrLen, uint32_t countAt, uint32_t each) {
  for (uint32_t off = 0; off < len;) {
    if (len - off < hdrLen) return Refuse(type, off, "header past the section");
    // In 32 bits a count of 130150525 neighbour records of 33 bytes would wrap to 29 and could
    // pass the test below. The 64-bit product is 4294967325 and is refused.
    const uint64_t body = uint64_t(Read<uint32_t>(d + off + countAt)) * each;
    if (body > len - off - hdrLen) return Refuse(type, off, "count past the section");
    off += hdrLen + static_cast<uint32_t>(body);
  }
  return true;
}

bool CheckSection(uint32_t type, const uint8_t* d, uint32_t len) {
  switch (type) {
    case kRtmSectionConnections:
      // Two connection records make 5390 bytes; a section of 5391 is refused.
      return len % sizeof(GnrRtmConnRecord) == 0 || Refuse(type, len, "not whole connection records");
    case kRtmSectionLcpConfig:
      return CheckLcp(d, len);
    case kRtmSectionNeighbours:
      return CheckCounted(type, d, len, sizeof(GnrRtmLifHdr), offsetof(GnrRtmLifHdr, count),
                          sizeof(GnrRtmNeighRecord));
    case kRtmSectionMcast:
      return CheckCounted(type, d, len, sizeof(GnrRtmMcastHdr), offsetof(GnrRtmMcastHdr, count), GNR_NAME_LEN);
    default:
      return true;  // skipped by the restore
  }
}

// Walks the sections; a header that does not fit ends the walk.
template <typename Fn>
bool ForEachSection(const uint8_t* buf, uint32_t len, Fn fn) {
  // The walk starts behind the version word, so len must be at least 4 or the subtraction would
  // wrap. GnrRtmCheckConfig ensures this before both walks.
  for (uint32_t off = sizeof(uint32_t); len - off >= sizeof(GnrRtmSectionHdr);) {
    const auto h = Read<GnrRtmSectionHdr>(buf + off);
    off += sizeof h;
    if (h.len > len - off) return Refuse(h.type, off, "length past the buffer");
    // A false result from the callback stops the walk, whether it comes from a failed check or
    // from a failed restore.
    if (!fn(h.type, buf + off, h.len)) return false;
    off += h.len;
  }
  return true;
}

void ReadSwitchFacts(GnrConnection* conn, const char* idText) {
  hxk_Portset* ps = nullptr;
  // A switch that cannot be found leaves the name and switch ID of the connection unset, and the
  // restore carries on without them.
  if (hxk_PortsetAcquireByGNSID(idText, 0, &ps) != HXK_OK) return;
  snprintf(conn->switchName, sizeof conn->switchName, "%s", hxk_PortsetName(ps));
  hxk_PortsetRelease(ps);
  std::memcpy(conn->switchId, conn->desc.switchId, kSwitchIdLen);
}

// A connection of the old build's port: the port stays as it is until its
// portset is handed over, so a failure here leaves it open.
void DropRestored(GnrConnection* conn) {
  conn->portId = 0;
  GnrDeleteConnection(conn);
}

// The replayed LIFs sit on the connection by now: it goes the way a
// switch's dropped router port goes, its LIFs first, on the helper queue.
void DeleteWithLifs(GnrConnection* conn) {
  // Off the list first, so that no lookup finds the connection while it is being taken down.
  GnrRemoveConnectionFromList(conn);
  GnrDisableConnection(conn);
  // Counted before the task is posted, since the callback may run at once. If the queue refuses
  // the task, the callback runs right here instead.
  __atomic_add_fetch(&gnrConnBeingDeleted, 1, __ATOMIC_ACQ_REL);
  if (GnrHelperPostTask(GnrDeleteConnectionCallback, conn) != HXK_OK) GnrDeleteConnectionCallback(conn);
}

}  // namespace

// Builds a connection around a port that already exists. Until the connection is on the list a
// failure just frees it; from then on DropRestored has to undo it.
HXK_ReturnStatus GnrRtmConnectionInfoSet(const GnrPortDesc* desc, hxk_PortID portId, const uint8_t* mac,
                                         uint16_t attr, const GnrTeamDesc* team) {
  if (desc == nullptr) return HXK_BAD_PARAM;
  char idText[kSwitchIdTextLen];
  GnrSwitchIdText(desc->switchId, idText);
  GnrReadLock(gnrConnectionLock);
  const bool present = GnrFindConnectionInfoByMarrowId(idText) != nullptr;
  GnrReadUnlock(gnrConnectionLock);
  if (present) {
    GNR_LOGST(2, HXK_EXISTS, "SYS:GNR connection already created for port %s status: %s", desc->portName,
              St(HXK_EXISTS));
    return HXK_EXISTS;
  }
  static const uint8_t kNoMac[6] = {};
  // A missing or all-zero MAC is replaced with the common router MAC.
  if (mac == nullptr || std::memcmp(mac, kNoMac, sizeof kNoMac) == 0) mac = GNR_COMMON_VMAC;
  GnrConnection* conn = GnrAllocConnectionInfo(portId);
  if (conn == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Could not allocate connection Info for  port: %d status: %s", portId,
              St(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  HXK_ReturnStatus st;
  if (team != nullptr && (st = GnrInitConnectionTeamInfo(conn, team)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Failure in initializing team info in connection for  port: %d status: %s", portId, St(st));
    // Nothing else knows this connection yet, so freeing it is enough.
    GnrFreeConnectionInfo(conn);
    return st;
  }
  // The description must be in place before ReadSwitchFacts, which takes the switch ID from it.
  conn->desc = *desc;
  ReadSwitchFacts(conn, idText);
  GnrInitConnectionInfo(conn, mac);
  (void)attr;
  // The dispatcher is set up only after the connection has joined the list, and a failure of
  // either step ends in the same clean-up.
  if ((st = GnrAddConnectionToList(conn, idText)) != HXK_OK || (st = GnrConnDispatchInit(conn)) != HXK_OK) {
    DropRestored(conn);
    return st;
  }
  conn->dispatcherRunning = 1;
  GnrDIDispatchOffer(conn);
  if ((st = GnrUpdateTeaming(conn)) != HXK_OK) {
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Cannot update teaming status: %s", conn->switchName, conn->portId, St(st));
    DropRestored(conn);
    return st;
  }
  if (team != nullptr) {
    conn->team = *team;
    conn->hasTeam = 1;
  }
  GNR_LOG(1, "CNXN:[C:%s,P:%u] Added Connection: MARROW UUID= %s\n", conn->switchName, conn->portId, idText);
  return HXK_OK;
}

namespace {

// The first record that fails ends the restore, and connections made from earlier records stay.
HXK_ReturnStatus GnrRtmRestoreConnectionInfo(const uint8_t* d, uint32_t len) {
  for (uint32_t off = 0; off < len; off += sizeof(GnrRtmConnRecord)) {
    const auto r = Read<GnrRtmConnRecord>(d + off);
    GnrTeamDesc team{};
    const bool hasTeam = (r.attr & kConnAttrTeam) != 0;
    if (hasTeam) {
      // The teaming record carries no switch identity, so it is taken from the port description of
      // the same record.
      std::memcpy(team.switchId, r.desc.switchId, sizeof team.switchId);
      team.policy = r.team.policy;
      team.numUplinks = r.team.numUplinks;
      team.numConfigured = r.team.numConfigured;
      std::memcpy(team.uplink, r.team.uplink, sizeof team.uplink);
      // A saved uplink name may fill its whole field, so the last byte is forced to a terminator.
      for (auto& name : team.uplink) name[kTeamUplinkNameLen - 1] = '\0';
    }
    // One byte longer than the saved name, so that it can be printed even when the field is full.
    char port[kPortNameLen + 1] = {};
    std::memcpy(port, r.desc.portName, kPortNameLen);
    HXK_ReturnStatus st = GnrRtmConnectionInfoSet(&r.desc, r.portId, r.mac, r.attr, hasTeam ? &team : nullptr);
    if (st != HXK_OK) {
      GNR_LOGST(2, st, "CP:Failed to create connection for port %s status: %s", port, St(st));
      return st;
    }
  }
  return HXK_OK;
}

HXK_ReturnStatus GnrRestoreLCPConfig(const uint8_t* d, uint32_t len) {
  for (uint32_t off = 0; len - off >= kCpHeaderLen;) {
    const uint32_t m = CpLen(d + off);
    // Stops where CheckLcp stopped, so no unchecked message is replayed. It also keeps a length of
    // 0 from looping forever.
    if (m < kCpHeaderLen) break;
    GnrHandleCPMessage(CpType(d + off), d + off, m);
    off += m;
  }
  return HXK_OK;
}

// The caller holds the LIF's arpLock for writing across all its records.
void RestoreNeighbour(GnrLif* lif, const GnrRtmNeighRecord& r) {
  const uint32_t flags = r.flags | kRtmRestoredFlags;
  // A LIF without an instance gets level 0, which also keeps the messages below from reading
  // through the null pointer.
  const int logLevel = lif->inst != nullptr ? static_cast<int>(lif->inst->tun.dpLogLevel) : 0;
  GnrArpEntry* e = nullptr;
  HXK_ReturnStatus st;
  const uint8_t* a = r.addr;
  if (r.ipMode == kRtmIpModeV4) {
    uint32_t addr;
    // An IPv4 address takes the first four of the record's 16 address bytes.
    std::memcpy(&addr, r.addr, sizeof addr);
    st = GnrArpAddEntry(lif, addr, r.mac, flags, &e);
    if (st != HXK_OK && logLevel != 0)
      GNR_LOG(1, "[0x%x:%s:%d] Failed to restore ARP entry for %u.%u.%u.%u", lif->inst->id, lif->name, lif->lifId,
              a[0], a[1], a[2], a[3]);
  } else if (r.ipMode == kRtmIpModeV6) {
    st = GnrNdAddEntry(lif, r.addr, r.mac, flags, &e);
    if (st != HXK_OK && logLevel != 0)
      GNR_LOG(1, "[0x%x:%s:%d] Failed to restore ARP entry for %02x%02x:%02x%02x:%02x%02x:%02x%02x:...", lif->inst->id,
              lif->name, lif->lifId, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  } else {
    if (logLevel != 0)
      GNR_LOG(1, "[0x%x:%s:%d] Invalid IP Mode %d for ARP entry during restore", lif->inst->id, lif->name,
              lif->lifId, static_cast<int>(r.ipMode));
    return;
  }
  if (st == HXK_OK && e != nullptr) {
    e->port = r.port;
    // Only the low byte comes from the record, and the upper bits of the entry stay: 0x1203 with a
    // saved 0x05 becomes 0x1205.
    e->state = static_cast<uint16_t>((e->state & ~0xffu) | r.state);
  }
}

HXK_ReturnStatus GnrRestoreARPs(const uint8_t* d, uint32_t len) {
  for (uint32_t off = 0; off < len;) {
    const auto h = Read<GnrRtmLifHdr>(d + off);
    off += sizeof h;
    char name[GNR_NAME_LEN + 1] = {};
    std::memcpy(name, h.name, GNR_NAME_LEN);
    // An unknown LIF does not fail the restore. Its neighbours are passed over by the offset step
    // below, and the next LIF is read as usual.
    GnrLif* lif = GnrRtmFindRefdLif(name);
    if (lif == nullptr) {
      GNR_LOGST(2, HXK_NOT_FOUND, "CP:Lif %s not found status: %s", name, St(HXK_NOT_FOUND));
    } else {
      // The lock is taken once for the whole batch. It lies in the LIF, so the reference is
      // dropped only after the unlock.
      GnrWriteLock(lif->arpLock);
      for (uint32_t i = 0; i < h.count; ++i)
        RestoreNeighbour(lif, Read<GnrRtmNeighRecord>(d + off + i * sizeof(GnrRtmNeighRecord)));
      GnrWriteUnlock(lif->arpLock);
      GnrLifUnref(lif);
    }
    // The product fits in 32 bits because GnrRtmCheckConfig has already measured it against the
    // section.
    off += h.count * static_cast<uint32_t>(sizeof(GnrRtmNeighRecord));
  }
  return HXK_OK;
}

// The LIF becomes a receiver of the group in its instance's domain, held
// for the domain's full receiver time as a fresh report would be.
void RestoreMcastReceiver(GnrLif* lif, uint32_t group) {
  GnrInstance* inst = lif->inst;
  GnrReadLock(inst->lock);
  if (inst->mcastDomain == nullptr) {
    GNR_LOG(2, "INST:[I:0x%x] Mrouting domain not created", inst->id);
  } else {
    // The domain is held by its own reference for the length of the update. The LIF's address
    // serves as the receiver's identity there.
    OZN_MRoutingDomain* d = OZN_RefMRoutingDomain(inst->mcastDomain);
    GnrMcastRcvrUpdate u{reinterpret_cast<uint64_t>(lif), OZN_MRoutingDomainGetRcvrExpireTimeMS(d)};
    OZN_MRoutingDomainUpdateLocalRcvrs(d, group, &u);
    OZN_UnrefMRoutingDomain(d);
  }
  GnrReadUnlock(inst->lock);
}

HXK_ReturnStatus GnrRestoreMcastLocalEntries(const uint8_t* d, uint32_t len) {
  for (uint32_t off = 0; off < len;) {
    const auto h = Read<GnrRtmMcastHdr>(d + off);
    off += sizeof h;
    // The offset moves in the loop header, so the continue for an unknown LIF still steps over its
    // 64-byte name.
    for (uint32_t i = 0; i < h.count; ++i, off += GNR_NAME_LEN) {
      char name[GNR_NAME_LEN + 1] = {};
      std::memcpy(name, d + off, GNR_NAME_LEN);
      GnrLif* lif = GnrRtmFindRefdLif(name);
      if (lif == nullptr) {
        GNR_LOGST(2, HXK_NOT_FOUND, "CP:Lif %s not found status: %s", name, St(HXK_NOT_FOUND));
        continue;
      }
      // The reference keeps the LIF's memory but not its place in an instance, so a LIF deleted in
      // the meantime is skipped.
      if (lif->inst != nullptr) RestoreMcastReceiver(lif, h.group);
      GnrLifUnref(lif);
    }
  }
  return HXK_OK;
}

// Stops at the first connection that still has control operations queued. With no connections at
// all the answer is true.
bool QueuesDrained() {
  bool empty = true;
  GnrReadLock(gnrConnectionLock);
  for (ozn_ListLink* l = gnrConnectionList.next; l != &gnrConnectionList && empty; l = l->next) {
    // The list runs through a link inside each connection, so the link's offset is subtracted to
    // reach its start.
    auto* conn = reinterpret_cast<GnrConnection*>(reinterpret_cast<char*>(l) - offsetof(GnrConnection, link));
    if (conn->txQueue.lock != kNoLock) GnrSpLock(conn->txQueue.lock);
    empty = ozn_ListEmpty(&conn->ctrlOps);
    if (conn->txQueue.lock != kNoLock) GnrSpUnlock(conn->txQueue.lock);
  }
  GnrReadUnlock(gnrConnectionLock);
  return empty;
}

// A status other than success ends the whole restore. An unknown section type is only logged, so
// the sections after it are still read.
HXK_ReturnStatus RestoreSection(uint32_t type, const uint8_t* d, uint32_t len) {
  HXK_ReturnStatus st = HXK_OK;
  switch (type) {
    case kRtmSectionConnections:
      if ((st = GnrRtmRestoreConnectionInfo(d, len)) != HXK_OK)
        GNR_LOGST(2, st, "CP:Connection info restore failed status: %s", St(st));
      return st;
    case kRtmSectionLcpConfig:
      // The barrier after the replay lets the queued work finish before later sections look up
      // LIFs by name; neighbours and receivers of a LIF that is not there yet would be skipped.
      if ((st = GnrRestoreLCPConfig(d, len)) != HXK_OK) {
        GNR_LOGST(2, st, "CP:LCP config restore failed status: %s", St(st));
      } else if ((st = GnrGlobalConfigRestoreTimedBarrier()) != HXK_OK) {
        GNR_LOGST(2, st, "CP:Failed to restore Global config status: %s", St(st));
      }
      return st;
    case kRtmSectionNeighbours:
      if ((st = GnrRestoreARPs(d, len)) != HXK_OK) GNR_LOGST(2, st, "CP:Failed to restore ARP entries status: %s", St(st));
      return st;
    case kRtmSectionMcast:
      return GnrRestoreMcastLocalEntries(d, len);
    default:
      GNR_LOGST(2, HXK_BAD_PARAM, "CP:TLV type not supported %d status: %s", static_cast<int>(type), St(HXK_BAD_PARAM));
      return HXK_OK;
  }
}

}  // namespace

// The queues are looked at before each wait and the answer is used after it, so even empty queues
// cost one full wait. It times out when no round finds them empty.
HXK_ReturnStatus GnrGlobalConfigRestoreTimedBarrier() {
  for (uint32_t round = 0; round < gnrRtmBarrierRounds; ++round) {
    const bool drained = QueuesDrained();
    GNR_LOG(1, "CP:Waiting for Config restore");
    hxk_WorldSleep(gnrRtmBarrierWaitUs);
    if (drained) return HXK_OK;
  }
  return HXK_TIMEOUT;
}

HXK_ReturnStatus GnrRtmCheckConfig(const uint8_t* buf, uint32_t len) {
  // The length is tested before the version word is read, and a buffer of another version is
  // refused outright.
  if (buf == nullptr || len < sizeof(uint32_t) || Read<uint32_t>(buf) != kRtmFormatVersion) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:GNR RTM config version mismatch status: %s", St(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  return ForEachSection(buf, len, CheckSection) ? HXK_OK : HXK_BAD_PARAM;
}

HXK_ReturnStatus GnrRtmGlobalConfigRestore(void*, const void* data, uint32_t len) {
  GNR_LOG(1, "CP:GNR RTM Global config restore");
  const auto* buf = static_cast<const uint8_t*>(data);
  // The whole buffer is checked before any section is applied, so a malformed one changes nothing.
  // A section that fails later does not undo those restored before it.
  HXK_ReturnStatus st = GnrRtmCheckConfig(buf, len);
  if (st != HXK_OK) return st;
  // The walk reports only true or false, so the callback keeps the section's own status in st for
  // the caller.
  ForEachSection(buf, len, [&st](uint32_t type, const uint8_t* d, uint32_t n) {
    st = RestoreSection(type, d, n);
    return st == HXK_OK;
  });
  if (st != HXK_OK) return st;
  // A last barrier covers what any section queued. With the default wait, a buffer with one
  // message section sleeps at least twice, about two seconds.
  if ((st = GnrGlobalConfigRestoreTimedBarrier()) != HXK_OK)
    GNR_LOGST(2, st, "CP:Failed to restore Global config status: %s", St(st));
  return st;
}

// Depends on the global restore having made the connection for this switch; without it there is
// nothing to connect.
HXK_ReturnStatus GnrRtmConnectVdrPort(const char* portset, const char* switchId) {
  GnrReadLock(gnrConnectionLock);
  GnrConnection* conn = GnrFindConnectionInfoByMarrowId(switchId);
  GnrReadUnlock(gnrConnectionLock);
  if (conn == nullptr) {
    GNR_LOGST(2, HXK_NOT_FOUND, "SYS:GNR connection not created for MARROW %s status: %s", switchId, St(HXK_NOT_FOUND));
    return HXK_NOT_FOUND;
  }
  hxk_Bool enabled = 0;
  HXK_ReturnStatus st = hxk_PortFlagIsSet(conn->portId, HXK_PORT_FLAG_ENABLED, &enabled);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Couldn't get status for port 0x%x status: %s", conn->portId, St(st));
    return st;
  }
  // A disabled port is left as it is and counts as success.
  if (!enabled) {
    GNR_LOG(2, "SYS:Port 0x%x not enabled", conn->portId);
    return HXK_OK;
  }
  if ((st = GnrConnIOChainInstall(conn)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:IOchain install failure for MARROW: %s status: %s", switchId, St(st));
    // The replayed LIFs are on this connection, so it is taken down along with them and must not
    // be used afterwards. The caller gets a general failure, and the real status is only in the
    // log.
    DeleteWithLifs(conn);
    return HXK_FAILURE;
  }
  if ((st = GnrWritePortFrp(conn->portId, conn->mac, kPortFrpFlags)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Couldn't update frame routing policy for port 0x%x status: %s", conn->portId, St(st));
    DeleteWithLifs(conn);
    return HXK_FAILURE;
  }
  // Forwarding mode 1 skips the multicast policy. In other modes a failure is logged but the port
  // stays connected, unlike the two steps above.
  if (gnrglobalCfg.l3ForwardingMode != 1 && (st = GnrInitializeMcastFRP(conn)) != HXK_OK)
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Cannot update MCAST FRP for portId 0x%x status: %s", conn->switchName,
              conn->portId, conn->portId, St(st));
  (void)portset;
  return HXK_OK;
}
