// The device's table dumps: a network's MAC, ARP and ND tables, the port
// IP bindings, the VTEPs of a network, routing domain or instance, the VTEP
// groups and the tunnel BFD sessions. Each answer is a u32 count and that
// many records.
#include <algorithm>

#include "gnl2_arpnd.h"
#include "gnl2_dev.h"

namespace gnl2dev {
namespace {

constexpr uint32_t kBridgeRec = 17, kArpRec = sizeof(GNL2_ARPDumpItem), kNdRec = sizeof(GNL2_NDDumpItem);
// Each minimum is the 4-byte count plus a whole number of records: 139268 is 4 + 8192 * 17, room
// for 8192 bridge records. The dumps that are given no buffer size rely on these figures, so a
// change to a record's length must be carried into its minimum.
constexpr uint32_t kBridgeOut = 139268, kArpOut = 11268, kNdOut = 23556, kIpOut = 262148, kIpv6Out = 917508,
                   kVtepOut = 79876, kGlobalVtepOut = 36868, kVgOut = 3287044, kBfdOut = 337924;

// On the clock that stamps the VTEPs' expiry and refresh times.
uint64_t NowSeconds() { return static_cast<uint64_t>(std::max<int64_t>(0, GNL2_NowMs())) / 1000; }

// The check each dump below makes before it reads the query or writes an answer, apart from the
// overflow and clear commands, which test their lengths themselves. A short input is a bad
// parameter, a short output a limit exceeded, and the input is judged first.
HXK_ReturnStatus Lengths(const Call& c, uint32_t out) {
  if (!QueryIn(c)) return HXK_BAD_PARAM;
  return OutAtLeast(c, out) ? HXK_OK : HXK_LIMIT_EXCEEDED;
}

HXK_ReturnStatus SwitchAndNetwork(const Call& c, InstanceRef* in, NetworkRef* n) {
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, in); st != HXK_OK) return st;
  return FindNetwork(in->p, U32(c.in, GNL2_Q_NETWORK_ID), n, "GNL2 network[%d] not found");
}

HXK_ReturnStatus SwitchTable(Call& c, uint32_t cmd) {
  // Whatever is neither the bridge nor the ARP command counts as ND here, which holds because
  // TableCommand sends only those three.
  const uint32_t need = cmd == GNL2_IOC_GET_BRIDGE_TABLE ? kBridgeOut : cmd == GNL2_IOC_GET_ARP_TABLE ? kArpOut : kNdOut;
  if (HXK_ReturnStatus st = Lengths(c, need); st != HXK_OK) return st;
  InstanceRef in;
  NetworkRef n;
  if (HXK_ReturnStatus st = SwitchAndNetwork(c, &in, &n); st != HXK_OK) return st;
  uint32_t count = 0;
  uint32_t rec = kBridgeRec;
  if (cmd == GNL2_IOC_GET_BRIDGE_TABLE) {
    // The bridge and ARP dumps get no buffer size. Only the length check at the top keeps them
    // inside the caller's buffer.
    GNL2_SwDumpBridgeTable(n.p, c.out + 4, &count);
  } else if (cmd == GNL2_IOC_GET_ARP_TABLE) {
    rec = kArpRec;
    GNL2_SwDumpARPTable(n.p, reinterpret_cast<GNL2_ARPDumpItem*>(c.out + 4), &count);
  } else {
    // A full ND table's items outgrow the smallest buffer a caller may
    // give: dump aside and hand over the whole items that fit.
    rec = kNdRec;
    // Sized for the largest table, since this dump takes no capacity either.
    auto* items = static_cast<GNL2_NDDumpItem*>(GNL2_Alloc(GNL2_ARPND_MAX_ENTRIES * sizeof(GNL2_NDDumpItem)));
    if (items == nullptr) return HXK_NO_MEMORY;
    GNL2_SwDumpNDTable(n.p, items, &count);
    // The subtraction cannot wrap, because Lengths has already asked for at least kNdOut bytes.
    // With exactly 23556 bytes, 23552 are left for items, and the division drops a partial one.
    count = std::min(count, (c.d.dataOutLen - 4) / rec);
    std::memcpy(c.out + 4, items, count * rec);
    GNL2_Free(items);
  }
  Put32(c.out, 0, count);
  // Three bridge records, for instance, give 4 + 3 * 17 = 55 bytes.
  c.produced = 4 + count * rec;
  return HXK_OK;
}

