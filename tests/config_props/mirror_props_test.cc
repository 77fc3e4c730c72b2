// Mirror sessions written as store objects reach ports and host switches as
// session tables; every table is read back with the virtual switch's own
// table check and record layout.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/store/decoder.h"
#include "agents/config/switching/marrow_prop_convertor.h"
#include "agents/config/tests/kcp_peer.h"
#include "agents/config/tests/test_support.h"
#include "datapath/qev/modules/vswitch/tests/mirror_fixture.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
namespace mt = ozn::vswitch::mirror;
using Lock = std::lock_guard<std::recursive_mutex>;
using namespace std::string_literals;

v::UuidMsg Id(uint64_t n) {
  v::UuidMsg id;
  id.set_left(0x1111);
  id.set_right(n);
  return id;
}
std::string Text(uint64_t n) { return UuidMsgToString(Id(n)); }

template <class W>
UpdateList Rows(v::ObjectType type, const google::protobuf::Message& msg, uint32_t op = v::OpMsg::SET) {
  v::MonitorUpdateMsg u;
  u.set_object_type(type);
  u.set_value(msg.SerializeAsString());
  W w;
  w.mutable_self()->set_op(static_cast<v::OpMsg::Operation>(op));
  u.set_op_msg(w.SerializeAsString());
  UpdateList rows;
  Decoder::StepsFor(type)->front().decode(u, rows);
  return rows;
}

class Capture : public IConfigApp {
 public:
  void SendToDataplane(uint8_t* msg) override {
    testing::Bytes m(msg, msg + KcpGet16(msg + 2));
    std::free(msg);
    // GNS updates: the operation byte of each, in order.
    if (KcpGet16(m.data() + 5) == KCP_UPDATE_GNS_PROP) gnsOps.push_back(m[73]);
    model.Receive(m);
  }
  testing::KcpModel model;
  std::vector<uint8_t> gnsOps;
};

class Router : public SCConfigTableObserver {
 public:
  explicit Router(MarrowPropConvertor* c) : c_(c) {}
  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool) override {
    for (const auto& r : rows) {
      if (r.propertyValue.empty() && r.propertyType == INVALID_PROPERTY) {
        c_->HandleEntityUpdate(r.objectType, r.objectId, r.operation);
      } else {
        c_->HandlePropertyUpdate(r.objectType, r.objectId, r.operation, r.propertyType, r.propertyValue);
      }
    }
  }
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

 private:
  MarrowPropConvertor* c_;
};

// A table as the switch reads it.
struct Read {
  mt::TableHeader h{};
  std::vector<mt::SessionRec> sessions;
  std::vector<mt::EntityRec> entities;
  std::vector<mt::FilterRuleRec> rules;
  std::vector<mt::IpPrefixRec> prefixes;
  HXK_ReturnStatus check = HXK_FAILURE;
  std::vector<std::string> lines;

  explicit Read(const std::string& value) {
    std::vector<uint8_t> t(value.begin(), value.end());
    mt::testing::FakeEnv env;
    env.deviceAlias["vmnic0"] = "uplink1";  // the host's one uplink
    check = mt::SessionTableSanityCheck(env, t.data(), t.size());
    for (auto& [u, l] : env.lines) lines.push_back(l);
    if (t.size() < sizeof h) return;
    std::memcpy(&h, t.data(), sizeof h);
    const uint8_t* p = t.data() + sizeof h;
    const auto take = [&](auto& out, size_t n) {
      out.resize(n);
      if (n == 0 || p + n * sizeof out[0] > t.data() + t.size()) return;
      std::memcpy(out.data(), p, n * sizeof out[0]);
      p += n * sizeof out[0];
    };
    take(sessions, h.numSessions);
    take(entities, h.numEntities);
    take(rules, h.numFilterRules);
    take(prefixes, h.numFilterIPs);
  }
  std::string Name(size_t i) const { return reinterpret_cast<const char*>(entities[i].value); }
  uint32_t Type(size_t i) const { return entities[i].type; }
};

