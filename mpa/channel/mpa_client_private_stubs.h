// MpaClientPrivate's stub map: list updates from the node proxy, stub
// creation with its back-off, and the loss of a hub's stream.
#pragma once

namespace ozn {

// Starts a change of hub list: stops the retry timers, refills the failure budget and hands over
// to performUpdateStubMap. A call that finds an update already pending returns at once. Nothing is
// lost by that, because performUpdateStubMap reads the proxy's map only when it gets to run, and
// so works from the newest list.
template <class Stub>
void MpaClientPrivate<Stub>::updateStubMap() {
  // Recursive because performUpdateStubMap, called at the end with this lock still held, takes it
  // again on the same thread.
  std::lock_guard<std::recursive_mutex> update(updateLock_);
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] updateStubMap", appType().c_str());
  bool first = false;
  {
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    if (updatePending_) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] updateStubMap: Already Pending", appType().c_str());
      return;
    }
    first = !busDropped_;
    busDropped_ = true;
  }
  // The bus registration ends with the first list, for good.
  if (first) MarkMpaDisconnected();
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] cleaning up for stubs", appType().c_str());
  {
    // While updatePending_ is set, StubCreateDone_ drops the stubs that arrive and no new retry
    // timer is armed, so the in-flight set can drain. ClearTimerMap also takes the hubs that were
    // only waiting for a timer out of that set; otherwise the update would wait for hubs with no
    // request running.
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    updatePending_ = true;
    ClearTimerMap();
    failureBudget_ = kFailureBudget;
  }
  performUpdateStubMap();
}

// Brings the stubs into line with the proxy's current list, in this order: wait until no creation
// is in flight, drop the stubs of hubs that have gone, ask for the missing ones, then shake hands
// with a master whose stub already existed. It is entered from updateStubMap or from its own
// timer.
template <class Stub>
void MpaClientPrivate<Stub>::performUpdateStubMap() {
  std::lock_guard<std::recursive_mutex> update(updateLock_);
  {
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    // Does not block: with requests in flight the method schedules itself again after
    // kUpdateRetryMs and returns with updatePending_ still set. Blocking here would hold
    // stubLock_, which StubCreateDone_ needs in order to empty the set.
    if (WaitForInfightStubCreateRequest()) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] performUpdateStubMap: Re-scheduling self on provider thread",
                                  appType().c_str());
      // The timer's callback holds only a weak reference, so a waiting update does not keep the
      // client alive.
      Weak weak = Self();
      updateTimer_ = fwdProvider_.timers().Schedule(std::chrono::milliseconds(kUpdateRetryMs), [weak] {
        auto client = weak.lock();
        if (!client) {
          MPACLIENT_LOG(OZN_WARNING).put("performUpdateStubMapCb: MpaClientPrivate has been destroyed already");
          return;
        }
        MPACLIENT_LOG(OZN_DEBUG).put("[%s] In performUpdateStubMapCb()", client->appType().c_str());
        client->performUpdateStubMap();
      });
      return;
    }
    // Must be cleared before the GetStub calls below, or StubCreateDone_ would drop the very stubs
    // they ask for.
    updatePending_ = false;
  }
  std::map<std::string, bool> old;
  std::map<std::string, bool> now = tnProxyClient() ? tnProxyClient()->getVozUuidMasterMap() : std::map<std::string, bool>();
  {
    // The new list is stored before any stub is asked for, so that OnStreamDown tests a lost hub
    // against the current list. The previous one moves to old for the comparisons below.
    boost::unique_lock<boost::shared_mutex> lock(vozLock_);
    old.swap(vozMap_);
    vozMap_ = now;
  }
  for (const auto& [uuid, wasMaster] : old) {
    // Only hubs missing from the new list lose their stub. Their back-off goes too, so a hub that
    // is listed again later starts from the first delay.
    if (now.count(uuid)) continue;
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    if (stubMap_.erase(uuid)) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] performUpdateStubMap: Removing stub for VOZ (%s)", appType().c_str(),
                                  uuid.c_str());
    }
    retryPolicies_.erase(uuid);
  }
  bool masterChanged = false;
  for (const auto& [uuid, isMaster] : now) {
    bool hasStub;
    {
      boost::shared_lock<boost::shared_mutex> lock(stubLock_);
      hasStub = stubMap_.count(uuid) != 0;
    }
    // True for a master that was absent from the old list or not master in it. With old {a: true,
    // b: false} and now {a: false, b: true}, only b is a new master; with an unchanged list there
    // is none.
    const bool newMaster = isMaster && !(old.count(uuid) && old.at(uuid));
    // An unchanged master without a stub counts as well: its handshake has to be done afresh once
    // StubCreateDone_ has a stub for it, so the old sequence number and completion mark are given
    // up here.
    if (isMaster && (!hasStub || newMaster)) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] performUpdateStubMap: New Master VOZ (%s)", appType().c_str(), uuid.c_str());
      GetNewAppInitSequenceNumber();
      ClearAppInitCompleted();
      boost::unique_lock<boost::shared_mutex> lock(stubLock_);
      stubsReady_ = false;
    }
    if (!hasStub) {
      {
        boost::unique_lock<boost::shared_mutex> lock(stubLock_);
        // A policy left from an earlier list is kept with its progress. The delays start at 1000
        // ms, double and stop at 5000 ms: 1, 2, 4, 5, 5 seconds and so on, without a limit on
        // attempts.
        if (!retryPolicies_.count(uuid)) {
          retryPolicies_.emplace(uuid, RetryPolicy(std::chrono::milliseconds(1000), std::chrono::milliseconds(5000),
                                                   2.0, RetryPolicy::kUnlimitedAttempts));
        }
      }
      MPACLIENT_LOG(OZN_INFO).put("[%s] performUpdateStubMap: Calling GetStub for VOZ (%s)", appType().c_str(),
                                  uuid.c_str());
      GetStub(uuid);
    } else if (isMaster) {
      // This hub's stub already exists, so no StubCreateDone_ will follow to send the handshake.
      // It is noted here and sent after the loop.
      if (newMaster) {
        masterChanged = true;
      } else {
        MPACLIENT_LOG(OZN_INFO).put("[%s] performUpdateStubMap: No Mastership change.", appType().c_str());
      }
    }
  }
  if (masterChanged) {
    setstate(Connected);
    boost::unique_lock<boost::shared_mutex> lock(proxyLock());
    AppInitHandshake();
  }
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] performUpdateStubMap End", appType().c_str());
}

