// The container-interface configuration between a real config table and L3
// table, the corvane service's cache and a capture of the port-control
// link: CIF attachments good and hostile, the container record and the
// corvane ports' properties as golden bytes, the filters per span, the feed
// of the corvane cache, and the merge of port properties.
#include "agents/config/netsvc/cif_config.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/corvane/corvane_service.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;
using Bytes = std::string;

class Capture : public IConfigApp {
 public:
  void SendToDataplane(uint8_t* msg) override {
    messages.emplace_back(reinterpret_cast<char*>(msg), KcpGet16(msg + 2));
    std::free(msg);
  }
  std::vector<Bytes> messages;
};

// The converter's port table and its port resync, which hands a CIF port
// back to the configuration as the converter does.
class Ports : public CifPortHost {
 public:
  bool GetPortHostSwitch(const std::string& portId, std::string& out) const override {
    auto it = hostSwitches.find(portId);
    if (it == hostSwitches.end()) return false;
    out = it->second;
    return true;
  }
  bool GetVifHostSwitch(const std::string& vifId, std::string& out) const override {
    auto it = vifSwitches.find(vifId);
    if (it == vifSwitches.end()) return false;
    out = it->second;
    return true;
  }
  bool ResyncPortProperty(const std::string& portId, uint8_t, uint32_t operation,
                          MarrowEntityUpdate& update) override {
    return cif->UpdateCifProperty(portId, operation, update);
  }
  std::map<std::string, std::string> hostSwitches, vifSwitches;
  CIFConfig* cif = nullptr;
};

// Everything the cache tells an observer, in order.
class Feed : public ozn::Corvane::CacheCIFConfigTableObserver {
 public:
  void OnCacheUpdate(const CifConfigUpdateList& records) override {
    for (const auto& r : records) seen.push_back(r);
  }
  CifConfigUpdateList seen;
};

v::UuidMsg Id(uint64_t n) {
  v::UuidMsg id;
  id.set_left(0x2222);
  id.set_right(n);
  return id;
}
std::string Key(uint64_t n) { return Id(n).SerializeAsString(); }
std::string Text(uint64_t n) { return UuidMsgToString(Id(n)); }

v::LogSwitchPortVifAttachmentMsg Child(const std::string& vif, std::optional<std::string> host,
                                      std::optional<uint32_t> vlan) {
  v::LogSwitchPortVifAttachmentMsg a;
  a.set_vif_id(vif);
  a.set_type(v::LogSwitchPortVifAttachmentMsg::CHILD);
  if (host) a.set_host_vif_id(*host);
  if (vlan) a.set_vlan_tag(*vlan);
  return a;
}

v::LogSwitchPortAddressBindingMsg Binding(uint64_t mac) {
  v::LogSwitchPortAddressBindingMsg b;
  b.mutable_mac_address()->set_mac(mac);
  return b;
}

// The NUL-padded id field of the port-control records.
Bytes Field(const std::string& text) {
  Bytes f(text);
  f.resize(48, '\0');
  return f;
}

// A container update, one record:
//
//   0      2      4     5      7      9        57       105      153   155
//  +------+------+-----+------+------+--------+--------+--------+-----+-----+
//  | 0002 | 00a1 | 00  | 0007 | 009c | CIF id | port id| VM port| VLAN| MAC |
//  +------+------+-----+------+------+--------+--------+--------+-----+-----+
//   type   length flags element       48 each, NUL-padded        BE    6
Bytes ContainerMessage(const std::string& cif, const std::string& port, const std::string& vm, uint16_t vlan,
                       const Bytes& mac) {
  Bytes m("\x00\x02\x00\xa1\x00\x00\x07\x00\x9c", 9);
  m += Field(cif) + Field(port) + Field(vm);
  m += static_cast<char>(vlan >> 8);
  m += static_cast<char>(vlan & 0xFF);
  return m + mac;
}

