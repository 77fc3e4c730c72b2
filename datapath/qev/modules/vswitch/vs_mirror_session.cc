// Session objects from a checked table, their equality and the diff that
// tells an update which running sessions go and which new ones come.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "vs_mirror_session.h"

namespace ozn::vswitch::mirror {

namespace {

__attribute__((format(printf, 3, 4))) void Say(CheckEnv& env, int urgency, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  env.Log(urgency, line);
}

template <typename T>
T Read(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void PrefixText(const IpPrefixRec& p, char* buf, size_t len) {
  if (!inet_ntop(p.isIPv6 ? AF_INET6 : AF_INET, p.addr, buf, static_cast<socklen_t>(len)))
    std::snprintf(buf, len, "failed");
}

bool Alias(SessionEnv& env, const MirrorEntity& e, char* alias, HXK_ReturnStatus* st) {
  std::memset(alias, 0, kNameLen81);
  *st = env.ZVPortAlias(e.value, alias);
  alias[kNameLen81 - 1] = 0;
  return *st == HXK_OK;
}

// A reserving session needs its uplinks out of teaming first.
bool TeamingConflict(SessionEnv& env, const MirrorSession& s) {
  char aliases[kMaxAliases][kNameLen81] = {};
  uint32_t n = 0;
  HXK_ReturnStatus kept = HXK_OK;
  for (const auto& e : s.roles[kDestination]) {
    if (n == kMaxAliases) break;  // teaming takes no more
    HXK_ReturnStatus st;
    if (Alias(env, *e, aliases[n], &st))
      ++n;
    else
      kept = st;
  }
  char policy[137] = {};
  bool lspDefault = false;
  const char* ps = env.PortsetName();
  if (env.UplinkUsedInLSPolicies(aliases, n, policy, &lspDefault)) {
    uint32_t code = lspDefault ? 1 : 2;
    Say(env, 1, "ps %s, session %s status %s: uplink conflict with OZN port group teaming policy %s, fail code %d",
        ps, s.dname, hxk_StatusToString(kept), policy, static_cast<int>(code));
    env.PostTeamingConflict(s.dname, policy, code);
    return true;
  }
  HXK_ReturnStatus st = env.RemoveUplinkFromNonLSPDefPolicy(aliases, n);
  if (st != HXK_OK) {
    Say(env, 1, "ps %s, session %s, status %s uplink conflict with ZV port group teaming policy", ps, s.dname,
        hxk_StatusToString(st));
    env.PostTeamingConflict(s.dname, "", 3);
    return true;
  }
  return false;
}

}  // namespace

void EntityToString(const MirrorEntity& e, char* buf, size_t len) {
  const char* name = e.type < kNumEntityTypes ? kEntityTypeName[e.type] : "unknown";
  switch (e.type) {
    case kEntZVPort:
    case kEntUplink:
      std::snprintf(buf, len, "%s(%.48s)", name, reinterpret_cast<const char*>(e.value));
      break;
    case kEntVlan:
      std::snprintf(buf, len, "%s(%u)", name, Read<uint16_t>(e.value));
      break;
    case kEntIP: {
      IpPrefixRec p{};
      p.isIPv6 = e.value[0];
      std::memcpy(p.addr, e.value + 4, 16);
      char t[46];
      PrefixText(p, t, sizeof t);
      std::snprintf(buf, len, "%s(%s)", name, t);
      break;
    }
    case kEntPort:
      std::snprintf(buf, len, "%s(0x%x)", name, Read<uint32_t>(e.value));
      break;
    case kEntMac:
      std::snprintf(buf, len, "%s(%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx)", name, e.value[0], e.value[1],
                    e.value[2], e.value[3], e.value[4], e.value[5]);
      break;
    default:
      std::snprintf(buf, len, "%s", name);
  }
}

int EntityCompare(const MirrorEntity* a, const MirrorEntity* b) {
  if (a == b) return 0;
  if (!a || !b || a->type != b->type || a->type >= kNumEntityTypes) return 1;
  switch (a->type) {
    case kEntZVPort:
      return std::memcmp(a->value, b->value, 48) != 0;
    case kEntUplink:
      return strncmp(reinterpret_cast<const char*>(a->value), reinterpret_cast<const char*>(b->value), 32) != 0;
    case kEntVlan:
      return std::memcmp(a->value, b->value, 2) != 0;
    case kEntIP:
      if (a->value[0] != b->value[0]) return 1;
      return std::memcmp(a->value + 4, b->value + 4, a->value[0] ? 16 : 4) != 0;
    case kEntPort:
      return std::memcmp(a->value, b->value, 4) != 0;
    default:
      return std::memcmp(a->value, b->value, 6) != 0;
  }
}

namespace {
bool PrefixesEqual(const std::vector<IpPrefixRec>& a, const std::vector<IpPrefixRec>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}
bool RuleEqual(const MirrorFilterRule& a, const MirrorFilterRule& b) {
  return a.protocol == b.protocol && a.has_protocol == b.has_protocol && a.has_srcports == b.has_srcports &&
         a.has_dstports == b.has_dstports && a.action == b.action && a.srcPorts.begin == b.srcPorts.begin &&
         a.srcPorts.end == b.srcPorts.end && a.dstPorts.begin == b.dstPorts.begin && a.dstPorts.end == b.dstPorts.end &&
         PrefixesEqual(a.src, b.src) && PrefixesEqual(a.dst, b.dst);
}
}  // namespace

int SessionCompare(const MirrorSession* a, const MirrorSession* b) {
  if (!a || !b) return 1;
  if (a == b) return 0;
  if (std::memcmp(a->sid, b->sid, 32) || std::memcmp(a->dname, b->dname, 81) ||
      std::memcmp(&a->cfg, &b->cfg, sizeof a->cfg))
    return 1;
  for (int r = 0; r < 3; ++r) {
    if (a->roles[r].size() != b->roles[r].size()) return 1;
    for (size_t i = 0; i < a->roles[r].size(); ++i)
      if (EntityCompare(a->roles[r][i].get(), b->roles[r][i].get())) return 1;
  }
  if (a->rules.size() != b->rules.size()) return 1;
  for (size_t i = 0; i < a->rules.size(); ++i)
    if (!RuleEqual(a->rules[i], b->rules[i])) return 1;
  return 0;
}

HXK_ReturnStatus SessionTableSessionGet(SessionEnv& env, const uint8_t* table, uint32_t index, SessionPtr* out) {
  out->reset();
  const char* ps = env.PortsetName();
  uint32_t gns = 0;
  HXK_ReturnStatus st = env.GNSVersion(&gns);
  if (st != HXK_OK) {
    Say(env, 1, "Failed to get gns version on ps %s:%s", ps, hxk_StatusToString(st));
    return st;
  }
  const auto h = Read<TableHeader>(table);
  const uint8_t* sessions = table + sizeof(TableHeader);
  const uint8_t* entities = sessions + size_t{h.numSessions} * sizeof(SessionRec);
  const uint8_t* rules = entities + size_t{h.numEntities} * sizeof(EntityRec);
  const uint8_t* ips = rules + size_t{h.numFilterRules} * sizeof(FilterRuleRec);
  const auto rec = Read<SessionRec>(sessions + size_t{index} * sizeof(SessionRec));

  if (!env.AllocOk()) return HXK_NO_MEMORY;
  auto s = std::make_unique<MirrorSession>();
  std::memcpy(s->sid, rec.sid, 32);
  std::memcpy(s->dname, rec.dname, 81);
  s->type = rec.type;
  s->cfg.wildIn = rec.wildIn;
  s->cfg.wildOut = rec.wildOut;
  s->cfg.flags = rec.flags;
  s->cfg.encapVlan = rec.encapVlan;
  s->cfg.snapLen = rec.snapLen;
  s->cfg.samplingRate = rec.samplingRate;
  s->cfg.greKey = rec.greKey;
  s->cfg.uplinkFilter = rec.uplinkFilter;
  s->cfg.stack = rec.stack;
  s->cfg.encapType = rec.encapType;
  s->cfg.erspanID = rec.erspanID;
  s->cfg.erspanCOS = rec.erspanCOS;
  s->cfg.erspanGra = rec.erspanGra;

  auto entityAt = [&](uint64_t i) {
    const auto er = Read<EntityRec>(entities + i * sizeof(EntityRec));
    MirrorEntity e;
    e.type = er.type;
    std::memcpy(e.value, er.value, sizeof e.value);
    if (e.type == kEntZVPort) e.value[47] = 0;
    return e;
  };

  uint64_t idx = rec.startIdx;
  for (uint32_t i = 0; i < rec.numDstEntities; ++i, ++idx) {
    if (h.version != 4 && h.version != 2) {
      Say(env, 1, "Wrong mirror version %d or marrow version %d", static_cast<int>(h.version), static_cast<int>(gns));
      return HXK_BAD_PARAM;
    }
    MirrorEntity e = entityAt(idx);
    if (e.type == kEntUplink && (h.version == 4 || gns <= 6)) {
      char alias[kNameLen81 + 1] = {};
      std::memcpy(alias, e.value, sizeof e.value);
      char dev[33] = {};
      if (env.TeamUplinkByAlias(alias, dev) != HXK_OK) return HXK_NOT_FOUND;
      std::memset(e.value, 0, sizeof e.value);
      std::memcpy(e.value, dev, 32);
    }
    if (!env.AllocOk()) return HXK_NO_MEMORY;
    if (e.type == kEntUplink) {
      char dev[33] = {};
      std::memcpy(dev, e.value, 32);
      uint32_t port = 0;
      if ((st = env.PnicToPortId(dev, &port)) != HXK_OK) return st;
      uint8_t id[48] = {};
      if ((st = env.PortZVPortID(port, id)) != HXK_OK) return st;
      e = MirrorEntity{};
      e.type = kEntZVPort;
      std::memcpy(e.value, id, 47);
    }
    auto& dst = s->roles[kDestination];
    bool dup = std::any_of(dst.begin(), dst.end(), [&](const auto& d) { return !EntityCompare(d.get(), &e); });
    if (dup && s->type == kMIXDst) {
      char text[80];
      EntityToString(e, text, sizeof text);
      Say(env, 1, "ps %s, session %s: ignore duplicated %s, it should be an uplink.", ps, s->dname, text);
      continue;
    }
    dst.push_back(std::make_unique<MirrorEntity>(e));
    MirrorEntity* added = dst.back().get();
    bool inActive = std::any_of(s->active.begin(), s->active.end(),
                                [&](const MirrorEntity* a) { return !EntityCompare(a, added); });
    bool now = e.type == kEntIP || e.type == kEntPort || e.type == kEntMac ||
               (e.type == kEntZVPort && env.ZVPortEnabled(e.value));
    if (now && !inActive) s->active.push_back(added);
  }

  if (s->type == kRMirrorSrc && (s->cfg.flags & (kFlagDeliverAlways | kFlagNoNormalTraffic)) ==
                                    (kFlagDeliverAlways | kFlagNoNormalTraffic)) {
    if (TeamingConflict(env, *s)) return HXK_OK;
  }

  for (Role role : {kSourceIn, kSourceOut}) {
    uint32_t n = role == kSourceIn ? rec.numSrcInEntities : rec.numSrcOutEntities;
    for (uint32_t i = 0; i < n; ++i, ++idx) {
      if (!env.AllocOk()) return HXK_NO_MEMORY;
      s->roles[role].push_back(std::make_unique<MirrorEntity>(entityAt(idx)));
    }
  }

  for (uint32_t i = 0; i < rec.numFilterRules; ++i) {
    if (!env.AllocOk()) return HXK_NO_MEMORY;
    const auto rr = Read<FilterRuleRec>(rules + (size_t{rec.startRuleIdx} + i) * sizeof(FilterRuleRec));
    MirrorFilterRule fr;
    fr.protocol = rr.protocol;
    fr.has_protocol = rr.bits & kHasProtocol;
    fr.has_srcports = rr.bits & kHasSrcPorts;
    fr.has_dstports = rr.bits & kHasDstPorts;
    fr.action = rr.action;
    fr.srcPorts = rr.srcPorts;
    fr.dstPorts = rr.dstPorts;
    uint64_t ip = rr.startIPIdx;
    for (auto [list, n, what] : {std::tuple{&fr.src, rr.numSrcIPs, "src"}, std::tuple{&fr.dst, rr.numDstIPs, "dst"}}) {
      for (uint32_t k = 0; k < n; ++k, ++ip) {
        if (!env.AllocOk()) return HXK_NO_MEMORY;
        list->push_back(Read<IpPrefixRec>(ips + ip * sizeof(IpPrefixRec)));
        char t[46];
        PrefixText(list->back(), t, sizeof t);
        Say(env, 1, "add %s ip:%s/%u ", what, t, list->back().prefixLength);
      }
    }
    s->rules.push_back(std::move(fr));
  }
  *out = std::move(s);
  return HXK_OK;
}

HXK_ReturnStatus SessionTableDiffGet(SessionEnv& env, const std::vector<MirrorSession*>& current,
                                     const uint8_t* table, std::vector<SessionPtr>* add,
                                     std::vector<MirrorSession*>* remove) {
  add->clear();
  *remove = current;
  const auto h = Read<TableHeader>(table);
  for (uint32_t i = 0; i < h.numSessions; ++i) {
    const auto rec = Read<SessionRec>(table + sizeof(TableHeader) + size_t{i} * sizeof(SessionRec));
    if (rec.flags & (kFlagPromisc | kFlagNotApplied)) continue;
    SessionPtr s;
    HXK_ReturnStatus st = SessionTableSessionGet(env, table, i, &s);
    if (st != HXK_OK) {
      add->clear();
      remove->clear();
      return st;
    }
    if (!s) continue;
    auto same = std::find_if(remove->begin(), remove->end(),
                             [&](const MirrorSession* r) { return !SessionCompare(r, s.get()); });
    if (same != remove->end())
      remove->erase(same);
    else
      add->push_back(std::move(s));
  }
  return HXK_OK;
}

}  // namespace ozn::vswitch::mirror