// Asks for a hub's stub and returns without waiting; the outcome arrives in StubCreateDone_.
// Callers must not hold stubLock_, which is taken here and is not recursive.
template <class Stub>
void MpaClientPrivate<Stub>::GetStub(const std::string& uuid) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientPrivate GetStub (%s)", appType().c_str(), uuid.c_str());
  {
    // The uuid goes into the set before the request is made: StubCreateDone_ drops a stub whose
    // uuid it does not find there.
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    inFlight_.insert(uuid);
  }
  Weak weak = Self();
  fwdProvider_.rpc().stub_factory().template create<Stub>(
      getTnUuidStr(), "ozn://" + uuid,
      [weak, uuid](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
        auto client = weak.lock();
        if (!client) {
          MPACLIENT_LOG(OZN_WARNING).put("StubCreateDone: MpaClientPrivate has been destroyed already (%s)",
                                         uuid.c_str());
          return;
        }
        client->StubCreateDone_(uuid, stub, status);
      });
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientPrivate GetStub: Stub creation scheduled for VOZ (%s)",
                               appType().c_str(), uuid.c_str());
}

// Takes the outcome of a GetStub request. A failure goes to RetryStubCreation; a stub is kept only
// if its uuid is still in flight and no list update is pending.
template <class Stub>
void MpaClientPrivate<Stub>::StubCreateDone_(const std::string& uuid, const boost::optional<Stub>& stub,
                                             rpc::StubCreationStatus status) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientPrivate::StubCreateDone_ (%s)", appType().c_str(), uuid.c_str());
  if (status != rpc::StubCreationStatus::CREATED || !stub) {
    RetryStubCreation(uuid);
    return;
  }
  MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientPrivate::StubCreateDone_: Stub creation successful for voz (%s)",
                              appType().c_str(), uuid.c_str());
  const bool master = isMasterVozUuid(uuid);
  {
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    // Success puts the back-off at its start again, so a later failure does not inherit the long
    // delays of this one.
    retryPolicies_[uuid].Reset();
    // CleanUpForStubs may have emptied the set while the request was running; its result then
    // belongs to a state already given up.
    if (!inFlight_.count(uuid)) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] Dropping Stub for VOZ (%s), uuid not in in-flight set.", appType().c_str(),
                                  uuid.c_str());
      return;
    }
    RemoveVozUuidFromInflightSet(uuid);
    // Dropping the stub is enough: the pending update finds the hub without one and asks again if
    // it is still listed.
    if (updatePending_) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] Dropping Stub for VOZ (%s), update stub is pending.", appType().c_str(),
                                  uuid.c_str());
      return;
    }
    auto& kept = stubMap_[uuid];
    kept = stub;
    // On the copy kept here: the handler lives as long as that copy.
    Weak weak = Self();
    // The stub sits in this client's own map, so a strong reference in its handler would form a
    // cycle and neither would be freed.
    kept->SetOnStreamDown([weak, uuid](rpc::CloseReason reason) {
      MPACLIENT_LOG(OZN_DEBUG).put("OnStreamDown_ for VOZ (%s), reason (%s)", uuid.c_str(),
                                   rpc::CloseReasonToCStr(reason));
      auto client = weak.lock();
      if (!client) {
        MPACLIENT_LOG(OZN_WARNING).put("OnStreamDown_: MpaClientPrivate has been destroyed already");
        return;
      }
      client->OnStreamDown(uuid, reason);
    });
    if (master) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] Stub created for Master VOZ (%s).", appType().c_str(), uuid.c_str());
      stubsReady_ = true;
    }
  }
  // Only the master gets a handshake. For it the stub is already in stubMap_ and stubLock_ has
  // been released by the time the handshake starts.
  if (!master) return;
  setstate(Connected);
  boost::unique_lock<boost::shared_mutex> lock(proxyLock());
  AppInitHandshake();
}

