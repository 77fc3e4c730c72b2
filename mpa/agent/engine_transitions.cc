// The engine's transitions, one function per state.
#include "mpa/agent/engine.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

// An action that was never set fails like one that returned false.
bool Invoke(const std::shared_ptr<Action>& action) { return action && action->Invoke(); }

}  // namespace

void FE::Unexpected(Event event) {
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA10")
      .put("Unexpected event %s at state %s", EventName(event), StateName(state_));
}

// The state is read once and passed on; handlers return it for an event that moves nothing. On
// BUSY the event has already left the queue, so it is lost.
FE::State FE::HandleEvent(Event event) {
  const State state = GetState(kStateLockSeconds);
  switch (state) {
    case INIT: return HandleInit(event, state);
    case P_DISC: return HandleDiscovery(event, state);
    case RDY: return HandleReady(event, state);
    case RCVY: return HandleRecovery(event, state);
    default:  // FIN and BUSY take no event
      Unexpected(event);
      return state;
  }
}

FE::State FE::HandleInit(Event event, State state) {
  switch (event) {
    case START:
      // A DISC_OK posted while the action still runs waits in the queue, so the loop handles it in
      // P_DISC.
      if (Invoke(GetStartAction())) return TransitionTo(P_DISC);
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Unable to initialize mpa");
      // This failure leaves errorCount_ alone, so repeated ones don't lengthen the back-off.
      return EnterAndPost(RCVY, CLEANUP);
    case TERM:
      // Terminate sets state_ to FIN, which is what ends Run; the INIT returned here goes only
      // into its log line.
      Terminate("");
      return state;
    case IDLE:
      MPA_LOG(OZN_WARNING).put("Idle event during INIT");
      return state;
    case ERROR:
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Got an ERROR during INIT");
      ++errorCount_;
      return EnterAndPost(RCVY, CLEANUP);
    default:
      Unexpected(event);
      return state;
  }
}

FE::State FE::FailDiscovery() {
  // Counted before CLEANUP is posted, so the back-off includes this failure: a second one in a row
  // waits 20 seconds, a fourth 40.
  ++errorCount_;
  if (!Invoke(GetDiscoveryErrorAction())) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA10")
        .put("Unable completely stop controller. FE may fail to restart");
    Terminate("");
  }
  return EnterAndPost(RCVY, CLEANUP);
}

FE::State FE::HandleDiscovery(Event event, State state) {
  switch (event) {
    case DISC_OK:
      if (Invoke(GetDiscoveryOKAction())) {
        TransitionTo(RDY);
        // The only reset: failures add up over restarts until RDY is reached, and the first error
        // after it waits 10 seconds again.
        errorCount_ = 0;
        MPA_LOG(OZN_INFO).put("MPA connection fully established");
        MPA_LOG(OZN_TRACE).put("FE enters RDY state. Reset error count");
        return RDY;
      }
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Unable to invoke discovery action");
      ++errorCount_;
      return EnterAndPost(RCVY, CLEANUP);
    case IDLE:
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA10")
          .put("Timeout waiting for discovery response from manager");
      return FailDiscovery();
    case ERROR:
      return FailDiscovery();
    case TERM:
      Terminate("");
      return state;
    default:
      Unexpected(event);
      return state;
  }
}

FE::State FE::HandleReady(Event event, State state) {
  switch (event) {
    case ERROR:
      ++errorCount_;
      if (!Invoke(GetReadyErrorAction())) {
        Terminate("Unable stop controller due to error. FE may fail to restart");
      }
      return EnterAndPost(RCVY, CLEANUP);
    case RESTART:
      // No error is counted, and Recover stops the controller itself, so no action runs first.
      return EnterAndPost(RCVY, CLEANUP);
    case TERM:
      Terminate("");
      return state;
    case IDLE:
      MPA_LOG(OZN_TRACE).put("Idle event during ready");
      return state;
    default:
      Unexpected(event);
      return state;
  }
}

FE::State FE::HandleRecovery(Event event, State state) {
  switch (event) {
    case CLEANUP:
      MPA_LOG(OZN_INFO).put("Error/Cleanup handler. Signaling FE to restart");
      if (!Recover("", kRecoveryBaseSeconds)) Terminate("");
      // START goes behind a TERM that Recover kept, so INIT takes TERM first and the loop ends
      // before START.
      return EnterAndPost(INIT, START);
    // Not counted, so a burst of ERRORs from one failure raises the back-off once.
    case ERROR:
      MPA_LOG(OZN_DEBUG).put("Duplicate ERROR event detected during recovery");
      return state;
    case TERM:
      Terminate("");
      return state;
    default:
      MPA_LOG(OZN_TRACE).put("Ignore all event (%s) during RCVY", EventName(event));
      return state;
  }
}

}  // namespace OznMpa