// A port-property update of one port:
//
//   0      2      4     5      7      9    10       58       60
//  +------+------+-----+------+------+----+--------+--------+---------------------+
//  | 0002 | len  | 00  | 0002 | len-5| op | port id| reclen | {key, len+4, value}…|
//  +------+------+-----+------+------+----+--------+--------+---------------------+
//   record length counts its own 50 bytes
Bytes PortMessage(uint8_t op, const std::string& port, const std::vector<std::pair<uint16_t, Bytes>>& props) {
  Bytes body;
  for (const auto& [key, value] : props) {
    const size_t len = value.size() + 4;
    body += {static_cast<char>(key >> 8), static_cast<char>(key & 0xFF), static_cast<char>(len >> 8),
             static_cast<char>(len & 0xFF)};
    body += value;
  }
  const size_t record = 50 + body.size(), total = record + 10;
  Bytes m{0, 2, static_cast<char>(total >> 8), static_cast<char>(total & 0xFF), 0, 0, 2,
          static_cast<char>((total - 5) >> 8), static_cast<char>((total - 5) & 0xFF), static_cast<char>(op)};
  m += Field(port);
  m += {static_cast<char>(record >> 8), static_cast<char>(record & 0xFF)};
  return m + body;
}

Bytes Nul(const std::string& text) { return Bytes(text.c_str(), text.size() + 1); }

class CifConfigTest : public ::testing::Test {
 protected:
  CifConfigTest() : dir_("cif") {
    saved_ = getenv("HXK_ROOT") ? getenv("HXK_ROOT") : "";
    ::setenv("HXK_ROOT", dir_.path().c_str(), 1);
    std::filesystem::create_directories(dir_.path().string() + "/bin");
    std::filesystem::create_directories(dir_.path().string() + "/etc");
    std::filesystem::create_symlink(HOSTTOOL_PATH, dir_.path().string() + "/bin/hostadmin");
    ozn::testing::WriteFile(dir_.path().string() + "/etc/hxknics.json",
                            R"([{"name": "corvaneHxknic0", "port": "port-hxk", "ipv4": "169.254.0.1",)"
                            R"( "netmask": "255.255.0.0"},)"
                            R"( {"name": "corvaneHxknic9", "port": "port-bad", "ipv4": "169.254.0", "netmask": ""}])");
    boost::property_tree::ptree settings;
    settings.put("config.corvane.channel.CIP", "169.254.1.1");
    settings.put("config.corvane.channel.VIP", "169.254.1.2");
    settings.put("config.corvane.channel.vlan", 4094);
    settings.put("config.corvane.channel.serverPort", 6666);
    settings.put("config.corvane.security.bytesRate", 100);
    corvane_.LoadSettings(settings);
    corvane_.cache().AddObserver(&feed_, 0xFFFF);
    cif_.reset(new CIFConfig(cache_.get(), &link_, nullptr, &ports_, &corvane_));
    ports_.cif = cif_.get();
    // The host VM's port (vif-1 on port 2) and its host switch.
    Attach(2, Vm("vif-1"));
    ports_.hostSwitches[Text(2)] = "hs0";
    ports_.vifSwitches["vif-1"] = "hs0";
  }
  ~CifConfigTest() override {
    if (cif_) cif_->Stop();
    cif_.reset();
    if (saved_.empty()) {
      ::unsetenv("HXK_ROOT");
    } else {
      ::setenv("HXK_ROOT", saved_.c_str(), 1);
    }
  }

  static v::LogSwitchPortVifAttachmentMsg Vm(const std::string& vif) {
    v::LogSwitchPortVifAttachmentMsg a;
    a.set_vif_id(vif);
    a.set_type(v::LogSwitchPortVifAttachmentMsg::PARENT);
    return a;
  }
  void Desired(const UpdateList& rows) {
    Lock lock(GetGlobalMutex());
    cache_->GetConfigTable()->UpdateDesiredState(rows, false);
  }
  void Attach(uint64_t port, const v::LogSwitchPortVifAttachmentMsg& vif, uint32_t op = OPERATION_UPDATE) {
    v::LogSwitchPortConfigMsg m;
    *m.mutable_attachment()->mutable_vif_attachment() = vif;
    Desired({{LOG_SWITCH_PORT_CONFIG, Key(port), op, LSP_ATTACHMENT, m.SerializeAsString()}});
  }
  void Property(uint64_t port, uint32_t type, const v::LogSwitchPortConfigMsg& m, uint32_t op = OPERATION_UPDATE) {
    Desired({{LOG_SWITCH_PORT_CONFIG, Key(port), op, type, m.SerializeAsString()}});
  }
  bool Resolve(uint64_t port, const v::LogSwitchPortVifAttachmentMsg& a, uint64_t mac = 0x020000003001ULL) {
    Lock lock(GetGlobalMutex());
    return cif_->ResolveCifPort(Id(port), a, Binding(mac));
  }
  void Config(const UpdateList& rows) { cif_->UpdateConfig(rows); }
  static VelkDBUpdateMsg NodeRow(v::TransportNodeConfigMsg::NodeType type, uint32_t op = OPERATION_UPDATE) {
    v::TransportNodeConfigMsg tn;
    tn.set_type(type);
    return {TRANSPORT_NODE_CONFIG, Key(900), op, TN_TYPE, tn.SerializeAsString()};
  }
  static VelkDBUpdateMsg SpanRow(v::ConfigSpanMsg::FilterType filter, bool excludeAll,
                                 const std::vector<std::string>& vifs, uint32_t op = OPERATION_UPDATE) {
    v::ConfigSpanMsg span;
    span.set_filter(filter);
    span.set_exclude_all(excludeAll);
    for (const auto& vif : vifs) span.mutable_exclude()->add_vif(vif);
    return {CONFIG_SPAN, Key(70 + filter), op, INVALID_PROPERTY, span.SerializeAsString()};
  }
  // The filter text the CIF port gets now.
  Bytes Filters(uint64_t port) {
    MarrowEntityUpdate update;
    cif_->UpdateCifProperty(Text(port), OPERATION_UPDATE, update);
    return update.ports[Text(port)].front().value;
  }

