// The session table's check: a table is applied whole or not at all, so
// every fault is found here before any session changes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vs_mirror.h"

namespace ozn::vswitch::mirror {

const char* const kSessionTypeName[kNumSessionTypes] = {"MIXDst",      "ZVPort",       "RMirrorSrc",
                                                        "RMirrorDst",  "ERMirrorSrc",  "LogicalSPAN"};
const char* const kEntityTypeName[kNumEntityTypes] = {"ZVPort", "uplink", "vlan", "ip", "port", "mac"};
const char* const kRoleName[3] = {"destination", "sourceIn", "sourceOut"};

namespace {

__attribute__((format(printf, 3, 4))) void Say(CheckEnv& env, int urgency, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  env.Log(urgency, line);
}

// NUL-padded text fields may fill their whole width.
struct Text {
  char s[82];
  Text(const char* p, size_t n) {
    n = n < sizeof s - 1 ? n : sizeof s - 1;
    std::memcpy(s, p, n);
    s[n] = 0;
  }
};

const char* TypeName(uint32_t t) { return t < kNumSessionTypes ? kSessionTypeName[t] : "unknown"; }
const char* EntName(uint32_t t) { return t < kNumEntityTypes ? kEntityTypeName[t] : "unknown"; }

// Allowed entity types per session type and role, as bit masks of EntityType.
constexpr uint32_t B(uint32_t t) { return 1u << t; }
constexpr uint32_t kAllowed[kNumSessionTypes][3] = {
    {B(kEntZVPort) | B(kEntUplink), B(kEntZVPort), B(kEntZVPort)},
    {B(kEntZVPort), B(kEntZVPort), B(kEntZVPort)},
    {B(kEntUplink), B(kEntZVPort), B(kEntZVPort)},
    {B(kEntZVPort), B(kEntVlan), 0},
    {B(kEntIP), B(kEntZVPort), B(kEntZVPort)},
    {B(kEntMac), B(kEntZVPort), B(kEntZVPort)},
};

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool EntityIsUplink(CheckEnv& env, const EntityRec& e, uint32_t version) {
  const char* ps = env.PortsetName();
  uint32_t gns = 0;
  HXK_ReturnStatus st = env.GNSVersion(&gns);
  if (st != HXK_OK) {
    Say(env, 1, "Failed to get gns version on ps %s:%s", ps, hxk_StatusToString(st));
    return false;
  }
  char alias[kNameLen81 + 1] = {};
  if (e.type == kEntZVPort) {
    if (env.ZVPortAlias(e.value, alias) != HXK_OK) return false;
  } else if (e.type == kEntUplink) {
    if (version == 4 || (version == 2 && gns <= 6)) {
      std::memcpy(alias, e.value, sizeof e.value);
    } else if (version == 2) {
      char dev[33] = {};
      std::memcpy(dev, e.value, 32);
      if ((st = env.UplinkDeviceAlias(dev, alias)) != HXK_OK) {
        Say(env, 1, "Failed to get hxk_Uplink %s on ps %s:%s", dev, ps, hxk_StatusToString(st));
        return false;
      }
    } else {
      Say(env, 1, "Wrong mirror version %u or marrow version %u", version, gns);
      return false;
    }
  } else {
    return false;
  }
  static constexpr uint32_t kMaxUplinks = 64;
  char names[kMaxUplinks][kNameLen81];
  uint32_t n = 0;
  if ((st = env.UplinkPorts(names, kMaxUplinks, &n)) != HXK_OK) {
    Say(env, 1, "No uplinks in ps : %s(%s)", ps, hxk_StatusToString(st));
    return false;
  }
  for (uint32_t i = 0; i < n && i < kMaxUplinks; ++i) {
    if (std::strncmp(names[i], alias, kNameLen81) == 0) return true;
  }
  return false;
}

bool CheckEntityValue(CheckEnv& env, const SessionRec& s, const EntityRec& e, Role role, uint32_t version) {
  const char* ps = env.PortsetName();
  Text name(s.dname, sizeof s.dname);
  switch (e.type) {
    case kEntZVPort:
      if (role != kDestination || s.type == kMIXDst) return true;
      if (EntityIsUplink(env, e, version)) {
        Text id(reinterpret_cast<const char*>(e.value), sizeof e.value);
        Say(env, 2, "ps %s, session %s: uplink ZVPort %s can't be used as %s for %s sessions.", ps, name.s, id.s,
            kRoleName[role], TypeName(s.type));
        return false;
      }
      return true;
    case kEntUplink:
      if (EntityIsUplink(env, e, version)) return true;
      {
        Text up(reinterpret_cast<const char*>(e.value), sizeof e.value);
        Say(env, 2, "ps %s, session %s: %s is an invalid uplink name", ps, name.s, up.s);
      }
      return false;
    case kEntVlan: {
      uint16_t vid = Get16(e.value);
      if (vid < 4095) return true;
      Say(env, 2, "ps %s, session %s: invalid vlan %u", ps, name.s, vid);
      return false;
    }
    case kEntIP: {
      MirrorIP ip;
      std::memcpy(&ip, e.value, sizeof ip);
      if (ip.isIPv6 != 0 || std::memcmp(ip.addr, "\0\0\0\0", 4) != 0) return true;
      Say(env, 2, "ps %s, session %s: invalid ipv4 addr 0", ps, name.s);
      return false;
    }
    case kEntPort:
      return true;
    case kEntMac: {
      const uint8_t* m = e.value;
      bool zero = std::memcmp(m, "\0\0\0\0\0\0", 6) == 0;
      if (!zero && (m[0] & 1) == 0) return true;
      Say(env, 2, "ps %s, session %s: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx is not an unicast mac", ps, name.s,
          m[0], m[1], m[2], m[3], m[4], m[5]);
      return false;
    }
    default:
      return false;
  }
}

namespace {

// The table's four record arrays, found past its header.
struct TableView {
  TableHeader h;
  const uint8_t* sessBase;
  const uint8_t* entBase;
  const uint8_t* ruleBase;
  const uint8_t* ipBase;

