// IP discovery against a real config table: the port-control module's
// discovered-bindings records (short and lying ones refused) and the guest
// agent's DA_VIF objects under the port's profile, read back as the VIF's
// runtime list.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/netsvc/ip_discovery.h"
#include "agents/config/netsvc/vif_binding.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/statecache/state_cache.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

constexpr const char* kVif = "vif-1";

std::string PortId() { return SerializeUuid(0x1111, 2); }

struct Owner : IIpDiscoveryOwner {
  void OnIpDiscoveryUpdate(const UpdateList& rows, bool connection) override {
    calls.push_back({rows, connection});
  }
  std::vector<std::pair<UpdateList, bool>> calls;
};

// A record: type 3, the length field, then the entries and any tail.
std::string Record(uint16_t lengthField, const std::string& body) {
  std::string r = {0, 3, char(lengthField >> 8), char(lengthField & 0xff)};
  return r + body;
}
std::string Record(const std::string& body) { return Record(static_cast<uint16_t>(4 + body.size()), body); }

std::string Entry(bool v4, const std::string& address, uint8_t method, uint16_t vlan, uint64_t stamp) {
  DiscBindingEntry e;
  std::memset(&e, 0, sizeof e);
  e.isIpv4 = v4 ? 1 : 0;
  std::memcpy(e.ipAddr, address.data(), std::min<size_t>(address.size(), 16));
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(e.mac, mac, 6);
  e.vlanId[0] = static_cast<uint8_t>(vlan >> 8);
  e.vlanId[1] = static_cast<uint8_t>(vlan);
  e.discoveryMethod = method;
  std::memcpy(e.timeStamp, &stamp, 8);
  return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}
const std::string kV4 = "\x0A\x01\x02\x03";
const std::string kV6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";

v::DaVifAddressBindingMsg Tolma(uint32_t v4, const std::string& v6, v::AddressBindingType type, bool mac = true) {
  v::DaVifAddressBindingMsg b;
  if (!v6.empty()) {
    b.mutable_ip_address()->set_ipv6(v6);
  } else {
    b.mutable_ip_address()->set_ipv4(v4);
  }
  if (mac) b.mutable_mac_address()->set_mac(0x020000000001ull);
  b.set_source_type(type);
  return b;
}

class IpDiscoveryTest : public ::testing::Test {
 protected:
  IpDiscoveryTest() {
    discovery_.reset(new IpDiscovery(table(), &owner_));
    discovery_->Start();
    v::LogSwitchPortConfigMsg attachment;
    attachment.mutable_attachment()->mutable_vif_attachment()->set_vif_id(kVif);
    Lock lock(GetGlobalMutex());
    table()->UpdateDesiredState({{LOG_SWITCH_PORT_CONFIG, PortId(), OPERATION_UPDATE, INVALID_PROPERTY, ""},
                                 {LOG_SWITCH_PORT_CONFIG, PortId(), OPERATION_UPDATE, LSP_ATTACHMENT,
                                  attachment.SerializeAsString()}},
                                false);
    table()->UpdateRuntimeState({{VIF_STATE, kVif, OPERATION_UPDATE, INVALID_PROPERTY, ""}}, false);
  }
  ~IpDiscoveryTest() override { discovery_->Stop(); }
  StateCacheConfigTable* table() { return cache_->GetConfigTable(); }

  void Snooped(const std::vector<std::string>& records, uint32_t operation = 1) {
    VifDiscBindingsRecord r;
    r.vifId = kVif;
    r.operation = operation;
    r.properties.assign(records.begin(), records.end());
    Lock lock(GetGlobalMutex());
    discovery_->ProcessIpDiscList({r}, false);
  }
  void Profile(bool v4, bool v6) {
    v::LogSwitchPortConfigMsg p;
    p.mutable_ip_discovery()->set_tolma_enabled(v4);
    p.mutable_ip_discovery()->set_tolma_v6_enabled(v6);
    Lock lock(GetGlobalMutex());
    table()->UpdateDesiredState({{LOG_SWITCH_PORT_CONFIG, PortId(), OPERATION_UPDATE, LSP_IP_DISCOVERY,
                                  p.SerializeAsString()}},
                                false);
  }
  void DaVif(const std::vector<v::DaVifAddressBindingMsg>& bindings, uint32_t operation = OPERATION_UPDATE) {
    v::DaVifMsg d;
    d.set_vif_id(kVif);
    for (const auto& b : bindings) *d.add_vif_binding() = b;
    discovery_->UpdateDesiredState({{DA_VIF, kVif, operation, INVALID_PROPERTY, d.SerializeAsString()}}, false);
  }
  v::VifStateMsg List() {
    Lock lock(GetGlobalMutex());
    std::string value;
    v::VifStateMsg state;
    if (table()->QueryRuntimeProperty(kVif, VIF_IP_DISCOVEREDBINDING, value)) state.ParseFromString(value);
    return state;
  }
  // The types of the list's bindings in order, 0 for none.
  std::vector<int> Types() {
    std::vector<int> out;
    const v::VifStateMsg state = List();
    for (const auto& b : state.discovered_binding()) {
      out.push_back(b.has_address_binding_type() ? b.address_binding_type() : 0);
    }
    return out;
  }

  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  Owner owner_;
  boost::intrusive_ptr<IpDiscovery> discovery_;
};

