// Port mirroring: mirror session tables for ports (property 81) and for the
// uplinks of a host switch (GNS property 2), and the logical local SPAN
// dispatcher (GNS property 4). A port's table is always rebuilt whole from
// the config table; the maps only say which ports a session concerns.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "agents/config/cli/cli_util.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/switching/marrow_bytes.h"
#include "agents/config/switching/marrow_prop_convertor.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
namespace b = bytes;

namespace {

constexpr uint16_t kPortMirrorSessions = 81, kGnsUplinkMirrorSessions = 2, kGnsLlspanDispatcher = 4;
constexpr uint32_t kMagic = 0xFACEBEEF, kVersion = 2;
// Record sizes in bytes. An entity is a 4-byte type followed by 48 bytes of payload. These sizes
// feed the offsets written by hand in MirrorTable, so a changed size needs every offset of that
// record checked.
constexpr size_t kHeaderSize = 20, kSessionSize = 232, kEntitySize = 52, kRuleSize = 21, kPrefixSize = 20;
constexpr size_t kMaxIndexed = 0xFFFF;  // rules and addresses of a table
enum : uint32_t { kTypeZVPort = 1, kTypeRspanSrc = 2, kTypeRspanDst = 3, kTypeERSpanSrc = 4, kTypeLogicalSpan = 5 };
enum : uint32_t { kEntZVPort = 0, kEntUplink = 1, kEntVlan = 2, kEntIP = 3, kEntMac = 5 };

// `out` is written only on success, so a caller must not read it after false.
bool UuidFromText(const std::string& text, UuidMsg& out) {
  UUIDType<UuidMsg> id;
  if (!StringToUuid(text, id)) return false;
  out.set_left(id.left);
  out.set_right(id.right);
  return true;
}

// A length of 0, which is also what an unset field reads as, becomes the largest 32-bit value,
// while 128 stays 128.
uint32_t SnapLen(uint32_t configured) { return configured == 0 ? 0xFFFFFFFFu : configured; }
uint32_t EncapType(int type) { return type == v::ERSPAN_TWO ? 1 : type == v::ERSPAN_THREE ? 2 : 0; }
// Rx and Tx each test for the opposite direction, so a value that is neither INGRESS nor EGRESS
// counts as both.
bool Rx(int direction) { return direction != v::EGRESS; }
bool Tx(int direction) { return direction != v::INGRESS; }

using Entity = std::array<uint8_t, kEntitySize>;

// `max` must not pass 48, the room left after the type. Callers use 47 for ports and 31 for
// uplinks; since the entity starts zeroed, the name then ends with a zero byte even when it is
// cut.
Entity NameEntity(uint32_t type, const std::string& name, size_t max) {
  Entity e{};
  b::Le32(e.data(), type);
  std::memcpy(e.data() + 4, name.data(), std::min(name.size(), max));
  return e;
}
Entity VlanEntity(uint32_t vlan) {
  // Zeroing the whole entity keeps the bytes after the value fixed, so equal VLANs give equal
  // records.
  Entity e{};
  b::Le32(e.data(), kEntVlan);
  b::Le32(e.data() + 4, vlan);
  return e;
}
Entity MacEntity(uint64_t mac) {
  Entity e{};
  b::Le32(e.data(), kEntMac);
  b::Mac(e.data() + 4, mac);
  return e;
}
// False for an IPv6 address that is not 16 bytes: the entity is left out
// and counted in `refused`.
bool IpEntity(const v::IpAddressMsg& ip, Entity& e, size_t& refused) {
  // Clears the entity first because callers hand in an uninitialised one. The address goes to
  // offset 8 for both families.
  e = Entity{};
  b::Le32(e.data(), kEntIP);
  if (ip.has_ipv4()) {
    b::Ipv4(e.data() + 8, ip.ipv4());
    return true;
  }
  // Byte 4 tells the families apart: 0 for IPv4, 1 for IPv6. A message with neither address set
  // also comes this way and is refused, since its IPv6 field is empty.
  e[4] = 1;
  if (ip.ipv6().size() != 16) {
    ++refused;
    return false;
  }
  std::memcpy(e.data() + 8, ip.ipv6().data(), 16);
  return true;
}

// The fields of one session record the agent writes.
struct SessionFields {
  std::string sid, dname;
  // The value 7 holds for all session types but the RSPAN source, whose builder sets 8 or 12
  // instead.
  uint32_t type = 0, snapLen = 0xFFFFFFFF, flags = 7;
  uint16_t encapVlan = 0;
  // Builders override `uplinkFilter`: 0 for ERSPAN sources and 5 for encapsulated uplink sessions.
  // The sampling rate keeps its 1 in all of them.
  uint32_t samplingRate = 1, greKey = 0, uplinkFilter = 1, encapType = 0;
  uint16_t erspanId = 0;
};

}  // namespace

// A table being built: sessions, entities, rules and addresses grow at the
// ends of their areas and are laid out in that order by Bytes().
class MirrorTable {
 public:
  // Writes one fixed-size record and appends the session's entities to the shared area. The record
  // holds three counts and one start index. With 3 entities already stored and one each of dst, in
  // and out, it says 1, 1, 1 and start 3, and the new entities get indexes 3, 4 and 5.
  void AddSession(const SessionFields& f, const std::vector<Entity>& dst, const std::vector<Entity>& in,
                  const std::vector<Entity>& out) {
    // Offsets that no line below writes stay zero in the finished record.
    std::array<uint8_t, kSessionSize> s{};
    // At most 31 of the 32 bytes are filled, which keeps a closing zero. A longer id is cut here,
    // while the display name below keeps up to 80 bytes.
    std::memcpy(s.data(), f.sid.data(), std::min<size_t>(f.sid.size(), 31));
    std::memcpy(s.data() + 32, f.dname.data(), std::min<size_t>(f.dname.size(), 80));
    b::Le32(s.data() + 116, f.type);
    b::Le32(s.data() + 120, f.snapLen);
    b::Le32(s.data() + 124, f.flags);
    b::Le16(s.data() + 128, f.encapVlan);
    b::Le32(s.data() + 136, f.samplingRate);
    b::Le32(s.data() + 140, f.greKey);
    b::Le32(s.data() + 144, f.uplinkFilter);
    // This field sits at the odd offset 149, so the record is filled byte by byte through the
    // helpers and not through a plain struct.
    b::Le32(s.data() + 149, f.encapType);
    b::Le16(s.data() + 153, f.erspanId);
    b::Le32(s.data() + 216, static_cast<uint32_t>(dst.size()));
    b::Le32(s.data() + 220, static_cast<uint32_t>(in.size()));
    b::Le32(s.data() + 224, static_cast<uint32_t>(out.size()));
    // The size is taken before the insert below, which makes it the index of this session's first
    // entity. DropLastSession reads it back from offset 228 to undo the insert.
    b::Le32(s.data() + 228, static_cast<uint32_t>(entities_.size()));
    sessions_.push_back(s);
    // The order dst, in, out is part of the format: with one start index, the receive sources
    // begin at start plus the dst count, and the transmit sources follow them.
    for (const auto* list : {&dst, &in, &out}) entities_.insert(entities_.end(), list->begin(), list->end());
  }