HXK_ReturnStatus IPTable(Call& c, bool v6) {
  if (HXK_ReturnStatus st = Lengths(c, v6 ? kIpv6Out : kIpOut); st != HXK_OK) return st;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in, true, "GNL2 gnl2Instance"); st != HXK_OK)
    return st;
  const uint32_t id = U32(c.in, GNL2_Q_NETWORK_ID);
  // Id 0 goes to the dump without a lookup. For other ids the lookup only proves that the network
  // exists: its reference ends with this block, and the dump works from the instance and the id.
  if (id != 0) {
    NetworkRef n;
    if (HXK_ReturnStatus st = FindNetwork(in.p, id, &n, "GNL2Network[%d] not found"); st != HXK_OK) return st;
  }
  uint32_t count = 0;
  if (v6) GNL2_DumpIPv6Table(in.p, id, c.out + 4, &count);
  else GNL2_DumpIPTable(in.p, id, c.out + 4, &count);
  Put32(c.out, 0, count);
  c.produced = 4 + count * (v6 ? GNL2_IPV6_REC_LEN : GNL2_IP_REC_LEN);
  return HXK_OK;
}

// Adds up the set bits of all words, so words 0x5 and 0x1 give 3. A VTEP without a bit vector
// counts as 0.
uint32_t BitsSet(const GNL2_BitVector* bv) {
  if (bv == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t w : bv->words) n += static_cast<uint32_t>(__builtin_popcount(w));
  return n;
}

// Packs one VTEP into 39 bytes without padding: three words, a flag byte at 12, the MAC at 13, the
// count of set BFD bits at 19, then two 64-bit second counts at 23 and 31.
void VtepRecord(uint8_t* r, const GNL2VTEP* v, uint64_t now) {
  Put32(r, 0, v->label);
  Put32(r, 4, v->ip);
  Put32(r, 8, v->segmentID);
  r[12] = v->isMTEP;
  std::memcpy(r + 13, v->mac, 6);
  Put32(r, 19, BitsSet(v->BFDIsUP));
  // The stored times are milliseconds and now is in seconds. An expireTime of 65000 at now = 60
  // gives 5 seconds left; one that is past or negative gives 0 instead of wrapping round.
  const uint64_t expire = v->expireTime < 0 ? 0 : static_cast<uint64_t>(v->expireTime) / 1000;
  Put64(r, 23, expire > now ? expire - now : 0);
  // The age works the same way: an addTime of 50000 at now = 60 gives 10, and a time ahead of the
  // clock gives 0.
  const uint64_t added = v->addTime < 0 ? 0 : static_cast<uint64_t>(v->addTime) / 1000;
  Put64(r, 31, now > added ? now - added : 0);
}

// One VTEP list into the output from byte 4: the records that fit.
uint32_t WriteVteps(const GNL2_VTEPInfo* list, uint8_t* out, uint32_t size) {
  // One reading of the clock serves the whole list, so the records agree with each other.
  const uint64_t now = NowSeconds();
  uint32_t n = 0, used = 4;
  GNL2_RcuRead r;
  // size - used cannot wrap: callers have checked for at least kVtepOut bytes, and used grows only
  // by a record that was found to fit. The rest of a longer list is left out without an error.
  for (const GNL2VTEP* v = __atomic_load_n(&list->vtepHead, __ATOMIC_ACQUIRE); v && size - used >= GNL2_VTEP_REC_LEN;
       v = __atomic_load_n(&v->next, __ATOMIC_ACQUIRE)) {
    VtepRecord(out + used, v, now);
    used += GNL2_VTEP_REC_LEN;
    ++n;
  }
  return n;
}

