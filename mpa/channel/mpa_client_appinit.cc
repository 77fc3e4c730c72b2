// The application-initialisation handshake (numbers, time-out, retry) and
// the node proxy's forwarding path as the client sees it.
#include "mpa/channel/mpa_client.h"

namespace ozn {

uint32_t MpaClient::GetNewAppInitSequenceNumber() {
  const uint32_t seq = app_init_seq_num_.fetch_add(1);
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] GetNewAppInitSequenceNumber (%d)", appType_.c_str(), seq);
  return seq;
}

uint32_t MpaClient::GetCurrentAppInitSequence() const { return app_init_seq_num_.load(); }

bool MpaClient::IsAppInitSequenceCurrent(uint32_t seq) const {
  const uint32_t current = app_init_seq_num_.load();
  if (seq + 1 == current) return true;
  MPACLIENT_LOG(OZN_INFO).put("[%s] AppInit sequence is not current seq: (%d), current: (%d)", appType_.c_str(), seq,
                              current);
  return false;
}

void MpaClient::WaitForAppInitHandshakeCompletion(uint32_t seq) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] WaitForAppInitHandshakeCompletion Begin", appType_.c_str());
  StartWaitAppInitTimer(kAppInitTimeoutUs, seq);
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] WaitForAppInitHandshakeCompletion End", appType_.c_str());
}

void MpaClient::StartWaitAppInitTimer(uint64_t microseconds, uint32_t seq) {
  CancelTimer(appInitTimer_);
  appInitTimer_ = Schedule(microseconds, [seq](MpaClient& client) { client.WaitAppInitTimeout(seq); });
}

void MpaClient::WaitAppInitTimeout(uint32_t seq) {
  MPACLIENT_LOG(OZN_INFO).put("[%s] AppInitHandshake timed-out. Seq (%d)", appType_.c_str(), seq);
  boost::unique_lock<boost::shared_mutex> lock(proxyLock_);
  if (appInitCompleted_) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] WaitAppInitTimeout AppInit already completed (%d)", appType_.c_str(), seq);
  } else if (IsAppInitSequenceCurrent(seq)) {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] WaitAppInitTimeout Starting a new AppInitHandshake.", appType_.c_str());
    AppInitHandshake();
  } else {
    MPACLIENT_LOG(OZN_INFO).put("[%s] WaitAppInitTimeout seq (%d) is not current (%d)", appType_.c_str(), seq + 1,
                                app_init_seq_num_.load());
  }
}

void MpaClient::RetryAppInitHandshake() {
  MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClient::RetryAppInitHandshake", appType_.c_str());
  if (appInitCompleted_) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClient::RetryAppInitHandshake appInitCompleted_ is [%d], not retrying app-init",
                                appType_.c_str(), 1);
    return;
  }
  StartWaitTnProxyTimer(kAppInitRetryUs);
}

void MpaClient::StartWaitTnProxyTimer(uint64_t microseconds) {
  CancelTimer(proxyRetryTimer_);
  proxyRetryTimer_ = Schedule(microseconds, [](MpaClient& client) { client.WaitTnProxyTimeout(); });
}

void MpaClient::WaitTnProxyTimeout() {
  MPACLIENT_LOG(OZN_INFO).put("[%s] Starting AppInitHandshake from timer", appType_.c_str());
  boost::unique_lock<boost::shared_mutex> lock(proxyLock_);
  if (tnproxyConnected_) {
    AppInitHandshake();
  } else {
    MPACLIENT_LOG(OZN_INFO).put("[%s] WaitTnProxyTimeout : Not Connected with TnProxy", appType_.c_str());
  }
}

bool MpaClient::CompleteAppInitHanshake(uint32_t seq) {
  MPACLIENT_LOG(OZN_INFO).put("%s CompleteAppInitHanshake, Seq (%d) ", appType_.c_str(), seq);
  boost::unique_lock<boost::shared_mutex> lock(proxyLock_);
  if (appInitCompleted_) return false;
  if (!IsAppInitSequenceCurrent(seq)) {
    MPACLIENT_LOG(OZN_WARNING).put(
        "[%s] CompleteAppInitHanshake : AppInit Sequence number has moved ahead seq (%d), current (%d)",
        appType_.c_str(), seq, app_init_seq_num_.load());
    return false;
  }
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] CompleteAppInitHanshake : Completed successfully seq (%d)", appType_.c_str(), seq);
  CancelTimer(appInitTimer_);
  HandleAppInitSuccess();
  return true;
}

void MpaClient::HandleAppInitSuccess() {
  MPACLIENT_LOG(OZN_INFO).put("[%s] HandleAppInitSuccess", appType_.c_str());
  appInitCompleted_ = true;
}

void MpaClient::ClearAppInitCompleted() {
  boost::unique_lock<boost::shared_mutex> lock(proxyLock_);
  appInitCompleted_ = false;
}

bool MpaClient::AppInitDone() const {
  boost::shared_lock<boost::shared_mutex> lock(proxyLock_);
  return appInitCompleted_;
}

void MpaClient::HandleClose() {
  boost::unique_lock<boost::shared_mutex> lock(proxyLock_);
  CancelTimer(proxyRetryTimer_);
  CancelTimer(appInitTimer_);
  appInitCompleted_ = false;
}

bool MpaClient::CanSendViaTnProxy() {
  boost::unique_lock<boost::shared_mutex> lock(proxyLock_);
  if (tnproxyConnected_ && appInitCompleted_) {
    MPACLIENT_LOG(OZN_DEBUG).put("Message can be sent through Tnproxy tnproxyConnected_:%d appInitCompleted_:%d", 1, 1);
    return true;
  }
  MPACLIENT_LOG(OZN_INFO).put("Message cannot be sent through Tnproxy tnproxyConnected_:%d appInitCompleted_:%d",
                              tnproxyConnected_ ? 1 : 0, appInitCompleted_ ? 1 : 0);
  return false;
}

void MpaClient::MarkTnProxyConnected() {
  MPACLIENT_LOG(OZN_INFO).put("[%s] TnProxy Connected.", appType_.c_str());
  HandleTnProxyConnected();
}

void MpaClient::MarkTnProxyAsDisconnected(rpc::CloseReason reason) {
  MPACLIENT_LOG(OZN_INFO).put("[%s] TnProxy Disconnected (%s)", appType_.c_str(), rpc::CloseReasonToCStr(reason));
  HandleTnProxyDisconnected();
}

void MpaClient::HandleTnProxyConnected() {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] HandleTnProxyConnected", appType_.c_str());
  boost::unique_lock<boost::shared_mutex> lock(proxyLock_);
  tnproxyConnected_ = true;
  CancelTimer(proxyRetryTimer_);
  CancelTimer(appInitTimer_);
}

void MpaClient::HandleTnProxyDisconnected() {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] HandleTnProxyDisconnected", appType_.c_str());
  setstate(Disconnected);
  {
    boost::unique_lock<boost::shared_mutex> lock(proxyLock_);
    tnproxyConnected_ = false;
    appInitCompleted_ = false;
    CancelTimer(proxyRetryTimer_);
    CancelTimer(appInitTimer_);
    CleanUpForStubs();
  }
  GetNewAppInitSequenceNumber();
}

bool MpaClient::isConnectedToTnProxy() const {
  boost::shared_lock<boost::shared_mutex> lock(proxyLock_);
  return tnproxyConnected_;
}

bool MpaClient::isOznRpcEnabled() const { return rpcMode_.load(); }

}  // namespace ozn