  // The filters of a session message, on the last session. Rules and
  // addresses are indexed by 16 bits: a session whose filters would pass
  // that is left out whole.
  void AddFilters(const google::protobuf::RepeatedPtrField<v::PortMirrorFilterMsg>& filters) {
    // There is no session to attach filters to, as when an earlier call has dropped the only one.
    if (sessions_.empty()) return;
    // Counts just the addresses AddPrefixes will store, by the same 16-byte test, so the limit can
    // be checked exactly before anything is appended.
    size_t addresses = 0;
    for (const v::PortMirrorFilterMsg& f : filters) {
      for (const auto* list : {&f.src_ips(), &f.dst_ips()}) {
        for (const v::IpPrefixMsg& ip : list->ip_address()) addresses += ip.has_ipv4() || ip.ipv6().size() == 16;
      }
    }
    // The check comes before the first AddRule, so a dropped session leaves no rules or addresses
    // behind. A total of exactly 65535 still fits: with 65530 rules stored, 5 more are taken and 6
    // more drop the session.
    if (rules_.size() + static_cast<size_t>(filters.size()) > kMaxIndexed || prefixes_.size() + addresses > kMaxIndexed) {
      DropLastSession();
      return;
    }
    // The pointer stays valid through the loop below because AddRule grows only the rule and
    // address areas, not `sessions_`.
    uint8_t* s = sessions_.back().data();
    b::Le16(s + 157, static_cast<uint16_t>(filters.size()));
    // The index of the first rule has to be stored before the rules are appended. A session
    // without filters gets count 0 here.
    b::Le16(s + 159, static_cast<uint16_t>(rules_.size()));
    for (const v::PortMirrorFilterMsg& f : filters) AddRule(f);
  }

  // Appends one rule and its addresses without any limit check of its own; AddFilters makes that
  // check for the whole message beforehand. The rule refers to its addresses by one start index
  // and two counts: with start 10, two source and one destination address, the sources are 10 and
  // 11 and the destination is 12.
  void AddRule(const v::PortMirrorFilterMsg& f) {
    std::array<uint8_t, kRuleSize> r{};
    // Must be read before the two AddPrefixes calls, and the source call must come before the
    // destination call, because the rule has no separate start for the destinations.
    const uint16_t start = static_cast<uint16_t>(prefixes_.size());
    const uint16_t nSrc = AddPrefixes(f.src_ips());
    const uint16_t nDst = AddPrefixes(f.dst_ips());
    b::Le16(r.data(), start);
    b::Le16(r.data() + 2, nSrc);
    b::Le16(r.data() + 4, nDst);
    b::Le16(r.data() + 6, static_cast<uint16_t>(f.ip_protocol()));
    // Presence bits let a reader tell a protocol or port given as 0 from one that was not given,
    // as both leave zeros in the value fields. Protocol and source ports without destination ports
    // give 0x3.
    r[8] = (f.has_ip_protocol() ? 0x1 : 0) | (f.has_src_ports() ? 0x2 : 0) | (f.has_dst_ports() ? 0x4 : 0);
    const auto range = [](uint8_t* p, const v::PortRangeMsg& pr) {
      b::Le16(p, static_cast<uint16_t>(pr.start()));
      // A range without an end covers a single port: start 443 is stored as 443 to 443.
      b::Le16(p + 2, static_cast<uint16_t>(pr.has_end() ? pr.end() : pr.start()));
    };
    range(r.data() + 9, f.src_ports());
    range(r.data() + 13, f.dst_ports());
    b::Le32(r.data() + 17, f.filter_action() ? 1 : 0);
    rules_.push_back(r);
    // The ports are read back from the record, so the line shows the stored 16-bit values. For the
    // addresses it prints how many were stored, not the addresses themselves.
    CFGAGENT_LOG(LEVEL_DEBUG, "mirror_rule srcport[%1-%2] dstport[%3-%4]srcip[%5] dstip[%6] protocol[%7]",
                 static_cast<unsigned>(r[9] | r[10] << 8), static_cast<unsigned>(r[11] | r[12] << 8),
                 static_cast<unsigned>(r[13] | r[14] << 8), static_cast<unsigned>(r[15] | r[16] << 8), nSrc, nDst,
                 f.ip_protocol());
  }

  // Also true when sessions were added but all were dropped by AddFilters. Callers then send an
  // empty value instead of a header with zero counts.
  bool empty() const { return sessions_.empty(); }
  // Gives a writable reference so that IpEntity, which is outside the class, can count into the
  // same total as AddPrefixes.
  size_t& refused() { return refused_; }

  // One line for what a build left out, however much it was.
  void Report(const std::string& owner) const {
    // Keeps builds that left nothing out silent in the log.
    if (refused_ == 0 && dropped_ == 0) return;
    CFGAGENT_LOG(LEVEL_ERROR,
                 "Mirror sessions of %1: %2 IPv6 addresses not of 16 bytes left out, %3 sessions left out whose "
                 "filters pass 65535 rules or addresses",
                 owner, static_cast<unsigned long>(refused_), static_cast<unsigned long>(dropped_))
        .tag("errorCode:LCP00001");
  }

  // The buffer is sized from the four areas before it is filled, so that size and the put() calls
  // below must cover the same areas. One session with 3 entities and no rules takes 20 + 232 + 3 *
  // 52 = 408 bytes.
  std::string Bytes() const {
    std::string t(kHeaderSize + kSessionSize * sessions_.size() + kEntitySize * entities_.size() +
                      kRuleSize * rules_.size() + kPrefixSize * prefixes_.size(),
                  '\0');
    auto* p = reinterpret_cast<uint8_t*>(t.data());
    b::Le32(p, kMagic);
    b::Le32(p + 4, kVersion);
    b::Le32(p + 8, static_cast<uint32_t>(sessions_.size()));
    b::Le32(p + 12, static_cast<uint32_t>(entities_.size()));
    // The narrowing loses nothing, since AddFilters keeps both areas at 65535 entries or fewer.
    b::Le16(p + 16, static_cast<uint16_t>(rules_.size()));
    b::Le16(p + 18, static_cast<uint16_t>(prefixes_.size()));
    p += kHeaderSize;
    // Each call moves `p` past the area it copied, so the order of the calls is the layout of the
    // table. The indexes in the records count entries within their own area, not bytes.
    const auto put = [&p](const auto& area) {
      for (const auto& rec : area) {
        std::memcpy(p, rec.data(), rec.size());
        p += rec.size();
      }
    };
    put(sessions_);
    put(entities_);
    put(rules_);
    put(prefixes_);
    return t;
  }