  ozn::testing::TempDir dir_;
  std::string saved_;
  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  Capture link_;
  Ports ports_;
  Feed feed_;
  ozn::Corvane::Service corvane_{0};
  boost::intrusive_ptr<CIFConfig> cif_;
};

TEST_F(CifConfigTest, HostileCifAttachmentsAreRefusedWithALogLine) {
  const std::string id47(47, 'c'), id48(48, 'c');
  struct Case {
    const char* name;
    v::LogSwitchPortVifAttachmentMsg attachment;
    uint64_t mac;
    const char* line;  // null: accepted
  } cases[] = {
      {"VLAN 1", Child("cif-1", "vif-1", 1), 0x020000003001ULL, nullptr},
      {"VLAN 4094", Child("cif-1", "vif-1", 4094), 0x020000003001ULL, nullptr},
      {"VLAN 0", Child("cif-1", "vif-1", 0), 0x020000003001ULL, "Invalid CIF vlan ID 0"},
      {"VLAN 4095, reserved", Child("cif-1", "vif-1", 4095), 0x020000003001ULL, "Invalid CIF vlan ID 4095"},
      {"VLAN 4096, no VLAN", Child("cif-1", "vif-1", 4096), 0x020000003001ULL, "Invalid CIF vlan ID 4096"},
      {"VLAN 4097", Child("cif-1", "vif-1", 4097), 0x020000003001ULL, "Invalid CIF vlan ID 4097"},
      {"VLAN past 16 bits", Child("cif-1", "vif-1", 65536 + 5), 0x020000003001ULL, "Invalid CIF vlan ID 65541"},
      {"no host VIF", Child("cif-1", std::nullopt, 5), 0x020000003001ULL,
       "No host VIF ID provided in CIF VIF message"},
      {"no VLAN", Child("cif-1", "vif-1", std::nullopt), 0x020000003001ULL, "No vlan ID provided in CIF VIF message"},
      {"group MAC", Child("cif-1", "vif-1", 5), 0x01005E000001ULL, "No valid MAC provided in address binding message"},
      {"CIF id of 47", Child(id47, "vif-1", 5), 0x020000003001ULL, nullptr},
      {"CIF id of 48", Child(id48, "vif-1", 5), 0x020000003001ULL, "longer than 47 characters"},
      {"host VIF id of 48", Child("cif-1", id48, 5), 0x020000003001ULL, "longer than 47 characters"},
  };
  uint64_t port = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.messages.clear();
    ozn::testing::LogCapture capture;
    const bool accepted = Resolve(++port, c.attachment, c.mac);
    const std::string log = capture.Stop();
    EXPECT_EQ(accepted, c.line == nullptr);
    EXPECT_EQ(cif_->IsCifPortListed(Text(port)), c.line == nullptr);
    EXPECT_EQ(link_.messages.size(), c.line == nullptr ? 1u : 0u) << "one container record, or nothing";
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
  }
  // A 47-character id goes whole into its field, its NUL after it.
  Resolve(200, Child(id47, "vif-1", 5));
  EXPECT_EQ(link_.messages.back().substr(9, 48), id47 + '\0');
}

