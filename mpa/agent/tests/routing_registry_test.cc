// Routes by routing key and the dispatch of the managers' messages to
// their handlers, including handlers that change the routes they run
// under.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/testing/log_capture.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/agent/routing_registry.h"

namespace OznMpa {
namespace {

// Only the exchange and the type id vary between tests; the other header values are fixed and the
// last argument stays null.
std::shared_ptr<RmqMessage> Message(const std::string& exchange, const std::string& typeId) {
  auto header = std::make_shared<RmqHeader>("mgr", "t", "", "", "", "", typeId, "", "", "", nullptr, "", 1, 0, 0, 0);
  return std::make_shared<RmqMessage>(exchange, 1, "key", header, nullptr);
}

class CallHandler : public MsgHandler {
 public:
  explicit CallHandler(std::function<bool()> call) : call_(std::move(call)) {}
  bool HandleMessage(std::shared_ptr<RmqMessage>) override {
    ++calls;
    // The call may take away the route that owns this handler, and call_ with it while it still
    // runs, so the dispatcher has to hold its own reference until this returns.
    return call_();
  }
  int calls = 0;

 private:
  std::function<bool()> call_;
};

std::shared_ptr<RoutingRegistryEntry> Route(std::shared_ptr<MsgHandler> handler) {
  auto entry = std::make_shared<RoutingRegistryEntry>();
  entry->handler = std::move(handler);
  return entry;
}

TEST(RoutingRegistry, OneRoutePerKeyAndMissingKeysRefused) {
  RoutingRegistry registry;
  auto first = std::make_shared<CallHandler>([] { return true; });
  EXPECT_TRUE(registry.Add("q0", Route(first)));
  // Capturing starts after the accepted Add, so the log checked below covers the refused Add and
  // the refused Remove.
  ozn::testing::LogCapture capture;
  EXPECT_FALSE(registry.Add("q0", Route(std::make_shared<CallHandler>([] { return true; }))));
  // The refused Add must leave the first handler in place; comparing the shared pointers shows it
  // is the same object.
  EXPECT_EQ(registry.Find("q0")->handler, first);
  EXPECT_FALSE(registry.Remove("q1"));
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("Adding duplicated routing key. q0"), std::string::npos);
  EXPECT_NE(log.find("Removing non-existence routing key. q1"), std::string::npos);
  EXPECT_NE(log.find("MPAERR_MPA_RMQ_DUPLICATE_KEY"), std::string::npos);
  EXPECT_TRUE(registry.Remove("q0"));
  EXPECT_FALSE(registry.Find("q0"));
}

TEST(RoutingKeyDispatcher, DiscoveryResponseNeedsItsExchangeAndType) {
  RmqRoutingKeyDispatcher dispatcher;
  // Both parts have to match: the right exchange with another type, or the right type on another
  // exchange, gives false, while a null message throws.
  EXPECT_TRUE(dispatcher.IsDiscoveryResponse(Message(kDiscoveryResponseExchange, kDiscoveryResponseTypeId)));
  EXPECT_FALSE(dispatcher.IsDiscoveryResponse(Message(kDiscoveryResponseExchange, "com.talvor.Other")));
  EXPECT_FALSE(dispatcher.IsDiscoveryResponse(Message("mp_exchange", kDiscoveryResponseTypeId)));
  EXPECT_THROW(dispatcher.IsDiscoveryResponse(nullptr), RmqException);
}

TEST(RoutingKeyDispatcher, DispatchesToTheRouteAndSurvivesItsRemoval) {
  auto registry = std::make_shared<RoutingRegistry>();
  RmqRoutingKeyDispatcher dispatcher;
  dispatcher.SetRegistry(registry);
  // A handler that takes its own route away, as an unsubscribe does.
  auto self = std::make_shared<CallHandler>([&] { return registry->Remove("topic.a"); });
  registry->Add("topic.a", Route(self));
  registry->Add("q.null", Route(nullptr));
  // From here the route holds the last reference, so the Remove inside the handler would destroy
  // it in mid-call unless Dispatch keeps one.
  self.reset();
  EXPECT_TRUE(dispatcher.Dispatch("topic.a", Message("x", "")));
  EXPECT_FALSE(registry->Find("topic.a"));

  ozn::testing::LogCapture capture;
  // Both failures return false and differ in the log: first the key is present with a null
  // handler, then Clear has made it unknown.
  EXPECT_FALSE(dispatcher.Dispatch("q.null", Message("x", "")));
  registry->Clear();
  EXPECT_FALSE(dispatcher.Dispatch("q.null", Message("x", "")));
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("null handler for routing key: q.null"), std::string::npos);
  EXPECT_NE(log.find("Unknown routing key: q.null"), std::string::npos);

  // Drops the only owner: the dispatcher must not keep the registry alive, and a dispatch without
  // one throws instead of returning false.
  registry.reset();
  EXPECT_THROW(dispatcher.Dispatch("q.null", Message("x", "")), MpaScopeException);
}

}  // namespace
}  // namespace OznMpa