 private:
  // Returns the number of addresses stored, which can be less than the list's length. Rules must
  // use this number, or their ranges would run into the addresses of the next rule.
  uint16_t AddPrefixes(const v::MirrorFilterAddressMsg& list) {
    uint16_t n = 0;
    for (const v::IpPrefixMsg& ip : list.ip_address()) {
      std::array<uint8_t, kPrefixSize> a{};
      if (ip.has_ipv4()) {
        // An address without a prefix length stands for one host: 32 bits here, 128 for IPv6.
        a[1] = static_cast<uint8_t>(ip.has_prefix_length() ? ip.prefix_length() : 32);
        b::Ipv4(a.data() + 4, ip.ipv4());
      } else {
        a[0] = 1;
        a[1] = static_cast<uint8_t>(ip.has_prefix_length() ? ip.prefix_length() : 128);
        // This test has to stay the same as the one AddFilters counts with, otherwise its limit
        // check would no longer match what is stored.
        if (ip.ipv6().size() != 16) {
          ++refused_;
          continue;
        }
        std::memcpy(a.data() + 4, ip.ipv6().data(), 16);
      }
      prefixes_.push_back(a);
      ++n;
    }
    return n;
  }

  // Undoes the last AddSession by cutting the entity area back to the start index in the record.
  // This works only for the last session, whose entities are at the end, and only before its rules
  // are added. `sessions_` must not be empty.
  void DropLastSession() {
    entities_.resize(b::GetLe32(sessions_.back().data() + 228));
    sessions_.pop_back();
    ++dropped_;
  }

  std::vector<std::array<uint8_t, kSessionSize>> sessions_;
  std::vector<Entity> entities_;
  std::vector<std::array<uint8_t, kRuleSize>> rules_;
  std::vector<std::array<uint8_t, kPrefixSize>> prefixes_;
  size_t refused_ = 0, dropped_ = 0;
};

namespace {

// The port as receive-side and transmit-side source by direction.
void PortSources(const std::string& portId, int direction, std::vector<Entity>& in, std::vector<Entity>& out) {
  if (Rx(direction)) in.push_back(NameEntity(kEntZVPort, portId, 47));
  if (Tx(direction)) out.push_back(NameEntity(kEntZVPort, portId, 47));
}

}  // namespace

// A port counts as known when the config table wants a port config for it. Without a config table
// the answer is false.
bool MarrowPropConvertor::IsKnownLogicalPort(const UuidMsg& portId) const {
  StateCacheConfigTable::RowList rows;
  return configTable_ && configTable_->QueryDesiredObject(portId, LOG_SWITCH_PORT_CONFIG, rows) && !rows.empty();
}

// ---- table builders ------------------------------------------------------------------------------

// The tables of one session's source ports share the session: its values
// are read and parsed, its local SPAN destinations found and each port's
// first session looked up once for all of them, not once per port. Valid
// while the maps and the config table stay as they were when it was made.
struct MarrowPropConvertor::MirrorRebuild {
  // Sets drop repeated destinations and put them in a fixed order, so the table does not depend on
  // the order of entries in the message.
  struct LocalTargets {
    std::set<uint64_t> macs;
    std::set<std::string> ports;
  };
  // Installing the object in `mirrorRebuild_` is what turns the sharing on: QueryMirrorSession and
  // the builders look there first. The previous pointer is kept, so rebuilds can nest.
  explicit MirrorRebuild(MarrowPropConvertor& c) : owner(c), outer(c.mirrorRebuild_) {
    for (const auto& [sessionId, ports] : c.mirrorSourcePorts_) {
      // emplace keeps the entry already present, so a port named by several sessions gets the one
      // with the lowest session id. That is the session the plain scan in
      // BuildPortMirrorSessionsUpdate stops at.
      for (const std::string& p : ports) firstSession.emplace(p, &sessionId);
    }
    c.mirrorRebuild_ = this;
  }
  // Puts the outer rebuild back, or null. Instances therefore have to end in the reverse order of
  // their creation, as scoped locals do.
  ~MirrorRebuild() { owner.mirrorRebuild_ = outer; }
  // A copy would restore `mirrorRebuild_` a second time when it is destroyed.
  MirrorRebuild(const MirrorRebuild&) = delete;
  MirrorRebuild& operator=(const MirrorRebuild&) = delete;

  MarrowPropConvertor& owner;
  MirrorRebuild* const outer;
  // The pointers refer to the keys of `mirrorSourcePorts_`, so erasing a session from that map
  // while this object lives would leave them dangling.
  std::map<std::string, const std::string*> firstSession;  // source port -> its first session
  // An empty optional records that a value could not be read, so the lookup is not repeated for
  // the next port.
  std::map<std::pair<std::string, uint32_t>, std::optional<v::PortMirrorSessionMsg>> values;
  std::map<std::string, LocalTargets> local;  // session -> local SPAN destinations
};

// Returns null when the id does not parse or the property is absent. The result points into the
// running rebuild or, without one, into `scratch`; in the second case the next call with the same
// `scratch` overwrites it, so finish with one message before asking for another.
const v::PortMirrorSessionMsg* MarrowPropConvertor::QueryMirrorSession(const std::string& sessionId, uint32_t type,
                                                                      v::PortMirrorSessionMsg& scratch) const {
  const auto read = [this, &sessionId, type](v::PortMirrorSessionMsg& m) {
    UuidMsg uuid;
    std::string value;
    if (!UuidFromText(sessionId, uuid) || !configTable_->QueryDesiredProperty(uuid, type, value)) return false;
    m.ParsePartialFromString(value);
    return true;
  };
  if (!mirrorRebuild_) return read(scratch) ? &scratch : nullptr;
  // The returned pointer stays good while further values are added, because inserting into a
  // std::map does not move its elements.
  auto [it, fresh] = mirrorRebuild_->values.try_emplace({sessionId, type});
  if (fresh) {
    it->second.emplace();
    if (!read(*it->second)) it->second.reset();
  }
  return it->second ? &*it->second : nullptr;
}

