// The broker cluster, the blacklist and the factory's walk over them, with
// connections whose connect result each broker's port decides.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mpa/agent/rmq_connection_factory.h"
#include "mpa/agent/rmq_exceptions.h"

namespace OznMpa {
namespace {

const uint8_t kThumbprint[32] = {1};

std::shared_ptr<RmqBroker> Broker(const std::string& address, const std::string& port) {
  return std::make_shared<RmqBroker>(address, "", port, "/", kThumbprint);
}

TEST(BrokerCluster, OrderAndLookups) {
  RmqBrokerCluster cluster;
  cluster.AddMember(Broker("10.0.0.6", "5671"));
  cluster.AddMaster(Broker("10.0.0.5", "5671"));
  cluster.AddMaster(Broker("10.0.0.4", "5672"));
  EXPECT_EQ(cluster.GetMaster()->GetIpAddress(), "10.0.0.4");
  std::vector<std::string> walk;
  uint32_t cursor = cluster.FirstIndex();
  while (auto broker = cluster.Next(cursor)) walk.push_back(RmqConnectionFactory::MakeBrokerId(*broker));
  EXPECT_EQ(walk, (std::vector<std::string>{"10.0.0.4:5672", "10.0.0.5:5671", "10.0.0.6:5671"}));
  EXPECT_EQ(cursor, 3u);

  const std::map<std::string, bool> ids = {{"10.0.0.5:5671", true},   {"10.0.0.5:5671:extra", true},
                                           {"10.0.0.5:5672", false},  {"010.0.0.5:5671", false},
                                           {"broker.local:5671", false}, {"10.0.0.5", false}};
  for (const auto& [id, found] : ids) EXPECT_EQ(cluster.FindById(id) != nullptr, found) << id;
}

TEST(BrokerCluster, BlacklistHoldsOneEntryPerBroker) {
  BlacklistTable table;
  table.Add("10.0.0.5", 5671);
  table.Add("10.0.0.5", 5671);
  table.Add("10.0.0.5", 5672);
  EXPECT_EQ(table.Count(), 2u);
  EXPECT_TRUE(table.Find("10.0.0.5", 5672));
  EXPECT_FALSE(table.Find("10.0.0.6", 5671));
  table.Clear();
  EXPECT_EQ(table.Count(), 0u);
}

// Connect results by broker port: the inbound one, then the outbound one.
struct Script {
  std::map<uint32_t, std::pair<int, int>> results;
  std::vector<std::string> events;
};

class ScriptedConnection : public RmqConnection {
 public:
  ScriptedConnection(Script& script, uint32_t port, bool inbound)
      : RmqConnection("h", port, "/", kThumbprint, "a", "s", true),
        script_(script),
        port_(port),
        inbound_(inbound) {}
  int Connect() override {
    script_.events.push_back(Name() + " connect");
    const auto& r = script_.results[port_];
    connected_ = (inbound_ ? r.first : r.second) == 0;
    return inbound_ ? r.first : r.second;
  }
  int Disconnect() override {
    if (connected_) script_.events.push_back(Name() + " disconnect");
    connected_ = false;
    return 0;
  }
  ~ScriptedConnection() override { Disconnect(); }

 private:
  std::string Name() const { return std::to_string(port_) + (inbound_ ? " in" : " out"); }
  Script& script_;
  uint32_t port_;
  bool inbound_;
  bool connected_ = false;
};

class ScriptedFactory : public RmqConnectionFactory {
 public:
  explicit ScriptedFactory(Script& script) : script_(script) {}

 protected:
  std::shared_ptr<RmqConnection> NewConnection(const RmqBroker& broker, const std::string&,
                                               const std::string&, bool) override {
    // Inbound is made first for every broker.
    const bool inbound = made_++ % 2 == 0;
    return std::make_shared<ScriptedConnection>(script_, broker.GetPort(), inbound);
  }

 private:
  Script& script_;
  int made_ = 0;
};

std::shared_ptr<RmqBrokerCluster> ThreeBrokers() {
  auto cluster = std::make_shared<RmqBrokerCluster>();
  for (const char* port : {"1", "2", "3"}) cluster->AddMember(Broker("10.0.0.1", port));
  return cluster;
}

TEST(ConnectionFactory, WalksPastBlacklistedAndFailingBrokers) {
  Script script;
  script.results = {{1, {0, 0}}, {2, {0, -1011}}, {3, {0, 0}}};
  ScriptedFactory factory(script);
  auto blacklist = std::make_shared<BlacklistTable>();
  blacklist->Add("10.0.0.1", 1);
  const ConnectionInfo info = factory.Connect(ThreeBrokers(), "a", "s", blacklist);
  EXPECT_EQ(info.brokerId, "10.0.0.1:3");
  // The master was skipped; the second broker's inbound connection was
  // closed when its outbound one failed, before it was blacklisted.
  EXPECT_EQ(script.events, (std::vector<std::string>{"2 in connect", "2 out connect", "2 in disconnect",
                                                     "3 in connect", "3 out connect"}));
  EXPECT_TRUE(blacklist->Find("10.0.0.1", 1));
  EXPECT_TRUE(blacklist->Find("10.0.0.1", 2));
}

TEST(ConnectionFactory, FullBlacklistIsClearedFirst) {
  Script script;
  script.results = {{1, {0, 0}}};
  ScriptedFactory factory(script);
  auto blacklist = std::make_shared<BlacklistTable>();
  for (uint32_t port : {7u, 8u, 9u}) blacklist->Add("elsewhere", port);
  EXPECT_EQ(factory.Connect(ThreeBrokers(), "a", "s", blacklist).brokerId, "10.0.0.1:1");
  EXPECT_EQ(blacklist->Count(), 0u);
}

TEST(ConnectionFactory, NoBrokerLeftClearsTheBlacklistAndThrows) {
  Script script;
  script.results = {{1, {-1012, 0}}, {2, {-1011, 0}}, {3, {-1012, 0}}};
  ScriptedFactory factory(script);
  auto blacklist = std::make_shared<BlacklistTable>();
  try {
    factory.Connect(ThreeBrokers(), "a", "s", blacklist);
    ADD_FAILURE() << "connected";
  } catch (const RmqConnectionException& e) {
    EXPECT_STREQ(e.what(), "Unable connect to any broker");
  }
  EXPECT_EQ(blacklist->Count(), 0u);
  EXPECT_THROW(factory.Connect(ThreeBrokers(), "a", "s", nullptr), RmqConnectionException);
  EXPECT_THROW(factory.Connect(nullptr, "a", "s", blacklist), RmqConnectionException);
}

TEST(ConnectionFactory, MasterOnlyIgnoresTheBlacklist) {
  Script script;
  script.results = {{1, {0, 0}}};
  ScriptedFactory factory(script);
  EXPECT_EQ(factory.ConnectMaster(ThreeBrokers(), "a", "s").brokerId, "10.0.0.1:1");
  script.results[1] = {0, -1};
  EXPECT_THROW(factory.ConnectMaster(ThreeBrokers(), "a", "s"), RmqConnectionException);
  EXPECT_THROW(factory.ConnectMaster(std::make_shared<RmqBrokerCluster>(), "a", "s"),
               RmqConnectionException);
}

}  // namespace
}  // namespace OznMpa
