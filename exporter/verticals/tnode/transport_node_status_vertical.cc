#include "exporter/verticals/tnode/transport_node_status_vertical.h"

#include <cstring>

#include "talvor/ozn/velkdb/velkdb_ops_session.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace ozn::exporter {

namespace velkdbmsg = talvor::ozn::velkdb;

namespace {

constexpr uint32_t kModuleId = 1;
constexpr uint16_t kDefaultVdb = 1;

ControllerId IdOf(const velkdbmsg::UuidMsg& uuid) {
  ControllerId id{};
  const uint64_t halves[2] = {uuid.left(), uuid.right()};
  for (int half = 0; half < 2; ++half) {
    for (int byte = 0; byte < 8; ++byte) id[half * 8 + byte] = uint8_t(halves[half] >> (56 - 8 * byte));
  }
  return id;
}

}  // namespace

TransportNodeStatusVertical::TransportNodeStatusVertical(std::shared_ptr<VelkDbClientExporter> holder)
    : holder_(std::move(holder)) {
  vurSessions_.max_load_factor(1.0f);
  const auto& client = holder_->client();
  // The vertical lives as long as the daemon: its registrations hold a
  // plain pointer and are never withdrawn.
  client->AddChannelStatusCallback([this](bool up) { ChannelStatusCallback(up); });
  client->RegisterMonitorCallback(
      kModuleId, [this](const velkdbmsg::MonitorUpdateMsg& update) { MonitorCallback(update); },
      [this] { MonitorBarrierCallback(); }, kDefaultVdb);
  velkdbmsg::MonitorStatementMsg statement;
  statement.mutable_object()->set_object_type(velkdbmsg::VUR_SESSION);
  statement.set_include_old_values(true);
  client->ConfigureMonitor({statement}, {}, kModuleId, kDefaultVdb);
}

TransportNodeStatusVertical::~TransportNodeStatusVertical() = default;

void TransportNodeStatusVertical::ChannelStatusCallback(bool up) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The store sends every monitored object again once the channel is back.
  if (up) resetPending_ = true;
  channelUp_ = up;
}

void TransportNodeStatusVertical::MonitorCallback(const velkdbmsg::MonitorUpdateMsg& update) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (resetPending_) {
    vurSessions_.clear();
    resetPending_ = false;
  }
  if (!update.has_value()) return;
  // What failed to parse counts as absent.
  velkdbmsg::VurSessionMsg session;
  (void)session.ParseFromString(update.value());
  velkdbmsg::VurSessionOpMsg op;
  (void)op.ParseFromString(update.op_msg());
  const ControllerId id = IdOf(session.vur_id());
  if (op.self().op() == velkdbmsg::OpMsg::SET) {
    VurSessionState& state = vurSessions_[id];
    state.ip = session.ip().ipv4();
    state.connected = session.state() == velkdbmsg::VurSessionMsg::CONNECTED;
    state.master = session.master();
  } else {
    vurSessions_.erase(id);
  }
}

void TransportNodeStatusVertical::GetControlConnStatuses(
    const PullTargetList&, std::vector<std::shared_ptr<tns::ControlConnStatusesMsg>>& out) {
  auto message = std::make_shared<tns::ControlConnStatusesMsg>();
  FillControlConnStatuses(message);
  out.push_back(std::move(message));
}

void TransportNodeStatusVertical::FillControlConnStatuses(
    const std::shared_ptr<tns::ControlConnStatusesMsg>& message) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  int32_t up = 0;
  int32_t down = 0;
  for (const auto& [id, state] : vurSessions_) {
    if (!state.master) continue;
    tns::ControlConnStatusMsg* controller = message->add_controllers();
    controller->mutable_controller_ip()->set_ipv4(state.ip);
    controller->set_status(state.connected ? tns::ControlConnStatusMsg::UP : tns::ControlConnStatusMsg::DOWN);
    ++(state.connected ? up : down);
  }
  // Without the store the table may be stale: the connection reads down.
  if (channelUp_) {
    FillStatusSummary(up, down, 0, 0, message->mutable_status_summary(), false);
  } else {
    FillStatusSummary(0, 1, 0, 0, message->mutable_status_summary(), false);
  }
}

VurSessionTable TransportNodeStatusVertical::GetVurSessions() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return vurSessions_;
}

}  // namespace ozn::exporter