// Decides what follows a failed creation. Without a forwarding connection to the node proxy the
// hub is given up and leaves the in-flight set; otherwise the usual course is a timer that leads
// to GetStub_ after the back-off delay.
template <class Stub>
void MpaClientPrivate<Stub>::RetryStubCreation(const std::string& uuid) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientPrivate::StubCreateDone_: Stub creation failed for voz (%s)",
                               appType().c_str(), uuid.c_str());
  if (!isConnectedToTnProxy() || !tnProxyClient() || !tnProxyClient()->isConnectedForForwarding()) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] Not connected with TnProxy. Not re-trying stub creation for VOZ (%s).",
                                appType().c_str(), uuid.c_str());
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    RemoveVozUuidFromInflightSet(uuid);
    return;
  }
  {
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    if (--failureBudget_ <= 0) {
      failureBudget_ = kFailureBudget;
      // GetStub takes stubLock_ itself, so calling it with this lock held would deadlock.
      lock.unlock();
      GetStub(uuid);
      return;
    }
    if (!inFlight_.count(uuid)) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] Not re-trying Stub creation for VOZ (%s), uuid not in in-flight set.",
                                  appType().c_str(), uuid.c_str());
      return;
    }
    if (updatePending_) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] Not re-trying Stub creation for VOZ (%s), update stub is pending.",
                                  appType().c_str(), uuid.c_str());
      // Lets the pending update go ahead; it will ask for this hub itself if the hub is still
      // listed.
      RemoveVozUuidFromInflightSet(uuid);
      return;
    }
    // One timer per hub. The uuid stays in the in-flight set while its timer runs, so the hub
    // counts as busy between attempts too.
    if (timer_map_.count(uuid)) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] Timer for (%s) already present in timer_map_", appType().c_str(), uuid.c_str());
      return;
    }
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientPrivate::StubCreateDone_: Starting timer for retry. VOZ (%s)",
                                 appType().c_str(), uuid.c_str());
    const int64_t delay = retryPolicies_[uuid].NextDelay();
    Weak weak = Self();
    timer_map_[uuid] = provider().timers().Schedule(std::chrono::milliseconds(delay), [weak, uuid] {
      auto client = weak.lock();
      if (!client) {
        MPACLIENT_LOG(OZN_WARNING).put("MpaClientPrivate has been destroyed already");
        return;
      }
      client->GetStub_(uuid);
    });
  }
}

// The end of a retry delay: checks that the attempt still makes sense, then asks for the stub
// again through GetStub.
template <class Stub>
void MpaClientPrivate<Stub>::GetStub_(const std::string& uuid) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] GetStub_ for VOZ (%s).", appType().c_str(), uuid.c_str());
  const bool connected = isConnectedToTnProxy();
  {
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    // The entry has to go before the next attempt: if that one failed too, RetryStubCreation would
    // find the old timer in the map and arm no new one.
    if (!timer_map_.erase(uuid)) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] GetStub_ Timer for (%s) is not present in timer_map_", appType().c_str(),
                                  uuid.c_str());
    }
    if (!connected) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] GetStub_ VOZ (%s), not connected to tnProxy.", appType().c_str(), uuid.c_str());
      // Left in the set, the uuid would have neither a request nor a timer behind it, and
      // performUpdateStubMap would keep re-scheduling itself for it.
      RemoveVozUuidFromInflightSet(uuid);
      return;
    }
    if (updatePending_) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] GetStub_ VOZ (%s), update stub pending.", appType().c_str(), uuid.c_str());
      RemoveVozUuidFromInflightSet(uuid);
      return;
    }
  }
  GetStub(uuid);
}