// Adds up to two sessions for one source port: one for destinations reached by MAC address and one
// for destinations given as ports. Snap length, direction and the logical flag come from the first
// entry of the message and apply to all of them.
void MarrowPropConvertor::BuildLocalPortSpanSessions(const std::string& portId, const std::string& sessionId,
                                                     const v::PortMirrorSessionMsg& m, MirrorTable& table) const {
  if (m.logical_port_mirror_session_size() == 0) return;
  const v::LogicalPortMirrorSessionMsg& first = m.logical_port_mirror_session(0);
  const bool lspan = first.logical_lspan();
  const auto collect = [&](MirrorRebuild::LocalTargets& t) {
    for (const v::LogicalPortMirrorSessionMsg& s : m.logical_port_mirror_session()) {
      // A logical session addresses a destination that is not known here by the first MAC listed
      // for it. Known destinations, and all those of a session without the flag, go by port id.
      // Without a MAC an unknown destination is only logged.
      if (lspan && !IsKnownLogicalPort(s.destination_port_id())) {
        if (s.destination_mac_size() > 0) {
          t.macs.insert(s.destination_mac(0).mac());
        } else {
          CFGAGENT_LOG(LEVEL_INFO, "LLSPAN: port %1 doesn't has mac.", UuidMsgToString(s.destination_port_id()));
        }
      } else {
        t.ports.insert(UuidMsgToString(s.destination_port_id()));
      }
    }
  };
  MirrorRebuild::LocalTargets own;
  const MirrorRebuild::LocalTargets* targets = &own;
  // The destinations are the same for all source ports of a session, so a rebuild collects them
  // for the first port and reuses them for the rest.
  if (mirrorRebuild_) {
    auto [it, fresh] = mirrorRebuild_->local.try_emplace(sessionId);
    if (fresh) collect(it->second);
    targets = &it->second;
  } else {
    collect(own);
  }
  const std::set<uint64_t>& macs = targets->macs;
  const std::set<std::string>& ports = targets->ports;
  CFGAGENT_LOG(LEVEL_INFO, "LLSPAN: logical_lspan-%1, mac-%2, port-%3", lspan ? 1 : 0,
               static_cast<unsigned>(macs.size()), static_cast<unsigned>(ports.size()));
  SessionFields f;
  f.snapLen = SnapLen(first.snap_length());
  std::vector<Entity> in, out;
  PortSources(portId, first.direction(), in, out);
  // With one known and one unknown destination both blocks run, and the table gets two sessions
  // with the same sources and the same filters. `f` is shared, so the second block must overwrite
  // the names and the type.
  if (lspan && !macs.empty()) {
    f.sid = f.dname = "LogicalLocalSpan-" + portId;
    f.type = kTypeLogicalSpan;
    std::vector<Entity> dst;
    for (uint64_t mac : macs) dst.push_back(MacEntity(mac));
    table.AddSession(f, dst, in, out);
    table.AddFilters(m.mirror_filter());
  }
  if (!ports.empty()) {
    f.sid = f.dname = "LocalPortSpan-" + portId;
    f.type = kTypeZVPort;
    std::vector<Entity> dst;
    for (const std::string& p : ports) dst.push_back(NameEntity(kEntZVPort, p, 47));
    table.AddSession(f, dst, in, out);
    table.AddFilters(m.mirror_filter());
  }
}

void MarrowPropConvertor::BuildRspanSrcSession(const std::string& portId, const v::PortMirrorSessionMsg& m,
                                               MirrorTable& table) {
  if (m.rspan_src_mirror_session_size() == 0) return;
  const v::RspanSrcMirrorSessionMsg& first = m.rspan_src_mirror_session(0);
  SessionFields f;
  f.sid = f.dname = "RspanSrc-" + portId;
  f.type = kTypeRspanSrc;
  f.snapLen = SnapLen(first.snap_length());
  f.encapVlan = static_cast<uint16_t>(first.encapsulation_vlan());
  // Replaces the default flags; keeping the original VLAN adds the bit of value 4 to the 8.
  f.flags = first.preserve_original_vlan() ? 12 : 8;
  // Entries may repeat an uplink, for instance one per source port; the set lists each uplink
  // once.
  std::set<std::string> pnics;
  for (const v::RspanSrcMirrorSessionMsg& s : m.rspan_src_mirror_session()) pnics.insert(s.destination_pnic());
  std::vector<Entity> dst, in, out;
  // Uplink names are cut at 31 bytes, not at the 47 used for port ids.
  for (const std::string& p : pnics) dst.push_back(NameEntity(kEntUplink, p, 31));
  PortSources(portId, first.direction(), in, out);
  table.AddSession(f, dst, in, out);
  table.AddFilters(m.mirror_filter());
}

// This builder takes the session id, not a port id, since a port can be the destination of several
// sessions and each needs its own name. The receive sources are VLANs, there are no transmit
// sources, and all destination ports of the session are listed, not just the port being rebuilt.
void MarrowPropConvertor::BuildRspanDstSession(const std::string& sessionId, const v::PortMirrorSessionMsg& m,
                                               MirrorTable& table) {
  if (m.rspan_dest_mirror_session_size() == 0) return;
  SessionFields f;
  f.sid = sessionId;
  f.dname = "RspanDst-" + sessionId;
  f.type = kTypeRspanDst;
  f.snapLen = SnapLen(m.rspan_dest_mirror_session(0).snap_length());
  std::set<std::string> ports;
  std::set<uint32_t> vlans;
  for (const v::RspanDestMirrorSessionMsg& s : m.rspan_dest_mirror_session()) {
    ports.insert(UuidMsgToString(s.destination_port_id()));
    vlans.insert(s.source_vlan());
  }
  std::vector<Entity> dst, in;
  for (const std::string& p : ports) dst.push_back(NameEntity(kEntZVPort, p, 47));
  for (uint32_t vlan : vlans) in.push_back(VlanEntity(vlan));
  table.AddSession(f, dst, in, {});
  table.AddFilters(m.mirror_filter());
}

void MarrowPropConvertor::BuildL3SpanSession(const std::string& portId, const v::PortMirrorSessionMsg& m,
                                             MirrorTable& table) {
  if (m.l3span_mirror_session_size() == 0) return;
  const v::L3SPANMirrorSessionMsg& first = m.l3span_mirror_session(0);
  SessionFields f;
  f.sid = f.dname = "ERSpanSource-" + portId;
  f.type = kTypeERSpanSrc;
  f.snapLen = SnapLen(first.snap_length());
  f.greKey = first.key();
  f.erspanId = static_cast<uint16_t>(first.erspan_id());
  f.encapType = EncapType(first.type());
  f.uplinkFilter = 0;
  std::vector<Entity> dst, in, out;
  for (const v::L3SPANMirrorSessionMsg& s : m.l3span_mirror_session()) {
    Entity e;
    if (!IpEntity(s.destination(), e, table.refused())) continue;
    // Compares whole entities, which works because IpEntity zeroes the unused bytes. Unlike a set,
    // this keeps the destinations in the order of the message.
    if (std::find(dst.begin(), dst.end(), e) == dst.end()) dst.push_back(e);
  }
  PortSources(portId, first.direction(), in, out);
  table.AddSession(f, dst, in, out);
  table.AddFilters(m.mirror_filter());
}

