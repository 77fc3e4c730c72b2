// One discovery attempt against one hub: asks the hub's discovery service
// for the managers' messaging configuration, as a unified message, and waits
// for the answer. Answers of abandoned attempts are told apart by a counter
// raised before the call and again when the wait ends, and are dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/mpa/voz_cluster.h"
#include "rpc/binding/call_observer.h"
#include "rpc/core/status.h"
#include "talvor/ozn/messaging/generic_unified_messaging.pb.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace ozn::rpc {
class OznRpcProvider;
}

namespace ozn::mpa {

class DiscoveryManager : public std::enable_shared_from_this<DiscoveryManager> {
 public:
  using Response = talvor::ozn::messaging::DiscoveryResponseMsg;

  // How long the stub and then the answer are waited for.
  struct Timing {
    std::chrono::milliseconds stub_timeout{30000};
    std::chrono::milliseconds answer_timeout{30000};
  };

  DiscoveryManager(rpc::OznRpcProvider& provider, std::string node_uuid, uint32_t build_number);
  DiscoveryManager(rpc::OznRpcProvider& provider, std::string node_uuid, uint32_t build_number, Timing timing);

  // Blocks; true with `*response` filled only when the hub answered with
  // success. Otherwise `*response` is untouched.
  bool DiscoverVoz(const VozInfo& voz, const std::vector<VozInfo>& blacklisted, Response* response);
  // False (logged) at the first blacklisted hub whose host is no IPv4 text.
  bool BuildDiscoveryRequest(const std::vector<VozInfo>& blacklisted,
                             talvor::ozn::messaging::DiscoveryRequestMsg& request);
  void NewDiscoveryCounter();
  uint64_t discover_counter() const { return discover_counter_.load(); }

  // The endpoint a hub's discovery service is asked at.
  std::string DiscoveryEndpoint(const std::string& voz_uuid) const;

 private:
  class DiscoveryObserver;

  void StoreResponse(const Response& response);
  void CompleteCall(const rpc::Status& status);
  // Waits for the call's end; false when the wait ran out.
  bool AwaitCompletion();

  std::string current_voz_uuid_;
  rpc::OznRpcProvider& provider_;
  const std::string node_uuid_;
  Response response_;
  bool answered_ = false;
  bool done_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  const uint32_t build_number_;
  std::atomic<uint64_t> discover_counter_{0};
  rpc::Status call_status_;
  const Timing timing_;
};

}  // namespace ozn::mpa