std::string Sid(const mt::SessionRec& s) { return std::string(s.sid, strnlen(s.sid, sizeof s.sid)); }
std::string Dname(const mt::SessionRec& s) { return std::string(s.dname, strnlen(s.dname, sizeof s.dname)); }

class MirrorPropsTest : public ::testing::Test {
 protected:
  MirrorPropsTest() : workers_(1, 2), cache_(new StateCache) {
    converter_.reset(new MarrowPropConvertor(cache_.get(), &capture_, nullptr, nullptr));
    router_ = std::make_unique<Router>(converter_.get());
    for (uint32_t t : {LOG_SWITCH_CONFIG, LOG_SWITCH_PORT_CONFIG, TRANSPORT_NODE_CONFIG, PORT_MIRROR_SESSION}) {
      cache_->GetConfigTable()->RegisterDesiredStateObserver(t, router_.get());
    }
    converter_->Start(boost::property_tree::ptree());
    // Host switch hs0 in zone 800; logical switch 1 in it.
    v::TransportNodeConfigMsg tn;
    *tn.mutable_id() = Id(900);
    auto* sw = tn.add_transport_switch();
    sw->set_transport_switch_name("hs0");
    *sw->add_transport_zone_id() = Id(800);
    Apply(Rows<v::TransportNodeConfigOpMsg>(v::TRANSPORT_NODE_CONFIG, tn));
    v::LogSwitchConfigMsg ls;
    *ls.mutable_id() = Id(1);
    *ls.mutable_transportzone_id() = Id(800);
    ls.set_vni(5001);
    Apply(Rows<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, ls));
  }
  ~MirrorPropsTest() override {
    cache_->GetConfigTable()->UnregisterDesiredStateObserver(router_.get());
    converter_->Stop();
  }
  void Apply(const UpdateList& rows) {
    Lock lock(GetGlobalMutex());
    cache_->GetConfigTable()->UpdateDesiredState(rows, false);
  }
  // A port of logical switch 1 known to the config table.
  void AddPort(uint64_t n, const std::function<void(v::LogSwitchPortConfigMsg&)>& fill = {}) {
    v::LogSwitchPortConfigMsg lsp;
    *lsp.mutable_id() = Id(n);
    *lsp.mutable_log_switch_id() = Id(1);
    lsp.mutable_attachment()->mutable_vif_attachment()->set_vif_id("vif-" + std::to_string(n));
    if (fill) fill(lsp);
    Apply(Rows<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, lsp));
  }
  void Connect(uint64_t n, uint8_t vifType = 1) {
    Lock lock(GetGlobalMutex());
    converter_->HandlePortConnection(VifPortRecord{"vif-" + std::to_string(n), Text(n), "hs0", "", vifType},
                                     OPERATION_UPDATE, true);
  }
  void Session(uint64_t id, const std::function<void(v::PortMirrorSessionMsg&)>& fill, uint32_t op = v::OpMsg::SET) {
    v::PortMirrorSessionMsg m;
    *m.mutable_id() = Id(id);
    fill(m);
    Apply(Rows<v::PortMirrorSessionOpMsg>(v::PORT_MIRROR_SESSION, m, op));
  }
  std::string Table(uint64_t port) {
    auto& props = capture_.model.ports[Text(port)];
    auto it = props.find(81);
    return it == props.end() ? std::string("<none>") : it->second;
  }

  testing::ScopedWorkers workers_;
  boost::intrusive_ptr<StateCache> cache_;
  Capture capture_;
  boost::intrusive_ptr<MarrowPropConvertor> converter_;
  std::unique_ptr<Router> router_;
};

v::LogicalPortMirrorSessionMsg* Local(v::PortMirrorSessionMsg& m, uint64_t src, uint64_t dst, v::PortMirrorDirection d) {
  auto* s = m.add_logical_port_mirror_session();
  *s->mutable_source_port_id() = Id(src);
  *s->mutable_destination_port_id() = Id(dst);
  s->set_direction(d);
  return s;
}

