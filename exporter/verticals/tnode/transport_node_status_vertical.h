// The transport-node status vertical's own part: it follows the controller
// sessions the node proxy keeps in the local store (VUR_SESSION) and answers
// the control-connection status from them. Store callbacks run on the store
// client's thread, requests on the client's; one recursive lock guards the
// table and the channel flags.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "exporter/core/velkdb_client_exporter.h"
#include "exporter/verticals/controller_sessions.h"
#include "exporter/verticals/tnode/base_transport_node_status_vertical.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::exporter {

class TransportNodeStatusVertical : public BaseTransportNodeStatusVertical, public VurSessionSource {
 public:
  explicit TransportNodeStatusVertical(std::shared_ptr<VelkDbClientExporter> holder);
  ~TransportNodeStatusVertical() override;

  void GetControlConnStatuses(const PullTargetList& targets,
                              std::vector<std::shared_ptr<tns::ControlConnStatusesMsg>>& out) override;
  virtual void FillControlConnStatuses(const std::shared_ptr<tns::ControlConnStatusesMsg>& message);

  void MonitorCallback(const talvor::ozn::velkdb::MonitorUpdateMsg& update);
  void MonitorBarrierCallback() {}
  void ChannelStatusCallback(bool up);
  // A copy, so that the caller needs no lock.
  VurSessionTable GetVurSessions() const override;

 private:
  std::shared_ptr<VelkDbClientExporter> holder_;
  mutable std::recursive_mutex lock_;
  VurSessionTable vurSessions_{16};
  bool resetPending_ = false;
  bool channelUp_ = false;
};

}  // namespace ozn::exporter