TEST_F(IpDiscoveryTest, RecordsOfEveryLengthShortOnesRefused) {
  const std::string arp = Entry(true, kV4, 2, 10, 1234567), nd = Entry(false, kV6, 8, 0, 7);
  struct Case {
    const char* name;
    std::string record;
    bool written;
    size_t bindings;
  } cases[] = {
      {"header only", Record(""), true, 0},
      {"two entries and a tail", Record(arp + nd + std::string(33, 'x')), true, 2},
      {"one entry", Record(arp), true, 1},
      {"length field below the header", Record(2, arp), false, 0},
      {"length field 0", Record(0, ""), false, 0},
      {"three bytes", std::string("\x00\x03\x00", 3), false, 0},
      {"empty", std::string(), false, 0},
      {"length field past the bytes", Record(4 + 2 * 34, arp), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snooped({Record(nd + nd + nd)});
    ASSERT_EQ(List().discovered_binding_size(), 3);
    Snooped({c.record});
    EXPECT_EQ(List().discovered_binding_size(), c.written ? int(c.bindings) : 3) << "a refused record changes nothing";
  }

  // The fields of one ARP and one ND entry; a method outside the table
  // stays in the list without a type.
  ozn::testing::LogCapture capture;
  Snooped({Record(arp + nd + Entry(true, kV4, 7, 0, 0))});
  const std::string log = capture.Stop();
  const v::VifStateMsg state = List();
  ASSERT_EQ(state.discovered_binding_size(), 3);
  const auto& a = state.discovered_binding(0);
  EXPECT_EQ(a.vif_ip().ipv4(), 0x0A010203u);
  EXPECT_EQ(a.vif_mac().mac(), 0x001122334455ull);
  EXPECT_EQ(a.vlan_id(), 10u);
  EXPECT_EQ(a.address_binding_type(), v::SOURCE_ARP_SNOOPING);
  EXPECT_EQ(a.discovered_time(), 1234567u);
  EXPECT_EQ(state.discovered_binding(1).vif_ip().ipv6(), kV6);
  EXPECT_EQ(state.discovered_binding(1).address_binding_type(), v::SOURCE_ND_SNOOPING);
  EXPECT_FALSE(state.discovered_binding(2).has_address_binding_type());
  EXPECT_NE(log.find("LCP00001"), std::string::npos) << log;
}

TEST_F(IpDiscoveryTest, GuestBindingsFollowTheProfileAndTheSnoopedOnesStay) {
  Profile(true, false);
  Snooped({Record(Entry(true, kV4, 2, 0, 5))});
  ozn::testing::LogCapture capture;
  DaVif({Tolma(0x0A000005, "", v::SOURCE_TOLMA), Tolma(0, kV6, v::SOURCE_TOLMA_V6),
         Tolma(0x0A000006, "", v::SOURCE_ARP_SNOOPING), Tolma(0x0A000007, "", v::SOURCE_TOLMA, false),
         Tolma(0x0A000008, "", v::SOURCE_TOLMA_V6)});
  const std::string log = capture.Stop();
  // IPv4 only: the v4 tolma binding, the v4 address typed TOLMA_V6 as it
  // came, then the snooped one.
  EXPECT_EQ(Types(), (std::vector<int>{v::SOURCE_TOLMA, v::SOURCE_TOLMA_V6, v::SOURCE_ARP_SNOOPING}));
  EXPECT_EQ(List().discovered_binding(0).vlan_id(), 0u);
  EXPECT_GT(List().discovered_binding(0).discovered_time(), 1000000000000ull) << "stamped now, in milliseconds";
  EXPECT_NE(log.find("binding has invalid source type"), std::string::npos);
  EXPECT_NE(log.find("binding has no mac"), std::string::npos);

  // A list is current by the types it holds: the IPv4 address typed
  // TOLMA_V6 counts as the IPv6 family. The object without it, then both
  // families: the IPv6 address joins.
  DaVif({Tolma(0x0A000005, "", v::SOURCE_TOLMA), Tolma(0, kV6, v::SOURCE_TOLMA_V6)});
  EXPECT_EQ(Types(), (std::vector<int>{v::SOURCE_TOLMA, v::SOURCE_ARP_SNOOPING}));
  Profile(true, true);
  EXPECT_EQ(Types(), (std::vector<int>{v::SOURCE_TOLMA, v::SOURCE_TOLMA_V6, v::SOURCE_ARP_SNOOPING}));
  EXPECT_EQ(List().discovered_binding(1).vif_ip().ipv6(), kV6);
  // A new snooped record goes first, the tolma bindings after it.
  Snooped({Record(Entry(true, kV4, 1, 0, 6) + Entry(true, kV4, 2, 0, 6))});
  EXPECT_EQ(Types(), (std::vector<int>{v::SOURCE_DHCP_SNOOPING, v::SOURCE_ARP_SNOOPING, v::SOURCE_TOLMA,
                                       v::SOURCE_TOLMA_V6}));
  // The module deletes its bindings: only the tolma ones are left.
  Snooped({Record("")}, 2);
  EXPECT_EQ(Types(), (std::vector<int>{v::SOURCE_TOLMA, v::SOURCE_TOLMA_V6}));
  Snooped({Record(Entry(true, kV4, 2, 0, 7))});
  EXPECT_EQ(Types(), (std::vector<int>{v::SOURCE_ARP_SNOOPING, v::SOURCE_TOLMA, v::SOURCE_TOLMA_V6}));
  // Both off: the tolma bindings go.
  Profile(false, false);
  EXPECT_EQ(Types(), (std::vector<int>{v::SOURCE_ARP_SNOOPING}));
  // IPv4 on again, from the cached object; then the object deleted.
  Profile(true, false);
  EXPECT_EQ(Types(), (std::vector<int>{v::SOURCE_TOLMA, v::SOURCE_ARP_SNOOPING}));
  DaVif({}, OPERATION_DELETE);
  EXPECT_EQ(Types(), (std::vector<int>{v::SOURCE_ARP_SNOOPING}));
}

}  // namespace
}  // namespace CfgAgent
