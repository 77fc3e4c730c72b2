#include "proxy/mpa/forwarding_engine.h"

#include "proxy/mpa/mpa_log.h"

namespace ozn::mpa {

namespace {

constexpr const char* kMasterPrefix = "ozn://";

}  // namespace

ForwardingEngine::State ForwardingEngine::HandleEvent(Event event) {
  const State state = GetState();
  switch (state) {
    case State::INIT:
      return OnInit(event);
    case State::PENDING:
      return OnPending(event);
    case State::WAIT:
      return OnWait(event);
    case State::RDY:
      return OnReady(event);
    case State::RCVY:
      return OnRecovery(event);
    default:
      UnexpectedEvent(event, state);
      return state;
  }
}

ForwardingEngine::State ForwardingEngine::Recover() {
  const State next = SetState(State::RCVY);
  SignalEvent(Event::CLEANUP);
  return next;
}

ForwardingEngine::State ForwardingEngine::OnInit(Event event) {
  switch (event) {
    case Event::START: {
      auto cluster = voz_config_->GetCluster();
      if (!cluster || cluster->MemberCount() == 0) {
        MPA_LOG(OZN_ERROR).tag("errorCode:MPA1046").put("ForwardingEngine: No APHs found in the voz config");
        return State::INIT;
      }
      const bool connected = ActionStart();
      if (connected) {
        MPA_LOG(OZN_INFO).put(
            "ForwardingEngine: ActionStart() succeeded. Move to PENDING state and raise DISCOVERY event.");
      }
      const State next = SetState(State::PENDING);
      if (connected) SignalEvent(Event::DISCOVERY);
      return next;
    }
    case Event::TERM:
      Finish();
      return State::FIN;
    case Event::IDLE:
      MPA_LOG(OZN_WARNING).put("Idle event during INIT. Signaling a START event.");
      SignalEvent(Event::START);
      return State::INIT;
    case Event::ERROR:
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA0010").put("Got an ERROR during INIT");
      return Recover();
    default:
      UnexpectedEvent(event, State::INIT);
      return State::INIT;
  }
}

ForwardingEngine::State ForwardingEngine::OnPending(Event event) {
  switch (event) {
    case Event::DISCOVERY: {
      if (voz_config_->AllConnectionsFailed()) {
        const State next = SetState(State::INIT);
        SignalEvent(Event::START);
        return next;
      }
      if (ActionDiscovery()) {
        MPA_LOG(OZN_INFO).put("Discovery success. Moving to WAIT state");
        const State next = SetState(State::WAIT);
        SignalEvent(Event::CONNECTED);
        return next;
      }
      if (discovery_exhausted_) {
        MPA_LOG(OZN_INFO).put("ForwardingEngine: Discovery Sequence failed. RESET");
        const State next = SetState(State::WAIT);
        SignalEvent(Event::RESET);
        discovery_exhausted_ = false;
        return next;
      }
      MPA_LOG(OZN_INFO).put("Discovery failed. No state transition");
      return State::PENDING;
    }
    case Event::TERM:
      Finish();
      return State::FIN;
    case Event::IDLE:
      MPA_LOG(OZN_WARNING).put("Idle event during PENDING.");
      SignalEvent(Event::DISCOVERY);
      return State::PENDING;
    default:
      UnexpectedEvent(event, State::PENDING);
      return State::PENDING;
  }
}

ForwardingEngine::State ForwardingEngine::OnWait(Event event) {
  switch (event) {
    case Event::CONNECTED:
      MPA_LOG(OZN_INFO).put("CONNECTED event during WAIT");
      if (!ActionConnected()) return State::WAIT;
      {
        const State next = SetState(State::RDY);
        MPA_LOG(OZN_INFO).put("MPA connection fully established");
        return next;
      }
    case Event::TERM:
      Finish();
      return State::FIN;
    case Event::IDLE:
      MPA_LOG(OZN_WARNING).put("Idle event during WAIT");
      return State::WAIT;
    case Event::ERROR:
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA0010").put("Got an ERROR during WAIT");
      return Recover();
    case Event::RESET:
      return Recover();
    default:
      UnexpectedEvent(event, State::WAIT);
      return State::WAIT;
  }
}

ForwardingEngine::State ForwardingEngine::OnReady(Event event) {
  switch (event) {
    case Event::TERM:
      if (messaging_service_) messaging_service_->StopHeartbeat();
      Finish();
      return State::FIN;
    case Event::IDLE:
      MPA_LOG(OZN_INFO).put("Idle event during ready");
      return State::RDY;
    case Event::ERROR:
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA0010").put("Got an ERROR in RDY state");
      return Recover();
    case Event::RESET:
      return Recover();
    default:
      UnexpectedEvent(event, State::RDY);
      return State::RDY;
  }
}

ForwardingEngine::State ForwardingEngine::OnRecovery(Event event) {
  switch (event) {
    case Event::CLEANUP: {
      MPA_LOG(OZN_INFO).put("Error/Cleanup handler. Signaling FE to restart");
      if (messaging_service_) messaging_service_->StopHeartbeat();
      if (frontend_provider_ && *frontend_provider_) (*frontend_provider_)->StopForwarding();
      const State next = SetState(State::INIT);
      SignalEvent(Event::START);
      return next;
    }
    case Event::ERROR:
      MPA_LOG(OZN_INFO).put("Duplicate ERROR event detected during recovery");
      return State::RCVY;
    case Event::TERM:
      Finish();
      return State::FIN;
    default:
      UnexpectedEvent(event, State::RCVY);
      return State::RCVY;
  }
}

bool ForwardingEngine::ActionStart() {
  MPA_LOG(OZN_INFO).put("ForwardingEngine: ActionStart()");
  voz_config_->ClearBlacklist();
  bool connected = false;
  std::vector<VozInfo> added;
  auto cluster = voz_config_->GetCluster();
  for (const VozInfo& voz : cluster ? cluster->GetVozList() : std::vector<VozInfo>()) {
    if (voz.state == VOZ_CONNECTED) {
      connected = true;
      MPA_LOG(OZN_INFO).put("ForwardingEngine: Found connected VOZ %s. Setting ActionStart's return value to true.",
                            voz.endpoint.c_str());
      continue;
    }
    MPA_LOG(OZN_INFO).put("ForwardingEngine: VOZ %s is in %s connection state.", voz.endpoint.c_str(),
                          VozConnectionStateName(voz.state));
    added.push_back(voz);
  }
  voz_config_->ClearFailedConnections();
  if (connection_) connection_->VOZInfoReload(added, {});
  return connected;
}

bool ForwardingEngine::ActionConnected() {
  net::Endpoint endpoint;
  std::string uuid;
  if (!voz_config_->GetConnectedMaster(endpoint, uuid)) {
    MPA_LOG(OZN_INFO).put("ForwardingEngine: ActionConnected() returning false");
    return false;
  }
  MPA_LOG(OZN_INFO).put("ForwardingEngine: ActionConnected() connected to master %s uuid %s", endpoint.c_str(),
                        uuid.c_str());
  if (messaging_service_) messaging_service_->StartHeartbeat(heartbeat_interval_ms());
  if (frontend_provider_ && *frontend_provider_) {
    MPA_LOG(OZN_INFO).put("ForwardingEngine: ActionConnected() resetting master uuid");
    (*frontend_provider_)->StartForwarding(net::Endpoint(kMasterPrefix + uuid));
  }
  MPA_LOG(OZN_INFO).put("ForwardingEngine: ActionConnected() returning true");
  return true;
}

void ForwardingEngine::ConnectionUp(const std::string& uuid, const net::Endpoint& endpoint) {
  MPA_LOG(OZN_INFO).put("ForwardingEngine: ConnectionUp uuid - %s, endpoint - %s", uuid.c_str(), endpoint.c_str());
  const VozMembership membership = voz_config_->ConnectionUp(uuid, endpoint);
  const State state = GetState();
  MPA_LOG(OZN_INFO).put("ForwardingEngine: ConnectionUp membership %s - current state %s",
                        MembershipToString(membership), StateName(state));
  if (membership == NOT_FOUND) return;
  if (membership == FOUND_MASTER) {
    MPA_LOG(OZN_INFO).put("ForwardingEngine: ConnectionUp Marking Master as Connected");
    std::lock_guard<std::mutex> lock(master_lock_);
    master_connected_ = true;
    master_cv_.notify_one();
  }
  if (state == State::INIT || state == State::PENDING) {
    MPA_LOG(OZN_INFO).put("ForwardingEngine: ConnectionUp Raising DISCOVERY event");
    SignalEvent(Event::DISCOVERY);
  } else if (state == State::WAIT) {
    MPA_LOG(OZN_INFO).put("ForwardingEngine: ConnectionUp Raising CONNECTED event");
    SignalEvent(Event::CONNECTED);
  }
}

void ForwardingEngine::LostHub(VozMembership membership) {
  if (membership == FOUND_MASTER) {
    MPA_LOG(OZN_INFO).put("ForwardingEngine: Marking Master as Not Connected");
    {
      std::lock_guard<std::mutex> lock(master_lock_);
      master_connected_ = false;
    }
    MPA_LOG(OZN_INFO).put("ForwardingEngine: Raising RESET event");
    SignalEvent(Event::RESET);
  } else if (membership == FOUND_NON_MASTER) {
    MPA_LOG(OZN_INFO).put("ForwardingEngine: Lost connection to a non-master VOZ");
  } else {
    MPA_LOG(OZN_INFO).put("ForwardingEngine: Lost connection to an unknown VOZ");
  }
}

void ForwardingEngine::ConnectionDown(const std::string& uuid, const net::Endpoint& endpoint) {
  MPA_LOG(OZN_INFO).put("ForwardingEngine::ConnectionDown uuid - %s, endpoint - %s", uuid.c_str(), endpoint.c_str());
  const VozMembership membership = voz_config_->ConnectionDown(uuid, endpoint);
  const State state = GetState();
  MPA_LOG(OZN_INFO).put("ForwardingEngine: ConnectionDown membership %s - current state %s",
                        MembershipToString(membership), StateName(state));
  if (state == State::RDY) LostHub(membership);
}

void ForwardingEngine::ConnectionFailed(const std::string& uuid, const net::Endpoint& endpoint) {
  MPA_LOG(OZN_INFO).put("ForwardingEngine::ConnectionFailed uuid - %s, endpoint - %s", uuid.c_str(),
                        endpoint.c_str());
  const VozMembership membership = voz_config_->ConnectionFailed(uuid, endpoint);
  const State state = GetState();
  MPA_LOG(OZN_INFO).put("ForwardingEngine: ConnectionFailed membership %s - current state %s",
                        MembershipToString(membership), StateName(state));
  if ((state == State::INIT || state == State::PENDING) && membership != NOT_FOUND) {
    MPA_LOG(OZN_INFO).put("ForwardingEngine: Raising DISCOVERY event");
    SignalEvent(Event::DISCOVERY);
  } else if (state == State::WAIT || state == State::RDY) {
    LostHub(membership);
  }
}

void ForwardingEngine::ReconcileConnections(const std::vector<VozInfo>& previous,
                                            const std::shared_ptr<VozAddressCluster>& cluster) {
  MPA_LOG(OZN_INFO).put("ForwardingEngine::ReconcileConnections called");
  for (const VozInfo& old : previous) cluster->SetMemberState(old);
  const std::vector<VozInfo> current = cluster->GetVozList();
  std::vector<VozInfo> added;
  std::vector<VozInfo> removed;
  for (const VozInfo& voz : current) {
    const char* state = VozConnectionStateName(voz.state);
    if (voz.state != VOZ_CONNECTED) {
      MPA_LOG(OZN_INFO).put("ForwardingEngine::ReconcileConnections adding %s -- existing connection state is %s",
                            voz.endpoint.c_str(), state);
      added.push_back(voz);
    } else {
      MPA_LOG(OZN_INFO).put("ForwardingEngine::ReconcileConnections not adding %s -- existing connection state is %s",
                            voz.endpoint.c_str(), state);
    }
  }
  for (const VozInfo& old : previous) {
    bool kept = false;
    for (const VozInfo& voz : current) kept = kept || voz.endpoint.url() == old.endpoint.url();
    if (kept) continue;
    MPA_LOG(OZN_INFO).put("ForwardingEngine::ReconcileConnections deleting %s -- existing connection state is %s",
                          old.endpoint.c_str(), VozConnectionStateName(old.state));
    removed.push_back(old);
  }
  if (connection_) connection_->VOZInfoReload(added, removed);
}

bool ForwardingEngine::CheckProductVersion(const talvor::ozn::ProductVersionMsg& managers,
                                           talvor::ozn::ProductVersionMsg& effective) {
  constexpr uint32_t kMajor = 3;
  effective.set_major(kMajor);
  effective.set_minor(0);
  effective.set_maintenance(0);
  effective.set_patch(0);
  effective.set_suffix("0");
  effective.set_build_number(build_number_);
  switch (managers.major()) {
    case 2:
      effective.set_major(2);
      effective.set_minor(managers.minor());
      effective.set_maintenance(managers.maintenance());
      effective.set_patch(managers.patch());
      effective.set_suffix(managers.suffix());
      return true;
    case 3:
    case 4:
      return true;
    default:
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA0112").put("MPA (version: %d) cannot support MP version: %u",
                                                     static_cast<int>(kMajor), managers.major());
      return false;
  }
}

}  // namespace ozn::mpa
