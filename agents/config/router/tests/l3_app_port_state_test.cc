// What the router app remembers of router ports and of the profiles that
// ports and routers use, as ports, routers and profiles come and go, and
// what a changed profile then sends again.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/router/l3_app.h"
#include "agents/config/router/tests/l3_app_sync_fixture.h"
#include "agents/config/tests/test_support.h"

namespace CfgAgent {
namespace {

using namespace testing;

// The app with its reference maps in view.
class ProbeL3App : public L3App {
 public:
  using L3App::L3App;
  // "profile:member,member ..." in key order, with the fixture numbers.
  std::string NdraMembers() const {
    // Besides printing the members, this checks that the two maps agree, so each step that
    // compares the text also tests their consistency.
    std::string out;
    for (const auto& [profile, ports] : ndraProfileMembers) {
      out += (out.empty() ? "" : " ") + Number(profile) + ":";
      std::string members;
      for (const auto& [port, same] : ports) {
        // The inner map holds the port as both key and value, and the two must not drift apart.
        EXPECT_EQ(port, same);
        members += (members.empty() ? "" : ",") + Number(port);
        // The reverse map must name the profile under which the port is listed; at() throws if the
        // port is missing there.
        EXPECT_EQ(lrpNdraProfileMap.at(port), profile) << Number(port);
      }
      out += members;
    }
    // The loop above proves that each listed port has a reverse entry. Equal totals then prove the
    // opposite direction: no reverse entry is left whose port is not listed.
    size_t bound = 0;
    for (const auto& entry : ndraProfileMembers) bound += entry.second.size();
    EXPECT_EQ(bound, lrpNdraProfileMap.size());
    return out;
  }
  // There is no reverse map to compare with here, and a router may be listed under several
  // profiles at once.
  std::string DadMembers() const {
    std::string out;
    for (const auto& [profile, routers] : dadProfileMembers) {
      out += (out.empty() ? "" : " ") + Number(profile) + ":";
      std::string members;
      for (const std::string& router : routers) members += (members.empty() ? "" : ",") + Number(router);
      out += members;
    }
    return out;
  }
  // Turns a serialized id back into its small number. The result of parsing is not looked at, so
  // the key must be a serialized id.
  static std::string Number(const std::string& key) {
    UuidMsg id;
    id.ParseFromString(key);
    return std::to_string(Num(id));
  }
};

class L3AppPortStateTest : public ::testing::Test {
 protected:
  L3AppPortStateTest() : workers_(1, 2) {
    cache_.reset(new StateCache);
    store_.reset(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
    app_.reset(new ProbeL3App(boost::property_tree::ptree(), cache_.get(), store_.get()));
    auto handlers = std::make_unique<RecordingHandlers>();
    // Kept for the tests to read from while the app owns the handlers.
    handlers_ = handlers.get();
    app_->SetHandlers(std::move(handlers));
  }
  void Store(const UpdateList& rows) { cache_->GetL3Table()->UpdateDesiredState(rows, false); }
  // Processes rows without storing them. What a changed profile sends again is looked up in the
  // table, so Store decides which members can be found.
  std::vector<std::string> Dispatch(const UpdateList& rows) {
    handlers_->Clear();
    app_->ProcessL3TableUpdate(rows);
    return handlers_->Calls();
  }

  // Comes first so that it is destroyed last, after the app and the objects it was given.
  ScopedWorkers workers_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<ProbeL3App> app_;
  RecordingHandlers* handlers_ = nullptr;
};

// Raw network-order bytes of an IPv6 address: V6(1) is 2000::1 and V6(2) is 2000::2.
std::string V6(uint8_t last) {
  std::string a(16, '\0');
  a[0] = static_cast<char>(0x20);
  a[15] = static_cast<char>(last);
  return a;
}

TEST_F(L3AppPortStateTest, ThePortStateLastSentTellsFlipsAndChanges) {
  v3::LogRouterPortConfigMsg port = Port(1, 9);
  port.set_admin_state_up(true);
  port.mutable_attachment()->set_link_type(static_cast<v3::LinkType>(2));
  auto* both = port.add_subnet();  // both kinds: its IPv4 address alone counts
  both->add_ipv4(0x0a000001);
  both->add_ipv6(V6(1));
  both->set_prefix_length(24);
  auto* v6 = port.add_subnet();
  // The addresses are added in descending order, here and in the IPv4 subnet below, so the
  // expectations show the order of the container and not that of insertion.
  v6->add_ipv6(V6(2));
  v6->add_ipv6(V6(1));
  v6->set_prefix_length(64);
  auto* v4 = port.add_subnet();
  v4->add_ipv4(0x0a000101);
  v4->add_ipv4(0x0a000001);
  v4->set_prefix_length(16);
  app_->StoreRouterPortState(port);

  const RouterPortState* state = app_->GetRouterPortState(Uuid(1));
  ASSERT_NE(state, nullptr);
  using V4 = std::pair<uint32_t, uint32_t>;
  using V6s = std::pair<uint32_t, std::string>;
  EXPECT_EQ(std::vector<V4>(state->ipv4Subnets.begin(), state->ipv4Subnets.end()),
            (std::vector<V4>{{16, 0x0a000001}, {24, 0x0a000001}, {16, 0x0a000101}}));
  // An entry with length 24 would mean that the IPv6 address of the mixed subnet had been taken
  // too.
  EXPECT_EQ(std::vector<V6s>(state->ipv6Subnets.begin(), state->ipv6Subnets.end()),
            (std::vector<V6s>{{64, V6(1)}, {64, V6(2)}}));

  // Port 1 is recorded as up with link type 2, so down is a flip and type 3 is a change. Port 2
  // has no record, and without one neither question is answered with yes, whatever is asked.
  struct Case {
    uint64_t port;
    bool adminUp;
    int32_t linkType;
    bool flipped, changed;
  } cases[] = {
      {1, true, 2, false, false},
      {1, false, 2, true, false},
      {1, true, 3, false, true},
      {2, false, 0, false, false},  // never recorded
      {2, true, 5, false, false},
  };
  // Asking records nothing: the third case is still compared with the stored up state, although
  // the second one asked about down.
  for (const Case& c : cases) {
    EXPECT_EQ(app_->IsAdminStateFlipped(Uuid(c.port), c.adminUp), c.flipped) << c.port << " " << c.adminUp;
    EXPECT_EQ(app_->IsLinkTypeChanged(Uuid(c.port), c.linkType), c.changed) << c.port << " " << c.linkType;
  }

  // Presented again without attachment or subnets, admin state absent.
  app_->StoreRouterPortState(Port(1, 9));
  // The state is looked up anew after the second store instead of relying on the earlier pointer.
  state = app_->GetRouterPortState(Uuid(1));
  ASSERT_NE(state, nullptr);
  // A new presentation replaces the whole record. Fields that are missing now fall back to zero or
  // empty and do not keep their old values.
  EXPECT_EQ(state->adminUp, 0u);
  EXPECT_EQ(state->linkType, 0);
  EXPECT_TRUE(state->ipv4Subnets.empty());
  EXPECT_TRUE(state->ipv6Subnets.empty());
  // An absent admin state counts as down, so coming up is a flip.
  EXPECT_TRUE(app_->IsAdminStateFlipped(Uuid(1), true));

  // The result tells whether there was a record to drop. Afterwards the port is like one never
  // seen, so going up no longer counts as a flip.
  EXPECT_TRUE(app_->ForgetRouterPortState(Uuid(1)));
  EXPECT_FALSE(app_->ForgetRouterPortState(Uuid(1)));
  EXPECT_FALSE(app_->IsAdminStateFlipped(Uuid(1), true));
}

// Profiles 100 and 200; ports 1 to 3 of router 9.
TEST_F(L3AppPortStateTest, NdraProfileMembersFollowThePorts) {
  // The steps build on each other in one app, so their order matters; members is the full listing
  // after the step.
  struct Step {
    const char* what;
    uint64_t profile;  // 0: the port is deleted
    uint64_t port;
    // The expected return value of ReferenceNdraProfile: true if the port's profile is new or
    // different, false if it is repeated. Not looked at for deletions.
    bool changed;
    const char* members;
  } steps[] = {
      {"a port takes a profile", 100, 1, true, "100:1"},
      {"the same again", 100, 1, false, "100:1"},
      {"a second port", 100, 2, true, "100:1,2"},
      {"a port moves on", 200, 1, true, "100:2 200:1"},
      {"the last port of a profile moves on", 200, 2, true, "200:1,2"},
      {"a port never in the table", 200, 3, true, "200:1,2,3"},
      {"a port is deleted", 0, 2, false, "200:1,3"},
      {"a port without profile is deleted", 0, 7, false, "200:1,3"},
  };
  // Port 3 is left out of the table on purpose, so that it can be a member that cannot be sent.
  Store({Row(LOG_ROUTER_PORT_CONFIG, 1, OPERATION_UPDATE, Port(1, 9, 200)),
         Row(LOG_ROUTER_PORT_CONFIG, 2, OPERATION_UPDATE, Port(2, 9, 200))});
  for (const Step& s : steps) {
    if (s.profile != 0) {
      EXPECT_EQ(app_->ReferenceNdraProfile(Uuid(s.profile), Uuid(s.port)), s.changed) << s.what;
    } else {
      app_->UnreferenceNdraProfile(Uuid(s.port));
    }
    // When port 2 leaves profile 100 as its last member, the profile's own entry must vanish as
    // well; an empty one would print as 100: with nothing after it.
    EXPECT_EQ(app_->NdraMembers(), s.members) << s.what;
  }

  // A changed profile sends again its ports that the table holds.
  const v3::NdraProfileConfigMsg profile = [] {
    v3::NdraProfileConfigMsg p;
    *p.mutable_ndra_profile_id() = Uuid(200);
    return p;
  }();
  // The members are ports 1 and 3, but the table holds only port 1 of them, so port 3 is passed
  // over.
  EXPECT_EQ(Dispatch({Row(NDRA_PROFILE_CONFIG, 200, OPERATION_UPDATE, profile)}),
            std::vector<std::string>{"Ports+(1)"});
  // Its removal sends nothing; neither does a change once its ports are gone.
  EXPECT_TRUE(Dispatch({Row(NDRA_PROFILE_CONFIG, 200, OPERATION_DELETE, profile)}).empty());
  // Both members are dropped by hand before the next check, leaving the changed profile with
  // nothing to send.
  app_->UnreferenceNdraProfile(Uuid(1));
  app_->UnreferenceNdraProfile(Uuid(3));
  EXPECT_EQ(app_->NdraMembers(), "");
  EXPECT_TRUE(Dispatch({Row(NDRA_PROFILE_CONFIG, 200, OPERATION_UPDATE, profile)}).empty());
}

// Profiles 100 and 200; routers 1 and 2.
TEST_F(L3AppPortStateTest, DadProfileMembersFollowTheRouters) {
  // Storing the routers creates no references, since the app is not notified; the calls below make
  // them, and the profile in the stored router is not compared with them.
  Store({Row(LOG_ROUTER_CONFIG, 1, OPERATION_UPDATE, Router(1, 11, 200)),
         Row(LOG_ROUTER_CONFIG, 2, OPERATION_UPDATE, Router(2, 12, 100))});
  app_->ReferenceDadProfile(Uuid(100), Uuid(1));
  app_->ReferenceDadProfile(Uuid(100), Uuid(2));
  // A repeated reference must not list the router twice.
  app_->ReferenceDadProfile(Uuid(100), Uuid(1));
  EXPECT_EQ(app_->DadMembers(), "100:1,2");
  // A router that moves on stays listed under its old profile, whose
  // change sends it again, as the table holds it now.
  app_->ReferenceDadProfile(Uuid(200), Uuid(1));
  EXPECT_EQ(app_->DadMembers(), "100:1,2 200:1");
  v3::DadProfileConfigMsg profile;
  *profile.mutable_dad_profile_id() = Uuid(100);
  const VelkDBUpdateMsg changed = Row(DAD_PROFILE_CONFIG, 100, OPERATION_UPDATE, profile);
  // Router 1 is sent although it now also belongs to profile 200, and both members go out in a
  // single call.
  EXPECT_EQ(Dispatch({changed}), std::vector<std::string>{"Routers+(1,2)"});
  // Deleting the profile does not clear its members: the next change still finds router 1 through
  // the list.
  EXPECT_TRUE(Dispatch({Row(DAD_PROFILE_CONFIG, 100, OPERATION_DELETE, profile)}).empty());
  // A member the table no longer holds is skipped.
  Store({Row(LOG_ROUTER_CONFIG, 2, OPERATION_DELETE, Router(2, 12, 100))});
  EXPECT_EQ(Dispatch({changed}), std::vector<std::string>{"Routers+(1)"});
  // A deleted router leaves every list; an empty list goes.
  app_->UnreferenceDadProfile(Uuid(1));
  EXPECT_EQ(app_->DadMembers(), "100:2");
  // Removing a router that was never referenced must leave the lists alone.
  app_->UnreferenceDadProfile(Uuid(7));
  app_->UnreferenceDadProfile(Uuid(2));
  EXPECT_EQ(app_->DadMembers(), "");
  EXPECT_TRUE(Dispatch({changed}).empty());
}

TEST(L3AppCopyTest, AFibDadStateCopiesItsStatesInOrderWithTheirIpv6Addresses) {
  v3::LogRouterPortFibDadStateMsg from;
  *from.mutable_id() = Uuid(5);
  // State i gets status i and version 50 + i, so a state that is swapped or lost shows up in the
  // numbers.
  for (uint8_t i = 1; i <= 3; ++i) {
    v3::DadStateMsg* s = from.add_state();
    if (i == 2) {
      // The middle state alone has an IPv4 address, with IPv6 ones on either side, to catch a copy
      // that skips it or shifts the rest.
      s->mutable_ip()->set_ipv4(0x0a000002);
    } else {
      s->mutable_ip()->set_ipv6(V6(i));
    }
    s->set_status(static_cast<v3::DadStateMsg::DadStatus>(i));
    *s->mutable_version() = Uuid(50 + i);
  }
  v3::LogRouterPortDadStateMsg to;
  L3App::CopyFibDadState(from, to);
  // The IPv4 state still counts: it is copied with its status and version, and only its address is
  // left out.
  ASSERT_EQ(to.state_size(), 3);
  EXPECT_EQ(Num(to.id()), 5u);
  // Index 0 holds what was built as state 1, hence status i + 1 and version 51 + i.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(to.state(i).status(), i + 1);
    EXPECT_EQ(Num(to.state(i).version()), 51u + i);
    EXPECT_FALSE(to.state(i).ip().has_ipv4());
  }
  EXPECT_EQ(to.state(0).ip().ipv6(), V6(1));
  EXPECT_FALSE(to.state(1).ip().has_ipv6());
  EXPECT_EQ(to.state(2).ip().ipv6(), V6(3));

  v3::LogRouterPortDadStateMsg empty;
  L3App::CopyFibDadState(v3::LogRouterPortFibDadStateMsg(), empty);
  // The id is present in the copy even though the source had none.
  EXPECT_TRUE(empty.has_id());
  EXPECT_EQ(empty.state_size(), 0);
}

}  // namespace
}  // namespace CfgAgent
