// Store rules through the firewall's conversion: the rule-library rules a
// store rule becomes, as text and as the records the kernel receives, the
// containers the record keeps for them, and the rules it refuses or drops.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "agents/config/dfw/dfw_rule.h"
#include "agents/config/dfw/dfw_rule_builder.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"
#include "common/testing/hex.h"
#include "common/testing/log_capture.h"
#include "lumofw/exceptions.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/lumofw.h"
#include "lumofw/rule_builder.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
namespace fw = talvor::ozn::firewall;
using LumoFirewall::CLumoFWAddress;
using LumoFirewall::CLumoFWL7Attribute;

// Left half shared by the ids of these tests, so the helpers below take just the right half.
constexpr uint64_t kLeft = 0x1111111111111111ull;
// The expected texts spell this number out, both as "rule 17" and in the composite names rsrc17,
// rdst17 and rsid17. A change here must be carried into them.
constexpr uint32_t kRuleId = 17;

// Fills an id in place, so it works on a mutable_ field as well as on an entry just added to a
// repeated one.
template <class Uuid>
void SetId(Uuid* id, uint64_t n) {
  id->set_left(kLeft);
  id->set_right(n);
}

// Container ids of the fixture.
enum : uint64_t { kWeb = 1, kDb = 2, kAppHttp = 3, kAppDns = 4, kSchedule = 5, kUsers = 6, kAdmins = 7, kGone = 99 };

// The object cache's containers as rules see them: members made from text,
// and composites equal when kind, container ids and literals are.
class Containers : public DfwRuleContainers, public DfwCompositeRegistry {
 public:
  // A map entry comes into being with its first member, so a container that is found has at least
  // one address or attribute. kGone gets none and is therefore unknown to the lookups.
  Containers() {
    addAddresses(kWeb, {"192.168.1.1", "192.168.1.2"});
    addAddresses(kDb, {"192.168.2.0/24"});
    addAttribute(kAppHttp, new CLumoFWL7Attribute(LumoFirewall::FW_ATTR_APP_ID, std::string("APP_HTTP"), 0));
    addAttribute(kAppDns, new CLumoFWL7Attribute(LumoFirewall::FW_ATTR_APP_ID, std::string("APP_DNS"), 0));
    addAttribute(kSchedule, new CLumoFWL7Attribute(LumoFirewall::FW_ATTR_TB_DOW_ID, 1ul, 0));
    addAttribute(kUsers, new CLumoFWL7Attribute(LumoFirewall::FW_ATTR_WIN_SID, std::string("S-1-5-21-1"), 0));
    addAttribute(kAdmins, new CLumoFWL7Attribute(LumoFirewall::FW_ATTR_WIN_SID, std::string("S-1-5-21-2"), 0));
  }

  // Known and empty are different answers: kWeb has no attributes, yet the result is true with
  // nothing inserted. The set receives bare pointers to members that this object owns, so it must
  // outlive the records built from it.
  bool findAttributes(uint64_t left, uint64_t right, DfwAttributeSet& attributes) const override {
    auto found = members_.find(MakeContainerId(left, right));
    if (found == members_.end()) return false;
    for (auto& a : found->second.attributes) attributes.insert(a.get());
    return true;
  }
  // Unknown ids are skipped, and one known id is enough for success: {kWeb, kGone} gives true and
  // two addresses, while {kGone} or an empty set gives false. A known container without addresses
  // still counts as known.
  bool collectAddresses(const DfwContainerIds& ids, DfwAddressSet& addresses) const override {
    size_t known = 0;
    for (const DfwContainerId& id : ids) {
      auto found = members_.find(id);
      if (found == members_.end()) continue;
      ++known;
      for (auto& a : found->second.addresses) addresses.insert(a.get());
    }
    return known > 0;
  }
  // Follows the same rule as the addresses: false means that no id was known, not that no
  // attribute was found.
  bool collectAttributes(const DfwContainerIds& ids, DfwAttributeSet& attributes) const override {
    size_t known = 0;
    for (const DfwContainerId& id : ids) {
      auto found = members_.find(id);
      if (found == members_.end()) continue;
      ++known;
      for (auto& a : found->second.attributes) attributes.insert(a.get());
    }
    return known > 0;
  }
  // The fixture is its own registry, so rules built with the same object see one another's
  // composites, and a new object starts with none.
  DfwCompositeRegistry& registry() override { return *this; }