TEST_F(MirrorPropsTest, LocalSpanFollowsItsSourceAndFilters) {
  AddPort(2);
  AddPort(3);
  AddPort(4);
  Session(50, [](auto& m) { Local(m, 2, 3, v::INGRESS_EGRESS); });
  {
    const std::string value = Table(2);
    ASSERT_EQ(value.size(), 408u);
    Read t(value);
    EXPECT_EQ(t.check, HXK_OK) << (t.lines.empty() ? "" : t.lines.back());
    ASSERT_EQ(+t.h.numSessions, 1u);
    const auto& s = t.sessions[0];
    EXPECT_EQ(Sid(s), ("LocalPortSpan-" + Text(2)).substr(0, 31));
    EXPECT_EQ(Dname(s), "LocalPortSpan-" + Text(2));
    EXPECT_EQ(+s.type, mt::kZVPort);
    EXPECT_EQ(+s.snapLen, 0xFFFFFFFFu);
    EXPECT_EQ(+s.flags, 7u);
    EXPECT_EQ(+s.samplingRate, 1u);
    EXPECT_EQ(+s.uplinkFilter, 1u);
    EXPECT_EQ((std::vector<uint32_t>{s.numDstEntities, s.numSrcInEntities, s.numSrcOutEntities, s.startIdx}),
              (std::vector<uint32_t>{1, 1, 1, 0}));
    EXPECT_EQ((std::vector<std::string>{t.Name(0), t.Name(1), t.Name(2)}),
              (std::vector<std::string>{Text(3), Text(2), Text(2)}));
  }
  EXPECT_EQ(Table(3), "<none>") << "a destination of local SPAN gets no table";

  // Egress only, with a filter: one transmit source, the rule and its prefix.
  Session(50, [](auto& m) {
    Local(m, 2, 3, v::EGRESS);
    auto* f = m.add_mirror_filter();
    f->set_ip_protocol(6);
    f->mutable_src_ports()->set_start(80);
    auto* ip = f->mutable_src_ips()->add_ip_address();
    ip->set_ipv4(0x0a000000);
    ip->set_prefix_length(8);
    f->set_filter_action(true);
  });
  {
    Read t(Table(2));
    EXPECT_EQ(t.check, HXK_OK) << (t.lines.empty() ? "" : t.lines.back());
    ASSERT_EQ(+t.h.numSessions, 1u);
    EXPECT_EQ(+t.sessions[0].numSrcInEntities, 0u);
    EXPECT_EQ(+t.sessions[0].numSrcOutEntities, 1u);
    EXPECT_EQ(+t.sessions[0].numFilterRules, 1u);
    ASSERT_EQ(+t.h.numFilterRules, 1u);
    const auto& r = t.rules[0];
    EXPECT_EQ(+r.bits, 0x3);
    EXPECT_EQ(+r.srcPorts.begin, 80);
    EXPECT_EQ(+r.srcPorts.end, 80);
    EXPECT_EQ(+r.numSrcIPs, 1);
    EXPECT_EQ(+r.protocol, 6);
    EXPECT_EQ(+r.action, 1u);
    ASSERT_EQ(+t.h.numFilterIPs, 1u);
    EXPECT_EQ(+t.prefixes[0].prefixLength, 8);
    EXPECT_EQ(+t.prefixes[0].addr[0], 10);
  }

  // The source moves from 2 to 4: 4 gets the session, 2 an empty table.
  Session(50, [](auto& m) { Local(m, 4, 3, v::INGRESS); });
  EXPECT_EQ(Table(2), "");
  EXPECT_EQ(Read(Table(4)).h.numSessions, 1u);
  // Deleted: 4's table is emptied too.
  Session(50, [](auto& m) { Local(m, 4, 3, v::INGRESS); }, v::OpMsg::CLEAR);
  EXPECT_EQ(Table(4), "");
}

