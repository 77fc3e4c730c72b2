// The registry of served services: entries by service name, methods by
// their path, and what a second registration under the same name keeps.
#include <gtest/gtest.h>

#include "rpc/core/service.h"

namespace ozn::rpc {
namespace {

class NoHandlerMethod : public RpcServiceMethod {
 public:
  NoHandlerMethod(const char* service, const char* path)
      : RpcServiceMethod("test", "S", service, "M", path, RpcMethodType::RMT_SIMPLE) {}
  // Null is enough here, because the tests compare method addresses and run no handler.
  MethodHandler* handler() override { return nullptr; }
};

class OneMethodService : public ServiceBase {
 public:
  explicit OneMethodService(const char* name) : record_(name) {
    // The path is the same whatever the service's name, so services built from this class compete
    // for one path entry.
    record_.methods.push_back(new NoHandlerMethod(name, "test.S/M"));
  }
  RpcService& service() override { return record_; }
  RpcServiceMethod* method() { return &record_.methods[0]; }

 private:
  RpcService record_;
};

// Entries and methods follow opposite rules on a repeated name: the entry stays with the first
// registration, while the path moves to the latest one.
TEST(RpcServiceRegistry, SameNameKeepsTheFirstEntryAndTheLastMethods) {
  RpcServiceRegistry registry(7);
  OneMethodService first("test.S"), second("test.S"), never("test.Other");
  registry.RegisterService(&first, 10);
  registry.RegisterService(&second, 20);
  registry.RegisterService(&first, 30);
  // Three registrations under one name leave the object and number of the first, 10. Neither 20
  // nor 30 replaced it, even though 30 came with the same object.
  EXPECT_EQ(registry.GetServiceInfo("test.S"), ServiceRegistry::ServiceInfo(&first.service(), 10));
  // The registration with 30 was the latest, so the path is back at the first object's method
  // after the second had taken it.
  EXPECT_EQ(registry.GetMethod("test.S/M"), first.method());
  registry.RegisterService(&second, 40);
  EXPECT_EQ(registry.GetMethod("test.S/M"), second.method());
  EXPECT_EQ(registry.GetServiceNames(), std::vector<std::string>{"test.S"});

  // This service was not registered, so removing it must be harmless and leave the entry for
  // "test.S" in place.
  registry.UnregisterService(&never);
  EXPECT_EQ(registry.GetServiceNames().size(), 1u);
  EXPECT_EQ(registry.GetServiceInfo("test.Other"), ServiceRegistry::ServiceInfo(nullptr, 0));
  // Unregistering goes by name, whichever object registered it.
  registry.UnregisterService(&first);
  // The path pointed at the second object's method, yet unregistering through the first clears
  // both the name and the path.
  EXPECT_TRUE(registry.GetServiceNames().empty());
  EXPECT_EQ(registry.GetMethod("test.S/M"), nullptr);
}

TEST(RpcServiceRegistry, HooksAreReplacedAndCleared) {
  RpcServiceRegistry registry(8);
  int opened = 0;
  // The lambda captures the counter by reference, so the counter must live as long as the hook may
  // be called.
  registry.SetOnStreamOpen([&opened](const StreamInfo&) { ++opened; });
  registry.GetOnStreamOpen()(StreamInfo());
  EXPECT_EQ(opened, 1);
  // A default-constructed handler is empty and tests false, so setting one is how a hook is
  // cleared.
  registry.SetOnStreamOpen(ServiceRegistry::stream_open_handler());
  EXPECT_FALSE(registry.GetOnStreamOpen());
  EXPECT_FALSE(registry.GetOnStreamClose());
}

}  // namespace
}  // namespace ozn::rpc