  // Returns true when the composite is new and now registered under the given name, false when an
  // equal one exists, whose name then goes to existing. The key holds sets, so the order of
  // containers and literals does not matter. Negation is not part of the key either.
  bool matchOrCreateAddressSpec(const std::string& name, const fw::LcpAddressSpecMsg& match,
                                std::string& existing) override {
    Key key{1, {}, {}};
    for (const auto& id : match.container()) std::get<1>(key).insert(MakeContainerId(id.left(), id.right()));
    // The serialized form takes in the prefix length, so one network address with two different
    // prefixes counts as two literals.
    for (const auto& ip : match.ip_address()) std::get<2>(key).insert(ip.SerializeAsString());
    for (const auto& mac : match.mac_address()) std::get<2>(key).insert(mac.SerializeAsString());
    return matchOrCreate(name, key, existing);
  }
  bool matchOrCreateExtendedSource(const std::string& name, const fw::ExtendedSourceSpecMsg& match,
                                   std::string& existing) override {
    // Kind 2 keeps an extended source from matching an address composite, kind 1, that lists the
    // same containers.
    Key key{2, {}, {}};
    for (const auto& id : match.container()) std::get<1>(key).insert(MakeContainerId(id.left(), id.right()));
    return matchOrCreate(name, key, existing);
  }

  // Maps each composite's name to its kind, 1 for addresses and 2 for extended sources, so a test
  // can tell how many were really registered.
  std::map<std::string, int> compositeKinds() const {
    std::map<std::string, int> kinds;
    for (const auto& [name, key] : composites_) kinds[name] = std::get<0>(key);
    return kinds;
  }

 private:
  using Key = std::tuple<int, DfwContainerIds, std::set<std::string>>;
  // Sole owner of the members; the sets handed to the rules point into these vectors.
  struct Members {
    std::vector<std::unique_ptr<CLumoFWAddress>> addresses;
    std::vector<std::unique_ptr<CLumoFWL7Attribute>> attributes;
  };

  void addAddresses(uint64_t n, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
      // A slash in the text selects the CIDR class. The cast gives the conditional a common base
      // type, since the two pointer classes do not convert to each other.
      CLumoFWAddress* a = std::string(text).find('/') == std::string::npos
                              ? static_cast<CLumoFWAddress*>(new LumoFirewall::CLumoFWAddressIPv4(text, false))
                              : new LumoFirewall::CLumoFWAddressIPv4CIDR(text, false);
      members_[MakeContainerId(kLeft, n)].addresses.emplace_back(a);
    }
  }
  // Takes ownership of the attribute passed in.
  void addAttribute(uint64_t n, CLumoFWL7Attribute* a) {
    members_[MakeContainerId(kLeft, n)].attributes.emplace_back(a);
  }
  // Compares by key, not by name, so a match may carry the name of another rule's composite. When
  // nothing matches, existing is left untouched.
  bool matchOrCreate(const std::string& name, const Key& key, std::string& existing) {
    for (const auto& [known, knownKey] : composites_) {
      if (knownKey == key) {
        existing = known;
        return false;
      }
    }
    composites_[name] = key;
    return true;
  }

  std::map<DfwContainerId, Members> members_;
  std::map<std::string, Key> composites_;
};

// The plain rule the cases start from: any to any, both directions, accepted, with no protocol
// entry. A case changes just what it is about. The uuid 0x5eed is checked again where refused
// rules are tested.
v::RuleMsg StoreRule() {
  v::RuleMsg rule;
  SetId(rule.mutable_uuid(), 0x5eed);
  rule.set_id(kRuleId);
  rule.set_priority(1000);
  SetId(rule.mutable_section_id(), 0x5ec);
  rule.set_type(v::RT_LAYER3);
  rule.set_action(v::RA_PASS);
  rule.set_direction(v::RD_BOTH);
  return rule;
}

// The store row as the message cache keeps it.
std::unique_ptr<LcpFirewallMsg> Converted(const v::RuleMsg& stored) {
  // Serializing and parsing again sends the rule through the store decoder, so the conversion
  // under test gets the message class it works on, not the store's. A failed parse is recorded but
  // does not end the test here.
  std::unique_ptr<LcpFirewallMsg> message;
  EXPECT_EQ(parseStoreObject(RULE, stored.SerializeAsString(), message), ParseResult::OK);
  return message;
}

// One line per library rule in the order the record holds them, so the comparisons also fix the
// order of the rules.
std::string RuleTexts(const DfwRule& record) {
  std::string text;
  for (LumoFirewall::CLumoFWRule* rule : record.rules) text += rule->toString() + "\n";
  return text;
}

// The record's containers with their members, and what it applies to.
std::string RecordText(const DfwRule& record) {
  std::string text;
  for (const auto& [name, members] : record.containerCache) {
    // Sorting the members by their text makes the result independent of the order in which the
    // record keeps them. Two members with equal text would show once.
    std::set<std::string> names;
    for (LumoFirewall::ILumoFWObject* member : *members) names.insert(member->toString());
    text += name + " {";
    for (const std::string& member : names) text += " " + member;
    text += " }\n";
  }
  for (const std::string& lsp : record.appliedLsps) text += "applied to lsp " + lsp + "\n";
  for (const DfwContainerId& id : record.appliedContainers) {
    text += "applied to container " + ContainerIdText(id) + "\n";
  }
  return text;
}