void MarrowPropConvertor::BuildMirrorTargetSessions(const std::string& portId, const v::LogSwitchPortConfigMsg& port,
                                                    MirrorTable& table) {
  if (port.mirror_target_size() == 0) {
    CFGAGENT_LOG(LEVEL_INFO, "No targets for port mirroring, nothing to do");
    return;
  }
  struct Group {
    SessionFields f;
    int direction = 0;
    std::vector<Entity> dst;
  };
  // Targets with the same type and direction share one session, as a session record has room for
  // just one of each. Two targets of one type, one for ingress and one for egress, make two
  // groups.
  std::map<std::string, Group> groups;
  for (const v::MirrorConfigMsg& t : port.mirror_target()) {
    // Destinations add up within a group, while key, snap length and id are overwritten by each
    // target, so the last target of the group sets them.
    Group& g = groups[std::to_string(t.type()) + "-" + std::to_string(t.direction())];
    g.direction = t.direction();
    g.f.greKey = t.key();
    g.f.snapLen = SnapLen(t.snap_length());
    g.f.encapType = EncapType(t.type());
    g.f.erspanId = static_cast<uint16_t>(t.erspan_id());
    Entity e;
    if (IpEntity(t.destination(), e, table.refused())) g.dst.push_back(e);
  }
  for (auto& [key, g] : groups) {
    g.f.sid = g.f.dname = "ERSpanSource-" + portId;
    g.f.type = kTypeERSpanSrc;
    g.f.uplinkFilter = 0;
    std::vector<Entity> in, out;
    // Directions here are those of MirrorConfigMsg, a separate enum from the one Rx and Tx test,
    // so they are compared by name.
    const bool both = g.direction == v::MirrorConfigMsg::INGRESS_EGRESS;
    if (both || g.direction == v::MirrorConfigMsg::INGRESS) in.push_back(NameEntity(kEntZVPort, portId, 47));
    if (both || g.direction == v::MirrorConfigMsg::EGRESS) out.push_back(NameEntity(kEntZVPort, portId, 47));
    table.AddSession(g.f, g.dst, in, out);
  }
}

