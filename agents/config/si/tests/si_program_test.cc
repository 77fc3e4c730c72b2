// The pass's deletes and path programming, commands read back as the
// firewall module reads them, and the hop MACs' requests to the overlay.
#include <gtest/gtest.h>

#include "agents/config/si/si_overlay_wire.h"
#include "agents/config/si/tests/si_fixture.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent::testing {
namespace {

class SiProgramTest : public SiFixture {
 protected:
  // Chain 1 (number 3) with policy 2, its paths given; paths of equal
  // counts would be a tie chosen at random.
  void Setup(const std::vector<v::SiServicePathMsg>& paths) {
    UpdateList rows{ChainRow(Chain(1, 3, v::ANY)), PolicyRow(Policy(2, 1))};
    for (const auto& p : paths) rows.push_back(PathRow(p));
    Apply(rows);
    Pass();
    device_.Take();
  }
  // "code:detail" for each command: chain entries by forward SPI, chain
  // deletes by flag, NSH by SPI/SI, fail/unfail by SPI=state.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const SentCommand& c : device_.Take()) {
      switch (c.code) {
        case SI_CMD_ADD_CHAIN_ENTRIES: {
          const auto e = c.As<SiChainEntry>();
          out.push_back(e.fwd.spi == kSiNoPath ? "fp" : "chain " + std::to_string(e.fwd.spi));
          break;
        }
        case SI_CMD_DELETE_CHAIN_ENTRIES:
          out.push_back(c.As<SiChainDelEntry>().failurePolicy != 0 ? "del fp" : "del chain");
          break;
        case SI_CMD_ADD_NSH_ENTRIES: {
          const auto e = c.As<SiNshEntry>();
          out.push_back("nsh " + std::to_string(e.spi) + "/" + std::to_string(e.si));
          break;
        }
        case SI_CMD_DELETE_NSH_ENTRIES: {
          const auto e = c.As<SiNshDelEntry>();
          out.push_back("del nsh " + std::to_string(e.spi) + "/" + std::to_string(e.si));
          break;
        }
        case SI_CMD_FAIL_UNFAIL_SPI: {
          const auto e = c.As<SiFailUnfailEntry>();
          EXPECT_EQ(e.tail, 0xFF);
          out.push_back((e.fail != 0 ? "fail " : "unfail ") + std::to_string(e.spi));
          break;
        }
      }
    }
    return out;
  }
  using List = std::vector<std::string>;
};

TEST_F(SiProgramTest, NewPolicyAndPathsAreProgrammed) {
  v::SiServicePathMsg path = Path(5, 10, 3, 3);
  path.mutable_reverse_path()->clear_hop();
  SetDirection(path.mutable_reverse_path(), 210, {{0x0b0000000001ull, ""}});
  Apply({ChainRow(Chain(1, 3)), PolicyRow(Policy(2, 1, v::ON_FAILURE_ALLOW)), PathRow(path)});
  Pass();
  std::vector<SentCommand> sent = device_.Take();
  ASSERT_FALSE(sent.empty());
  // The failure-policy entry: the UUID text, both SPIs "no path" and the
  // failure policy, nothing else.
  SiChainEntry fp{};
  std::memcpy(fp.policyId, IdText(2).c_str(), 36);
  fp.fwd.spi = fp.rev.spi = kSiNoPath;
  fp.failurePolicy = 2;
  EXPECT_EQ(sent[0].entry, std::string(reinterpret_cast<const char*>(&fp), sizeof fp));
  // Forward hops get SI 3, 2, 1 in store order.
  std::vector<std::pair<unsigned, uint64_t>> forward;
  for (const SentCommand& c : sent) {
    if (c.code != SI_CMD_ADD_NSH_ENTRIES) continue;
    const auto e = c.As<SiNshEntry>();
    if (e.spi != 110) continue;
    uint64_t mac = 0;
    for (uint8_t b : e.mac) mac = (mac << 8) | b;
    EXPECT_EQ(e.present, 1);
    EXPECT_EQ(e.svmMode, 1);
    EXPECT_EQ(e.svmAction, 1);
    forward.emplace_back(e.si, mac);
  }
  const uint64_t base = 0x0a0000000000ull + 10 * 16;
  EXPECT_EQ(forward, (std::vector<std::pair<unsigned, uint64_t>>{{3, base}, {2, base + 1}, {1, base + 2}}));
  device_.Take();

  // Nothing changed: the next pass sends every path's state again and
  // nothing for the policy.
  Apply({});
  Pass();
  EXPECT_EQ(Commands(), (List{"unfail 110", "nsh 110/3", "nsh 110/2", "nsh 110/1", "unfail 210", "nsh 210/1"}));
}