// Turns a rule into the hex of its kernel record and checks on the way that the record can be read
// back. The checks are nonfatal, so the hex is returned even when one of them fails.
std::string RecordHex(LumoFirewall::CLumoFWRule& rule) {
  FWRule_ record;
  unsigned written = 0;
  EXPECT_TRUE(rule.toMessage(&record, sizeof record, &written));
  // The library must report the full record size, since the hex below covers all of it.
  EXPECT_EQ(written, sizeof record);
  const std::string hex = ozn::testing::ToHex(reinterpret_cast<const uint8_t*>(&record), sizeof record);
  // The library's own reader gives the same record back; of a gateway it
  // keeps the application, not the transport.
  std::unique_ptr<LumoFirewall::CLumoFWRule> back(LumoFirewall::CLumoFWRuleFactory::newFromMsgBuf(&record));
  EXPECT_TRUE(back != nullptr);
  // A rule with a dynamic action is compared by its text, because its record read back need not
  // give the same bytes. For the others the rule read back is written out once more and must give
  // identical hex.
  if (back && rule.action().dynamic()) {
    EXPECT_EQ(back->toString(), rule.toString());
  } else if (back) {
    FWRule_ again;
    EXPECT_TRUE(back->toMessage(&again, sizeof again, &written));
    EXPECT_EQ(ozn::testing::ToHex(reinterpret_cast<const uint8_t*>(&again), sizeof again), hex);
  }
  return hex;
}

// golden/rule_records.hex: "# case" lines, each followed by the hex of the
// case's rule records, one record a line.
std::map<std::string, std::vector<std::string>> GoldenRecords() {
  // A missing file gives an empty map, which lets the golden file be written from nothing; without
  // writing, the first case then fails to find its entry.
  std::map<std::string, std::vector<std::string>> records;
  std::ifstream in(std::string(DFW_GOLDEN_DIR) + "/rule_records.hex");
  std::string line, current;
  while (std::getline(in, line)) {
    // The heading line must be skipped here: it does not begin with "# ", so it would otherwise be
    // stored as a record under whichever case is current.
    if (line.rfind("##", 0) == 0) continue;
    if (line.rfind("# ", 0) == 0) {
      current = line.substr(2);
      // Creates the entry even if no record follows, so a case without rules is found and compared
      // with an empty list.
      records[current];
    } else if (!line.empty()) {
      records[current].push_back(line);
    }
  }
  return records;
}

std::string Uuid(uint64_t n) { return UuidToText(kLeft, n); }

// The field what is also the case's key in the golden file, so a renamed case needs that file
// written anew. A null section function means the rule is built without a section; an empty
// function passes a default section, which is a different input.
struct GoldenCase {
  const char* what;
  std::function<void(v::RuleMsg&)> fill;
  std::function<void(DfwRuleSection&)> section;
  // The text of the library rules expected, one a line and in order.
  std::string rules;
  // The containers and applied-to entries expected, in the form RecordText gives; empty when the
  // record keeps neither.
  std::string record;
};

// Adds a new entry at each call, so Ip(r, 6) twice makes two tcp entries. The pointer returned
// lets the caller fill in ports, flags or a gateway.
v::ProtocolSpecMsg* Ip(v::RuleMsg& r, uint32_t number) {
  auto* p = r.add_protocol();
  p->set_ip_protocol(number);
  return p;
}
// An end of 0 leaves the field unset: {80, 0} is a bare start, whereas {5201, 5201} sends a range
// whose two ends are equal. The inverse flag applies to the whole set, not to one range.
void Ports(v::PortSetMsg* set, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges, bool inverse = false) {
  if (inverse) set->set_inverse(true);
  for (auto [start, end] : ranges) {
    auto* r = set->add_range();
    r->set_start(start);
    if (end != 0) r->set_end(end);
  }
}
void V4(v::AddressSpecMsg* match, uint32_t address, int prefix = -1) {
  auto* ip = match->add_ip_address();
  ip->set_ipv4(address);
  if (prefix >= 0) ip->set_prefix_length(static_cast<uint32_t>(prefix));
}
// The bytes are passed on without a length check, which the refused cases rely on to send
// addresses that are too short.
void V6(v::AddressSpecMsg* match, const std::string& bytes, int prefix = -1) {
  auto* ip = match->add_ip_address();
  ip->set_ipv6(bytes);
  if (prefix >= 0) ip->set_prefix_length(static_cast<uint32_t>(prefix));
}
// The number reads like the written address: 0xaabbccddeeff is aa:bb:cc:dd:ee:ff.
void Mac(v::AddressSpecMsg* match, uint64_t mac) { match->add_mac_address()->set_mac(mac); }
void Container(v::AddressSpecMsg* match, uint64_t n) { SetId(match->add_container(), n); }