// Gathers everything that concerns one port, in this order: its source session, its destination
// sessions, a session on its logical switch, and its own mirror targets. `configTable_` must be
// set. With `force` an empty result is still written to `update`; without it, false means `update`
// was not touched.
bool MarrowPropConvertor::BuildPortMirrorSessionsUpdate(const std::string& portId, MarrowEntityUpdate& update,
                                                        bool force) {
  MirrorTable table;
  bool l3span = false;
  v::PortMirrorSessionMsg scratch;
  // Only one session is used for the port as a source, the first by id. All three source
  // properties below are looked up under that id.
  const std::string* source = nullptr;
  if (mirrorRebuild_) {
    // Same answer as the scan in the other branch, but without walking all sessions again for each
    // port.
    auto it = mirrorRebuild_->firstSession.find(portId);
    if (it != mirrorRebuild_->firstSession.end()) source = it->second;
  } else {
    for (const auto& [sessionId, ports] : mirrorSourcePorts_) {
      if (std::find(ports.begin(), ports.end(), portId) == ports.end()) continue;
      source = &sessionId;
      break;
    }
  }
  if (source) {
    // `scratch` is shared by all the lookups here, so each message is used up inside its own
    // block.
    if (const auto* m = QueryMirrorSession(*source, PMS_LOGICAL_PORT_MIRROR_SESSION, scratch)) {
      BuildLocalPortSpanSessions(portId, *source, *m, table);
    }
    if (const auto* m = QueryMirrorSession(*source, PMS_RSPAN_SRC_MIRROR_SESSION, scratch)) {
      BuildRspanSrcSession(portId, *m, table);
    }
    if (const auto* m = QueryMirrorSession(*source, PMS_L3SPAN_MIRROR_SESSION, scratch)) {
      BuildL3SpanSession(portId, *m, table);
      // A session on the port itself takes precedence over one on its logical switch, which is
      // skipped below.
      l3span = true;
    }
  }
  auto dst = mirrorDestinationPorts_.find(portId);
  if (dst != mirrorDestinationPorts_.end()) {
    // Unlike the source side, every session the port is a destination of goes into the table.
    for (const std::string& sessionId : dst->second) {
      if (const auto* m = QueryMirrorSession(sessionId, PMS_RSPAN_DST_MIRROR_SESSION, scratch)) {
        BuildRspanDstSession(sessionId, *m, table);
      }
    }
  }
  auto listed = portList_.find(portId);
  // The logical switch is known only for ports in `portList_`; other ports cannot match a switch
  // session.
  if (!l3span && listed != portList_.end()) {
    for (const auto& [sessionId, switches] : mirrorSourceSwitches_) {
      if (std::find(switches.begin(), switches.end(), listed->second.logicalSwitchId) == switches.end()) continue;
      if (const auto* m = QueryMirrorSession(sessionId, PMS_L3SPAN_MIRROR_SESSION, scratch)) {
        BuildL3SpanSession(portId, *m, table);
      }
      // Just the first session that names the switch is considered, even when its property could
      // not be read.
      break;
    }
  }
  UuidMsg uuid;
  std::string targets;
  if (UuidFromText(portId, uuid) && configTable_->QueryDesiredProperty(uuid, LSP_MIRROR_TARGETS, targets)) {
    v::LogSwitchPortConfigMsg port;
    port.ParsePartialFromString(targets);
    BuildMirrorTargetSessions(portId, port, table);
  }
  table.Report("port " + portId);
  if (table.empty() && !force) return false;
  // The empty value replaces what was sent earlier, so a port whose last session went does not
  // keep its old table.
  const std::string value = table.empty() ? std::string() : table.Bytes();
  AddPortProperties(portId, {PortPropertyValue(kPortMirrorSessions, value.data(), value.size())}, update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = OPERATION_UPDATE;
  return true;
}

// Inside a batch the port is only noted, once however many sessions touch it, and `update` stays
// as it was. False therefore means there is nothing to send yet. Outside a batch the table is
// built at once, even if empty.
bool MarrowPropConvertor::RebuildMirrorTable(const std::string& portId, MarrowEntityUpdate& update) {
  if (mirrorBatchDepth_ > 0) {
    mirrorPending_.insert(portId);
    return false;
  }
  return BuildPortMirrorSessionsUpdate(portId, update, true);
}

void MarrowPropConvertor::EndMirrorBatch() {
  // Only the end of the outermost batch sends: with depth 2 the first call brings it to 1 and
  // returns, and the second goes on.
  if (--mirrorBatchDepth_ > 0 || mirrorPending_.empty()) return;
  std::set<std::string> ports;
  // The pending set is emptied before the early return below, so ports noted before a stop do not
  // carry over into a later batch.
  ports.swap(mirrorPending_);
  if (!configTable_) return;  // stopped
  MarrowEntityUpdate update;
  {
    // One rebuild covers all pending ports, so a session with many source ports is read once. The
    // block ends it before the single update goes out.
    MirrorRebuild rebuild(*this);
    for (const std::string& p : ports) BuildPortMirrorSessionsUpdate(p, update, true);
  }
  kcpConvertor_.SendUpdate(update);
}

// ---- the maps ---------------------------------------------------------------------------------------

void MarrowPropConvertor::UpdateMirrorDestinationPort(const std::string& portId, const std::string& sessionId,
                                                      bool add) {
  if (add) {
    auto& list = mirrorDestinationPorts_[portId];
    // Updates for a session repeat ports already listed, so the id is added only when absent.
    if (std::find(list.begin(), list.end(), sessionId) == list.end()) list.push_back(sessionId);
    return;
  }
  auto it = mirrorDestinationPorts_.find(portId);
  if (it == mirrorDestinationPorts_.end()) return;
  it->second.remove(sessionId);
  // Dropping empty lists means that a port found in this map has at least one session.
  if (it->second.empty()) mirrorDestinationPorts_.erase(it);
}

namespace {

// New and removed members of one session's list; the list becomes `next`.
void Reassign(std::map<std::string, std::list<std::string>>& map, const std::set<std::string>& next,
              const std::string& sessionId, uint32_t operation, std::list<std::string>& added,
              std::list<std::string>& removed) {
  // For any operation but an update, the removed members are taken from `next`, the members the
  // message names, and not from the stored list.
  if (operation != OPERATION_UPDATE) {
    removed.assign(next.begin(), next.end());
    map.erase(sessionId);
    return;
  }
  auto it = map.find(sessionId);
  // The stored list has to be compared before it is replaced below. With A and B stored and B and
  // C in `next`, `removed` gets A.
  if (it != map.end()) {
    for (const std::string& p : it->second) {
      if (next.count(p) == 0) removed.push_back(p);
    }
  }
  map[sessionId].assign(next.begin(), next.end());
  // `added` holds all members, not only the new ones: B and C in the example above. A member that
  // stayed still needs its table rebuilt, since the session's values may have changed.
  added.assign(next.begin(), next.end());
}

}  // namespace

// Changes the maps first and rebuilds the tables after, because the tables are built from the
// maps. The list is kept in `mirrorSourcePorts_` for destination sessions too, which is how the
// next update finds the ports that left.
void MarrowPropConvertor::UpdateMirrorSessionPorts(const std::set<std::string>& ports, const std::string& sessionId,
                                                   uint32_t operation, MarrowEntityUpdate& update,
                                                   bool asDestination) {
  std::list<std::string> added, removed;
  Reassign(mirrorSourcePorts_, ports, sessionId, operation, added, removed);
  if (asDestination) {
    for (const std::string& p : removed) UpdateMirrorDestinationPort(p, sessionId, false);
    for (const std::string& p : added) UpdateMirrorDestinationPort(p, sessionId, true);
  }
  // Has to come after all map changes above: it indexes `mirrorSourcePorts_` when it is made and
  // keeps pointers to its keys.
  MirrorRebuild rebuild(*this);
  for (const std::string& p : added) RebuildMirrorTable(p, update);
  for (const std::string& p : removed) RebuildMirrorTable(p, update);
}

void MarrowPropConvertor::UpdateMirrorSessionSwitches(const std::set<std::string>& switches,
                                                      const std::string& sessionId, uint32_t operation,
                                                      MarrowEntityUpdate& update) {
  std::list<std::string> added, removed;
  Reassign(mirrorSourceSwitches_, switches, sessionId, operation, added, removed);
  MirrorRebuild rebuild(*this);
  // Sessions on a switch do not name ports, so all listed ports are checked for a logical switch
  // that is or was in the session.
  for (const auto& [portId, entry] : portList_) {
    if (entry.vifType == KCP_VIF_TYPE_HXKNIC) {
      CFGAGENT_LOG(LEVEL_INFO, "skip hxknic for L3SPAN");
      continue;
    }
    const std::string& sw = entry.logicalSwitchId;
    const auto has = [&sw](const std::list<std::string>& l) { return std::find(l.begin(), l.end(), sw) != l.end(); };
    if (has(added) || has(removed)) RebuildMirrorTable(portId, update);
  }
}

// ---- session handlers ---------------------------------------------------------------------------------

bool MarrowPropConvertor::HandleLSPMirrorSessionUpdate(const Uuid& id, const Operation& op, const PropertyType&,
                                                       const std::string& value, MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Got logical port mirror session update");
  if (value.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "Property value cannot be empty for port mirroring").tag("errorCode:LCP00001");
    return false;
  }
  v::PortMirrorSessionMsg m;
  m.ParsePartialFromString(value);
  std::set<std::string> sources;
  for (const v::LogicalPortMirrorSessionMsg& s : m.logical_port_mirror_session()) {
    // Sources that are not known here are left out, as their tables are not built on this host.
    if (IsKnownLogicalPort(s.source_port_id())) sources.insert(UuidMsgToString(s.source_port_id()));
  }
  // Runs before the return below because this host may hold only the destination, in which case
  // there are no sources but the dispatcher still has to follow the session.
  UpdateLlspanDispatcher(id.ToString(), op, m);
  if (sources.empty()) return false;
  UpdateMirrorSessionPorts(sources, id.ToString(), op, update, false);
  return true;
}

bool MarrowPropConvertor::HandleLSPRSPANSrcMirrorSessionUpdate(const Uuid& id, const Operation& op,
                                                               const PropertyType&, const std::string& value,
                                                               MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Got RMirror src logical port mirror session update");
  if (value.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "Property value cannot be empty for rspan src port mirroring")
        .tag("errorCode:LCP00001");
    return false;
  }
  v::PortMirrorSessionMsg m;
  m.ParsePartialFromString(value);
  std::set<std::string> ports;
  for (const auto& s : m.rspan_src_mirror_session()) ports.insert(UuidMsgToString(s.source_port_id()));
  UpdateMirrorSessionPorts(ports, id.ToString(), op, update, false);
  return true;
}

bool MarrowPropConvertor::HandleLSPRSPANDstMirrorSessionUpdate(const Uuid& id, const Operation& op,
                                                               const PropertyType&, const std::string& value,
                                                               MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Got RMirror dst logical port mirror session update");
  if (value.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "Property value cannot be empty for rspan dst port mirroring")
        .tag("errorCode:LCP00001");
    return false;
  }
  v::PortMirrorSessionMsg m;
  m.ParsePartialFromString(value);
  std::set<std::string> ports;
  for (const auto& s : m.rspan_dest_mirror_session()) ports.insert(UuidMsgToString(s.destination_port_id()));
  // The last argument also enters the ports in `mirrorDestinationPorts_`, where
  // BuildPortMirrorSessionsUpdate looks for RSPAN destination sessions.
  UpdateMirrorSessionPorts(ports, id.ToString(), op, update, true);
  return true;
}

