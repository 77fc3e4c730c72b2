// What the channel tests start in place of the node proxy: its
// appliance-proxy information service on a loopback port of its own, each
// subscription kept until the test publishes to it, and a plain RPC peer on
// another port for the forwarding connection. Each is its own process
// provider, so a test can stop one and start it again on the same port.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "mpa/channel/mpa_client_app_layer.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "talvor/ozn/messaging/applproxyinfo.rpc.pb.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace ozn::channel_testing {

using talvor::ozn::messaging::ApplProxyInfoReqMsg;
using talvor::ozn::messaging::ApplProxyInfoRspMsg;

inline AsioOznProvider::Options QuietProvider() {
  AsioOznProvider::Options options;
  options.stop_on_signals = false;
  return options;
}

inline std::string Loopback(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// One provider with one server listening on `endpoint`, serving what the
// caller registered before Start.
class Peer {
 public:
  explicit Peer(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  ~Peer() { Stop(); }

  void Start(const std::vector<rpc::ServiceBase*>& services, const std::vector<std::string>& ids = {}) {
    provider_ = std::make_unique<AsioOznProvider>(QuietProvider());
    provider_->RunAsync(2);
    rpc::ServerBuilder builder = provider_->rpc().NewServerBuilder();
    for (auto* service : services) builder.RegisterService(service, 0);
    for (const auto& id : ids) builder.AddLocalEndpointId(id);
    builder.AddListeningEndpoint(endpoint_);
    server_.reset(builder.BuildStarted());
  }
  void Stop() {
    server_.reset();
    if (provider_) provider_->StopAndWait(true);
    provider_.reset();
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  const std::string endpoint_;
  std::unique_ptr<AsioOznProvider> provider_;
  std::unique_ptr<rpc::Server> server_;
};

// An application whose messages are raw payloads of type "Raw", its
// unified message being the payload message itself.
class RawLayer : public MpaClientAppSpecific {
 public:
  using MpaClientAppSpecific::MpaClientAppSpecific;
  google::protobuf::Message* GetMpUnifiedMsg(const std::string& type) override {
    return type == "Raw" ? new talvor::ozn::messaging::RawPayloadMsg : nullptr;
  }
  google::protobuf::Message* GetRequestMsg(google::protobuf::Message* message, const std::string&) override {
    return message;
  }
};

// The information service: every subscription stays open; Publish sends to
// all that are still open.
class FakeInfoService : public talvor::ozn::messaging::ApplProxyInfoService::Service {
 public:
  typedef boost::intrusive_ptr<rpc::CallHandle<ApplProxyInfoRspMsg>> Handle;

  void GetApplProxyInfo(rpc::CallContext*, const ApplProxyInfoReqMsg&, const Handle& handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handle->writer()->Last(last_);
  }
  void Subscribe(rpc::CallContext*, const ApplProxyInfoReqMsg&, const Handle& handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.push_back(handle);
    ++subscribed_;
  }
  void Publish(const ApplProxyInfoRspMsg& rsp) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = rsp;
    for (const auto& handle : subscriptions_) {
      if (!handle->connection_closed()) handle->writer()->Next(rsp);
    }
  }
  int subscribed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribed_;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.clear();
  }
  // Whether every subscription taken has seen its connection close.
  bool allClosed() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& handle : subscriptions_) {
      if (!handle->connection_closed()) return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<Handle> subscriptions_;
  ApplProxyInfoRspMsg last_;
  int subscribed_ = 0;
};

inline talvor::ozn::UuidMsg Uuid(uint64_t left, uint64_t right) {
  talvor::ozn::UuidMsg uuid;
  uuid.set_left(left);
  uuid.set_right(right);
  return uuid;
}

// A response naming the transport node and the hubs (by the `right` word of
// their UUID, left 0), each with its master flag.
inline ApplProxyInfoRspMsg Hubs(const std::vector<std::pair<uint64_t, bool>>& hubs, uint64_t host = 0x77) {
  ApplProxyInfoRspMsg rsp;
  *rsp.mutable_host_uuid() = Uuid(0, host);
  for (const auto& [right, master] : hubs) {
    auto* entry = rsp.add_applproxy_info();
    *entry->mutable_id() = Uuid(0, right);
    entry->set_master(master);
  }
  return rsp;
}

// The text form of a hub named as Hubs() names it.
inline std::string HubText(uint64_t right) {
  char text[40];
  snprintf(text, sizeof text, "00000000-0000-0000-0000-%012llx", static_cast<unsigned long long>(right));
  return text;
}

}  // namespace ozn::channel_testing