// The length is given because the literal contains zero bytes; without it the string would end
// after the first four.
const std::string kV6Net("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\0", 16);

// Three protocol entries by two context profiles: the first profile with
// every entry, then the second.
std::string ProfileRules() {
  // Two profiles by three services make six rules. The extended source and the schedule are the
  // same in all six.
  std::string text;
  for (uint64_t profile : {kAppHttp, kAppDns}) {
    for (const char* service : {"tcp from any to any port 80", "udp from any to any port 53", "icmp from any to any"}) {
      text += std::string("rule 17 at 0 inout protocol ") + service + " with extended src " + Uuid(kUsers) +
              " with attribute profile " + Uuid(profile) + " with time attribute profile " + Uuid(kSchedule) +
              " accept active;\n";
    }
  }
  return text;
}

// Each case fills the plain store rule, sets up a section where it needs one, and states the texts
// expected. The kernel bytes are not here but in the golden file.
const GoldenCase kGolden[] = {
    {"layer 3 tcp to a container, negated port range, flags, applied-to",
     [](v::RuleMsg& r) {
       r.set_direction(v::RD_IN);
       r.set_ether_type(v::ET_IPV4);
       auto* tcp = Ip(r, 6);
       // Mask 18 and value 2 come out as "flag 0x0002" in the rule text.
       tcp->mutable_tcp_flags()->set_tcp_flags_mask(18);
       tcp->mutable_tcp_flags()->set_tcp_flags_value(2);
       Ports(tcp->mutable_dst_ports(), {{1000, 2000}}, true);
       V4(r.mutable_from_address(), 0x0a010000, 16);
       // A lone container is named in the rule by its own uuid; no composite is made for it.
       Container(r.mutable_to_address(), kWeb);
       r.set_enable_log(true);
       // What the rule applies to does not show in the rule text, only in the record's text.
       SetId(r.mutable_applied_to()->add_logical_switch_port(), 0x15);
       SetId(r.mutable_applied_to()->add_container(), kDb);
     },
     [](DfwRuleSection& s) {
       // The name src1 becomes "for bucket filter 1". The category set below does not appear in
       // the rule text.
       s.bucketName = "src1";
       s.hasCategoryId = true;
       s.categoryId = 300;
       s.categoryName = "apps";
     },
     "rule 17 at 0 in inet protocol tcp flag 0x0002 from ip 10.1.0.0/16 to addrset " + Uuid(kWeb) +
         " not port 1000-2000 for bucket filter 1 accept with log;\n",
     Uuid(kWeb) + " { ip 192.168.1.1 ip 192.168.1.2 }\n"
     "applied to lsp " + Uuid(0x15) + "\n"
     "applied to container " + Uuid(kDb) + "\n"},
    {"layer 2 from a MAC to two negated MACs, gateway ignored",
     [](v::RuleMsg& r) {
       r.set_type(v::RT_LAYER2);
       r.set_action(v::RA_DROP);
       r.set_direction(v::RD_OUT);
       auto* arp = r.add_protocol();
       // 2054 is 0x0806, the form in which the expected text shows it.
       arp->mutable_ether()->set_type(2054);
       // The gateway leaves no trace: the rule ends in plain "drop" without an "as ftp".
       arp->set_alg(v::ALGS_FTP);
       Mac(r.mutable_from_address(), 0xaabbccddeeffull);
       // Two literals on one side need a composite, named rdst17 after the side and the rule id,
       // while the single source MAC stays inline.
       Mac(r.mutable_to_address(), 0x020000000001ull);
       Mac(r.mutable_to_address(), 0x020000000002ull);
       // Negation belongs to the rule's reference, "not addrset rdst17"; the composite's members
       // are the same as without it.
       r.mutable_to_address()->set_negate(true);
     },
     nullptr,
     "rule 17 at 0 out ethertype 0x0806 from mac aa:bb:cc:dd:ee:ff to not addrset rdst17 drop;\n",
     "rdst17 { mac 02:00:00:00:00:01 mac 02:00:00:00:00:02 }\n"},
    {"services: udp ports, icmp type and code, bare icmpv6, stateless, tagged",
     [](v::RuleMsg& r) {
       r.set_action(v::RA_REJECT);
       auto* udp = Ip(r, 17);
       // The single "not" covers the whole list. In the text the range 5000-5100 comes before port
       // 53, although 53 was added first.
       Ports(udp->mutable_dst_ports(), {{53, 0}, {5000, 5100}}, true);
       Ports(udp->mutable_src_ports(), {{80, 0}});
       auto* icmp = Ip(r, 1);
       icmp->mutable_icmp()->set_icmp_type(8);
       // Code 0 is set explicitly and must come out as "8:0"; the icmpv6 entry below sets neither
       // type nor code and prints none.
       icmp->mutable_icmp()->set_icmp_code(0);
       Ip(r, 58);
       // One flag reaches all three rules, but the icmp rule with a type shows it inside the
       // braces next to the typecode.
       r.set_is_stateful(false);
       r.set_tag("services");
     },
     nullptr,
     "rule 17 at 0 inout protocol udp stateless from any port 80 to any not port {5000-5100, 53} "
     "reject tag 'services';\n"
     "rule 17 at 0 inout protocol icmp with {typecode 8:0, stateless} from any to any reject tag 'services';\n"
     "rule 17 at 0 inout protocol ipv6-icmp stateless from any to any reject tag 'services';\n",
     ""},
    {"ranges of one port, alone and among others",
     [](v::RuleMsg& r) {
       // A range whose ends are equal must print as one port, just as a start without an end does,
       // both alone and inside a list.
       Ports(Ip(r, 6)->mutable_dst_ports(), {{5201, 5201}});
       Ports(Ip(r, 17)->mutable_dst_ports(), {{53, 53}, {5000, 5100}});
     },
     nullptr,
     "rule 17 at 0 inout protocol tcp from any to any port 5201 accept;\n"
     "rule 17 at 0 inout protocol udp from any to any port {5000-5100, 53} accept;\n",
     ""},
    {"three protocols by two context profiles, scheduled, extended source",
     [](v::RuleMsg& r) {
       Ports(Ip(r, 6)->mutable_dst_ports(), {{80, 0}});
       Ports(Ip(r, 17)->mutable_dst_ports(), {{53, 0}});
       Ip(r, 1);
       // Each profile multiplies the rules: the three protocol entries are first written with
       // APP_HTTP and then again with APP_DNS.
       SetId(r.add_ctx_profile_id(), kAppHttp);
       SetId(r.add_ctx_profile_id(), kAppDns);
       // A single container as extended source keeps its own uuid in the rule, unlike the pair in
       // the next case.
       SetId(r.mutable_extended_source()->add_container(), kUsers);
     },
     [](DfwRuleSection& s) {
       // The schedule comes from the section, not from the store rule, yet it shows in all six
       // rules and its container is kept in the record.
       s.hasScheduler = true;
       s.schedulerLeft = kLeft;
       s.schedulerRight = kSchedule;
     },
     ProfileRules(),
     Uuid(kAppHttp) + " { APP_ID : APP_HTTP }\n" +
     Uuid(kAppDns) + " { APP_ID : APP_DNS }\n" +
     Uuid(kSchedule) + " { TB_DOW_ID : MONDAY }\n" +
     Uuid(kUsers) + " { WIN_SID : S-1-5-21-1 }\n"},
    {"negated composite source of containers and a literal, two-container extended source",
     [](v::RuleMsg& r) {
       Container(r.mutable_from_address(), kWeb);
       Container(r.mutable_from_address(), kDb);
       V4(r.mutable_from_address(), 0x0a000009);
       r.mutable_from_address()->set_negate(true);
       // Two extended source containers need a composite as well, named rsid17 to stay apart from
       // the address composite rsrc17 of the same rule.
       SetId(r.mutable_extended_source()->add_container(), kUsers);
       SetId(r.mutable_extended_source()->add_container(), kAdmins);
     },
     nullptr,
     "rule 17 at 0 inout protocol any from not addrset rsrc17 to any with extended src rsid17 accept;\n",
     "rsid17 { WIN_SID : S-1-5-21-1 WIN_SID : S-1-5-21-2 }\n"
     "rsrc17 { ip 10.0.0.9 ip 192.168.1.1 ip 192.168.1.2 ip 192.168.2.0/24 }\n"},
    {"service-insertion policy, IDS profile, IPv6 source",
     [](v::RuleMsg& r) {
       r.set_type(v::RT_L3REDIRECT);
       r.set_action(v::RA_REDIRECTPOLICY);
       r.set_ether_type(v::ET_IPV6);
       SetId(r.mutable_si()->mutable_pelix_policy_id(), 0xabc);
       // The fixture has no container 0x1d5, and still the rule is built and the record stays
       // empty: the profile id is passed on without being looked up.
       SetId(r.add_ids_profile_id(), 0x1d5);
       V6(r.mutable_from_address(), kV6Net, 64);
     },
     nullptr,
     "rule 17 at 0 inout inet6 protocol any from ip 2001:db8::/64 to any with ids profile " + Uuid(0x1d5) +
         " pbr keypolicy " + Uuid(0xabc) + ";\n",
     ""},
    {"load balancer of layer 7",
     [](v::RuleMsg& r) {
       r.set_action(v::RA_LB);
       auto* lb = r.mutable_nat()->mutable_lbspec();
       lb->set_lbtype(v::NAT_LB_L7);
       lb->set_session_idle_tmo(30);
       // The value does not fit 16 bits, and the text shows its low 16 bits: 0x10005 becomes 5.
       lb->set_session_close_tmo(0x10005);
       lb->set_lbopts("sticky");
       Ports(Ip(r, 6)->mutable_dst_ports(), {{80, 0}});
     },
     nullptr,
     "rule 17 at 0 inout protocol tcp from any to any port 80 lb  lbtype L7 lbidletimeout 30 lbclosetimeout 5 "
     "lboptions sticky;\n",
     ""},
    {"allow and continue without a bucket goes to the pre-filter",
     [](v::RuleMsg& r) { r.set_action(v::RA_ALLOW_CONTINUE); }, [](DfwRuleSection&) {}, 
     "rule 17 at 0 inout protocol any from any to any for bucket filter 1 goto_filter;\n",
     ""},
    {"gateways of each protocol entry, TFTP and broadcast ones ignored",
     [](v::RuleMsg& r) {
       // The six entries stay six rules even where two would read the same, as the last two do.
       // Their order follows the entries.
       Ip(r, 6)->set_alg(v::ALGS_FTP);
       Ip(r, 17)->set_alg(v::ALGS_SUNRPCUDP);
       Ip(r, 6)->set_alg(v::ALGS_OracleTNS);
       Ip(r, 6)->set_alg(v::ALGS_MSRPCTCP);
       // An ignored gateway does not drop the entry; the rule remains as a plain udp accept.
       Ip(r, 17)->set_alg(v::ALGS_TFTP);
       Ip(r, 17)->set_alg(v::ALGS_NBNSBroadcast);
     },
     nullptr,
     "rule 17 at 0 inout protocol tcp from any to any accept as ftp;\n"
     "rule 17 at 0 inout protocol udp from any to any accept as sunrpc;\n"
     "rule 17 at 0 inout protocol tcp from any to any accept as oracle;\n"
     "rule 17 at 0 inout protocol tcp from any to any accept as dcerpc;\n"
     "rule 17 at 0 inout protocol udp from any to any accept;\n"
     "rule 17 at 0 inout protocol udp from any to any accept;\n",
     ""},
    {"two tcp entries differing in destination ports",
     [](v::RuleMsg& r) {
       // Entries that differ in nothing but destination ports are merged, so two tcp entries give
       // one rule with the ports {80, 443}.
       Ports(Ip(r, 6)->mutable_dst_ports(), {{80, 0}});
       Ports(Ip(r, 6)->mutable_dst_ports(), {{443, 0}});
       Container(r.mutable_to_address(), kWeb);
     },
     nullptr,
     "rule 17 at 0 inout protocol tcp from any to addrset " + Uuid(kWeb) + " port {80, 443} accept;\n",
     Uuid(kWeb) + " { ip 192.168.1.1 ip 192.168.1.2 }\n"},
};