TEST_F(SiProgramTest, InactiveDirectionIsFailedEveryPass) {
  v::SiServicePathMsg path = Path(5, 10, 3);
  path.mutable_forward_path()->set_is_active(false);
  Setup({path});
  for (int pass = 0; pass < 2; ++pass) {
    Apply({});
    Pass();
    EXPECT_EQ(Commands(), (List{"fail 110", "nsh 110/1", "unfail 210", "nsh 210/1"}));
  }
}

TEST_F(SiProgramTest, ChangedPathOfAServedChainIsChosenAgain) {
  Setup({Path(5, 10, 3), Path(6, 11, 3, 1, 1)});
  Apply({PathRow(Path(6, 11, 3, 2, 1))});
  Pass();
  EXPECT_EQ(Commands(), (List{"unfail 110", "nsh 110/1", "unfail 210", "nsh 210/1",
                              // the changed path: the chain entry withdrawn, the path unprogrammed and programmed
                              "del chain", "unfail 111", "del nsh 111/2", "del nsh 111/1", "unfail 211",
                              "del nsh 211/2", "del nsh 211/1", "unfail 111", "nsh 111/2", "nsh 111/1", "unfail 211",
                              "nsh 211/2", "nsh 211/1", "chain 110"}));
}

TEST_F(SiProgramTest, DeletedSelectedPathIsWithdrawnAndAnotherChosen) {
  Setup({Path(5, 10, 3), Path(6, 11, 3, 1, 1)});
  ozn::testing::LogCapture log;
  Apply({PathRow(Path(5, 10, 3), OPERATION_DELETE)});
  Pass();
  EXPECT_EQ(Commands(), (List{"unfail 110", "del nsh 110/1", "unfail 210", "del nsh 210/1", "del chain", "unfail 111",
                              "nsh 111/1", "unfail 211", "nsh 211/1", "chain 111"}));
  EXPECT_NE(log.Stop().find("SIApp: deleted pathCache entry with UUID " + IdText(5)), std::string::npos);
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  EXPECT_EQ(app_->pathCache().count(IdText(5)), 0u);
  EXPECT_TRUE(CachedPath(6).isSelected);
}

TEST_F(SiProgramTest, RowsBetweenPassesLastOneWins) {
  Setup({Path(5, 10, 3)});
  // Deleted and added again: stays, programmed anew. Added and deleted: it
  // never reaches the device.
  Apply({PathRow(Path(5, 10, 3), OPERATION_DELETE), PathRow(Path(5, 10, 3))});
  Apply({PathRow(Path(7, 12, 9)), PathRow(Path(7, 12, 9), OPERATION_DELETE)});
  Pass();
  List commands = Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "nsh 110/1"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "nsh 112/1"), 0);
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  EXPECT_EQ(app_->pathCache().count(IdText(5)), 1u);
  EXPECT_EQ(app_->pathCache().count(IdText(7)), 0u);
}

TEST_F(SiProgramTest, PolicyAndChainDeletes) {
  struct Case {
    const char* name;
    bool served;  // the chain has a usable path
    UpdateList rows;
    List commands;  // before the paths' own
    std::string erased;
  };
  const std::vector<Case> cases = {
      {"policy with a chain entry", true, {PolicyRow(Policy(2, 1), OPERATION_DELETE)}, {"del fp", "del chain"},
       "SIApp: deleted policyCache entry with UUID " + IdText(2)},
      {"policy without one", false, {PolicyRow(Policy(2, 1), OPERATION_DELETE)}, {"del fp"},
       "SIApp: deleted policyCache entry with UUID " + IdText(2)},
      {"chain", true, {ChainRow(Chain(1, 3), OPERATION_DELETE)}, {"del chain"},
       "SIApp: deleted chainCache entry with UUID " + IdText(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v::SiServicePathMsg path = Path(5, 10, 3);
    path.mutable_reverse_path()->set_in_maintenance_mode(!c.served);
    Setup({path});
    ozn::testing::LogCapture log;
    Apply(c.rows);
    Pass();
    List commands = Commands();
    ASSERT_GE(commands.size(), c.commands.size());
    EXPECT_EQ(List(commands.begin(), commands.begin() + static_cast<long>(c.commands.size())), c.commands);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "chain 110"), 0) << "nothing to serve";
    EXPECT_NE(log.Stop().find(c.erased), std::string::npos);
    // The next case starts from scratch.
    Apply({PathRow(path, OPERATION_DELETE), ChainRow(Chain(1, 3), OPERATION_DELETE),
           PolicyRow(Policy(2, 1), OPERATION_DELETE)});
    Pass();
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    EXPECT_TRUE(app_->policyCache().empty() && app_->chainCache().empty() && app_->pathCache().empty());
  }
}

