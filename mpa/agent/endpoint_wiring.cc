#include "mpa/agent/endpoint_wiring.h"

#include "mpa/agent/app_endpoint.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/manager_message_handler.h"

namespace OznMpa {

namespace {

class RegistryRoutes : public AppRouteRegistry {
 public:
  explicit RegistryRoutes(std::shared_ptr<AppRegistry> registry) : registry_(std::move(registry)) {}
  bool HasApp(const std::string& appName) override { return Entry(appName) != nullptr; }
  std::vector<std::string> TakeRoutes(const std::string& appName) override {
    const std::shared_ptr<AppRegistryEntry> entry = Entry(appName);
    if (!entry) return {};
    std::vector<std::string> routes = entry->GetValues();
    entry->ClearValues();
    return routes;
  }
  void AddRoute(const std::string& appName, const std::string& key) override {
    if (const std::shared_ptr<AppRegistryEntry> entry = Entry(appName)) entry->AddValue(key);
  }

 private:
  std::shared_ptr<AppRegistryEntry> Entry(const std::string& appName) {
    return AppRegistry::AsApp(registry_->FindByName(appName));
  }
  std::shared_ptr<AppRegistry> registry_;
};

class DispatcherSink : public AppMessageDispatch {
 public:
  explicit DispatcherSink(std::weak_ptr<AppDispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}
  bool Dispatch(std::shared_ptr<RmqMessage> message) override {
    return LockOrThrow(dispatcher_)->Dispatch(std::move(message));
  }

 private:
  std::weak_ptr<AppDispatcher> dispatcher_;
};

class AppSide : public AppEndpointInterface {
 public:
  explicit AppSide(std::shared_ptr<AppEndpoint> endpoint)
      : endpoint_(std::move(endpoint)),
        sink_(std::make_shared<DispatcherSink>(endpoint_->GetDispatcher())),
        routes_(std::make_shared<RegistryRoutes>(endpoint_->GetDispatcher()->GetAppRegistry())) {}
  bool Start() override { return endpoint_->Start(); }
  bool Stop(unsigned seconds) override { return endpoint_->Stop(seconds); }
  bool IsStopped() override { return endpoint_->IsStopped(); }
  std::shared_ptr<AppMessageDispatch> GetMessageDispatch() override { return sink_; }
  std::shared_ptr<AppRouteRegistry> GetRouteRegistry() override { return routes_; }

 private:
  std::shared_ptr<AppEndpoint> endpoint_;
  std::shared_ptr<AppMessageDispatch> sink_;
  std::shared_ptr<AppRouteRegistry> routes_;
};

}  // namespace

std::shared_ptr<AppEndpointInterface> LocalSide(std::shared_ptr<AppEndpoint> endpoint) {
  return std::make_shared<AppSide>(std::move(endpoint));
}

}  // namespace OznMpa