TEST(DfwRule, StoreRulesBecomeTheseRulesAndRecords) {
  // Setting DFW_WRITE_GOLDEN replaces the record comparison by writing the golden file from the
  // present results. The text comparisons still run, so look at their outcome before keeping a new
  // file.
  const bool write = std::getenv("DFW_WRITE_GOLDEN") != nullptr;
  const auto golden = GoldenRecords();
  std::ostringstream written;
  written << "## The rule records of each case of dfw_rule_test.cc, 952 bytes a line.\n";
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(c.what);
    v::RuleMsg stored = StoreRule();
    c.fill(stored);
    auto message = Converted(stored);
    ASSERT_TRUE(message);
    DfwRuleSection section;
    if (c.section) c.section(section);
    // A fresh fixture for each case keeps composites of one case from matching in the next. It is
    // declared before the record, so it is destroyed after it and the record's member pointers
    // stay valid.
    Containers containers;
    // The section pointer is null unless the case has a section function.
    DfwRule record(c.section ? &section : nullptr, *message, containers);
    EXPECT_TRUE(record.built);
    EXPECT_EQ(RuleTexts(record), c.rules);
    EXPECT_EQ(RecordText(record), c.record);
    std::vector<std::string> hex;
    for (LumoFirewall::CLumoFWRule* rule : record.rules) hex.push_back(RecordHex(*rule));
    written << "# " << c.what << "\n";
    for (const std::string& line : hex) written << line << "\n";
    if (!write) {
      auto found = golden.find(c.what);
      // A case missing from the golden file ends the test here, and the cases after it are not
      // run.
      ASSERT_TRUE(found != golden.end());
      EXPECT_EQ(hex, found->second);
    }
  }
  // Writing waits until all cases have run, so a conversion that stops the loop early leaves the
  // old file as it was.
  if (write) std::ofstream(std::string(DFW_GOLDEN_DIR) + "/rule_records.hex") << written.str();
}

