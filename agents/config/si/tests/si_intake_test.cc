// Store rows through the service-insertion intake: what the caches keep,
// which messages are refused with which line, and what a refused row does
// to the rest of its batch.
#include <gtest/gtest.h>

#include "agents/config/si/tests/si_fixture.h"

namespace CfgAgent::testing {
namespace {

using SiIntakeTest = SiFixture;

TEST_F(SiIntakeTest, RowsFillTheCaches) {
  Apply({ChainRow(Chain(1, 7, v::REMOTE)), PolicyRow(Policy(2, 1, v::ON_FAILURE_ALLOW)), PathRow(Path(3, 70, 7, 2))});
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  const SiChainCacheEntry& chain = app_->chainCache().at(IdText(1));
  EXPECT_EQ(chain.serviceChainIdText, "7");
  EXPECT_EQ(chain.pathSelectionPolicy, SI_SELECT_REMOTE);
  const SiPolicyCacheEntry& policy = app_->policyCache().at(IdText(2));
  EXPECT_EQ(policy.serviceChainId, IdText(1));
  EXPECT_EQ(policy.failurePolicy, 2u);
  EXPECT_FALSE(policy.chainEntrySent || policy.fpEntrySent || policy.delEntry);
  const SiServicePath& path = CachedPath(3);
  EXPECT_TRUE(path.isUpdated);
  EXPECT_EQ(path.pathId, 70u);
  EXPECT_EQ(path.chainId, 7u);
  EXPECT_EQ(path.forwardHopCount, 2u);
  EXPECT_EQ(path.forward.pathId, 170u);
  EXPECT_EQ(path.reverse.pathId, 270u);
  EXPECT_EQ(path.forward.hops[1].mac, 0x0a0000000000ull + 70 * 16 + 1);
  EXPECT_EQ(path.forward.hops[0].svmAction, 1);
  EXPECT_EQ(path.forward.hops[0].svmMode, 1);
  EXPECT_TRUE(SiPathUsable(path));
}

TEST_F(SiIntakeTest, RefusedMessagesEndTheBatch) {
  auto without = [](auto msg, auto clear) {
    clear(msg);
    return msg;
  };
  v::SiServicePathMsg tooManyHops = Path(9, 90, 5, 17);
  v::SiServicePathMsg sixteenHops = Path(10, 91, 5, 16);
  struct Case {
    const char* name;
    VelkDBUpdateMsg row;
    std::string line;
    std::string tag;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"policy without id", PolicyRow(without(Policy(9, 1), [](auto& m) { m.clear_id(); })),
       "SIApp: bad SiRedirectionPolicy: no policy id", "LCP01701"},
      {"policy without transport", PolicyRow(without(Policy(9, 1), [](auto& m) { m.clear_transport_type(); })),
       "SIApp: bad SiRedirectionPolicy with uuid " + IdText(9) + ": no transport type", "LCP01702"},
      {"policy without failure policy", PolicyRow(without(Policy(9, 1), [](auto& m) { m.clear_failure_policy(); })),
       "no failure policy", "LCP01703"},
      {"policy without chain", PolicyRow(without(Policy(9, 1), [](auto& m) { m.clear_service_chain_uuid(); })),
       "no service_chain_id", "LCP01704"},
      {"policy without plane", PolicyRow(without(Policy(9, 1), [](auto& m) { m.clear_service_plane_id(); })),
       "no service_plane_id", "LCP01705"},
      {"policy routed", PolicyRow(without(Policy(9, 1), [](auto& m) { m.set_transport_type(v::L3_ROUTED); })),
       "SIApp: bad transport_type 2", "LCP01709"},
      {"chain without id", ChainRow(without(Chain(9, 5), [](auto& m) { m.clear_id(); })),
       "SIApp: bad SiServiceChain: no chain uuid", "LCP01706"},
      {"chain without number", ChainRow(without(Chain(9, 5), [](auto& m) { m.clear_service_chain_id(); })),
       "no service_chain_id", "LCP01704"},
      {"chain 1024", ChainRow(Chain(9, 1024)), "SIApp: SiServiceChain with bad service_chain_id (more than 10 bits): 1024",
       "SIERR_BAD_SERVICE_CHAIN_ID"},
      {"chain 1023", ChainRow(Chain(9, 1023)), "setSiChainCache inserting element", ""},
      {"chain without selection", ChainRow(without(Chain(9, 5), [](auto& m) { m.clear_path_selection_policy(); })),
       "no path_selection_policy", "LCP01707"},
      {"path without id", PathRow(without(Path(9, 90, 5), [](auto& m) { m.clear_id(); })),
       "SIApp: bad SiServicePath: no uuid", "LCP01708"},
      {"path without number", PathRow(without(Path(9, 90, 5), [](auto& m) { m.clear_service_path_id(); })),
       "SIApp: bad SiServicePath: no service_path_id", "LCP01708"},
      {"path 2^24", PathRow(Path(9, 16777216, 5)),
       "SIApp: SiServicePath with bad service_path_id (more than 24 bits): 16777216", "SIERR_BAD_SERVICE_PATH_ID"},
      {"path 2^24 - 1", PathRow(Path(9, 16777215, 5)), "setSiPathCache inserting element", ""},
      {"path without chain", PathRow(without(Path(9, 90, 5), [](auto& m) { m.clear_service_chain_id(); })),
       "SIApp: bad SiServicePath with service_chain_id 0: no service_chain_id", "LCP01704"},
      {"path on chain 1024", PathRow(Path(9, 90, 1024)),
       "SIApp: SiServicePath with bad service_chain_id (more than 10 bits): 1024", "SIERR_BAD_SERVICE_CHAIN_ID"},
      // The hop array holds 16 hops a direction.
      {"path of 17 hops", PathRow(tooManyHops), "17 hops in a direction, at most 16", "LCP01708"},
      {"path of 16 hops", PathRow(sixteenHops), "setSiPathCache inserting element", ""},
  };
  uint64_t next = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A policy before and a chain after the row under test.
    const uint64_t before = next++, after = next++;
    ozn::testing::LogCapture log;
    Apply({PolicyRow(Policy(before, 1)), c.row, ChainRow(Chain(after, 3))});
    const std::string text = log.Stop();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    EXPECT_EQ(app_->policyCache().count(IdText(before)), 1u);
    if (c.tag.empty()) {
      EXPECT_EQ(app_->chainCache().count(IdText(after)), 1u);
      EXPECT_NE(text.find("notifying process loop"), std::string::npos);
      continue;
    }
    EXPECT_NE(text.find("errorCode=\"" + c.tag + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("SIApp: Invalid Si"), std::string::npos) << text;
    EXPECT_EQ(app_->chainCache().count(IdText(after)), 0u) << "the row after it is not applied";
    EXPECT_EQ(text.find("notifying process loop"), std::string::npos) << "no pass for a refused batch";
  }
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  EXPECT_EQ(CachedPath(10).forwardHopCount, 16u);
  EXPECT_EQ(CachedPath(10).reverseHopCount, 16u);
}

TEST_F(SiIntakeTest, UpdatesDeletesAndOddRows) {
  Apply({PolicyRow(Policy(1, 5)), ChainRow(Chain(5, 2)), PathRow(Path(3, 30, 2))});
  {
    ozn::testing::LogCapture log;
    v::SiRedirectionPolicyMsg changed = Policy(1, 6, v::ON_FAILURE_ALLOW);
    VelkDBUpdateMsg op3 = PathRow(Path(3, 30, 2));
    op3.operation = 3;
    VelkDBUpdateMsg emptyDelete = PathRow(Path(3, 30, 2), OPERATION_DELETE);
    emptyDelete.propertyValue.clear();
    Apply({PolicyRow(changed), ChainRow(Chain(5, 9)), op3, emptyDelete, PolicyRow(Policy(8, 5), OPERATION_DELETE),
           {999, "x", OPERATION_UPDATE, 0, "y"}});
    const std::string text = log.Stop();
    EXPECT_NE(text.find("SIApp: SiRedirectionPolicyMsg with uuid " + IdText(1) + " already found, updates not allowed"),
              std::string::npos);
    EXPECT_NE(text.find("SIApp: SiServiceChainMsg with uuid " + IdText(5) + " already found"), std::string::npos);
    EXPECT_NE(text.find("SIApp: SiRedirectionPolicyMsg invalid op 3"), std::string::npos);
    EXPECT_NE(text.find("errorCode=\"LCP00001\""), std::string::npos);
    EXPECT_NE(text.find("with empty propertyValue object 00000000-0000-0000-0000-000000000000, op OPERATION_DELETE"),
              std::string::npos);
    EXPECT_NE(text.find("SIApp: SiRedirectionPolicyMsg with uuid " + IdText(8) + " not found, cannot delete"),
              std::string::npos);
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    EXPECT_EQ(app_->policyCache().at(IdText(1)).serviceChainId, IdText(5));
    EXPECT_EQ(app_->policyCache().at(IdText(1)).failurePolicy, 1u);
    EXPECT_EQ(app_->chainCache().at(IdText(5)).serviceChainIdText, "2");
    EXPECT_FALSE(CachedPath(3).deleteEntry);
  }

  // A path's second update refreshes its directions, not its numbers.
  {
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    const_cast<SiServicePath&>(CachedPath(3)).isUpdated = false;
  }
  v::SiServicePathMsg second = Path(3, 31, 4, 3);
  second.mutable_forward_path()->set_host_cross_count(6);
  second.mutable_reverse_path()->set_is_active(false);
  Apply({PathRow(second)});
  {
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    const SiServicePath& path = CachedPath(3);
    EXPECT_TRUE(path.isUpdated);
    EXPECT_EQ(path.pathId, 30u);
    EXPECT_EQ(path.chainId, 2u);
    EXPECT_EQ(path.forwardHopCount, 3u);
    EXPECT_EQ(path.forward.pathId, 131u);
    EXPECT_EQ(path.forward.hostCrossCount, 6u);
    EXPECT_FALSE(SiPathUsable(path));
  }

  // Deletes mark the caches and leave the store maps at once; a full sync
  // that lacks an object removes nothing.
  app_->UpdateDesiredState({PolicyRow(Policy(2, 5))}, true);
  Apply({PolicyRow(Policy(1, 5), OPERATION_DELETE), ChainRow(Chain(5, 2), OPERATION_DELETE),
         PathRow(Path(3, 30, 2), OPERATION_DELETE)});
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  EXPECT_TRUE(app_->policyCache().at(IdText(1)).delEntry);
  EXPECT_FALSE(app_->policyCache().at(IdText(2)).delEntry);
  EXPECT_TRUE(app_->chainCache().at(IdText(5)).delEntry);
  EXPECT_TRUE(CachedPath(3).deleteEntry);
}

TEST_F(SiIntakeTest, LocalHopsAreCountedPerDirection) {
  LocalVifs({"vif-a", "vif-c", "vif-r"});
  v::SiServicePathMsg path = Path(4, 40, 2);
  path.mutable_forward_path()->clear_hop();
  path.mutable_reverse_path()->clear_hop();
  SetDirection(path.mutable_forward_path(), 140, {{1, "vif-a"}, {2, "vif-b"}, {3, "vif-c"}}, 4);
  SetDirection(path.mutable_reverse_path(), 240, {{4, "vif-r"}, {5, "vif-x"}}, 1);
  ozn::testing::LogCapture log;
  Apply({PathRow(path)});
  const std::string text = log.Stop();
  EXPECT_NE(text.find("SIApp: setSiPathCache Fwd path host_local_count: 2 host_cross_count: 4"), std::string::npos);
  EXPECT_NE(text.find("SIApp: setSiPathCache Rev path host_local_count: 1 host_cross_count: 1"), std::string::npos);
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  EXPECT_EQ(CachedPath(4).forward.hostLocalCount, 2u);
  EXPECT_EQ(CachedPath(4).reverse.hostLocalCount, 1u);
}

}  // namespace
}  // namespace CfgAgent::testing