bool MarrowPropConvertor::HandleLSPL3SPANMirrorSessionUpdate(const Uuid& id, const Operation& op,
                                                             const PropertyType&, const std::string& value,
                                                             MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Got L3Span mirror session update");
  if (value.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "Property value cannot be empty for l3span port mirroring").tag("errorCode:LCP00001");
    return false;
  }
  v::PortMirrorSessionMsg m;
  m.ParsePartialFromString(value);
  std::set<std::string> ports, switches;
  for (const auto& s : m.l3span_mirror_session()) {
    // An entry may name a port, a switch or both. Without the presence tests an unset id would be
    // entered as if it were a real one.
    if (s.has_source_port_id()) ports.insert(UuidMsgToString(s.source_port_id()));
    if (s.has_source_switch_id()) switches.insert(UuidMsgToString(s.source_switch_id()));
  }
  UpdateMirrorSessionPorts(ports, id.ToString(), op, update, false);
  // A port touched by both calls is rebuilt here again, now with both maps up to date.
  UpdateMirrorSessionSwitches(switches, id.ToString(), op, update);
  return true;
}

bool MarrowPropConvertor::HandleLSPMirrorTargetUpdate(const Uuid& id, const Operation&, const PropertyType&,
                                                      const std::string& value, MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Mirror targets: Update for logical port [%1]", id.ToString());
  if (value.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "Property value cannot be empty for port mirroring").tag("errorCode:LCP00001");
    return false;
  }
  // The value is only tested for being empty; the build reads the targets from the config table,
  // which must already hold the new ones.
  RebuildMirrorTable(id.ToString(), update);
  return true;
}

// Runs the stored sessions that name this port, as source or destination, through the update
// handler again. This matters when a port becomes known after its session came, since that handler
// leaves out unknown sources.
void MarrowPropConvertor::ReapplyPortMirrorSessions(const std::string& portId) {
  StateCacheConfigTable::RowList rows;
  if (!configTable_->QueryDesiredPropertyByType(PORT_MIRROR_SESSION, PMS_LOGICAL_PORT_MIRROR_SESSION, rows)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "PMS_LOGICAL_PORT_MIRROR_SESSION property doesn't exist!");
    return;
  }
  for (const ConfigTableRow& row : rows) {
    v::PortMirrorSessionMsg m;
    m.ParsePartialFromString(row.propertyValue);
    bool names = false;
    for (const auto& s : m.logical_port_mirror_session()) {
      names = names || UuidMsgToString(s.source_port_id()) == portId ||
              UuidMsgToString(s.destination_port_id()) == portId;
    }
    if (!names) continue;
    UuidMsg sid;
    sid.ParsePartialFromString(row.objectId);
    // A fresh update for each session, sent on its own and only if the handler reports something
    // to send.
    MarrowEntityUpdate update;
    if (HandleLSPMirrorSessionUpdate(Uuid(sid), OPERATION_UPDATE, PMS_LOGICAL_PORT_MIRROR_SESSION,
                                     row.propertyValue, update)) {
      kcpConvertor_.SendUpdate(update);
    }
  }
}

// ---- logical local SPAN dispatcher ---------------------------------------------------------------------

void MarrowPropConvertor::UpdateLlspanDispatcher(const std::string& sessionId, uint32_t operation,
                                                 const v::PortMirrorSessionMsg& m) {
  // The first entry decides for the whole session whether it is a logical local one.
  if (m.logical_port_mirror_session_size() == 0 || !m.logical_port_mirror_session(0).logical_lspan()) return;
  bool allSourcesLocal = true, dstLocal = false, anyLocal = false, exist = false;
  UuidMsg localPort;
  for (const v::LogicalPortMirrorSessionMsg& s : m.logical_port_mirror_session()) {
    if (IsKnownLogicalPort(s.source_port_id())) {
      anyLocal = true;
      // Remembers the last known port of either side; any of them serves to find the host switch
      // below.
      localPort = s.source_port_id();
    } else {
      allSourcesLocal = false;
    }
    if (IsKnownLogicalPort(s.destination_port_id())) {
      anyLocal = dstLocal = true;
      localPort = s.destination_port_id();
    }
    // The dispatcher is wanted when a destination is known here and some source is not. With
    // entries A to D and B to D, where A and D are known and B is not, the second entry settles
    // it. If all sources are known, `exist` stays false and the session is taken off the switch.
    if (dstLocal && !allSourcesLocal) {
      exist = true;
      break;
    }
  }
  CFGAGENT_LOG(LEVEL_INFO, "LLSPAN: srcLocalPort:%1, dstLocalPort:%2, existLocalPort:%3, exist:%4", allSourcesLocal,
               dstLocal, anyLocal, exist);
  // With no known port left there is nothing to look the host switch up by, so it is found through
  // the stored session ids.
  if (!anyLocal) {
    for (const auto& [hostSwitch, sessions] : llspanSessions_) {
      if (std::find(sessions.begin(), sessions.end(), sessionId) == sessions.end()) continue;
      const std::string sw = hostSwitch;  // the entry may go
      // The last argument must be true, because UpdateLlspanSession ignores a delete that comes
      // with false. The return after it matters too: the call may erase the entry this loop stands
      // on.
      UpdateLlspanSession(sw, sessionId, OPERATION_DELETE, true);
      return;
    }
    return;
  }
  std::string hostSwitch;
  if (configTable_->GetHostSwitchOfLogicalPort(localPort.SerializeAsString(), hostSwitch)) {
    UpdateLlspanSession(hostSwitch, sessionId, operation, exist);
  }
}

// Keeps the sessions of each host switch and switches the dispatcher with them. An update with
// `enable` adds the session; a delete with `enable`, or any other operation without it, removes
// it; a delete without `enable` does nothing.
void MarrowPropConvertor::UpdateLlspanSession(const std::string& hostSwitchId, const std::string& sessionId,
                                              uint32_t operation, bool enable) {
  if (operation == OPERATION_DELETE && !enable) return;
  if (operation == OPERATION_DELETE || !enable) {
    auto it = llspanSessions_.find(hostSwitchId);
    if (it == llspanSessions_.end()) return;
    auto at = std::find(it->second.begin(), it->second.end(), sessionId);
    if (at == it->second.end()) return;
    it->second.erase(at);
    // The dispatcher serves all sessions of the switch, so it goes off only with the last one.
    // `hostSwitchId` is used after the erase and must not refer to the erased key, which is why
    // the caller passes a copy.
    if (it->second.empty()) {
      llspanSessions_.erase(it);
      SendLlspanDispatcher(hostSwitchId, false);
    }
    return;
  }
  if (operation != OPERATION_UPDATE) return;
  auto& list = llspanSessions_[hostSwitchId];
  if (std::find(list.begin(), list.end(), sessionId) == list.end()) list.push_back(sessionId);
  // Sent on each update, also when the session was listed already.
  SendLlspanDispatcher(hostSwitchId, true);
}