// Equal sources share one composite; each record keeps its own literals.
TEST(DfwRule, RulesWithEqualSourcesShareTheirComposite) {
  Containers containers;
  auto source = [](v::RuleMsg& r, uint64_t first, uint64_t second) {
    Container(r.mutable_from_address(), first);
    Container(r.mutable_from_address(), second);
    V4(r.mutable_from_address(), 0x0a000009);
  };
  v::RuleMsg one = StoreRule(), two = StoreRule();
  source(one, kWeb, kDb);
  // The containers come in the opposite order, which must not keep the two sources from being
  // equal.
  source(two, kDb, kWeb);
  // With another id, a composite of its own would be called rsrc18; the expected text below shows
  // that the second rule refers to rsrc17 instead.
  two.set_id(18);
  auto first = Converted(one), second = Converted(two);
  DfwRule a(nullptr, *first, containers), b(nullptr, *second, containers);
  EXPECT_EQ(RuleTexts(b), "rule 18 at 0 inout protocol any from addrset rsrc17 to any accept;\n");
  EXPECT_EQ(RecordText(a), RecordText(b));
  ASSERT_EQ(a.srcAddresses.size(), 1u);
  ASSERT_EQ(b.srcAddresses.size(), 1u);
  EXPECT_NE(*a.srcAddresses.begin(), *b.srcAddresses.begin());
  // One registered composite of kind 1 proves that the second rule added nothing.
  EXPECT_EQ(containers.compositeKinds(), (std::map<std::string, int>{{"rsrc17", 1}}));
}

