// Watches the host agent's threat detector on a bare-metal node: asks it
// for the node's threat state every 5 s and keeps the last answer; the
// detector's agent is UP while an answer came within the last 15 s.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/optional.hpp>

#include "proxy/polling_client.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/sha/sha.rpc.pb.h"

namespace ozn::OznProxy {

class ThreatStateMonitor : public PollingClient {
 public:
  using Stub = talvor::ozn::sha::ThreatStateService::Stub;
  using Msg = talvor::ozn::sha::TnThreatStateMsg;
  using RequestCallback = std::function<void(const Msg&, const rpc::Status&)>;

  static constexpr const char* kDetectorEndpoint = "unix:///var/run/talvor/ozn-agent/threat-detector.sock";
  static constexpr const char* kDetectorId = "ozn://threat-detector";

  ThreatStateMonitor(const std::string& endpoint, AsioOznProvider& provider);
  ~ThreatStateMonitor() override;

  // While the agent is DOWN the state reads TN_STATE_UNKNOWN, whatever was kept.
  void GetAgentThreatState(uint32_t& agentStatus, Msg& state);

  void SetThreatStateStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status);
  bool ThreatStateRequest(const RequestCallback& done);
  void ThreatStateRequestCB(const Msg& message, const rpc::Status& status);

 private:
  void RequestStub() override;
  bool SendRequest() override;
  void ResetStub() override;

  Msg threat_state_;
  boost::optional<Stub> stub_;
};

}  // namespace ozn::OznProxy