// The overlay's MAC table: the first east-west service-plane segment's VNI
// and this host's transport switch of its zone.
class SiMacTableTest : public SiProgramTest {
 protected:
  static std::string Id(uint64_t n) {
    v::UuidMsg m;
    m.set_left(0);
    m.set_right(n);
    return m.SerializeAsString();
  }
  void Segment(uint64_t n, v::LogSwitchConfigMsg::ServicePlaneSubType subType, uint32_t vni, uint64_t zone) {
    v::LogSwitchConfigMsg type, sub, vniMsg, zoneMsg;
    type.set_type(v::LogSwitchConfigMsg::SERVICE_PLANE);
    sub.set_sp_sub_type(subType);
    vniMsg.set_vni(vni);
    zoneMsg.mutable_transportzone_id()->set_right(zone);
    zoneMsg.mutable_transportzone_id()->set_left(0);
    const std::string id = Id(n);
    rows_.emplace_back(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, INVALID_PROPERTY, "");
    rows_.emplace_back(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, LS_TYPE, type.SerializeAsString());
    rows_.emplace_back(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, LS_SP_SUBTYPE, sub.SerializeAsString());
    rows_.emplace_back(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, LS_VNI, vniMsg.SerializeAsString());
    rows_.emplace_back(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, LS_TRANSPORT_ZONE_ID, zoneMsg.SerializeAsString());
  }
  void TransportNode(const std::string& hostSwitch, uint64_t zone) {
    v::TransportNodeConfigMsg node;
    auto* ts = node.add_transport_switch();
    ts->set_transport_switch_name(hostSwitch);
    auto* id = ts->add_transport_zone_id();
    id->set_left(0);
    id->set_right(zone);
    rows_.emplace_back(TRANSPORT_NODE_CONFIG, Id(900), OPERATION_UPDATE, INVALID_PROPERTY, "");
    rows_.emplace_back(TRANSPORT_NODE_CONFIG, Id(900), OPERATION_UPDATE, TN_TRANSPORT_SWITCHES,
                       node.SerializeAsString());
  }
  void Feed() {
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    table()->UpdateDesiredState(rows_, false);
  }
  UpdateList rows_;
};

TEST_F(SiMacTableTest, HopMacsGoToTheEastWestSegment) {
  Segment(10, v::LogSwitchConfigMsg::SP_NS, 4000, 41);
  Segment(11, v::LogSwitchConfigMsg::SP_EW, 5001, 42);
  TransportNode(std::string(70, 'h'), 42);
  Feed();
  v::SiServicePathMsg path = Path(5, 10, 3);
  path.clear_reverse_path();
  path.mutable_forward_path()->mutable_hop(0)->mutable_end_point()->mutable_mac()->set_mac(0x0102030405a6ull);
  Setup({path});
  // A new path is withdrawn before it is programmed.
  ASSERT_EQ(overlay_.size(), 2u);
  EXPECT_EQ(overlay_[0].request, kGnl2DeleteMacEntry);
  const OverlayCall add = overlay_[1];
  EXPECT_EQ(add.request, kGnl2AddMacEntry);
  EXPECT_EQ(overlay_[0].record, add.record);
  ASSERT_EQ(add.record.size(), 225u);
  SiGnl2MacRequest expected{};
  std::memset(expected.switchId, 'h', sizeof expected.switchId);  // cut to the field, no NUL
  expected.vni = 5001;
  std::memcpy(expected.innerMac, "\x01\x02\x03\x04\x05\xa6", 6);
  expected.flags = 16;
  EXPECT_EQ(add.record, std::string(reinterpret_cast<const char*>(&expected), sizeof expected));

  // Sent again by every pass; withdrawn with the delete request.
  overlay_.clear();
  Apply({});
  Pass();
  ASSERT_EQ(overlay_.size(), 1u);
  EXPECT_EQ(overlay_[0].request, kGnl2AddMacEntry);
  overlay_.clear();
  Apply({PathRow(path, OPERATION_DELETE)});
  Pass();
  ASSERT_EQ(overlay_.size(), 1u);
  EXPECT_EQ(overlay_[0].request, kGnl2DeleteMacEntry);
  EXPECT_EQ(overlay_[0].record, add.record);
}

TEST_F(SiMacTableTest, WithoutASegmentNothingIsSent) {
  Segment(10, v::LogSwitchConfigMsg::SP_NS, 4000, 41);
  Feed();
  ozn::testing::LogCapture log;
  Setup({Path(5, 10, 3)});
  const std::string text = log.Stop();
  EXPECT_TRUE(overlay_.empty());
  EXPECT_NE(text.find("SIApp: AddDelMACTableEntry marrowId , gnl2ID 0 inner_MAC 0a:00:00:00:00:a0 add true"),
            std::string::npos);
  EXPECT_NE(text.find("SIApp: Add MACTableEntry failed for MAC 0a:00:00:00:00:a0"), std::string::npos);
  EXPECT_NE(text.find("SIApp: unable to send MAC Auto refresh for fwd MAC: 0a:00:00:00:00:a0"), std::string::npos);
  EXPECT_EQ(device_.Take(SI_CMD_ADD_NSH_ENTRIES).size(), 0u) << "taken by Setup";
}

}  // namespace
}  // namespace CfgAgent::testing
