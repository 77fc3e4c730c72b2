// The snooping world: turns the IGMP and MLD frames the frame path queued
// into group entries of the sending ports, and notes other queriers' general
// queries so the timer world need not query where a router already does.
// Frames are only read; every read stays inside the message.
#include "vs_mcast.h"

#include <cstdio>

#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"

namespace {

const OZN_McastRecordHdr* Record(const uint8_t* rec) { return OZN_HdrAt<OZN_McastRecordHdr>(rec); }

// ProcessList releases its frames and may yield after this many, so a long queue neither holds
// them all to the end nor keeps the CPU to itself.
constexpr uint32_t kBatch = 65;
// ff02::1, the all-nodes group. Hosts send no MLD reports for it, so Skipped keeps it out of the
// table.
const uint8_t kAllNodes6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Summing data that includes its own checksum field folds to 0xffff when the data is intact.
// `partial` brings in a sum made beforehand, which ProcessMLD uses for the IPv6 pseudo header;
// IGMP and the IPv4 header start from zero.
bool CsumOK(const void* data, uint32_t len, uint32_t partial = 0) {
  return hxk_NetCsumFold(hxk_NetCsumDataPartial(data, len, partial)) == 0xffff;
}

// Splits an IPv6 address into the eight host-order words that the %hx log formats print.
void Words(const uint8_t* g, uint16_t w[8]) {
  for (int i = 0; i < 8; ++i) w[i] = Be16(g + 2 * i);
}

// A frame's bytes from `offset`: in place when mapped, else copied to `heap`.
const uint8_t* Bytes(hxk_Pkt* pkt, uint32_t offset, uint32_t len, uint8_t** heap) {
  // The sum is taken in 64 bits so that a large offset and length cannot wrap and pass as mapped.
  if (uint64_t(offset) + len <= hxk_PktFrameMappedLenGet(pkt)) return hxk_PktFrameMappedPointerGet(pkt) + offset;
  // `heap` is set on this path only, and the caller frees it when done with the bytes. A null
  // return means that the allocation or the copy failed.
  auto* b = static_cast<uint8_t*>(VS_ALLOC(len ? len : 1));
  if (b == nullptr) return nullptr;
  if (hxk_PktCopyBytesOut(b, len, offset, pkt) != HXK_OK) {
    VSFree(b);
    return nullptr;
  }
  *heap = b;
  return b;
}

// Keeps the switch held for one report. HoldForReport fills it, and every return of the handler,
// early or not, lets the switch go through the destructor.
struct Held {
  hxk_Portset* ps = nullptr;
  VSwitch* vs = nullptr;
  VSwitchPortData* port = nullptr;
  // The group events: a member goes after the destructor's body, so they
  // are posted once the switch is let go.
  McastDeferredPosts posts;
  ~Held() {
    if (vs) VSwitch_Release(vs, ps);
  }
};

// The sending port's switch, held exclusively, when it snoops and the port
// may hold groups.
bool HoldForReport(uint32_t portID, Held* h) {
  if (portID == 0 || portID == VS_PORT_ID_NONE) return false;
  // From here on a false return may leave h->vs set; the caller's Held still releases it.
  h->vs = VSwitch_AcquireByPort(portID, true, &h->ps);
  if (h->vs == nullptr) return false;
  h->port = VSPort(portID);
  // The flags are read under the hold. A port already marked VSP_ALLMULTI takes no group entries,
  // so its reports go no further than this.
  if (h->port == nullptr || !(h->vs->flags.load() & VS_SNOOPING) || h->vs->mcastSnoop == nullptr) return false;
  return !(h->port->flags.load() & VSP_ALLMULTI);
}

// Records the time of a general query in exactly one place, chosen by the frame's tag: the VLAN's
// slot if it has one, else the VNI's record, else the switch-wide querier. A frame with VLAN 100
// and VNI 5000 touches only times[100]. The caller holds the switch exclusively, as this writes
// shared state.
void NoteQuery(VSwitch* vs, hxk_Pkt* pkt, bool v6) {
  McastSnoopState* s = vs->mcastSnoop;
  const uint16_t vlan = hxk_PktVlanIDGet(pkt);
  const uint32_t vni = hxk_PktVNIGet(pkt), now = VSNowSeconds();
  // `times` is indexed by VLAN ID below, so a larger value has to stop here.
  if (vlan > 4095) {
    MF_LOG_AS(v6 ? "McastFilterProcessMLDQuery" : "McastFilterProcessIGMPQuery", 2, "VLAN ID %d is invalid\n", vlan);
  } else if (vlan != 0) {
    McastSmartQueryVlanGroup*& g = v6 ? s->mldSmart : s->igmpSmart;
    // The per-VLAN table is allocated at the first tagged query of its family and reused by later
    // ones.
    if (g == nullptr) g = static_cast<McastSmartQueryVlanGroup*>(VS_ALLOC(sizeof(McastSmartQueryVlanGroup)));
    if (g == nullptr) {
      MF_LOG_AS(v6 ? "McastFilterProcessMLDQuery" : "McastFilterProcessIGMPQuery", 2,
                "out of memory when alloc smart query vlanGroup\n");
      return;
    }
    hxk_VLANBitmapSet(&g->seen, vlan);
    g->times[vlan] = now;
  } else if (vni != 0) {
    // A VNI with no record on this switch leaves nothing noted.
    for (VSwitchVNIRecord* r = vs->vniList; r; r = r->next) {
      if (r->vni != vni) continue;
      McastQuerier& q = v6 ? McastVniQ(r)->mld : McastVniQ(r)->igmp;
      q.seen = 1;
      q.time = now;
      break;
    }
  } else {
    McastQuerier& q = v6 ? s->mld : s->igmp;
    q.seen = 1;
    q.time = now;
  }
}

void ProcessQuery(hxk_Pkt* pkt, const uint8_t* group, bool v6) {
  static const uint8_t kZero[16] = {};
  if (std::memcmp(group, kZero, v6 ? 16 : 4) != 0) return;  // group-specific: nothing to note
  hxk_Portset* ps = nullptr;
  VSwitch* vs = VSwitch_AcquireByPort(hxk_PktSrcPortIDGet(pkt), true, &ps);
  if (vs == nullptr) return;
  if ((vs->flags.load() & VS_SNOOPING) && vs->mcastSnoop) NoteQuery(vs, pkt, v6);
  VSwitch_Release(vs, ps);
}

bool Skipped(const uint8_t* group, bool v6) {
  if (v6) return std::memcmp(group, kAllNodes6, 16) == 0;
  return group[0] == 224 && group[1] == 0 && group[2] == 0;
}

// Sets only the kind; the caller fills in the rest before McastGroupPublish puts the entry in the
// table.
VSwitchGroupEntry* NewEntry(uint32_t kind) {
  auto* g = static_cast<VSwitchGroupEntry*>(VS_ALLOC(sizeof(VSwitchGroupEntry)));
  if (g) g->kind = kind;
  return g;
}

// Takes two formats because the arguments differ: the port and four bytes for IPv4, the port and
// eight words for IPv6. Both must use the same order.
void LogGroup(const char* fn, int urgency, const char* v4fmt, const char* v6fmt, uint32_t portID,
              const uint8_t* group, bool v6) {
  if (!v6) {
    MF_LOG_AS(fn, urgency, v4fmt, portID, group[0], group[1], group[2], group[3]);
    return;
  }
  uint16_t w[8];
  Words(group, w);
  MF_LOG_AS(fn, urgency, v6fmt, portID, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

// IGMPv1/v2 and MLDv1 reports; leaves and dones change nothing (entries go
// by ageing only).
void ProcessV1V2(hxk_Pkt* pkt, const uint8_t* group, bool report, uint16_t version, bool v6) {
  const uint32_t portID = hxk_PktSrcPortIDGet(pkt), vni = hxk_PktVNIGet(pkt);
  Held h;
  if (!HoldForReport(portID, &h)) return;
  VSwitch* vs = h.vs;
  VSwitchPortData* port = h.port;
  // With this filter set the port gets no new entries, but the ones it already has are still
  // refreshed below.
  const bool allMulti = port->ethFRP.flags & HXK_ETH_FILTER_ALLMULTI;
  if (Skipped(group, v6)) return;
  VSwitchTable* t = v6 ? &vs->mldTable : &vs->igmpTable;
  VSwitchGroupEntry* g = McastGroupFind(t, group, v6, portID);
  if (g != nullptr) {
    // A leave does not touch reportTime, so the entry ages from its last report.
    if (!report) return;
    if (g->version == (v6 ? 2u : 3u)) {
      McastSrcListDrop(g);
      g->filterMode = VS_MCAST_EXCLUDE;
      if (!v6) FC_InvalidateFlows(33, portID);
    }
    // Has to come before g->vni is overwritten, as the event carries both the old and the new VNI.
    if (g->vni != vni) McastFilterGroupUpdateEventPost(portID, group, v6, g->vni, vni);
    g->version = version;
    g->vni = vni;
    g->reportTime = VSNowSeconds();
    return;
  }
  if (!report || allMulti) return;
  // Counted first, so that the limit check runs with this group included.
  port->mcastGroupCount++;
  McastFilterCheckForMaxGrp(vs, port);
  // HoldForReport saw this flag clear, so it is read again after the check. If it is now set, the
  // port is reported as all-multi and no entry is made.
  if (port->flags.load() & VSP_ALLMULTI) {
    McastFilterAllMultiPost(portID, port->vni, 0);
    return;
  }
  g = NewEntry(v6 ? VS_ENTRY_MLD : VS_ENTRY_IGMP);
  if (g == nullptr) {
    LogGroup(v6 ? "McastFilterProcessMLDv1Report" : "McastFilterProcessIGMPv1v2Report", 2,
             "%d: out of memory when alloc IGMP lookup entry for group%u.%u.%u.%u\n",
             "%d: out of memory when alloc MLD lookup entry for group%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx\n", portID, group,
             v6);
    // No entry came of it, so the count taken above is given back.
    port->mcastGroupCount--;
    return;
  }
  g->portID = portID;
  // EXCLUDE with no source list admits every source, which is what a report without sources asks
  // for.
  g->filterMode = VS_MCAST_EXCLUDE;
  g->vni = vni;
  std::memcpy(g->group, group, v6 ? 16 : 4);
  g->version = version;
  g->reportTime = VSNowSeconds();
  // Every field above is set before this call, because the entry can be found through the table
  // afterwards.
  McastGroupPublish(vs, t, port, g, v6);
  McastFilterGroupEventPost(portID, v6 ? HXK_MCAST_IP_CHANGE_IPV6_JOIN : HXK_MCAST_IP_CHANGE_IPV4_JOIN, group, vni,
                            v6 ? "McastFilterGroupIPv6JOINEventPost" : "McastFilterGroupIPv4JOINEventPost");
  if (!v6) FC_InvalidateFlows(29, portID);
}

// One record applied to an existing entry.
void UpdateEntry(VSwitch* vs, VSwitchGroupEntry* g, const uint8_t* rec, bool v6, bool* changed) {
  const uint8_t type = Record(rec)->type;
  // The mode before this record. ALLOW and BLOCK act on the list differently under each mode, and
  // a switch of mode counts as a change even if the list stays as it was.
  const bool incl = g->filterMode == VS_MCAST_INCLUDE;
  HXK_ReturnStatus st = HXK_OK;
  // Only logs; each branch decides for itself what state the entry is left in.
  auto fail = [&] {
    LogGroup(v6 ? "McastFilter_MLDv2LookupEntryUpdate" : "McastFilter_IGMPv3LookupEntryUpdate", 1,
             "%d: fail to update lookup entry for %u.%u.%u.%u\n",
             "%d: fail to update lookup entry for %hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx\n", g->portID, g->group, v6);
  };
  // The number given to McastFilter_UpdateSrcList is 0 to remove, 1 to merge, 2 to replace. The
  // flag after it says whether a list over the limit may be cut. Cutting a blocked list merely
  // lets more traffic through, but cutting a wanted list would lose traffic the port asked for, so
  // INCLUDE lists that grow pass false and fall back to EXCLUDE.
  switch (type) {
    case OZN_MCAST_REC_IS_INCLUDE:
    case OZN_MCAST_REC_TO_INCLUDE:
      // A record with no sources empties the list and leaves INCLUDE, which is how IGMPv3 and
      // MLDv2 leave a group. The entry itself stays until it ages out.
      st = McastFilter_UpdateSrcList(vs, g, rec, 2, false, changed, v6);
      if (st == HXK_OK) {
        if (!incl) *changed = true;
        g->filterMode = VS_MCAST_INCLUDE;
      } else {
        fail();
        // A failed replace has already dropped the list, so EXCLUDE here admits every source
        // instead of none.
        g->filterMode = VS_MCAST_EXCLUDE;
        *changed = true;
      }
      break;
    case OZN_MCAST_REC_IS_EXCLUDE:
    case OZN_MCAST_REC_TO_EXCLUDE:
      if (McastFilter_UpdateSrcList(vs, g, rec, 2, true, changed, v6) != HXK_OK) fail();
      if (incl) *changed = true;
      // Set even when the update failed: the list is gone then, and the entry admits every source.
      g->filterMode = VS_MCAST_EXCLUDE;
      break;
    // Under INCLUDE the sources join the wanted list; under EXCLUDE they leave the blocked one.
    // INCLUDE {A} with ALLOW {B} gives INCLUDE {A, B}, and EXCLUDE {A, B} with ALLOW {B} gives
    // EXCLUDE {A}.
    case OZN_MCAST_REC_ALLOW:
      if (incl) {
        if (McastFilter_UpdateSrcList(vs, g, rec, 1, false, changed, v6) != HXK_OK) {
          // A merge that runs out of memory leaves the old list in place. It must go before the
          // mode turns to EXCLUDE, or the wanted sources would become the blocked ones.
          McastSrcListDrop(g);
          g->filterMode = VS_MCAST_EXCLUDE;
          *changed = true;
          fail();
        }
      } else if (McastFilter_UpdateSrcList(vs, g, rec, 0, true, changed, v6) != HXK_OK) {
        fail();
      }
      break;
    // The mirror of ALLOW: INCLUDE {A, B} with BLOCK {B} gives INCLUDE {A}, and EXCLUDE {A} with
    // BLOCK {B} gives EXCLUDE {A, B}.
    case OZN_MCAST_REC_BLOCK:
      if (McastFilter_UpdateSrcList(vs, g, rec, incl ? 0 : 1, true, changed, v6) != HXK_OK) fail();
      break;
    default:
      break;
  }
}

// A new entry for a record, or null when the record makes none.
VSwitchGroupEntry* CreateEntry(VSwitch* vs, const uint8_t* rec, bool v6) {
  const uint8_t type = Record(rec)->type;
  const uint32_t n = Record(rec)->numSources.Get(), max = McastMaxSources(vs, v6);
  uint32_t mode;
  bool copy;
  switch (type) {
    case OZN_MCAST_REC_IS_INCLUDE:
    case OZN_MCAST_REC_TO_INCLUDE:
      // Including no sources is a leave, and there is no entry to change.
      if (n == 0) return nullptr;
      // More sources than the limit cannot be held, so the entry admits all of them: with a limit
      // of 10, 11 sources give EXCLUDE and no list.
      mode = n <= max ? VS_MCAST_INCLUDE : VS_MCAST_EXCLUDE;
      copy = n <= max;
      break;
    // BLOCK for a group without an entry is taken as EXCLUDE of the named sources. A list over the
    // limit is cut by McastFilter_AllocAndCopySrcList, not refused.
    case OZN_MCAST_REC_IS_EXCLUDE:
    case OZN_MCAST_REC_TO_EXCLUDE:
    case OZN_MCAST_REC_BLOCK:
      mode = VS_MCAST_EXCLUDE;
      copy = n > 0;
      break;
    // ALLOW becomes INCLUDE only if its whole list fits; with no sources or too many, the entry
    // admits every source.
    case OZN_MCAST_REC_ALLOW:
      copy = n > 0 && n <= max;
      mode = copy ? VS_MCAST_INCLUDE : VS_MCAST_EXCLUDE;
      break;
    default:
      return nullptr;
  }
  VSwitchGroupEntry* g = NewEntry(v6 ? VS_ENTRY_MLD : VS_ENTRY_IGMP);
  if (g == nullptr) {
    MF_LOG_AS(v6 ? "McastFilter_MLDv2LookupEntryCreate" : "McastFilter_IGMPv3LookupEntryCreate", 2,
              v6 ? "out of memory when alloc MLD look entry\n" : "out of memory when alloc IGMP look entry\n");
    return nullptr;
  }
  g->filterMode = mode;
  if (copy) {
    uint32_t count = 0;
    g->srcList = McastFilter_AllocAndCopySrcList(vs, rec, v6, &count);
    g->srcCount = g->srcList ? count : 0;
    // An INCLUDE list that could not be kept becomes "every source".
    if (g->srcList == nullptr) g->filterMode = VS_MCAST_EXCLUDE;
  }
  return g;
}

// IGMPv3 and MLDv2 reports: `records` bytes of group records at `p`.
void ProcessV3(hxk_Pkt* pkt, const uint8_t* p, uint32_t len, uint16_t nrec, bool v6) {
  const uint32_t portID = hxk_PktSrcPortIDGet(pkt), vni = hxk_PktVNIGet(pkt);
  bool changed = false;
  Held h;
  // One hold covers the whole report, so all its records are applied without the switch being let
  // go in between.
  if (!HoldForReport(portID, &h) || nrec == 0) return;
  VSwitch* vs = h.vs;
  VSwitchPortData* port = h.port;
  const bool allMulti = port->ethFRP.flags & HXK_ETH_FILTER_ALLMULTI;
  // The part each record must have: 4 + 4 bytes for IGMPv3, 4 + 16 for MLDv2.
  const uint32_t alen = v6 ? 16 : 4, fixed = sizeof(OZN_McastRecordHdr) + alen;
  VSwitchTable* t = v6 ? &vs->mldTable : &vs->igmpTable;
  uint32_t at = 0;
  // The record count comes from the message and `len` from the bytes really present. The walk
  // stops at the first record that does not fit and keeps what it has already applied.
  for (uint16_t r = 0; r < nrec; ++r) {
    if (at + fixed > len) break;
    const uint8_t* rec = p + at;
    // auxLen counts 32-bit words. An IGMPv3 record with three sources and one auxiliary word takes
    // 8 + 12 + 4 = 24 bytes.
    const uint64_t size = fixed + uint64_t(Record(rec)->numSources.Get()) * alen + uint64_t(Record(rec)->auxLen) * 4;
    if (at + size > len) break;
    // Advanced before the skips below, so that each `continue` goes on to the next record.
    at += static_cast<uint32_t>(size);
    const uint8_t* group = rec + sizeof(OZN_McastRecordHdr);
    if (Skipped(group, v6)) continue;
    if (VSwitchGroupEntry* g = McastGroupFind(t, group, v6, portID)) {
      if (g->vni != vni) McastFilterGroupUpdateEventPost(portID, group, v6, g->vni, vni);
      g->version = v6 ? 2 : 3;
      g->vni = vni;
      UpdateEntry(vs, g, rec, v6, &changed);
      g->reportTime = VSNowSeconds();
      if (changed) FC_InvalidateFlows(v6 ? 35 : 32, portID);
      continue;
    }
    if (allMulti) continue;
    VSwitchGroupEntry* g = CreateEntry(vs, rec, v6);
    if (g == nullptr) continue;
    g->version = v6 ? 2 : 3;
    g->portID = portID;
    g->vni = vni;
    std::memcpy(g->group, group, alen);
    g->reportTime = VSNowSeconds();
    // Counted only once the entry exists, so a record that made none needs no undoing.
    port->mcastGroupCount++;
    McastFilterCheckForMaxGrp(vs, port);
    if (port->flags.load() & VSP_ALLMULTI) {
      McastFilterAllMultiPost(portID, port->vni, 0);
      // The entry was not published, so no reader can hold it or its list, and both are freed at
      // once with no grace period. The remaining records are dropped with it.
      McastSrcListFree(g->srcList);
      VSFree(g);
      return;
    }
    McastGroupPublish(vs, t, port, g, v6);
    if (v6)
      McastFilterGroupEventPost(portID, HXK_MCAST_IP_CHANGE_IPV6_JOIN, group, vni, "McastFilterGroupIPv6JOINEventPost");
    else
      McastFilterGroupEventPost(portID, HXK_MCAST_IP_CHANGE_IPV4_JOIN, group, port->vni,
                                "McastFilterGroupIPv4JOINEventPost");
    FC_InvalidateFlows(v6 ? 34 : 31, portID);
  }
}

// Checks the headers, lengths and checksums, then hands the message to the handler for its type.
// No switch is held here; each handler takes and releases it on its own.
void ProcessIGMP(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry l3{}, l4{};
  if (hxk_PktFrameMappedLenGet(pkt) == 0) return;
  if (hxk_PktHeaderFind(pkt, 1, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr) != HXK_OK || l3.type != HXK_PKT_HDR_IPV4) return;
  if (hxk_PktHeaderFind(pkt, 2, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK || l4.type != HXK_PKT_HDR_IGMP) return;
  const uint32_t flen = hxk_PktFrameLenGet(pkt);
  // The longest IPv4 header: 15 words.
  uint8_t ipbuf[60];
  // The fixed 20 bytes are read first to learn the header's real length, then the whole header,
  // options included, is read for its checksum.
  if (l3.offset + OZN_IPV4_HLEN > flen || hxk_PktCopyBytesOut(ipbuf, OZN_IPV4_HLEN, l3.offset, pkt) != HXK_OK) return;
  const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(ipbuf);
  const uint32_t ihl = ip->HeaderLen(), total = ip->totalLen.Get();
  if (ihl < OZN_IPV4_HLEN || l3.offset + ihl > flen || hxk_PktCopyBytesOut(ipbuf, ihl, l3.offset, pkt) != HXK_OK)
    return;
  // Both comparisons come before the subtraction: a total length below the header's would wrap to
  // a huge message length.
  if (l4.offset < l3.offset + ihl || total < ihl) return;
  // Uses the IP length and not the frame's end, which may include padding. A 24-byte header and an
  // 8-byte report give a total of 32; padded to Ethernet's minimum of 46, the last 14 bytes stay
  // out of the checksum.
  const uint32_t msgLen = total - ihl;
  // The message as the IPv4 header gives it, and no further than the frame.
  if (msgLen < sizeof(OZN_IgmpHdr) || uint64_t(l3.offset) + ihl + msgLen > flen || l4.offset != l3.offset + ihl)
    return;
  // The mark waives only the IPv4 header's checksum; the IGMP checksum below is checked for every
  // frame.
  if (!hxk_PktIsMustCsum(pkt) && !CsumOK(ipbuf, ihl)) return;
  uint8_t* heap = nullptr;
  // From here to the end nothing may return early, or a copied message would not be freed.
  const uint8_t* m = Bytes(pkt, l4.offset, msgLen, &heap);
  if (m == nullptr) return;
  if (CsumOK(m, msgLen)) {
    const uint8_t* group = m + offsetof(OZN_IgmpHdr, group);
    const uint8_t type = OZN_HdrAt<OZN_IgmpHdr>(m)->type;
    switch (type) {
      // Queries of all three IGMP versions share this type and keep the group at the same offset.
      case OZN_IGMP_QUERY:
        ProcessQuery(pkt, group, false);
        break;
      case OZN_IGMP_V1_REPORT:
      case OZN_IGMP_V2_REPORT:
      case OZN_IGMP_V2_LEAVE:
        ProcessV1V2(pkt, group, type != OZN_IGMP_V2_LEAVE, type == OZN_IGMP_V1_REPORT ? 1 : 2, false);
        break;
      case OZN_IGMP_V3_REPORT:
        // The length check above guarantees 8 bytes, the size of the report head too, so the
        // subtraction cannot wrap.
        ProcessV3(pkt, m + sizeof(OZN_McastReportHdr), msgLen - sizeof(OZN_McastReportHdr),
                  OZN_HdrAt<OZN_McastReportHdr>(m)->numRecords.Get(), false);
        break;
      default:
        break;
    }
  }
  VSFree(heap);
}

void ProcessMLD(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry l3{}, l4{};
  const uint32_t flen = hxk_PktFrameLenGet(pkt);
  // Ethernet, IPv6, a hop-by-hop header with the router alert, MLD.
  constexpr uint32_t kShortest = OZN_ETH_HLEN + OZN_IPV6_HLEN + 8 + sizeof(OZN_MldHdr);
  // 14 + 40 + 8 + 24 = 86 bytes.
  if (hxk_PktFrameMappedLenGet(pkt) == 0 || flen < kShortest) return;
  if (hxk_PktHeaderFind(pkt, 1, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr) != HXK_OK || l3.type != HXK_PKT_HDR_IPV6) return;
  if (hxk_PktHeaderFind(pkt, 2, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK || l4.type != HXK_PKT_HDR_ICMPV6)
    return;
  // Copied out because the ICMPv6 checksum needs the two addresses.
  OZN_IPv6Hdr ip6;
  if (l3.offset + OZN_IPV6_HLEN > flen ||
      hxk_PktCopyBytesOut(reinterpret_cast<uint8_t*>(&ip6), OZN_IPV6_HLEN, l3.offset, pkt) != HXK_OK)
    return;
  if (l4.offset >= flen) return;
  // The message is taken to run to the end of the frame; the offset check above keeps the
  // subtraction from wrapping.
  const uint32_t msgLen = flen - l4.offset;
  if (msgLen < sizeof(OZN_MldHdr)) return;
  uint8_t* heap = nullptr;
  const uint8_t* m = Bytes(pkt, l4.offset, msgLen, &heap);
  if (m == nullptr) return;
  // Unlike IGMP's, the ICMPv6 checksum also covers the addresses, the length and the protocol
  // number.
  const uint16_t pseudo = hxk_NetCsumIPv6Pseudo(ip6.src, ip6.dst, OZN_IPPROTO_ICMPV6, msgLen);
  if (CsumOK(m, msgLen, pseudo)) {
    const uint8_t* group = m + offsetof(OZN_MldHdr, group);
    const uint8_t type = OZN_HdrAt<OZN_IcmpHdr>(m)->type;
    switch (type) {
      case OZN_ICMPV6_MLD_QUERY:
        ProcessQuery(pkt, group, true);
        break;
      case OZN_ICMPV6_MLD_REPORT:
      case OZN_ICMPV6_MLD_DONE:
        // MLDv1 is version 1 here and MLDv2 is 2, whereas IGMP entries use 1 to 3.
        ProcessV1V2(pkt, group, type == OZN_ICMPV6_MLD_REPORT, 1, true);
        break;
      case OZN_ICMPV6_MLD2_REPORT:
        ProcessV3(pkt, m + sizeof(OZN_McastReportHdr), msgLen - sizeof(OZN_McastReportHdr),
                  OZN_HdrAt<OZN_McastReportHdr>(m)->numRecords.Get(), true);
        break;
      default:
        break;
    }
  }
  VSFree(heap);
}

// Empties the list in batches, releasing each batch before giving up the CPU. 150 frames run as
// 65, 65 and 20, with two yields. The callback only reads a frame; its release stays here.
void ProcessList(hxk_PktList* list, void (*fn)(hxk_Pkt*)) {
  while (!hxk_PktListIsEmpty(list)) {
    hxk_PktList done;
    hxk_PktListInit(&done);
    for (uint32_t i = 0; i < kBatch; ++i) {
      hxk_Pkt* p = hxk_PktListPopFirstPkt(list);
      if (p == nullptr) break;
      fn(p);
      hxk_PktListAppendPkt(&done, p);
    }
    hxk_PktListReleaseAllPkts(&done);
    if (!hxk_PktListIsEmpty(list)) hxk_WorldYield();
  }
}

}  // namespace

// Body of the snooping world. `data` is an allocated portset name that this world owns, so it is
// copied to the stack and freed at once. The switch is looked up by that name in every round and
// not held while sleeping, so it can go away in the meantime.
void McastFilterSnoopingWorldCB(void* data) {
  char name[VS_PORTSET_NAME_MAX];
  std::snprintf(name, sizeof name, "%s", static_cast<char*>(data));
  VSFree(data);
  for (;;) {
    hxk_Portset* ps = nullptr;
    VSwitch* vs = VSwitch_AcquireByName(name, false, &ps);
    if (vs == nullptr) break;
    // Tested before each sleep, so an exit asked for while frames were being processed is seen
    // without another wakeup.
    const bool exit = vs->flags.load() & VS_SNOOP_EXIT;
    VSwitch_Release(vs, ps);
    if (exit) break;
    if (hxk_WorldWait(hxk_WorldGetOwnEvent(), nullptr, HXK_TIMEOUT_INFINITE, "Waiting for IGMP/MLD report packets") ==
        HXK_DEATH_PENDING)
      break;
    if ((vs = VSwitch_AcquireByName(name, false, &ps)) == nullptr) break;
    if (!(vs->flags.load() & VS_SNOOPING)) {
      VSwitch_Release(vs, ps);
      break;
    }
    hxk_PktList igmp, mld;
    hxk_PktListInit(&igmp);
    hxk_PktListInit(&mld);
    // The queues are only moved to local lists under the lock, which keeps the frame path's wait
    // short.
    hxk_SpinlockLockIgnoreDeathPending(vs->mcastLock);
    hxk_PktListAppend(&igmp, &vs->igmpSnoopQueue);
    hxk_PktListAppend(&mld, &vs->mldSnoopQueue);
    hxk_SpinlockUnlock(vs->mcastLock);
    // Must come before the processing: the handlers take the same switch exclusively and would
    // otherwise wait for this very hold.
    VSwitch_Release(vs, ps);
    ProcessList(&igmp, ProcessIGMP);
    ProcessList(&mld, ProcessMLD);
  }
  hxk_Portset* ps = nullptr;
  if (VSwitch* vs = VSwitch_AcquireByName(name, true, &ps)) {
    // Cleared on the way out, so that a snooping world started later on this switch does not read
    // the old request and quit. If the switch is gone there is nothing to clear.
    vs->flags &= ~VS_SNOOP_EXIT;
    VSwitch_Release(vs, ps);
  }
  MF_LOG_AS("McastFilterSnoopingWorldCB", 1, "snooping world exits[ps: %s]\n", name);
}