// True for an id with the top bit and bits 24 to 29 clear and a VNI that is not zero. 5001 selects
// a network; 0, 0x80000005 and 0x01000005 do not.
bool SelectsNetwork(uint32_t id) { return static_cast<int32_t>(id) >= 0 && (id & 0x3f000000u) == 0 && (id & GNL2_KEY_VNI_MASK) != 0; }

HXK_ReturnStatus VtepTable(Call& c) {
  if (HXK_ReturnStatus st = Lengths(c, kVtepOut); st != HXK_OK) return st;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  const uint32_t id = U32(c.in, GNL2_Q_NETWORK_ID);
  uint32_t count;
  if (SelectsNetwork(id)) {
    NetworkRef n;
    if (HXK_ReturnStatus st = FindNetwork(in.p, id, &n, "GNL2 network[%d] not found"); st != HXK_OK) return st;
    // The shared lock stays on the network for the whole walk of its list.
    GNL2_NetworkLockNonexcl(n.p);
    count = WriteVteps(&n.p->vteps, c.out, c.d.dataOutLen);
    GNL2_NetworkUnlockNonexcl(n.p);
  } else {
    HXK_ReturnStatus st;
    // The reference is taken while the instance lock is still held, so the domain cannot go away
    // between the lookup and its own lock. The instance lock is released before the domain's is
    // taken, so the two are not held together here.
    GNL2_InstanceLockNonexcl(in.p);
    GNL2_RoutingDomain* rd = FindRoutingDomainLocked(in.p, c.in, &st);
    if (rd) GNL2_RefRoutingDomain(rd);
    GNL2_InstanceUnlockNonexcl(in.p);
    if (rd == nullptr) return st;
    GNL2_RoutingDomainLockNonexcl(rd);
    count = WriteVteps(&rd->vteps, c.out, c.d.dataOutLen);
    GNL2_RoutingDomainUnlockNonexcl(rd);
    // The reference goes last, after the unlock, because the domain may not outlive it.
    GNL2_UnrefRoutingDomain(rd);
  }
  Put32(c.out, 0, count);
  c.produced = 4 + count * GNL2_VTEP_REC_LEN;
  return HXK_OK;
}

HXK_ReturnStatus GlobalVtepTable(Call& c) {
  if (HXK_ReturnStatus st = Lengths(c, kGlobalVtepOut); st != HXK_OK) return st;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  struct Ctx {
    Call* c;
    uint32_t n, used;
  } x{&c, 0, 4};
  {
    GNL2_RcuRead r;
    ozn_HashRcuIterate(
        in.p->vtepByIP,
        [](ozn_HashTable* t, ozn_HashRcuLink* l, void* d) {
          auto* x = static_cast<Ctx*>(d);
          // Tests the space before touching the object: 0 when another record would not fit, 1
          // after one is written.
          if (x->c->d.dataOutLen - x->used < GNL2_GLOBAL_VTEP_REC_LEN) return 0;
          auto* v = static_cast<const GNL2GlobalVTEP*>(ozn_HashObjectOf(t, l));
          uint8_t* rec = x->c->out + x->used;
          Put32(rec, 0, v->ip);
          Put32(rec, 4, v->segmentID);
          std::memcpy(rec + 8, v->mac, 6);
          // Types outside 0 to 2 are reported as 3, so -1 and 7 look the same to the caller.
          Put32(rec, 14, v->encapType < 0 || v->encapType > 2 ? 3u : static_cast<uint32_t>(v->encapType));
          x->used += GNL2_GLOBAL_VTEP_REC_LEN;
          ++x->n;
          return 1;
        },
        &x);
  }
  Put32(c.out, 0, x.n);
  c.produced = x.used;
  return HXK_OK;
}

HXK_ReturnStatus VtepGroupTable(Call& c) {
  if (HXK_ReturnStatus st = Lengths(c, kVgOut); st != HXK_OK) return st;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  const uint32_t id = U32(c.in, GNL2_Q_NETWORK_ID);
  NetworkRef n;
  if (SelectsNetwork(id)) {
    if (HXK_ReturnStatus st = FindNetwork(in.p, id, &n, "GNL2 network[%d] not found"); st != HXK_OK) return st;
  }
  uint32_t count;
  {
    GNL2_RcuRead r;
    // The network pointer is passed on even when the id selected none; n is then as it was
    // constructed.
    count = GNL2_VgDumpRecords(in.p, n.p, c.out + 4, c.d.dataOutLen - 4);
  }
  Put32(c.out, 0, count);
  c.produced = 4 + count * GNL2_VTEP_GROUP_REC_LEN;
  return HXK_OK;
}

