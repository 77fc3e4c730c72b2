// The router ports a changed router sends again for their NDRA profile,
// through the app's own handlers and the bindings the app records.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <list>
#include <memory>
#include <string>

#include "agents/config/router/l3_app.h"
#include "agents/config/router/tests/l3_app_sync_fixture.h"
#include "agents/config/tests/test_support.h"

namespace CfgAgent {
namespace {

using namespace testing;

// A profile with nothing but its id: the test is about which profile a port is bound to, not about
// what the profile says.
v3::NdraProfileConfigMsg Profile(uint64_t n) {
  v3::NdraProfileConfigMsg p;
  *p.mutable_ndra_profile_id() = Uuid(n);
  return p;
}
v3::LogRouterConfigMsg RouterWithProfile(uint64_t profile) {
  v3::LogRouterConfigMsg r = Router(1, 11);
  *r.mutable_ndra_profile_id() = Uuid(profile);
  return r;
}

// Each step changes the router's row and collects again, building on the bindings left by the step
// before, so the steps cannot be reordered.
TEST(GnrPortNdraTest, PortsWhoseInheritedProfileChangedAreSentAgain) {
  ScopedWorkers workers(1, 2);
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  boost::intrusive_ptr<VelkdbClient> store(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app(new L3App(boost::property_tree::ptree(), cache.get(), store.get()));
  auto put = [&](const VelkDBUpdateMsg& row) { cache->GetL3Table()->UpdateDesiredState({row}, false); };
  for (uint64_t n : {50, 51, 52}) put(Row(NDRA_PROFILE_CONFIG, n, OPERATION_UPDATE, Profile(n)));
  put(Row(LOG_ROUTER_CONFIG, 1, OPERATION_UPDATE, RouterWithProfile(50)));
  // 6 and 7 inherit the router's; 8 names its own; 9 one the table lacks.
  put(Row(LOG_ROUTER_PORT_CONFIG, 6, OPERATION_UPDATE, Port(6, 1)));
  put(Row(LOG_ROUTER_PORT_CONFIG, 7, OPERATION_UPDATE, Port(7, 1)));
  put(Row(LOG_ROUTER_PORT_CONFIG, 8, OPERATION_UPDATE, Port(8, 1, 51)));
  put(Row(LOG_ROUTER_PORT_CONFIG, 9, OPERATION_UPDATE, Port(9, 1, 99)));
  // Collecting also records the binding of each port it returns. That is why a second call with
  // nothing changed gives an empty list.
  auto collect = [&] {
    std::list<v3::LogRouterPortConfigMsg> ports;
    app->Handlers().CollectRouterPortsForNdraProfile(Uuid(1), ports);
    return Ids(ports);
  };
  // Port 9 is left out because profile 99 is not in the table. Port 8 is in, as its own profile 51
  // had not been recorded for it either.
  EXPECT_EQ(collect(), "6,7,8") << "no binding recorded yet";
  EXPECT_EQ(collect(), "") << "the same router again";
  put(Row(LOG_ROUTER_CONFIG, 1, OPERATION_UPDATE, RouterWithProfile(52)));
  // Ports 6 and 7 move from profile 50 to 52; port 8 still has 51, so its binding is unchanged and
  // it is not sent.
  EXPECT_EQ(collect(), "6,7") << "the router's profile changed";
  put(Row(LOG_ROUTER_CONFIG, 1, OPERATION_UPDATE, Router(1, 11)));
  EXPECT_EQ(collect(), "") << "a router without a profile binds nobody anew";
}

}  // namespace
}  // namespace CfgAgent