TEST_F(CifConfigTest, TheContainerRecordAndTheCifsLifeOnTheLink) {
  // Added: the container record behind the VM's port.
  ASSERT_TRUE(Resolve(3, Child("cif-1", "vif-1", 100)));
  const Bytes mac("\x02\x00\x00\x00\x30\x01", 6);
  ASSERT_EQ(link_.messages.size(), 1u);
  EXPECT_EQ(link_.messages[0], ContainerMessage("cif-1", Text(3), Text(2), 100, mac));

  // The same again: nothing; a VLAN change: the record again.
  ozn::testing::ScopedLevel trace(cfgAgentLogLevel, LEVEL_TRACE);
  ozn::testing::LogCapture capture(6);
  EXPECT_FALSE(Resolve(3, Child("cif-1", "vif-1", 100)));
  EXPECT_NE(capture.Stop().find("No change for CIF cif-1 on port " + Text(3)), std::string::npos);
  EXPECT_EQ(link_.messages.size(), 1u);
  EXPECT_TRUE(Resolve(3, Child("cif-1", "vif-1", 200)));
  EXPECT_EQ(link_.messages.back(), ContainerMessage("cif-1", Text(3), Text(2), 200, mac));

  // It moves to another VM while the old one is still attached: the port's
  // deletion first, then its record behind the new VM's port.
  Attach(4, Vm("vif-2"));
  link_.messages.clear();
  EXPECT_TRUE(Resolve(3, Child("cif-1", "vif-2", 200)));
  ASSERT_EQ(link_.messages.size(), 2u);
  EXPECT_EQ(link_.messages[0], PortMessage(KCP_OP_DELETE, Text(3), {}));
  EXPECT_EQ(link_.messages[1], ContainerMessage("cif-1", Text(3), Text(4), 200, mac));

  // A host VM not attached anywhere: kept, not sent.
  link_.messages.clear();
  EXPECT_FALSE(Resolve(5, Child("cif-5", "vif-9", 7)));
  EXPECT_TRUE(cif_->IsCifPortListed(Text(5)));
  EXPECT_TRUE(link_.messages.empty());

  // The containers behind a VM's port, and what the port list counts.
  std::list<std::string> attached;
  cif_->GetAttachedCifPorts(attached);
  EXPECT_EQ(attached, std::list<std::string>{Text(3)});
  cif_->SendCifPortConfig("vif-2", Text(4));
  ASSERT_EQ(link_.messages.size(), 1u);
  EXPECT_EQ(link_.messages[0].size(), 57u + 48u);
  EXPECT_EQ(link_.messages[0].substr(57), Field(Text(3)));

  // Out of sync with the module: a resync sends its record and properties
  // again (operation 3) and clears the mark; a second resync sends nothing.
  cif_->MarkOutOfSync(Text(3));
  link_.messages.clear();
  EXPECT_TRUE(cif_->ResyncCifPort(false));
  ASSERT_EQ(link_.messages.size(), 2u);
  EXPECT_EQ(link_.messages[0], ContainerMessage("cif-1", Text(3), Text(4), 200, mac));
  EXPECT_EQ(link_.messages[1], PortMessage(KCP_OP_FULL_SYNC, Text(3), {{21, Nul(CIFConfig::DFW_FILTER)}}));
  link_.messages.clear();
  cif_->ResyncCifPort(false);
  EXPECT_TRUE(link_.messages.empty());
  // The host VM's port out of sync marks its containers.
  cif_->MarkOutOfSync(Text(4));
  EXPECT_EQ(cif_->cifPorts().at(Text(3)).outOfSync, 1);
  cif_->ClearSyncFlags();
  EXPECT_EQ(cif_->cifPorts().at(Text(3)).outOfSync, 0);

  // Deleted: the port's deletion; a port never known, unforced: nothing.
  link_.messages.clear();
  cif_->DeleteCifPort(Text(3), false);
  cif_->DeleteCifPort(Text(77), false);
  ASSERT_EQ(link_.messages.size(), 1u);
  EXPECT_EQ(link_.messages[0], PortMessage(KCP_OP_DELETE, Text(3), {}));
  EXPECT_FALSE(cif_->IsCifPortListed(Text(3)));
}