// Rules whose containers are all unknown are kept, with no library rule.
TEST(DfwRule, RulesNamingOnlyUnknownContainersHaveNoEffect) {
  // The expected lines are read from the log, so the level is lowered for the length of this test.
  ozn::testing::ScopedLevel level(cfgAgentDfwLogLevel, LEVEL_TRACE);
  struct Case {
    const char* what;
    void (*fill)(v::RuleMsg&);
    // Each of these must occur somewhere in the captured log; their order is not checked. The long
    // number in the profile case is kLeft in decimal.
    std::vector<std::string> lines;
  } cases[] = {
      {"source", [](v::RuleMsg& r) { Container(r.mutable_from_address(), kGone); },
       {"dfw: rule 17 has no valid src addresses", "errorCode=\"LCP01131\""}},
      {"destination", [](v::RuleMsg& r) { Container(r.mutable_to_address(), kGone); },
       {"dfw: rule 17 has no valid dst addresses", "errorCode=\"LCP01132\""}},
      {"extended source", [](v::RuleMsg& r) { SetId(r.mutable_extended_source()->add_container(), kGone); },
       {"dfw: rule 17 has not valid ext source", "errorCode=\"LCP01132\""}},
      {"context profile", [](v::RuleMsg& r) { SetId(r.add_ctx_profile_id(), kGone); },
       {"dfw: rule 17 failed to find context profile 1229782938247303441: 99",
        "dfw: rule 17 has 1 input and 0 mapped ctx profiles", "errorCode=\"LCP01159\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v::RuleMsg stored = StoreRule();
    c.fill(stored);
    auto message = Converted(stored);
    Containers containers;
    // Capturing starts just before the rule is built, so the text holds the messages of the
    // conversion and not of the parsing.
    ozn::testing::LogCapture log;
    DfwRule record(nullptr, *message, containers);
    const std::string text = log.Stop();
    // A rule without effect is not a refused one: the constructor returns normally and marks the
    // record as built, with an empty rule list.
    EXPECT_TRUE(record.built);
    EXPECT_TRUE(record.rules.empty());
    for (const std::string& line : c.lines) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
  }
}

TEST(DfwRule, SourceAndDestinationOfOneContainerRegisterItOnce) {
  ozn::testing::ScopedLevel level(cfgAgentDfwLogLevel, LEVEL_TRACE);
  v::RuleMsg stored = StoreRule();
  Container(stored.mutable_from_address(), kWeb);
  Container(stored.mutable_to_address(), kWeb);
  auto message = Converted(stored);
  Containers containers;
  ozn::testing::LogCapture log;
  DfwRule record(nullptr, *message, containers);
  const std::string text = log.Stop();
  EXPECT_EQ(record.containerCache.size(), 1u);
  // Counting the log line shows that the members were taken up once, which the size of the cache
  // alone could not tell: a second registration under the same name would leave it at one.
  EXPECT_EQ(ozn::testing::CountOf(text, "dfw:     container " + Uuid(kWeb) + " has 2 addresses"), 1u) << text;
}

// A refused rule reaches the object cache as an invalid rule naming its
// uuid; a value the library itself rejects passes as the library's error.
TEST(DfwRule, RulesTheFirewallCannotEnforceAreRefused) {
  ozn::testing::ScopedLevel level(cfgAgentDfwLogLevel, LEVEL_TRACE);
  ozn::testing::ScopedLevel agentLevel(cfgAgentLogLevel, LEVEL_TRACE);
  // The registration is global to the library, so it is undone after the last case.
  FW_RegisterLogger(vdfwLogger, 4);
  // Tells which of the two exceptions a case must end in.
  enum Outcome { kInvalidRule, kLibraryError };
  struct Case {
    // The line is searched for in the log and the library's error text together.
    const char* what;
    void (*fill)(v::RuleMsg&);
    Outcome outcome;
    const char* line;
  } cases[] = {
      {"negated extended source",
       [](v::RuleMsg& r) {
         SetId(r.mutable_extended_source()->add_container(), kUsers);
         r.mutable_extended_source()->set_negate(true);
       },
       kInvalidRule, "dfw: rule 17 refused: a negated extended source cannot be enforced"},
      {"negated two-container extended source",
       [](v::RuleMsg& r) {
         SetId(r.mutable_extended_source()->add_container(), kUsers);
         SetId(r.mutable_extended_source()->add_container(), kAdmins);
         r.mutable_extended_source()->set_negate(true);
       },
       kInvalidRule, "dfw: rule 17 refused: a negated extended source cannot be enforced"},
      {"short IPv6 address", [](v::RuleMsg& r) { V6(r.mutable_from_address(), "\x20\x01\x0d"); }, kInvalidRule,
       "dfw: rule 17 refused: an address is neither IPv4 nor 16 bytes of IPv6"},
      {"short IPv6 address among several",
       [](v::RuleMsg& r) {
         // With a second address the literals take the path of several addresses, where the short
         // one must be refused just the same.
         V4(r.mutable_to_address(), 0x0a000001);
         V6(r.mutable_to_address(), "\x20\x01");
       },
       kInvalidRule, "dfw: rule 17 refused: an address is neither IPv4 nor 16 bytes of IPv6"},
      {"layer 3 rule from a MAC", [](v::RuleMsg& r) { Mac(r.mutable_from_address(), 0x020000000001ull); },
       kInvalidRule, "layer3 rule src address is MAC"},
      {"NAT rule other than a load balancer", [](v::RuleMsg& r) {
         // Network address translation is set up here without a load balancer, so the conversion
         // ends with no action to give the rule.
         r.set_action(v::RA_SNAT);
         r.mutable_nat()->set_nat_pass(true);
       },
       kInvalidRule, "no action is defined"},
      {"tag longer than the record's", [](v::RuleMsg& r) { r.set_tag(std::string(40, 't')); }, kLibraryError,
       "rule tag is longer than 31 chars"},
      {"IPv4 prefix past 32", [](v::RuleMsg& r) { V4(r.mutable_from_address(), 0x0a000000, 40); }, kLibraryError,
       "invalid ipv4 cidr: 40"},
      {"IPv4 prefix past 32 among several",
       [](v::RuleMsg& r) {
         // The valid first address must not hide the bad prefix of the second.
         V4(r.mutable_from_address(), 0x0a000001);
         V4(r.mutable_from_address(), 0x0a000000, 40);
       },
       kLibraryError, "invalid ipv4 cidr: 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v::RuleMsg stored = StoreRule();
    c.fill(stored);
    auto message = Converted(stored);
    ASSERT_TRUE(message);
    Containers containers;
    ozn::testing::LogCapture log(LEVEL_TRACE);
    std::string error;
    try {
      DfwRule record(nullptr, *message, containers);
      // Reached only when the constructor returns, which is a failure in all of these cases.
      ADD_FAILURE() << "built";
    } catch (const CInvalidRuleException& e) {
      EXPECT_EQ(c.outcome, kInvalidRule);
      // The spelling is that of the thrown message and has to match it letter for letter.
      EXPECT_STREQ(e.message, "invaid rule: 17");
      EXPECT_EQ(e.left, kLeft);
      // The uuid set by StoreRule, which identifies the refused rule to whoever catches the
      // exception.
      EXPECT_EQ(e.right, 0x5eedu);
    } catch (const LumoFirewall::CLumoFWException& e) {
      EXPECT_EQ(c.outcome, kLibraryError);
      error = e.what();
    }
    // The library's reason travels in the exception, so it is appended to the log and one search
    // serves both outcomes.
    const std::string text = log.Stop() + error;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
  FW_UnregisterLogger();
}

TEST(DfwRule, BucketNamesGiveTheirIds) {
  EXPECT_EQ(BucketIdOf("src1"), kPreFilterBucket);
  EXPECT_EQ(BucketIdOf("dest1"), kFilterBucket);
  // This check has to come before the lookup: asking for an unknown name returns the filter bucket
  // and also enters the name into the map, as the last line confirms.
  EXPECT_EQ(BucketNameMap.count("l7-bucket"), 0u);
  EXPECT_EQ(BucketIdOf("l7-bucket"), kFilterBucket);
  EXPECT_EQ(BucketNameMap.count("l7-bucket"), 1u);
}

}  // namespace
}  // namespace CfgAgent