HXK_ReturnStatus BfdTable(Call& c, bool latencyOnly) {
  if (HXK_ReturnStatus st = Lengths(c, kBfdOut); st != HXK_OK) return st;
  SwitchName name(c.in, GNL2_Q_SWITCH_NAME);
  struct Ctx {
    Call* c;
    bool latencyOnly;
    uint32_t n;
  } x{&c, latencyOnly, 0};
  auto one = [](GNL2_Instance* in, void* d) {
    auto* x = static_cast<Ctx*>(d);
    // The offset follows from the sessions written so far. If the first instance gave 3, the next
    // one starts at 4 + 3 * GNL2_BFD_SESSION_REC_LEN and is offered only the space behind that.
    const uint32_t used = 4 + x->n * GNL2_BFD_SESSION_REC_LEN;
    GNL2_InstanceLockNonexcl(in);
    x->n += GNL2_BFDDumpSessions(in, x->latencyOnly, x->c->out + used, x->c->d.dataOutLen - used);
    GNL2_InstanceUnlockNonexcl(in);
    return true;
  };
  // Without a switch name the sessions of all instances are gathered into one answer; with a name,
  // the same lambda runs once.
  if (name.empty()) {
    GNL2_InstanceForEach(one, &x);
  } else {
    InstanceRef in;
    if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
    one(in.p, &x);
  }
  Put32(c.out, 0, x.n);
  c.produced = 4 + x.n * GNL2_BFD_SESSION_REC_LEN;
  return HXK_OK;
}

HXK_ReturnStatus BfdSession(Call& c) {
  if (HXK_ReturnStatus st = Lengths(c, GNL2_BFD_SESSION_DETAIL_LEN); st != HXK_OK) return st;
  if (SwitchName(c.in, GNL2_Q_SWITCH_NAME).empty()) return HXK_BAD_PARAM;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  GNL2_InstanceLockNonexcl(in.p);
  HXK_ReturnStatus st =
      GNL2_BFDSessionDetail(in.p, U32(c.in, GNL2_Q_BFD_LOCAL_IP), U32(c.in, GNL2_Q_BFD_REMOTE_IP), c.out);
  GNL2_InstanceUnlockNonexcl(in.p);
  // Whatever the failure, the log line is the same and produced stays untouched; the caller gets
  // the real status.
  if (st != HXK_OK) {
    GNL2_ERR(st, "No session found with this source and destination IP");
    return st;
  }
  c.produced = GNL2_BFD_SESSION_DETAIL_LEN;
  return HXK_OK;
}

// Needs only 4 output bytes, where the table dumps ask for a full-size buffer. The count form fits
// in exactly that, and only the entries form logs a buffer that is too small.
HXK_ReturnStatus BfdOverflow(Call& c, bool entries) {
  if (c.d.dataInLen < GNL2_IOCTL_IN_MAX) {
    GNL2_ERR(HXK_BAD_PARAM, "Wrong dataIn length[%u] for query command", c.d.dataInLen);
    return HXK_BAD_PARAM;
  }
  if (c.d.dataOutLen < 4) {
    if (entries) GNL2_ERR(HXK_BAD_PARAM, "Buffer length[%u] too small for output", c.d.dataOutLen);
    return HXK_BAD_PARAM;
  }
  if (SwitchName(c.in, GNL2_Q_SWITCH_NAME).empty()) return HXK_BAD_PARAM;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in, true, entries ? "GNL2 instance" : "GNL2 instance");
      st != HXK_OK)
    return st;
  GNL2_InstanceLockNonexcl(in.p);
  if (!entries) {
    Put32(c.out, 0, GNL2_BFDOverflowCount(in.p));
    c.produced = 4;
  } else {
    // Whole records only: a 4-byte buffer gives a cap of 0.
    const uint32_t cap = (c.d.dataOutLen - 4) / GNL2_BFD_OVERFLOW_REC_LEN;
    const uint32_t n = GNL2_BFDDumpOverflow(in.p, c.out + 4, cap);
    Put32(c.out, 0, n);
    c.produced = 4 + n * GNL2_BFD_OVERFLOW_REC_LEN;
  }
  GNL2_InstanceUnlockNonexcl(in.p);
  return HXK_OK;
}