// Handles the loss of a hub's stream. For the master the handshake state is reset and the
// application layer told first; then the hub's stub and timer go, and the close reason decides
// whether a new stub is asked for.
template <class Stub>
void MpaClientPrivate<Stub>::OnStreamDown(const std::string& uuid, rpc::CloseReason reason) {
  const char* why = rpc::CloseReasonToCStr(reason);
  MPACLIENT_LOG(OZN_INFO).put("[%s] OnStreamDown for VOZ (%s), reason (%s)", appType().c_str(), uuid.c_str(), why);
  const bool master = isMasterVozUuid(uuid);
  if (master) {
    GetNewAppInitSequenceNumber();
    setstate(Disconnected);
    if (auto layer = appLayer()) layer->SendCloseToVertical();
    ClearAppInitCompleted();
  }
  {
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    if (auto it = timer_map_.find(uuid); it != timer_map_.end()) {
      if (it->second) it->second->Cancel();
      timer_map_.erase(it);
    }
    stubMap_.erase(uuid);
    failureBudget_ = kFailureBudget;
    if (master) stubsReady_ = false;
    // The pending update will see the hub without a stub and ask for it if it is still listed.
    if (updatePending_) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] OnStreamDown VOZ (%s), not re-trying : updateStubMap pending.",
                                  appType().c_str(), uuid.c_str());
      return;
    }
  }
  if (reason == rpc::CloseReason::CLOSED_BY_USER || reason == rpc::CloseReason::SHUTDOWN) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] OnStreamDown for VOZ (%s), reason (%s): Nothing to do for stream down",
                                appType().c_str(), uuid.c_str(), why);
    return;
  }
  // A remote close is also what a hub leaving the cluster looks like, so a new stub is asked for
  // only if the last list still names the hub. Other reasons skip this test.
  if (reason == rpc::CloseReason::CLOSED_BY_REMOTE) {
    boost::shared_lock<boost::shared_mutex> lock(vozLock_);
    if (!vozMap_.count(uuid)) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] OnStreamDown for VOZ (%s), reason (%s): VOZ was removed from cluster",
                                  appType().c_str(), uuid.c_str(), why);
      return;
    }
  }
  // The first new attempt is made at once; the back-off comes in only if that attempt fails.
  if (isConnectedToTnProxy() && tnProxyClient() && tnProxyClient()->isConnectedForForwarding()) {
    GetStub(uuid);
  } else {
    MPACLIENT_LOG(OZN_INFO).put("[%s] OnStreamDown VOZ (%s), not connected to tnProxy.", appType().c_str(),
                                uuid.c_str());
  }
}

// Drops all stubs, timers and in-flight marks together, then has the application layer purge its
// parked calls once stubLock_ is free. The back-off policies are left as they are.
template <class Stub>
void MpaClientPrivate<Stub>::CleanUpForStubs() {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] CleanUpForStubs", appType().c_str());
  {
    boost::unique_lock<boost::shared_mutex> lock(stubLock_);
    stubsReady_ = false;
    ClearTimerMap();
    stubMap_.clear();
    failureBudget_ = kFailureBudget;
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] in-flight set size (%lu)", appType().c_str(),
                                 static_cast<unsigned long>(inFlight_.size()));
    // Requests already out cannot be recalled here. With their uuids gone, StubCreateDone_ drops a
    // stub that arrives late, unless the hub has been asked for again meanwhile.
    inFlight_.clear();
  }
  if (auto layer = appLayer()) layer->PurgeCallHandleMap();
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] CleanUpForStubs Done", appType().c_str());
}

// Reports whether creations are in flight and logs them; it does not wait itself. The caller holds
// stubLock_.
template <class Stub>
bool MpaClientPrivate<Stub>::WaitForInfightStubCreateRequest() {
  if (inFlight_.empty()) return false;
  MPACLIENT_LOG(OZN_INFO).put("[%s] WaitForInfightStubCreateRequest", appType().c_str());
  MPACLIENT_LOG(OZN_INFO).put("[%s] Waiting for (%lu) stub creation request(s) to finish.", appType().c_str(),
                              static_cast<unsigned long>(inFlight_.size()));
  for (const auto& uuid : inFlight_) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] stub-creation pending for VOZ (%s)", appType().c_str(), uuid.c_str());
  }
  return true;
}

// The caller holds stubLock_ exclusively. A uuid that is not in the set is logged and otherwise
// ignored.
template <class Stub>
void MpaClientPrivate<Stub>::RemoveVozUuidFromInflightSet(const std::string& uuid) {
  if (!inFlight_.erase(uuid)) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] RemoveVozUuidFromInflightSet (%s) is not present in inflight set",
                                appType().c_str(), uuid.c_str());
  }
}

// Cancels the waiting retries and takes their uuids out of the in-flight set. Hubs without a timer
// stay in it until their request is answered. The caller holds stubLock_ exclusively.
template <class Stub>
void MpaClientPrivate<Stub>::ClearTimerMap() {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] ClearTimerMap (%lu)", appType().c_str(),
                               static_cast<unsigned long>(timer_map_.size()));
  for (auto& [uuid, timer] : timer_map_) {
    if (timer) timer->Cancel();
    inFlight_.erase(uuid);
  }
  timer_map_.clear();
}

}  // namespace ozn