// One change rebuilds the table of each of its sources, every table with
// all the session's destinations; a port that is a source of two sessions
// keeps the table of the first by id.
TEST_F(MirrorPropsTest, OneChangeRebuildsTheTableOfEverySource) {
  for (uint64_t p : {2, 3, 4, 5, 6}) AddPort(p);
  Session(40, [](auto& m) { Local(m, 3, 5, v::INGRESS); });
  const auto twoSources = [](uint32_t snap) {
    return [snap](v::PortMirrorSessionMsg& m) {
      Local(m, 2, 4, v::INGRESS_EGRESS)->set_snap_length(snap);
      Local(m, 3, 6, v::INGRESS_EGRESS)->set_snap_length(snap);
    };
  };
  Session(50, twoSources(128));
  Session(50, twoSources(256));
  Read two(Table(2));
  EXPECT_EQ(two.check, HXK_OK) << (two.lines.empty() ? "" : two.lines.back());
  ASSERT_EQ(+two.h.numSessions, 1u);
  EXPECT_EQ(+two.sessions[0].snapLen, 256u);
  ASSERT_EQ(two.entities.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{two.Name(0), two.Name(1), two.Name(2), two.Name(3)}),
            (std::vector<std::string>{Text(4), Text(6), Text(2), Text(2)}));
  Read three(Table(3));
  ASSERT_EQ(+three.h.numSessions, 1u);
  EXPECT_EQ(+three.sessions[0].snapLen, 0xFFFFFFFFu) << "session 40's table";
  ASSERT_EQ(three.entities.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{three.Name(0), three.Name(1)}), (std::vector<std::string>{Text(5), Text(3)}));
}

TEST_F(MirrorPropsTest, LogicalLocalSpanByMacAndTheDispatcher) {
  AddPort(2);
  // Destination 7 is not on this host: its MAC is the destination.
  Session(51, [](auto& m) {
    auto* s = Local(m, 2, 7, v::INGRESS_EGRESS);
    s->set_logical_lspan(true);
    s->add_destination_mac()->set_mac(0x020000010203);
  });
  Read t(Table(2));
  EXPECT_EQ(t.check, HXK_OK) << (t.lines.empty() ? "" : t.lines.back());
  ASSERT_EQ(+t.h.numSessions, 1u);
  EXPECT_EQ(+t.sessions[0].type, mt::kLogicalSPAN);
  EXPECT_EQ(Dname(t.sessions[0]), "LogicalLocalSpan-" + Text(2));
  ASSERT_GE(t.entities.size(), 1u);
  EXPECT_EQ(t.Type(0), mt::kEntMac);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.entities[0].value), 6), "\x02\x00\x00\x01\x02\x03"s);

  // The destination here, a source elsewhere: hs0 dispatches, until the
  // session goes.
  AddPort(3);
  Session(52, [](auto& m) { Local(m, 8, 3, v::INGRESS)->set_logical_lspan(true); });
  EXPECT_EQ(capture_.model.gns["hs0"][4], "\x01"s);
  EXPECT_EQ(capture_.gnsOps.back(), KCP_OP_UPDATE);
  {
    Lock lock(GetGlobalMutex());
    capture_.model.gns.clear();
    converter_->ResyncProperties(true);
  }
  EXPECT_EQ(capture_.model.gns["hs0"][4], "\x01"s) << "full sync";
  Session(52, [](auto& m) { Local(m, 8, 3, v::INGRESS)->set_logical_lspan(true); }, v::OpMsg::CLEAR);
  EXPECT_EQ(capture_.gnsOps.back(), KCP_OP_DELETE);
  Lock lock(GetGlobalMutex());
  EXPECT_TRUE(converter_->GetLlspanSessions().empty());
}