void MarrowPropConvertor::AddLlspanDispatcherRecord(const std::string& hostSwitchId, bool enable,
                                                    std::list<GnsPropertyItem>& records) {
  CFGAGENT_LOG(LEVEL_INFO, "LLSPAN: switchid:%1, mirrorDispatch:%2", hostSwitchId, enable ? 1 : 0);
  const uint8_t on = enable ? 1 : 0;
  records.push_back(MakeGnsPropertyItem(hostSwitchId, kGnsLlspanDispatcher, &on, 1));
}

void MarrowPropConvertor::SendLlspanDispatcher(const std::string& hostSwitchId, bool enable) {
  std::list<GnsPropertyItem> records;
  AddLlspanDispatcherRecord(hostSwitchId, enable, records);
  // Turning off sends a delete operation whose record still carries the byte 0.
  kcpConvertor_.SendGnsPropertyUpdate(enable ? KCP_OP_UPDATE : KCP_OP_DELETE, records);
}

void MarrowPropConvertor::AddAllLlspanDispatcherRecords(std::list<GnsPropertyItem>& records) {
  // Entries without sessions are erased, so each switch in the map has its dispatcher on.
  for (const auto& [hostSwitch, sessions] : llspanSessions_) AddLlspanDispatcherRecord(hostSwitch, true, records);
}

// ---- uplink sessions -----------------------------------------------------------------------------------------

bool MarrowPropConvertor::HandleUplinkMirrorSessionUpdate(const Uuid& id, const Operation& op, const PropertyType&,
                                                          const std::string& value, MarrowEntityUpdate&) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Got uplink mirror session update");
  const std::string sessionId = id.ToString();
  v::PortMirrorSessionMsg m;
  m.ParsePartialFromString(value);
  // The host switch is derived from the first entry's uplink, for a delete as well, so a delete
  // has to carry the session's value and the uplink must still be in the cache.
  auto nic = m.uplink_port_mirror_session_size() > 0
                 ? uplinkCache_.find(m.uplink_port_mirror_session(0).source_pnic())
                 : uplinkCache_.end();
  if (nic == uplinkCache_.end()) {
    CFGAGENT_LOG(LEVEL_WARN, "Did not find source pnic corresponding vswitch, SessionID: %1", sessionId);
    return false;
  }
  const std::string hostSwitch = nic->second.switchId;
  if (op != OPERATION_DELETE) {
    // Built anew on each update, so nothing of the old session remains. Uplinks and ports add up
    // over the entries, while direction, snap length and encapsulation come from the last one.
    UplinkMirrorSession s;
    for (const auto& u : m.uplink_port_mirror_session()) {
      s.sourceNics.insert(u.source_pnic());
      s.destinationPorts.insert(UuidMsgToString(u.destination_port_id()));
      s.direction = u.direction();
      s.snapLen = u.snap_length();
      s.encapsulated = u.encapsulated();
    }
    s.filters.assign(m.mirror_filter().begin(), m.mirror_filter().end());
    uplinkMirrorSessions_[hostSwitch][sessionId] = std::move(s);
    SendUplinkMirrorSessions(hostSwitch, KCP_OP_UPDATE);
    // False here is not a failure: the table goes out through SendUplinkMirrorSessions, and the
    // caller's update stays unused.
    return false;
  }
  auto sw = uplinkMirrorSessions_.find(hostSwitch);
  if (sw == uplinkMirrorSessions_.end()) {
    CFGAGENT_LOG(LEVEL_WARN, "Did not find uplink corresponding vswitch, SessionID: %1", sessionId);
    return false;
  }
  if (sw->second.erase(sessionId) == 0) {
    CFGAGENT_LOG(LEVEL_WARN, "Did not find uplink session %1", sessionId);
    return false;
  }
  if (sw->second.empty()) uplinkMirrorSessions_.erase(sw);
  // Removing a session is still sent as an update, because the property holds the sessions of the
  // whole host switch and the remaining ones must stay.
  SendUplinkMirrorSessions(hostSwitch, KCP_OP_UPDATE);
  return false;
}

// Builds the whole table of one host switch from the stored sessions. A switch without any is fine
// and gives an empty property.
void MarrowPropConvertor::AddUplinkMirrorSessionRecord(const std::string& hostSwitchId,
                                                       std::list<GnsPropertyItem>& records) {
  MirrorTable table;
  auto sw = uplinkMirrorSessions_.find(hostSwitchId);
  if (sw != uplinkMirrorSessions_.end()) {
    for (const auto& [sessionId, s] : sw->second) {
      // Uplinks are turned into aliases at build time, so the table follows the present cache.
      // Uplinks no longer in it are passed over, and a session left with none is skipped.
      std::set<std::string> aliases;
      for (const std::string& nic : s.sourceNics) {
        auto it = uplinkCache_.find(nic);
        if (it != uplinkCache_.end()) aliases.insert(it->second.alias);
      }
      if (aliases.empty()) continue;
      SessionFields f;
      f.sid = sessionId;
      f.dname = "LocalUplinkSpan-" + sessionId;
      f.type = kTypeZVPort;
      f.snapLen = SnapLen(s.snapLen);
      f.uplinkFilter = s.encapsulated ? 5 : 1;
      std::vector<Entity> dst, in, out;
      for (const std::string& p : s.destinationPorts) dst.push_back(NameEntity(kEntZVPort, p, 47));
      for (const std::string& a : aliases) {
        // The sources are uplinks, but they are entered by alias with the port entity type and its
        // limit of 47 bytes, not as uplink entities.
        if (Rx(s.direction)) in.push_back(NameEntity(kEntZVPort, a, 47));
        if (Tx(s.direction)) out.push_back(NameEntity(kEntZVPort, a, 47));
      }
      table.AddSession(f, dst, in, out);
      // AddFilters takes the protobuf container, so the stored filters are copied into one for the
      // call.
      google::protobuf::RepeatedPtrField<v::PortMirrorFilterMsg> filters(s.filters.begin(), s.filters.end());
      table.AddFilters(filters);
    }
  }
  table.Report("host switch " + hostSwitchId);
  if (table.empty()) {
    // An empty property stands for no sessions, as in the port tables, and takes the place of the
    // earlier table.
    records.push_back(MakeGnsPropertyItem(hostSwitchId, kGnsUplinkMirrorSessions, nullptr, 0));
    return;
  }
  const std::string t = table.Bytes();
  records.push_back(MakeGnsPropertyItem(hostSwitchId, kGnsUplinkMirrorSessions, t.data(), t.size()));
}

void MarrowPropConvertor::AddAllUplinkMirrorSessionRecords(std::list<GnsPropertyItem>& records) {
  for (const auto& [hostSwitch, sessions] : uplinkMirrorSessions_) AddUplinkMirrorSessionRecord(hostSwitch, records);
}

}  // namespace CfgAgent
