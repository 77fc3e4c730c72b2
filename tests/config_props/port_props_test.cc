// Port security, QoS, MAC-management and IP-discovery properties: each
// store object through its handler to the key and exact bytes sent, then
// the switch security values set on a port of the real module, which must
// take them (and, for the spoof guard, act on them).
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/switching/marrow_prop_convertor.h"
#include "agents/config/tests/kcp_peer.h"
#include "agents/config/tests/test_support.h"
#include "datapath/qev/modules/swsec/tests/swsec_fixture.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;
using Props = std::vector<std::pair<uint16_t, std::string>>;

// Takes ints so that zeros and values above 127 can be listed as they are; each is cut to one
// byte. Zeros stay in the string, where a plain literal would end at the first one.
std::string S(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
// Least significant byte first: 600 is 0x258 and becomes 58 02 00 00.
std::string Le32(uint32_t v) { return S({int(v & 0xff), int(v >> 8 & 0xff), int(v >> 16 & 0xff), int(v >> 24)}); }
std::string Le64(uint64_t v) { return Le32(uint32_t(v)) + Le32(uint32_t(v >> 32)); }
std::string Zeros(size_t n) { return std::string(n, '\0'); }
// The length 5 takes in the terminating NUL, which is part of the value sent. With a length of 4
// the comparisons against the handlers' output would fail.
const std::string kTrue("true", 5);

// The one port id of these tests. Its serialized form keys the profiles in FakeUpm, and its
// ToString form keys the ports in the updates and in the captured model.
v::UuidMsg PortId() {
  v::UuidMsg id;
  id.set_left(0x1111);
  id.set_right(2);
  return id;
}

// A white-list entry as the module reads it.
std::string Entry(uint32_t flags, uint16_t vlan, const std::string& mac, const std::string& addr, uint32_t prefix) {
  // The layout is 32 bytes: flags at 0, VLAN at 4, MAC at 6, address at 12, prefix at 28. In the
  // cases below flag 0x1 goes with an IPv4 address, 0x2 with IPv6, 0x4 with a VLAN and 0x8 with a
  // MAC, so VLAN plus IPv4 gives 0x5. The resize pads a 4-byte IPv4 address to the 16 bytes of an
  // IPv6 one, which keeps the prefix at its place.
  std::string e = Le32(flags) + S({vlan & 0xff, vlan >> 8}) + mac + addr;
  e.resize(28, '\0');
  return e + Le32(prefix);
}
// The cases pass seven words: four rate limits, then the numbers of switch whitelist entries, port
// whitelist entries and BPDU exception MACs. With the flags that makes 32 bytes, and the lists
// follow in the same order as their counts.
std::string SecHeader(uint32_t f, std::initializer_list<uint32_t> words) {
  std::string h = Le32(f);
  for (uint32_t w : words) h += Le32(w);
  return h;
}

// An in-memory profile service: a test decides which profile a port has by filling the map, and
// plays the service's notifications by calling the stored callback itself.
class FakeUpm : public ozn::upm::IUPMService {
 public:
  bool AddProfileMonitor(const ozn::upm::ObserverCallback& cb, ozn::upm::EntityType type,
                         const std::vector<ozn::upm::ProfileType>&, uint16_t) override {
    // Monitors for other entity types are accepted but not kept, so a test can raise port profile
    // changes and no others.
    if (type == ozn::upm::ENTITY_LSP) lspCallback = cb;
    return true;
  }
  bool Start() override { return true; }
  void Stop() override {}
  // Looks up by id alone and ignores the entity and profile types. Without an entry it returns
  // false and leaves the output as it was.
  bool QueryEffectiveProfile(ozn::upm::EntityType, const std::string& id, ozn::upm::ProfileType,
                             v::ProfileMsg* out) override {
    auto it = profiles.find(id);
    if (it == profiles.end()) return false;
    *out = it->second;
    return true;
  }
  std::map<std::string, v::ProfileMsg> profiles;  // by serialized port id
  ozn::upm::ObserverCallback lspCallback;
};

// Takes the place of the configuration app as the converter's way out: each message is decoded
// into a model, whose ports and gns maps the tests read back.
class Capture : public IConfigApp {
 public:
  void SendToDataplane(uint8_t* msg) override {
    // The message carries its own total length in the 16-bit field at offset 2. It belongs to this
    // method once passed in, so the bytes are copied first and the buffer is then released with
    // free, which means it must come from malloc.
    testing::Bytes m(msg, msg + KcpGet16(msg + 2));
    std::free(msg);
    model.Receive(m);
  }
  testing::KcpModel model;
};

// Puts the converter on top of the switch security module's own fixture, so that bytes made by a
// handler can be set on a module port in the same test.
class PortPropsTest : public ozn::swsec::testing::SwSecTest {
 protected:
  void SetUp() override {
    SwSecTest::SetUp();
    workers_ = std::make_unique<testing::ScopedWorkers>(1, 2);
    cache_.reset(new StateCache);
    upm_ = std::make_shared<FakeUpm>();
    // The converter gets the plain address of capture_, which must outlive it. TearDown drops the
    // converter while capture_ still exists, and the member order below would do the same.
    converter_.reset(new MarrowPropConvertor(cache_.get(), &capture_, nullptr, upm_));
    converter_->Start(boost::property_tree::ptree());
  }
  void TearDown() override {
    converter_->Stop();
    // Without this the reset on the next line would give up one reference and leave the converter
    // alive after its workers are gone.
    upm_->lspCallback = nullptr;  // it holds the converter
    converter_.reset();
    workers_.reset();
    SwSecTest::TearDown();
  }

  using Handler = bool (MarrowPropConvertor::*)(const MarrowPropConvertor::Uuid&, const Operation&,
                                                const PropertyType&, const std::string&, MarrowEntityUpdate&);
  // Runs one handler on the port's object; nullopt when nothing is sent.
  std::optional<Props> Run(Handler h, uint32_t type, const v::LogSwitchPortConfigMsg& lsp,
                           uint32_t op = OPERATION_UPDATE, uint32_t* kcpOp = nullptr) {
    // The handlers run under the global mutex here, as the tests' direct calls into the converter
    // do. It is recursive, so a nested lock on this thread does not block.
    Lock lock(GetGlobalMutex());
    MarrowEntityUpdate update;
    const MarrowPropConvertor::Uuid id(PortId());
    // The casts let a case pass numbers outside the named operations, such as operation 3. The
    // object goes in serialized, in the form a store row holds.
    if (!((*converter_).*h)(id, static_cast<Operation>(op), static_cast<PropertyType>(type), lsp.SerializeAsString(),
                            update)) {
      // A handler that returns false ends up as nullopt, which keeps "nothing sent" apart from
      // "sent with an empty value". kcpOp is left untouched then.
      return std::nullopt;
    }
    if (kcpOp) *kcpOp = update.operation;
    Props out;
    // Keeps the order in which the handler listed the properties, and the cases compare that order
    // too. If the handler filed nothing under this port, the lookup yields an empty list and the
    // size check fails.
    for (const PortPropertyValue& p : update.ports[id.ToString()]) out.emplace_back(p.key, p.value);
    return out;
  }

  // Key numbers to the module's property names.
  HXK_ReturnStatus SetOnModule(uint16_t key, const std::string& value) {
    // Holds the switch security keys alone. Any other key makes at() throw and fails the test, so
    // cases with QoS or MAC management keys must leave the module flag false.
    static const std::map<uint16_t, const char*> names = {
        {43, ozn::swsec::testing::kEnabled},     {41, ozn::swsec::testing::kSecurity},
        {42, ozn::swsec::testing::kDiscovery},   {44, ozn::swsec::testing::kDiscoveryV6},
        {45, ozn::swsec::testing::kIgnoreList}};
    return Set(names.at(key), ozn::swsec::testing::Bytes(value.begin(), value.end()));
  }

  std::unique_ptr<testing::ScopedWorkers> workers_;
  boost::intrusive_ptr<StateCache> cache_;
  std::shared_ptr<FakeUpm> upm_;
  Capture capture_;
  boost::intrusive_ptr<MarrowPropConvertor> converter_;
};

// Starts each object from the fixed port id, so a case fills in just the part it is about.
v::LogSwitchPortConfigMsg Lsp(const std::function<void(v::LogSwitchPortConfigMsg&)>& fill) {
  v::LogSwitchPortConfigMsg m;
  *m.mutable_id() = PortId();
  fill(m);
  return m;
}

// Serves switch whitelists, port whitelists and ignore bindings, whose messages share these field
// names. A VLAN or prefix of -1, a zero MAC or IPv4 address and an empty IPv6 string leave the
// field unset, which is not the same as zero: the entry's flags and the default prefix depend on
// what is set.
template <class W>
void SetWhite(W* w, int vlan, uint64_t mac, uint32_t ipv4, const std::string& ipv6, int prefix) {
  if (vlan >= 0) w->set_vlan(vlan);
  if (mac) w->mutable_mac_address()->set_mac(mac);
  if (ipv4) w->mutable_ip_address()->set_ipv4(ipv4);
  if (!ipv6.empty()) w->mutable_ip_address()->set_ipv6(ipv6);
  if (prefix >= 0) w->mutable_ip_address()->set_prefix_length(prefix);
}

// 2001:db8::1 as its 16 raw bytes in network order, the form in which the store message and the
// module entry both carry it.
const std::string kV6 = S({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
// The same address as the number 0x020000001001 in the cases: the store holds a MAC as an integer,
// the module gets six bytes with the highest first.
const std::string kVmMac = S({0x02, 0, 0, 0, 0x10, 1});  // the fixture's VM

struct Case {
  const char* name;
  uint32_t type;
  uint32_t op;
  std::function<void(v::LogSwitchPortConfigMsg&)> fill;
  std::optional<Props> want;  // nullopt: nothing sent
  // In the table 1 is an update and 2 a delete. Rows that send nothing hold 0, which is not
  // compared.
  uint32_t kcpOp;
  bool module;  // the switch security module takes the swsec keys
};

// Each row goes through its handler and is compared by key, order, bytes and operation. Rows
// marked for the module are then set on a real port, so a layout that both converter and table got
// wrong in the same way can still be caught.
TEST_F(PortPropsTest, StoreObjectsBecomeTheBytesTheModuleTakes) {
  using C = MarrowPropConvertor;
  const std::map<uint32_t, Handler> handlers = {{LSP_SWITCH_SECURITY, &C::HandleLSPSwitchSecurityUpdate},
                                                {LSP_QOS, &C::HandleLSPQoSUpdate},
                                                {LSP_MAC_MANAGEMENT, &C::HandleLSPMacMgmtUpdate},
                                                {LSP_IP_DISCOVERY, &C::HandleLSPIpDiscoveryUpdate},
                                                {LSP_IGNORE_BINDINGS, &C::HandleLSPIgnoreBindingsUpdate}};
  const uint32_t U = OPERATION_UPDATE, D = OPERATION_DELETE;
  const std::string marking = S({1, 255, 255, 0});
  const Case cases[] = {
      {"spoof guard with two switch entries; port list with its feature off left out", LSP_SWITCH_SECURITY, U,
       [](auto& m) {
         auto* sg = m.mutable_switch_security()->mutable_config_spoof_guard();
         sg->set_enable(true);
         // 0x0a000001 is sent as the bytes 10, 0, 0, 1, highest first, although the VLAN and
         // prefix beside it are little-endian. No prefix is given, so the whole address counts and
         // the value carries 32.
         SetWhite(sg->add_white_list(), 10, 0, 0x0a000001, "", -1);
         SetWhite(sg->add_white_list(), -1, 0x020000001001, 0, kV6, 64);
         SetWhite(sg->add_port_white_list(), 1, 0, 0x0a000002, "", -1);
       },
       Props{{43, kTrue},
             {41, SecHeader(0x1, {0, 0, 0, 0, 2, 0, 0}) + Entry(0x5, 10, Zeros(6), S({10, 0, 0, 1}), 32) +
                      Entry(0xa, 0, kVmMac, kV6, 64)}},
       1, true},
      {"port spoof guard, BPDU filter, rate limits {0,5,0,7}, every block bit", LSP_SWITCH_SECURITY, U,
       [](auto& m) {
         auto* s = m.mutable_switch_security();
         s->mutable_config_spoof_guard()->set_port_enable(true);
         SetWhite(s->mutable_config_spoof_guard()->add_port_white_list(), -1, 0x020000001001, 0x0a000005, "", 24);
         s->set_bpdu_filter(true);
         // Exception MACs come after all whitelist entries as bare six-byte addresses, without
         // flags or padding, and are counted in the last header word.
         s->add_bpdu_exception()->mutable_bpdu_mac()->set_mac(0x0180c2000000);
         auto* rl = s->mutable_config_rate_limit();
         // Of the four limit words the transmit broadcast limit is the second and the transmit
         // multicast limit the fourth; the two left unset go out as 0.
         rl->set_tx_broadcast(5);
         rl->set_tx_multicast(7);
         s->set_dhcp_client_filter(true);
         s->set_dhcp_server_filter(true);
         s->set_block_non_ip_traffic(true);
         s->set_dhcpv6_client_filter(true);
         s->set_dhcpv6_server_filter(true);
         s->set_ra_guard(true);
         s->set_dhcp_snooping(true);
       },
       Props{{43, kTrue},
             {41, SecHeader(0x40 | 0x4 | 0x100 | 0x200 | 0x80 | 0x20 | 0x400 | 0x1000 | 0x800 | 0x2000,
                            {0, 5, 0, 7, 0, 1, 1}) +
                      Entry(0x9, 0, kVmMac, S({10, 0, 0, 5}), 24) + S({0x01, 0x80, 0xc2, 0, 0, 0})}},
       1, true},
      {"IPv6 whitelist address not 16 bytes: entry refused, not counted", LSP_SWITCH_SECURITY, U,
       [](auto& m) {
         auto* sg = m.mutable_switch_security()->mutable_config_spoof_guard();
         sg->set_enable(true);
         // This address has two bytes. Just this entry is dropped: the count is 1 and the VLAN 3
         // entry follows the header directly, with prefix 0 because it has no address to default
         // from.
         SetWhite(sg->add_white_list(), -1, 0, 0, "\x20\x01", 64);
         SetWhite(sg->add_white_list(), 3, 0, 0, "", -1);
       },
       Props{{43, kTrue}, {41, SecHeader(0x1, {0, 0, 0, 0, 1, 0, 0}) + Entry(0x4, 3, Zeros(6), "", 0)}}, 1, true},
      {"switch security delete sends nothing", LSP_SWITCH_SECURITY, D, [](auto&) {}, std::nullopt, 0, false},
      {"QoS: ingress shaper, COS 7", LSP_QOS, U,
       [](auto& m) {
         auto* q = m.mutable_qos();
         // The COS goes in the third marking byte. The 255 in the second stands for a DSCP that
         // was not given, and the first byte is 1 unless the port is untrusted.
         q->set_cos(7);
         auto* s = q->add_shaper_config();
         s->set_type(v::ShaperConfigMsg::INGRESS_RATE);
         // Ingress rates are multiplied by 125000, megabits to bytes per second: 10 becomes
         // 1250000 and the peak of 20 becomes 2500000. The burst of 1000 is passed on unchanged.
         s->set_average(10);
         s->set_peak(20);
         s->set_burst(1000);
       },
       Props{{62, Le64(1250000) + Le64(2500000) + Le64(1000)}, {63, ""}, {61, ""}, {3, S({1, 255, 7, 0})},
             {181, Le32(2)}},
       1, false},
      {"QoS: untrusted DSCP 46, broadcast shaper by 125, peak defaults to average", LSP_QOS, U,
       [](auto& m) {
         auto* q = m.mutable_qos();
         // Untrusted makes the first marking byte 0, with 46 in the second. No COS is set, so the
         // third byte is 255.
         q->mutable_dscp()->set_trust_mode(v::DscpConfigMsg::UNTRUSTED);
         q->mutable_dscp()->set_dscp_value(46);
         auto* s = q->add_shaper_config();
         s->set_type(v::ShaperConfigMsg::INGRESS_BROADCAST_RATE);
         // The broadcast shaper counts in kilobits, so 8 times 125 gives 1000 bytes per second,
         // where the ingress shaper would multiply by 125000. The missing peak takes the average
         // and the missing burst is 0.
         s->set_average(8);
       },
       Props{{62, ""}, {63, ""}, {61, Le64(1000) + Le64(1000) + Le64(0)}, {3, S({0, 46, 255, 0})}, {181, Le32(2)}},
       1, false},
      {"QoS: legacy bandwidth fills the ingress slot", LSP_QOS, U,
       [](auto& m) {
         // With no shaper listed, the old bandwidth field is used by the ingress rule: 3 times
         // 125000 is 375000, for average and peak alike. Neither COS nor DSCP is set, so the
         // marking value stays empty.
         m.mutable_qos()->set_average_bandwidth(3);
         m.mutable_qos()->set_burst_size(9);
       },
       Props{{62, Le64(375000) + Le64(375000) + Le64(9)}, {63, ""}, {61, ""}, {3, ""}, {181, Le32(2)}}, 1, false},
      {"QoS: nothing set: empty values, flow cache 3", LSP_QOS, U,
       [](auto& m) { m.mutable_qos(); }, Props{{62, ""}, {63, ""}, {61, ""}, {3, ""}, {181, Le32(3)}}, 1, false},
      {"QoS delete: empty values with the KCP delete", LSP_QOS, D,
       [](auto& m) { m.mutable_qos()->set_cos(3); }, Props{{62, ""}, {63, ""}, {61, ""}, {3, ""}, {181, Le32(3)}},
       2, false},
      {"QoS: COS 8 refused", LSP_QOS, U, [](auto& m) { m.mutable_qos()->set_cos(8); }, std::nullopt, 0, false},
      {"QoS: trusted DSCP without a value refused", LSP_QOS, U,
       [](auto& m) { m.mutable_qos()->mutable_dscp()->set_trust_mode(v::DscpConfigMsg::TRUSTED); }, std::nullopt, 0,
       false},
      {"QoS: two egress shapers refused", LSP_QOS, U,
       [](auto& m) {
         // Each shaper is valid by itself, so it is the second one of the same type that gets the
         // whole update refused.
         for (int i = 0; i < 2; ++i) {
           auto* s = m.mutable_qos()->add_shaper_config();
           s->set_type(v::ShaperConfigMsg::EGRESS_RATE);
           s->set_average(1);
         }
       },
       std::nullopt, 0, false},
      {"QoS: average above peak refused", LSP_QOS, U,
       [](auto& m) {
         auto* s = m.mutable_qos()->add_shaper_config();
         s->set_type(v::ShaperConfigMsg::EGRESS_RATE);
         s->set_average(5);
         // A peak that is set must reach the average, and 4 is below 5. Leaving it out would have
         // been accepted, since it then defaults to the average.
         s->set_peak(4);
       },
       std::nullopt, 0, false},
      {"MAC management: limit 4096 DROP", LSP_MAC_MANAGEMENT, U,
       [](auto& m) {
         // The value is eleven bytes: one each for MAC change, learning and unicast flooding, then
         // the limit and the policy as 32-bit numbers, with DROP as 1 and ALLOW as 0. 4096 is the
         // highest limit accepted, as the row with 4097 shows.
         auto* ml = m.mutable_mac_management()->mutable_mac_learning();
         m.mutable_mac_management()->set_mac_change_allowed(true);
         ml->set_enabled(true);
         ml->mutable_mac_limit()->set_limit(4096);
         ml->mutable_mac_limit()->set_policy(v::MacLimitMsg::DROP);
       },
       Props{{141, S({1, 1, 0}) + Le32(4096) + Le32(1)}}, 1, false},
      {"MAC management: no limit gives 4096 ALLOW", LSP_MAC_MANAGEMENT, U,
       [](auto& m) { m.mutable_mac_management()->mutable_mac_learning()->set_unicast_flooding_allowed(true); },
       Props{{141, S({0, 0, 1}) + Le32(4096) + Le32(0)}}, 1, false},
      {"MAC management: limit 4097 refused", LSP_MAC_MANAGEMENT, U,
       [](auto& m) { m.mutable_mac_management()->mutable_mac_learning()->mutable_mac_limit()->set_limit(4097); },
       std::nullopt, 0, false},
      {"MAC management: without mac_learning nothing", LSP_MAC_MANAGEMENT, U,
       [](auto& m) { m.mutable_mac_management()->set_mac_change_allowed(true); }, std::nullopt, 0, false},
      {"MAC management delete: empty value, KCP delete", LSP_MAC_MANAGEMENT, D, [](auto&) {}, Props{{141, ""}},
       2, false},
      {"IP discovery, own configuration with every field", LSP_IP_DISCOVERY, U,
       [](auto& m) {
         auto* d = m.mutable_ip_discovery();
         d->set_arp_snooping_enabled(true);
         // Set to false on purpose: key 42 carries ARP and DHCP snooping as a pair, and the next
         // row, with ARP alone, does not send it.
         d->set_dhcp_snooping_enabled(false);
         d->set_nd_snooping_enabled(true);
         d->set_dhcpv6_snooping_enabled(true);
         // 600 appears in key 44 as 58 02 00 00, after the two bytes for ND and DHCPv6 snooping
         // and ahead of the two binding limits.
         d->set_expiry_arp_nd_timeout(600);
         d->set_arp_bindings_limit(1);
         d->set_nd_bindings_limit(3);
       },
       Props{{43, kTrue}, {42, S({1, 0})}, {44, S({1, 1, 0x58, 2, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0})}}, 1, true},
      {"IP discovery with only ARP set: the enable alone", LSP_IP_DISCOVERY, U,
       [](auto& m) { m.mutable_ip_discovery()->set_arp_snooping_enabled(true); }, Props{{43, kTrue}}, 1, true},
      {"ignore bindings, two entries", LSP_IGNORE_BINDINGS, U,
       [](auto& m) {
         // The list starts with a count and then uses the whitelist entry layout. Missing prefixes
         // become the full address length, 32 here and 128 for the IPv6 entry below.
         SetWhite(m.add_ignore_binding(), 5, 0, 0x0a000003, "", -1);
         SetWhite(m.add_ignore_binding(), -1, 0x020000001001, 0, kV6, -1);
       },
       Props{{43, kTrue},
             {45, Le32(2) + Entry(0x5, 5, Zeros(6), S({10, 0, 0, 3}), 32) + Entry(0xa, 0, kVmMac, kV6, 128)}},
       1, true},
      {"ignore bindings delete: an empty list with the update", LSP_IGNORE_BINDINGS, D,
       [](auto& m) { SetWhite(m.add_ignore_binding(), 5, 0, 0x0a000003, "", -1); },
       Props{{43, kTrue}, {45, Le32(0)}}, 1, true},
      {"ignore bindings, operation 3: nothing", LSP_IGNORE_BINDINGS, 3, [](auto&) {}, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t kcpOp = 0;
    const auto got = Run(handlers.at(c.type), c.type, Lsp(c.fill), c.op, &kcpOp);
    // Must stop the test on a mismatch, because the lines below dereference both optionals. The
    // size check does the same for the indexing in the loop.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].first, (*c.want)[i].first) << "property " << i;
      EXPECT_EQ(testing::Bytes((*got)[i].second.begin(), (*got)[i].second.end()),
                testing::Bytes((*c.want)[i].second.begin(), (*c.want)[i].second.end()))
          << "key " << (*got)[i].first;
    }
    EXPECT_EQ(kcpOp, c.kcpOp);
    if (!c.module) continue;
    // Set in the order the handler gave, so the enable key 43 reaches the module ahead of the
    // values that depend on it.
    for (const auto& [key, value] : *got) EXPECT_EQ(SetOnModule(key, value), HXK_OK) << "key " << key;
  }
}

// The value the converter builds from a port whitelist makes the module
// drop what the VM sends from a forged address.
TEST_F(PortPropsTest, SpoofGuardValueDropsForgedSources) {
  const auto props = Run(&MarrowPropConvertor::HandleLSPSwitchSecurityUpdate, LSP_SWITCH_SECURITY, Lsp([](auto& m) {
                           auto* sg = m.mutable_switch_security()->mutable_config_spoof_guard();
                           sg->set_port_enable(true);
                           SetWhite(sg->add_port_white_list(), -1, 0x020000001001, 0x0a000005, "", -1);
                         }));
  ASSERT_TRUE(props);
  // Stops at the first refused value, since the frame counts below mean something only with the
  // guard in place.
  for (const auto& [key, value] : *props) ASSERT_EQ(SetOnModule(key, value), HXK_OK);
  const ozn::swsec::testing::Mac peer{0x02, 0, 0, 0, 0x99, 1};
  // Builds frames that differ in the source IP alone. The source MAC is the whitelisted one in
  // both, so a drop comes from the address.
  auto udp = [&](const ozn::swsec::testing::Ip4& from) {
    return hxk::testing::UdpFrame(ozn::swsec::testing::Ip4Header{ozn::swsec::testing::VmMac(1), peer, -1, from,
                                                                  {10, 0, 0, 9}},
                                  1000, 9, ozn::swsec::testing::Bytes(8, 0));
  };
  // The allowed frame goes first to show that traffic passes this port at all; otherwise the 0 for
  // the forged one would prove nothing.
  EXPECT_EQ(Send({udp({10, 0, 0, 5})}), 1u);
  EXPECT_EQ(Send({udp({10, 0, 0, 6})}), 0u) << "forged source passed";
}

// Own configuration against the effective profile: is_default yields to a
// profile; a delete falls back to the profile; profile updates re-send.
TEST_F(PortPropsTest, IpDiscoveryFollowsTheEffectiveProfile) {
  v::ProfileMsg profile;
  auto* pc = profile.mutable_ip_discovery_config();
  // ARP is off here and on in the port's own configuration, so the first byte of key 42 tells
  // which of the two was used: 1 for own, 0 for profile.
  pc->set_arp_snooping_enabled(false);
  pc->set_dhcp_snooping_enabled(true);
  const std::string serialized = PortId().SerializeAsString();
  const auto own = [](bool isDefault) {
    return Lsp([isDefault](auto& m) {
      m.mutable_ip_discovery()->set_arp_snooping_enabled(true);
      m.mutable_ip_discovery()->set_dhcp_snooping_enabled(true);
      if (isDefault) m.mutable_ip_discovery()->set_is_default(true);
    });
  };
  const Props ownProps{{43, kTrue}, {42, S({1, 1})}}, profileProps{{43, kTrue}, {42, S({0, 1})}};
  const auto run = [&](const v::LogSwitchPortConfigMsg& m, uint32_t op = OPERATION_UPDATE) {
    return Run(&MarrowPropConvertor::HandleLSPIpDiscoveryUpdate, LSP_IP_DISCOVERY, m, op);
  };

  // The order of these checks matters: the first two need the service to have no profile, and the
  // ones after the next assignment need it there.
  EXPECT_EQ(run(own(true)), ownProps) << "is_default without a profile keeps its own";
  EXPECT_EQ(run(Lsp([](auto&) {}), OPERATION_DELETE), std::nullopt) << "delete without a profile";
  upm_->profiles[serialized] = profile;
  EXPECT_EQ(run(own(true)), profileProps);
  EXPECT_EQ(run(own(false)), ownProps) << "own configuration not default wins";
  uint32_t kcpOp = 0;
  // Calls Run directly because the lambda above does not hand back the operation. The deleted row
  // is empty, so the values can come from the profile alone.
  EXPECT_EQ(Run(&MarrowPropConvertor::HandleLSPIpDiscoveryUpdate, LSP_IP_DISCOVERY, Lsp([](auto&) {}),
                OPERATION_DELETE, &kcpOp),
            profileProps);
  EXPECT_EQ(kcpOp, 1u) << "a delete row still sends an update";

  // Profile callbacks: a port with no row sends nothing; the own row
  // (is_default) takes the new profile; losing the profile re-sends its own.
  ASSERT_TRUE(upm_->lspCallback);
  ozn::upm::ProfileUpdate u;
  u.entity_type = ozn::upm::ENTITY_LSP;
  u.id = serialized;
  u.new_profiles = {profile};
  upm_->lspCallback({u}, false);
  const std::string port = MarrowPropConvertor::Uuid(PortId()).ToString();
  // Uses count, since indexing would create the port in the model and hide whether anything was
  // sent.
  EXPECT_EQ(capture_.model.ports.count(port), 0u);
  {
    Lock lock(GetGlobalMutex());
    VelkDBUpdateMsg row(LOG_SWITCH_PORT_CONFIG, serialized, OPERATION_UPDATE, LSP_IP_DISCOVERY,
                        own(true).SerializeAsString());
    // Puts the port's own row into the configuration table, where the next callback finds it. That
    // is the one difference from the callback before, which sent nothing.
    cache_->GetConfigTable()->UpdateDesiredState({row}, false);
  }
  upm_->lspCallback({u}, false);
  EXPECT_EQ(capture_.model.ports[port][42], S({0, 1}));
  // The profile leaves the service before the callback reports it gone, so a query made while
  // handling the update agrees with the update.
  upm_->profiles.clear();
  u.old_profiles = {profile};
  u.new_profiles.clear();
  upm_->lspCallback({u}, false);
  EXPECT_EQ(capture_.model.ports[port][42], S({1, 1}));
}

// SPF ports: the fixed MAC management on connect, learn-static on, then
// off at disconnect, and in the global full sync.
TEST_F(PortPropsTest, SpfPortsCarryFixedMacManagementAndLearnStatic) {
  Lock lock(GetGlobalMutex());
  converter_->HandlePortConnection(VifPortRecord{"vif-spf", "spfPort-1", "hs0", "", 1}, OPERATION_UPDATE, true);
  // Three switches on, then 00 10 00 00, which is a limit of 4096, then policy 0 for ALLOW: the
  // value layout of the MAC management rows above.
  EXPECT_EQ(capture_.model.ports["spfPort-1"][141], S({1, 1, 1, 0, 0x10, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(capture_.model.gns["hs0"][9], kTrue);
  // Forgets the value recorded at connect, so that the next check passes only if the full sync
  // sends it again.
  capture_.model.gns.clear();
  converter_->ResyncProperties(true);
  EXPECT_EQ(capture_.model.gns["hs0"][9], kTrue) << "full sync";
  converter_->HandlePortConnection(VifPortRecord{"vif-spf", "spfPort-1", "hs0", "", 1}, OPERATION_DELETE, true);
  // Turning it off is an explicit "false" with its NUL, six bytes, rather than a removal of the
  // key. The full sync left "true" there, so the change comes from the disconnect.
  EXPECT_EQ(capture_.model.gns["hs0"][9], std::string("false", 6));
}

}  // namespace
}  // namespace CfgAgent