TEST_F(MirrorPropsTest, RemoteEncapsulatedAndTargetSessions) {
  AddPort(2);
  AddPort(3);
  // RSPAN source: two entries to one uplink.
  Session(60, [](auto& m) {
    for (int i = 0; i < 2; ++i) {
      auto* s = m.add_rspan_src_mirror_session();
      *s->mutable_source_port_id() = Id(2);
      s->set_destination_pnic("vmnic0");
      s->set_encapsulation_vlan(100);
      s->set_preserve_original_vlan(true);
      s->set_direction(v::INGRESS);
    }
  });
  {
    Read t(Table(2));
    EXPECT_EQ(t.check, HXK_OK) << (t.lines.empty() ? "" : t.lines.back());
    ASSERT_EQ(+t.h.numSessions, 1u);
    EXPECT_EQ(+t.sessions[0].type, mt::kRMirrorSrc);
    EXPECT_EQ(+t.sessions[0].flags, 12u);
    EXPECT_EQ(+t.sessions[0].encapVlan, 100);
    EXPECT_EQ(+t.sessions[0].numDstEntities, 1u);
    EXPECT_EQ(t.Type(0), mt::kEntUplink);
    EXPECT_EQ(t.Name(0), "vmnic0");
  }
  Session(60, [](auto&) {}, v::OpMsg::CLEAR);

  // RSPAN destination: VLANs ascending as receive sources.
  Session(61, [](auto& m) {
    for (uint32_t vlan : {20u, 10u}) {
      auto* s = m.add_rspan_dest_mirror_session();
      *s->mutable_destination_port_id() = Id(3);
      s->set_source_vlan(vlan);
    }
  });
  {
    Read t(Table(3));
    EXPECT_EQ(t.check, HXK_OK) << (t.lines.empty() ? "" : t.lines.back());
    ASSERT_EQ(+t.h.numSessions, 1u);
    EXPECT_EQ(Sid(t.sessions[0]), Text(61).substr(0, 31));
    EXPECT_EQ(Dname(t.sessions[0]), "RspanDst-" + Text(61));
    EXPECT_EQ(+t.sessions[0].numSrcInEntities, 2u);
    EXPECT_EQ(+t.sessions[0].numSrcOutEntities, 0u);
    uint32_t a, b;
    std::memcpy(&a, t.entities[1].value, 4);
    std::memcpy(&b, t.entities[2].value, 4);
    EXPECT_EQ(t.Type(1), mt::kEntVlan);
    EXPECT_EQ((std::vector<uint32_t>{a, b}), (std::vector<uint32_t>{10, 20}));
  }

  // L3 SPAN: one destination for two entries to one address; an IPv6
  // address that is not 16 bytes is left out.
  Session(62, [](auto& m) {
    for (int i = 0; i < 2; ++i) {
      auto* s = m.add_l3span_mirror_session();
      *s->mutable_source_port_id() = Id(2);
      s->set_type(v::ERSPAN_TWO);
      s->mutable_destination()->set_ipv4(0xc0000201);
      s->set_key(9);
      s->set_erspan_id(5);
    }
    auto* bad = m.add_l3span_mirror_session();
    *bad->mutable_source_port_id() = Id(2);
    bad->mutable_destination()->set_ipv6(std::string("\x20\x01", 2));
  });
  {
    Read t(Table(2));
    EXPECT_EQ(t.check, HXK_OK) << (t.lines.empty() ? "" : t.lines.back());
    ASSERT_EQ(+t.h.numSessions, 1u);
    const auto& s = t.sessions[0];
    EXPECT_EQ(+s.type, mt::kERMirrorSrc);
    EXPECT_EQ(+s.encapType, mt::kEncapERSPAN2);
    EXPECT_EQ(+s.uplinkFilter, 0u);
    EXPECT_EQ(+s.greKey, 9u);
    EXPECT_EQ(+s.erspanID, 5);
    EXPECT_EQ(+s.numDstEntities, 1u);
    EXPECT_EQ(t.Type(0), mt::kEntIP);
    EXPECT_EQ(+t.entities[0].value[0], 0) << "IPv4";
    EXPECT_EQ(+t.entities[0].value[4], 0xc0);
  }
  Session(62, [](auto&) {}, v::OpMsg::CLEAR);

  // Legacy targets: {GRE, INGRESS} twice form one session, {ERSPAN_TWO,
  // EGRESS} another; five entities in all.
  AddPort(4, [](auto& lsp) {
    const auto target = [&](v::MirrorConfigMsg::MirrorType type, v::MirrorConfigMsg::MirrorDirection d, uint32_t ip) {
      auto* t = lsp.add_mirror_target();
      t->set_type(type);
      t->set_direction(d);
      t->mutable_destination()->set_ipv4(ip);
    };
    target(v::MirrorConfigMsg::IP_GRE, v::MirrorConfigMsg::INGRESS, 0x0a000001);
    target(v::MirrorConfigMsg::IP_GRE, v::MirrorConfigMsg::INGRESS, 0x0a000002);
    target(v::MirrorConfigMsg::ERSPAN_TWO, v::MirrorConfigMsg::EGRESS, 0x0a000003);
  });
  Connect(4);
  Read t(Table(4));
  EXPECT_EQ(+t.h.numSessions, 2u);
  EXPECT_EQ(+t.h.numEntities, 5u);
  ASSERT_EQ(t.sessions.size(), 2u);
  EXPECT_EQ((std::vector<uint32_t>{t.sessions[0].numDstEntities, t.sessions[0].numSrcInEntities,
                                   t.sessions[1].numDstEntities, t.sessions[1].numSrcOutEntities}),
            (std::vector<uint32_t>{2, 1, 1, 1}));
  EXPECT_EQ(+t.sessions[1].encapType, mt::kEncapERSPAN2);
  EXPECT_EQ(+t.sessions[0].uplinkFilter, 0u) << "encapsulated remote sessions filter no uplink";
}