TEST_F(CifConfigTest, SpansSetEachCifsFilters) {
  ASSERT_TRUE(Resolve(3, Child("cif-1", "vif-1", 100)));
  const std::string both = std::string(CIFConfig::DFW_FILTER) + ";" + CIFConfig::SI_FILTER;
  struct Case {
    const char* name;
    UpdateList rows;
    Bytes filters;
  } cases[] = {
      {"until a span: the firewall only", {}, Nul(CIFConfig::DFW_FILTER)},
      {"service insertion for all", {SpanRow(v::ConfigSpanMsg::SERVICE_INSERTION, false, {})}, Nul(both)},
      {"a deleted span changes nothing",
       {SpanRow(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, true, {}, OPERATION_DELETE)}, Nul(both)},
      {"a span without a filter changes nothing",
       {{CONFIG_SPAN, Key(79), OPERATION_UPDATE, INVALID_PROPERTY, v::ConfigSpanMsg().SerializeAsString()}},
       Nul(both)},
      {"the CIF out of the firewall", {SpanRow(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, false, {"cif-1"})},
       Nul(CIFConfig::SI_FILTER)},
      {"another VIF out of the firewall", {SpanRow(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, false, {"cif-2"})},
       Nul(both)},
      {"out of both", {SpanRow(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, false, {"cif-1"}),
                       SpanRow(v::ConfigSpanMsg::SERVICE_INSERTION, false, {"cif-1"})}, ""},
      {"both excluding all", {SpanRow(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL, true, {}),
                              SpanRow(v::ConfigSpanMsg::SERVICE_INSERTION, true, {})}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.messages.clear();
    Config(c.rows);
    EXPECT_EQ(Filters(3), c.filters);
    // Every accepted span resends each CIF's property.
    if (!link_.messages.empty()) {
      EXPECT_EQ(link_.messages.back(), PortMessage(KCP_OP_UPDATE, Text(3), {{21, c.filters}}));
    }
  }
  // Another operation than update: the property cleared.
  MarrowEntityUpdate update;
  cif_->UpdateCifProperty(Text(3), OPERATION_DELETE, update);
  EXPECT_EQ(update.operation, uint32_t(OPERATION_DELETE));
  EXPECT_EQ(update.ports[Text(3)], std::list<PortPropertyValue>{PortPropertyValue(21, std::string())});
  // Not a CIF port: nothing added.
  MarrowEntityUpdate none;
  EXPECT_FALSE(cif_->UpdateCifProperty(Text(99), OPERATION_UPDATE, none));
  EXPECT_TRUE(none.ports.empty());
}

TEST_F(CifConfigTest, TheCorvaneChannelsPortsAndTheirProperties) {
  Config({NodeRow(v::TransportNodeConfigMsg::HYPERVISOR)});
  ASSERT_TRUE(cif_->channelSet());
  ozn::testing::LogCapture capture;
  cif_->SetCorvaneHxknic("port-bad", "corvaneHxknic9", "hs0");
  cif_->SetCorvaneHxknic("port-none", "corvaneHxknic8", "hs0");
  EXPECT_NE(capture.Stop().find("Invalid hxknic IP address 169.254.0:"), std::string::npos);
  cif_->SetCorvaneHxknic("port-hxk", "corvaneHxknic0", "hs0");
  std::list<CorvaneHxknicConfig> hxknics;
  cif_->GetCorvaneHxknicConfigs(hxknics);
  ASSERT_EQ(hxknics.size(), 1u) << "the two that did not read are left out";
  EXPECT_EQ(hxknics.front().ip, 0xA9FE0001u);

  // The IP manager gives vif-1 a link IP: a "cv-" port, its container
  // record and its properties.
  link_.messages.clear();
  corvane_.NotifyVif("vif-1", 0xA9FE0010, true);
  const std::string cv = "cv-" + Text(2);
  ASSERT_TRUE(cif_->IsCorvanePort(cv));
  ASSERT_EQ(link_.messages.size(), 2u);
  EXPECT_EQ(link_.messages[0], ContainerMessage("cv-vif-1", cv, Text(2), 4094, Bytes(6, '\0')));
  // 161: CIP 169.254.1.1, link IP 169.254.0.16, VM side. 62: 100 x 125000
  // bytes a second average and peak, no burst (host order). 1: the fixed
  // VNI bytes. 201: a 3 (host order), then zeros. 102: access mode 2, VLAN
  // 4094 (host order). 101: "false".
  const uint64_t rate = 12500000;
  Bytes shaping(24, '\0');
  std::memcpy(shaping.data(), &rate, 8);
  std::memcpy(shaping.data() + 8, &rate, 8);
  Bytes block(2616, '\0');
  const uint32_t three = 3;
  std::memcpy(block.data(), &three, 4);
  const uint16_t vlan[4] = {2, 4094, 0, 0};
  const Bytes vmVlan(reinterpret_cast<const char*>(vlan), 8);
  const Bytes vmAddresses("\xa9\xfe\x01\x01\xa9\xfe\x00\x10\x01\x00\x00\x00", 12);
  const Bytes vni("\x40\x00\x03\xe8", 4);
  EXPECT_EQ(link_.messages[1], PortMessage(KCP_OP_UPDATE, cv,
                                           {{161, vmAddresses}, {62, shaping}, {1, vni}, {201, block},
                                            {102, vmVlan}, {101, Nul("false")}}));

  // The hxknic's port: its address and the VIP, hxknic side, VLAN 4093.
  std::list<PortPropertyValue> props;
  cif_->BuildCorvanePortProperties("port-hxk", OPERATION_UPDATE, props);
  ASSERT_EQ(props.size(), 5u);
  EXPECT_EQ(props.front().value, Bytes("\xa9\xfe\x00\x01\xa9\xfe\x01\x02\x00\x00\x00\x00", 12));
  const uint16_t hxkVlan[4] = {2, 4093, 0, 0};
  EXPECT_EQ(std::next(props.begin(), 3)->value, Bytes(reinterpret_cast<const char*>(hxkVlan), 8));
  // Any other operation: 161 empty, the rest as they were.
  props.clear();
  cif_->BuildCorvanePortProperties(cv, OPERATION_DELETE, props);
  EXPECT_TRUE(props.front().value.empty());
  EXPECT_EQ(std::next(props.begin())->value, shaping);

  // The same link IP again: nothing. A VIF on a switch without an hxknic,
  // and one without a logical port: refused.
  link_.messages.clear();
  corvane_.NotifyVif("vif-1", 0xA9FE0010, true);
  Attach(6, Vm("vif-6"));
  ports_.hostSwitches[Text(6)] = "hs9";
  ozn::testing::LogCapture refusals;
  corvane_.NotifyVif("vif-6", 0xA9FE0011, true);
  corvane_.NotifyVif("vif-7", 0xA9FE0012, true);
  const std::string log = refusals.Stop();
  EXPECT_TRUE(link_.messages.empty());
  EXPECT_NE(log.find("VIF vif-6 switch id hs9 is not overlay switch!"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to get switch ID for VIF vif-7"), std::string::npos) << log;

  // A channel set again resends each VIF port's addresses and rate.
  Config({NodeRow(v::TransportNodeConfigMsg::QEVI)});
  ASSERT_FALSE(link_.messages.empty());
  EXPECT_EQ(link_.messages[0], PortMessage(KCP_OP_UPDATE, cv, {{161, vmAddresses}, {62, shaping}}));

  // The VM's port detached: the port's deletion, the VIF kept with its link
  // IP; attached again: its record and properties again.
  link_.messages.clear();
  EXPECT_TRUE(cif_->OnLspDetachment("vif-1"));
  ASSERT_EQ(link_.messages.size(), 1u);
  EXPECT_EQ(link_.messages[0], PortMessage(KCP_OP_DELETE, cv, {}));
  EXPECT_FALSE(cif_->IsCifPortListed(cv));
  link_.messages.clear();
  EXPECT_TRUE(cif_->OnVifAttachment("vif-1"));
  ASSERT_EQ(link_.messages.size(), 2u);
  EXPECT_EQ(link_.messages[0], ContainerMessage("cv-vif-1", cv, Text(2), 4094, Bytes(6, '\0')));
  EXPECT_TRUE(cif_->OnVifAttachment("vif-5")) << "not known yet: it waits for its link IP";

  // The VM's vNIC connects on another port: the old port goes, the new one
  // gets the record.
  link_.messages.clear();
  cif_->OnHostVifUpdate("vif-1", Text(7));
  const std::string moved = "cv-" + Text(7);
  ASSERT_EQ(link_.messages.size(), 2u);
  EXPECT_EQ(link_.messages[0], PortMessage(KCP_OP_DELETE, cv, {}));
  EXPECT_EQ(link_.messages[1], ContainerMessage("cv-vif-1", moved, Text(7), 4094, Bytes(6, '\0')));
  EXPECT_TRUE(cif_->IsCorvanePort(moved));

  // The link IP released: the port's deletion, the VIF forgotten.
  link_.messages.clear();
  corvane_.NotifyVif("vif-1", 0xA9FE0010, false);
  ASSERT_EQ(link_.messages.size(), 1u);
  EXPECT_EQ(link_.messages[0], PortMessage(KCP_OP_DELETE, moved, {}));
  EXPECT_FALSE(cif_->IsCorvanePort(moved));
}

TEST_F(CifConfigTest, TheFeedOfTheCorvaneCache) {
  // A CIF with two bindings: {1}, {1, 8}, {1, 8, 2 first}, {1, 8, 2 second}.
  v::LogSwitchPortConfigMsg sw, bindings;
  *sw.mutable_log_switch_id() = Id(1);
  Property(3, LSP_SWITCH_ID, sw);
  *bindings.add_address_binding() = Binding(0x020000000001ULL);
  *bindings.add_address_binding() = Binding(0x020000000002ULL);
  Property(3, LSP_ADDRESS_BINDINGS, bindings);
  Attach(3, Child("cif-1", "vif-1", 100));
  // A link to a router port with a subnet, and an independent VIF without
  // an app id.
  v::LogRouterPortConfigMsg lrp;
  *lrp.mutable_id() = Id(40);
  lrp.add_subnet()->set_prefix_length(24);
  {
    Lock lock(GetGlobalMutex());
    cache_->GetL3Table()->UpdateDesiredState(
        {{LOG_ROUTER_PORT_CONFIG, Key(40), OPERATION_UPDATE, INVALID_PROPERTY, lrp.SerializeAsString()}}, false);
  }
  v::LogSwitchPortConfigMsg link;
  *link.mutable_attachment()->mutable_link_attachment()->mutable_peer_router_port_uuid() = Id(40);
  Property(5, LSP_ATTACHMENT, link);
  v::LogSwitchPortVifAttachmentMsg plain;
  plain.set_vif_id("vif-8");
  plain.set_type(v::LogSwitchPortVifAttachmentMsg::INDEPENDENT);
  Attach(8, plain);
  {
    Lock lock(GetGlobalMutex());
    cache_->GetConfigTable()->UpdateRuntimeState({{VIF_STATE, "vif-1", OPERATION_UPDATE, INVALID_PROPERTY, ""}},
                                                 false);
  }

  // The full pull at the channel's set.
  Config({NodeRow(v::TransportNodeConfigMsg::EDGE_NODE)});
  EXPECT_TRUE(feed_.seen.empty()) << "an edge node only logs";
  Config({NodeRow(v::TransportNodeConfigMsg::HYPERVISOR)});
  using Types = std::vector<uint16_t>;
  std::vector<std::pair<std::string, Types>> seen;
  for (const auto& r : feed_.seen) {
    Types types;
    for (const auto& [type, attribute] : r.attributes) types.push_back(type);
    seen.emplace_back(r.id, types);
  }
  const std::vector<std::pair<std::string, Types>> want = {
      {Key(2), {1}}, {Key(3), {1}}, {Key(3), {1, 8}}, {Key(3), {1, 2, 8}}, {Key(3), {1, 2, 8}},
      {Key(5), {4}}, {Key(40), {16}}, {"vif-1", {32}}};
  EXPECT_EQ(seen, want);
  const auto& second = *std::next(feed_.seen.begin(), 4);
  EXPECT_EQ(second.attributes.at(2).value, Binding(0x020000000002ULL).SerializeAsString());
  EXPECT_EQ(feed_.seen.back().attributes.at(32).vif, (CorvaneVifInfo{CORVANE_VIF_VM, "hs0", 0, 0}));

  // Changes while the channel is set: a switch id deleted is attribute 8
  // with update 0, and the cache drops it.
  feed_.seen.clear();
  Property(3, LSP_SWITCH_ID, sw, OPERATION_DELETE);
  ASSERT_EQ(feed_.seen.size(), 1u);
  EXPECT_EQ(feed_.seen.front().attributes.at(8).update, 0u);
  CifConfigUpdate cached;
  ASSERT_TRUE(corvane_.cache().Find(Key(3), cached));
  EXPECT_EQ(cached.attributes.count(8), 0u);
  EXPECT_EQ(cached.attributes.count(1), 1u);

  // Cleared: VIF states no longer reach the cache; the next set pulls them.
  Config({{TRANSPORT_NODE_CONFIG, Key(900), OPERATION_DELETE, INVALID_PROPERTY, ""}});
  EXPECT_FALSE(cif_->channelSet());
  feed_.seen.clear();
  {
    Lock lock(GetGlobalMutex());
    cache_->GetConfigTable()->UpdateRuntimeState({{VIF_STATE, "vif-2", OPERATION_UPDATE, INVALID_PROPERTY, ""}},
                                                 false);
  }
  EXPECT_TRUE(feed_.seen.empty());
  EXPECT_FALSE(corvane_.cache().Find("vif-2", cached));
  Config({NodeRow(v::TransportNodeConfigMsg::HYPERVISOR)});
  EXPECT_TRUE(corvane_.cache().Find("vif-2", cached));

  // Stopped and gone while the channel is set: neither the tables nor the
  // channel call it any more.
  cif_->Stop();
  cif_.reset();
  feed_.seen.clear();
  link_.messages.clear();
  Property(3, LSP_SWITCH_ID, sw);
  corvane_.NotifyVif("vif-1", 0xA9FE0010, true);
  EXPECT_TRUE(feed_.seen.empty());
  EXPECT_TRUE(link_.messages.empty());
}

TEST(CorvaneSettingsTest, SettingsThatDoNotReadStayZero) {
  struct Case {
    const char* key;
    const char* text;
    bool reads;
  } cases[] = {
      {"config.corvane.channel.CIP", "169.254.1.1", true},
      {"config.corvane.channel.CIP", "169.254.1", false},
      {"config.corvane.channel.VIP", "169.254.1.300", false},
      {"config.corvane.channel.vlan", "4094", true},
      {"config.corvane.channel.vlan", "70000", false},
      {"config.corvane.channel.vlan", "12a", false},
      {"config.corvane.channel.serverPort", "-1", false},
      {"config.corvane.security.bytesRate", "65535", true},
      {"config.corvane.security.bytesRate", "65536", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    boost::property_tree::ptree tree;
    tree.put(c.key, c.text);
    ozn::Corvane::Service service(0);
    ozn::testing::LogCapture capture;
    service.LoadSettings(tree);
    const std::string log = capture.Stop();
    uint32_t cip, vip, port;
    uint16_t vlan, limit;
    service.GetChannelConfig(cip, vip, vlan, port, limit);
    EXPECT_EQ(cip != 0 || vip != 0 || vlan != 0 || port != 0 || limit != 0, c.reads);
    EXPECT_EQ(log.find(c.text) != std::string::npos, !c.reads) << log;
  }
}

TEST(CifCacheTest, AFullSyncDropsWhatItDidNotRefresh) {
  ozn::Corvane::CacheCIFConfigTable cache;
  auto record = [](const std::string& id, uint16_t type, uint32_t update) {
    CifConfigUpdate r;
    r.id = id;
    r[type].update = update;
    r[type].value = id;
    return r;
  };
  cache.Update({record("a", 1, 1), record("b", 1, 1), record("b", 2, 1)}, false);
  cache.Update({record("b", 1, 0)}, false);
  CifConfigUpdate b;
  ASSERT_TRUE(cache.Find("b", b));
  EXPECT_EQ(b.attributes.size(), 1u) << "update 0 removes the attribute only";
  cache.Update({record("b", 2, 0)}, false);
  EXPECT_FALSE(cache.Find("b", b)) << "no attribute left, no record";
  cache.Update({record("c", 1, 1)}, true);
  const auto all = cache.Snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, "c");
}

TEST(PortPropertiesTest, ValuesAndTheirMerge) {
  EXPECT_EQ(PortPropertyValue(101, std::string("false")).value, Bytes("false\0", 6));
  EXPECT_TRUE(PortPropertyValue(21, std::string()).value.empty());
  const PortPropertyValue a(21, std::string("a")), b(21, std::string("b")), x(62, std::string("x")),
      y(1, std::string("y"));
  struct Case {
    std::list<PortPropertyValue> added, want;
  } cases[] = {
      {{b}, {a, b, x}},
      {{y}, {y, a, x}},
      {{a}, {a, a, x}},
      {{y, b, PortPropertyValue(90, std::string("z"))}, {y, a, b, x, PortPropertyValue(90, std::string("z"))}},
  };
  for (const Case& c : cases) {
    MarrowEntityUpdate update;
    AddPortProperties(update, "p", {a, x});
    AddPortProperties(update, "p", c.added);
    EXPECT_EQ(update.ports["p"], c.want);
  }
}

}  // namespace
}  // namespace CfgAgent