  SessionRec Session(uint32_t i) const {
    SessionRec s;
    std::memcpy(&s, sessBase + sizeof s * i, sizeof s);
    return s;
  }
  EntityRec Entity(uint64_t i) const {
    EntityRec e;
    std::memcpy(&e, entBase + sizeof e * i, sizeof e);
    return e;
  }
};

// The header: a length that holds every record it counts, and the
// enhanced datapath's session limit.
HXK_ReturnStatus CheckHeader(CheckEnv& env, const uint8_t* table, size_t len, TableView* v) {
  const char* ps = env.PortsetName();
  if (table == nullptr || len < sizeof(TableHeader)) {
    Say(env, 1, "ps %s: error, bad session table size %zu", ps, len);
    return HXK_BAD_PARAM;
  }
  TableHeader& h = v->h;
  std::memcpy(&h, table, sizeof h);
  // 64-bit: the counts come from outside and must not wrap the sum.
  const uint64_t want = sizeof h + uint64_t{sizeof(SessionRec)} * h.numSessions +
                        uint64_t{sizeof(EntityRec)} * h.numEntities +
                        uint64_t{sizeof(FilterRuleRec)} * h.numFilterRules +
                        uint64_t{sizeof(IpPrefixRec)} * h.numFilterIPs;
  if (want > len) {
    Say(env, 2, "ps %s: session data overruns. The length should be %llu, while actually it's %zu. Reject the new "
        "configuration.", ps, static_cast<unsigned long long>(want), len);
    return HXK_BAD_PARAM;
  }
  if (env.QuillanEnabled() && h.numSessions > kQuillanMaxSessions) {
    Say(env, 2, "ps %s: Exceed the maximum number of supported sessions for QUILLAN enabled switch, requested "
        "sessions: %u, maximum supported sessions: %u", ps, h.numSessions, kQuillanMaxSessions);
    return HXK_LIMIT_EXCEEDED;
  }
  v->sessBase = table + sizeof h;
  v->entBase = v->sessBase + sizeof(SessionRec) * size_t{h.numSessions};
  v->ruleBase = v->entBase + sizeof(EntityRec) * size_t{h.numEntities};
  v->ipBase = v->ruleBase + sizeof(FilterRuleRec) * size_t{h.numFilterRules};
  return HXK_OK;
}

// Session `i`'s identity: one promiscuous session at most (*promisc the
// index of the one seen), a unique session ID and a known type.
HXK_ReturnStatus CheckSessionIdentity(CheckEnv& env, const TableView& v, uint32_t i, int* promisc) {
  const char* ps = env.PortsetName();
  const SessionRec s = v.Session(i);
  Text name(s.dname, sizeof s.dname);
  if (s.flags & kFlagPromisc) {
    if (*promisc >= 0) {
      SessionRec p = v.Session(static_cast<uint32_t>(*promisc));
      Text pn(p.dname, sizeof p.dname);
      Say(env, 2, "ps %s: both session %s and %s are promisc session. Reject the new configuration.", ps, pn.s,
          name.s);
      return HXK_BAD_PARAM;
    }
    *promisc = static_cast<int>(i);
  }
  if (s.sid[0] == 0) {
    Say(env, 2, "ps %s: session id can't be empty. Reject the new configuration.", ps);
    return HXK_BAD_PARAM;
  }
  for (uint32_t j = i + 1; j < v.h.numSessions; ++j) {
    if (std::memcmp(v.sessBase + sizeof(SessionRec) * j, s.sid, sizeof s.sid) == 0) {
      Text sid(s.sid, sizeof s.sid);
      Say(env, 2, "ps %s, session id %s is not unique. Reject the new configuration.", ps, sid.s);
      return HXK_BAD_PARAM;
    }
  }
  if (s.type >= kNumSessionTypes) {
    Say(env, 2, "ps %s, session %s: unknown session type %u. Reject the new configuration.", ps, name.s, s.type);
    return HXK_BAD_PARAM;
  }
  return HXK_OK;
}

// The session's encapsulation VLAN, sampling rate, ERSPAN header, uplink
// filter and snap length.
HXK_ReturnStatus CheckSessionSettings(CheckEnv& env, const SessionRec& s) {
  const char* ps = env.PortsetName();
  Text name(s.dname, sizeof s.dname);
  const char* tn = TypeName(s.type);
  if (s.encapVlan != 0) {
    if (!(s.flags & kFlagEncapVlan)) {
      Say(env, 2, "ps %s, session %s: specifies an encapsulation VLAN of %u, but the encapsulation flag is not "
          "set. Reject the new configuration.", ps, name.s, s.encapVlan);
      return HXK_BAD_PARAM;
    }
    if (s.type == kZVPort || s.type == kRMirrorDst || s.type == kERMirrorSrc) {
      Say(env, 2, "ps %s, session %s: encap vlan is not applicable for %s sessions. Reject the new configuration.",
          ps, name.s, tn);
      return HXK_BAD_PARAM;
    }
    if (s.encapVlan > 4094) {
      Say(env, 2, "ps %s, session %s: encap vlan %u is not valid. Reject the new configuration.", ps, name.s,
          s.encapVlan);
      return HXK_BAD_PARAM;
    }
  } else if (s.flags & kFlagEncapVlan) {
    Say(env, 2, "ps %s, session %s: specifies an encapsulation VLAN of 0, but the encapsulation flag is set. "
        "Reject the new configuration.", ps, name.s);
    return HXK_BAD_PARAM;
  } else if (s.type == kRMirrorSrc) {
    Say(env, 2, "ps %s, session %s is %s session, but no encap vlan is configured. Reject the new configuration.",
        ps, name.s, tn);
    return HXK_BAD_PARAM;
  }
  if (s.samplingRate == 0) {
    Say(env, 2, "ps %s, session %s: sampling rate can't be 0. Reject the new configuration.", ps, name.s);
    return HXK_BAD_PARAM;
  }
  if (s.samplingRate > 1 && s.type == kMIXDst) {
    Say(env, 2, "ps %s, session %s: %s session can only use the default sampling rate 1. Reject the new "
        "configuration.", ps, name.s, tn);
    return HXK_BAD_PARAM;
  }
  if (s.type == kERMirrorSrc) {
    if (s.encapType > kEncapERSPAN3) {
      Say(env, 2, "ps %s, session %s: %s session can only be encapsulate with GRE/ERSPAN2/ERSPAN3 header.Reject "
          "the new configuration.", ps, name.s, tn);
      return HXK_BAD_PARAM;
    }
    if (s.erspanID > 1023) {
      Say(env, 2, "ps %s, session %s: erspanID key %u is not valid.Reject the new configuration.", ps, name.s,
          s.erspanID);
      return HXK_BAD_PARAM;
    }
    if (s.erspanCOS > 7) {
      Say(env, 2, "ps %s, session %s: erspanCOS %u is not valid.Reject the new configuration.", ps, name.s,
          s.erspanCOS);
      return HXK_BAD_PARAM;
    }
    if (s.erspanGra > 1) {
      Say(env, 2, "ps %s, session %s: erspan time-gra %u is not valid.Reject the new configuration.", ps, name.s,
          s.erspanGra);
      return HXK_BAD_PARAM;
    }
    if (s.stack != 0) {
      HXK_ReturnStatus st = env.MirrorStackLookup();
      if (st != HXK_OK) {
        Say(env, 2, "Mirror session %s needs dedicated mirror stack - %s : %s", name.s, "mirror",
            hxk_StatusToString(st));
        return st;
      }
    }
  } else if (s.greKey != 0) {
    Say(env, 2, "ps %s, session %s: %s session can only use the default GRE key value 0. Reject the new "
        "configuration.", ps, name.s, tn);
    return HXK_BAD_PARAM;
  }
  if (s.uplinkFilter > 5) {
    Say(env, 2, "ps %s, session %s: %s uplink filter type error", ps, name.s, tn);
    return HXK_BAD_PARAM;
  }
  if (s.snapLen < kMinSnapLen) {
    Say(env, 2, "ps %s, session %s: snapLen %d is less than the min vswitch frame size %d. Reject the new "
        "configuration.", ps, name.s, static_cast<int>(s.snapLen), static_cast<int>(kMinSnapLen));
    return HXK_BAD_PARAM;
  }
  return HXK_OK;
}

// The session's entities: inside the table, of the types and values its
// roles allow, none twice in a role and no source also a destination.
HXK_ReturnStatus CheckSessionEntities(CheckEnv& env, const TableView& v, const SessionRec& s) {
  const char* ps = env.PortsetName();
  Text name(s.dname, sizeof s.dname);
  const char* tn = TypeName(s.type);
  // The entity and rule indices come from outside too: a session must name
  // only records the table holds.
  const uint64_t nEnt = uint64_t{s.numDstEntities} + s.numSrcInEntities + s.numSrcOutEntities;
  if (uint64_t{s.startIdx} + nEnt > v.h.numEntities) {
    Say(env, 2, "ps %s, session %s: entities %u..%llu lie outside the %u entity records. Reject the new "
        "configuration.", ps, name.s, s.startIdx, static_cast<unsigned long long>(s.startIdx + nEnt),
        v.h.numEntities);
    return HXK_BAD_PARAM;
  }
  if (uint32_t{s.startRuleIdx} + s.numFilterRules > v.h.numFilterRules) {
    Say(env, 2, "ps %s, session %s: filter rules %u..%u lie outside the %u rule records. Reject the new "
        "configuration.", ps, name.s, s.startRuleIdx, s.startRuleIdx + s.numFilterRules, v.h.numFilterRules);
    return HXK_BAD_PARAM;
  }
  const uint8_t* entBase = v.entBase;
  const uint32_t counts[3] = {s.numDstEntities, s.numSrcInEntities, s.numSrcOutEntities};
  uint64_t first[3];
  first[0] = s.startIdx;
  first[1] = first[0] + counts[0];
  first[2] = first[1] + counts[1];
  for (uint32_t r = 0; r < 3; ++r) {
    const Role role = static_cast<Role>(r);
    for (uint64_t k = 0; k < counts[r]; ++k) {
      const EntityRec e = v.Entity(first[r] + k);
      if (e.type >= kNumEntityTypes || !(kAllowed[s.type][r] & B(e.type))) {
        Say(env, 2, "ps %s, session %s: entity type %s can't be used as %s for %s sessions. Reject the new "
            "configuration.", ps, name.s, EntName(e.type), kRoleName[r], tn);
        return HXK_BAD_PARAM;
      }
      if (!CheckEntityValue(env, s, e, role, v.h.version)) {
        Say(env, 2, "ps %s, session %s: invalid entity value. Reject the new configuration.", ps, name.s);
        return HXK_BAD_PARAM;
      }
    }
    for (uint64_t a = 0; a < counts[r]; ++a) {
      for (uint64_t b = a + 1; b < counts[r]; ++b) {
        if (std::memcmp(entBase + sizeof(EntityRec) * (first[r] + a), entBase + sizeof(EntityRec) * (first[r] + b),
                        sizeof(EntityRec)) == 0) {
          Say(env, 2, "ps %s, session %s: duplicated %s entity. Reject the new configuration.", ps, name.s,
              kRoleName[r]);
          return HXK_BAD_PARAM;
        }
      }
    }
  }
  for (uint64_t d = 0; d < counts[0]; ++d) {
    const uint8_t* dst = entBase + sizeof(EntityRec) * (first[0] + d);
    for (uint32_t r = 1; r < 3; ++r) {
      for (uint64_t k = 0; k < counts[r]; ++k) {
        if (std::memcmp(dst, entBase + sizeof(EntityRec) * (first[r] + k), sizeof(EntityRec)) == 0) {
          Say(env, 2, "ps %s, session %s: %s entity can't be Dst. Reject the new configuration.", ps, name.s,
              r == 1 ? "SrcIn" : "SrcOut");
          return HXK_BAD_PARAM;
        }
      }
    }
  }
  return HXK_OK;
}

// The session's filter rules and the address prefixes they name.
HXK_ReturnStatus CheckSessionRules(CheckEnv& env, const TableView& v, const SessionRec& s) {
  const char* ps = env.PortsetName();
  Text name(s.dname, sizeof s.dname);
  for (uint32_t k = 0; k < s.numFilterRules; ++k) {
    FilterRuleRec fr;
    std::memcpy(&fr, v.ruleBase + sizeof fr * (uint32_t{s.startRuleIdx} + k), sizeof fr);
    if (!(fr.bits & (kHasProtocol | kHasSrcPorts | kHasDstPorts)) && fr.numSrcIPs == 0 && fr.numDstIPs == 0) {
      Say(env, 1, "ps %s, session %s: invalid filter rule. Reject the new configuration.", ps, name.s);
      return HXK_BAD_PARAM;
    }
    if (fr.action > 1) {
      Say(env, 1, "ps %s, session %s: invalid filter rule action %d. Reject the new configuration.", ps, name.s,
          static_cast<int>(fr.action));
      return HXK_BAD_PARAM;
    }
    if ((fr.bits & kHasProtocol) && fr.protocol != 6 && fr.protocol != 17) {
      Say(env, 1, "ps %s, session %s: unsupported filter protocol %d. Reject the new configuration.", ps, name.s,
          fr.protocol);
      return HXK_BAD_PARAM;
    }
    if (fr.srcPorts.begin > fr.srcPorts.end) {
      Say(env, 1, "ps %s, session %s: SrcPort begin %u is bigger than end %u. Reject the new configuration.", ps,
          name.s, fr.srcPorts.begin, fr.srcPorts.end);
      return HXK_BAD_PARAM;
    }
    if (fr.dstPorts.begin > fr.dstPorts.end) {
      Say(env, 1, "ps %s, session %s: DstPort begin %u is bigger than end %u. Reject the new configuration.", ps,
          name.s, fr.dstPorts.begin, fr.dstPorts.end);
      return HXK_BAD_PARAM;
    }
    const uint32_t nIPs = uint32_t{fr.numSrcIPs} + fr.numDstIPs;
    if (uint32_t{fr.startIPIdx} + nIPs > v.h.numFilterIPs) {
      Say(env, 1, "ps %s, session %s: filter prefixes %u..%u lie outside the %u prefix records. Reject the new "
          "configuration.", ps, name.s, fr.startIPIdx, fr.startIPIdx + nIPs, v.h.numFilterIPs);
      return HXK_BAD_PARAM;
    }
    for (uint32_t p = 0; p < nIPs; ++p) {
      IpPrefixRec ip;
      std::memcpy(&ip, v.ipBase + sizeof ip * (uint32_t{fr.startIPIdx} + p), sizeof ip);
      if (ip.isIPv6 == 0 && ip.prefixLength > 32) {
        Say(env, 1, "ps %s, session %s: IPv4 prefix length %u is over 32. Reject the new configuration.", ps,
            name.s, ip.prefixLength);
        return HXK_BAD_PARAM;
      }
    }
  }
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus SessionTableSanityCheck(CheckEnv& env, const uint8_t* table, size_t len) {
  TableView v;
  HXK_ReturnStatus st = CheckHeader(env, table, len, &v);
  if (st != HXK_OK) return st;
  int promisc = -1;
  for (uint32_t i = 0; i < v.h.numSessions; ++i) {
    if ((st = CheckSessionIdentity(env, v, i, &promisc)) != HXK_OK) return st;
    const SessionRec s = v.Session(i);
    if ((st = CheckSessionSettings(env, s)) != HXK_OK || (st = CheckSessionEntities(env, v, s)) != HXK_OK ||
        (st = CheckSessionRules(env, v, s)) != HXK_OK)
      return st;
  }
  return HXK_OK;
}

}  // namespace ozn::vswitch::mirror