HXK_ReturnStatus BfdClear(Call& c) {
  if (c.d.dataInLen < GNL2_IOCTL_IN_MAX) {
    GNL2_ERR(HXK_BAD_PARAM, "Wrong dataIn length[%d] for clear command", int(c.d.dataInLen));
    return HXK_BAD_PARAM;
  }
  if (SwitchName(c.in, GNL2_Q_SWITCH_NAME).empty()) return HXK_BAD_PARAM;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  // Exclusive, unlike the queries, because the clear changes the instance's BFD state.
  GNL2_InstanceLockExcl(in.p);
  GNL2_BFDClearInstance(in.p);
  GNL2_InstanceUnlockExcl(in.p);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus TableCommand(uint32_t cmd, Call& c, bool* handled) {
  *handled = true;
  switch (cmd) {
    case GNL2_IOC_GET_BRIDGE_TABLE:
    case GNL2_IOC_GET_ARP_TABLE:
    case GNL2_IOC_GET_ND_TABLE:
      return SwitchTable(c, cmd);
    case GNL2_IOC_GET_IP_TABLE:
      return IPTable(c, false);
    case GNL2_IOC_GET_IPV6_TABLE:
      return IPTable(c, true);
    case GNL2_IOC_GET_VTEP_TABLE:
      return VtepTable(c);
    case GNL2_IOC_GET_GLOBAL_VTEP_TABLE:
      return GlobalVtepTable(c);
    case GNL2_IOC_GET_VTEP_GROUP_TABLE:
      return VtepGroupTable(c);
    case GNL2_IOC_GET_BFD_TABLE:
      return BfdTable(c, false);
    case GNL2_IOC_GET_BFD_TABLE_LATENCY:
      return BfdTable(c, true);
    case GNL2_IOC_GET_BFD_SESSION:
      return BfdSession(c);
    case GNL2_IOC_GET_BFD_OVERFLOW_SIZE:
      return BfdOverflow(c, false);
    case GNL2_IOC_GET_BFD_OVERFLOW_TABLE:
      return BfdOverflow(c, true);
    case GNL2_IOC_CLEAR_BFD_TABLE:
      return BfdClear(c);
    // Clearing handled tells the caller that the command is not a table command, as opposed to one
    // that was recognised and failed.
    default:
      *handled = false;
      return HXK_INVALID_IOCTL;
  }
}

}  // namespace gnl2dev

// The core asks under its receiver lock; the records are those of the
// device's VTEP table, as many as the caller's buffer holds.
HXK_ReturnStatus GNL2_MRoutingDomainGetRemoteRcvr(OZNL2_VTEPInfo* set, hxk_uint32, void* query) {
  auto* q = static_cast<GNL2_MRcvrQuery*>(query);
  if (q->outSize < gnl2dev::kVtepOut) {
    GNL2_ERR(HXK_LIMIT_EXCEEDED, "dataOut length [%d] too small", int(q->outSize));
    // The refusal is stored in the query as well as returned.
    q->status = HXK_LIMIT_EXCEEDED;
    return HXK_LIMIT_EXCEEDED;
  }
  const auto* l = reinterpret_cast<const GNL2_McastRcvrList*>(set);
  const uint32_t n = gnl2dev::WriteVteps(&l->vteps, q->out, q->outSize);
  gnl2dev::Put32(q->out, 0, n);
  q->produced = 4 + n * GNL2_VTEP_REC_LEN;
  // On success q->status is not written here, so the value the caller put there is what comes
  // back.
  return static_cast<HXK_ReturnStatus>(q->status);
}