TEST_F(MirrorPropsTest, L3SpanBySwitchSkipsHxknicPorts) {
  AddPort(2);
  AddPort(3);
  Connect(2);
  Connect(3, KCP_VIF_TYPE_HXKNIC);
  Session(70, [](auto& m) {
    auto* s = m.add_l3span_mirror_session();
    *s->mutable_source_switch_id() = Id(1);
    s->mutable_destination()->set_ipv4(0xc0000201);
  });
  EXPECT_EQ(Read(Table(2)).h.numSessions, 1u);
  EXPECT_EQ(Read(Table(2)).check, HXK_OK);
  EXPECT_EQ(Table(3).find("ERSpanSource"), std::string::npos);
}

TEST_F(MirrorPropsTest, UplinkSessionsGoToTheirHostSwitch) {
  AddPort(3);
  {
    Lock lock(GetGlobalMutex());
    converter_->HandleUplinkUpdate({"uplink-port-1", "hs0", "vmnic0", "uplink1"}, OPERATION_UPDATE);
  }
  Session(80, [](auto& m) {
    auto* u = m.add_uplink_port_mirror_session();
    u->set_source_pnic("vmnic0");
    *u->mutable_destination_port_id() = Id(3);
    u->set_direction(v::INGRESS);
    u->set_encapsulated(true);
  });
  Read t(capture_.model.gns["hs0"][2]);
  EXPECT_EQ(t.check, HXK_OK) << (t.lines.empty() ? "" : t.lines.back());
  ASSERT_EQ(+t.h.numSessions, 1u);
  EXPECT_EQ(Sid(t.sessions[0]), Text(80).substr(0, 31));
  EXPECT_EQ(Dname(t.sessions[0]), "LocalUplinkSpan-" + Text(80));
  EXPECT_EQ(+t.sessions[0].uplinkFilter, 5u);
  EXPECT_EQ(t.Name(1), "uplink1") << "the source is the uplink's alias";
  EXPECT_EQ(+t.sessions[0].numSrcOutEntities, 0u);
  Session(80, [](auto& m) { m.add_uplink_port_mirror_session()->set_source_pnic("vmnic0"); }, v::OpMsg::CLEAR);
  EXPECT_EQ(capture_.model.gns["hs0"][2], "") << "no session left: the element without a value";
}

}  // namespace
}  // namespace CfgAgent
