// The forwarding connection and what its clients are told.
#include "mpa/channel/tn_proxy_client.h"

namespace ozn {

void TnProxyClientCommon::connectForForwarding() {
  TNPROXY_LOG(OZN_DEBUG).put("connectForForwarding Enter");
  TNPROXY_LOG(OZN_INFO).put("Requesting connection for forwarding");
  // Start may be called again: a false result is logged as an existing connection and nothing else
  // happens.
  if (fwdConnectionManager_->RequestConnection(net::Endpoint(fwdEndpoint_), ConnectionParamsFor(true))) {
    TNPROXY_LOG(OZN_INFO).put("Connecting to TnProxy for forwarding.");
  } else {
    TNPROXY_LOG(OZN_INFO).put("Already a CK for connection to TnProxy for forwarding.");
  }
  TNPROXY_LOG(OZN_DEBUG).put("connectForForwarding Exit");
}

void TnProxyClientCommon::OnForwardingConnectionUp(const rpc::ConnectionInfo& info) {
  TNPROXY_LOG(OZN_INFO).put("Connected with TnProxy for forwarding");
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon connected with (%s)", info.to_string().c_str());
  // Upgrade ownership is kept for the whole method. The flag is written exclusively, then the lock
  // steps down so that other threads may read the state while the callbacks run, but none may
  // change it. The stub flag copied inside is therefore still current when the callbacks are
  // invoked.
  boost::upgrade_lock<boost::shared_mutex> lock(stateLock_);
  bool enabled;
  {
    boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(lock);
    TNPROXY_LOG(OZN_DEBUG).put("setting connectedForForwarding_ to true");
    connectedForForwarding_ = true;
    enabled = stubCreationEnabled_;
  }
  OZN_LOG(::ozn::OZN_INFO).subcomp("mpa-client").put("OnForwardingConnectionUp Invoking NotifyClients");
  NotifyClients(enabled, true);
  TNPROXY_LOG(OZN_DEBUG).put("OnForwardingConnectionUp: End");
}

void TnProxyClientCommon::OnForwardingConnectionClosed(const net::Endpoint&, rpc::CloseReason reason) {
  TNPROXY_LOG(OZN_INFO).put("Forwarding Connection closed with TnProxy, reason: %s",
                            rpc::CloseReasonToCStr(reason));
  // The exclusive lock stays held through the callbacks, so a down callback must not call
  // isConnectedForForwarding or stubCreationEnabled, nor register or remove callbacks: it would
  // wait for its own thread.
  boost::unique_lock<boost::shared_mutex> state(stateLock_);
  connectedForForwarding_ = false;
  boost::shared_lock<boost::shared_mutex> lock(callbackLock_);
  for (const auto& [name, callback] : connectionDownCallbacks_) callback(reason);
}

void TnProxyClientCommon::NotifyClients(bool updateStub, bool connectTnProxy) {
  TNPROXY_LOG(OZN_DEBUG).put("NotifyClients: Begin");
  boost::shared_lock<boost::shared_mutex> lock(callbackLock_);
  TNPROXY_LOG(OZN_INFO).put("NotifyClients: %s %s", connectTnProxy ? "(CONNECT_TNPROXY)" : "",
                            updateStub ? "(UPDATE_STUB)" : "");
  // All up callbacks return before the first update callback starts, so every client has heard of
  // the connection by the time stubs are rebuilt. With updateStub false, as before the first list,
  // only this loop runs.
  if (connectTnProxy) {
    for (const auto& [name, callback] : connectionUpCallbacks_) {
      TNPROXY_LOG(OZN_DEBUG).put("NotifyClients: [%s] Invoking CONNECT_TNPROXY", name.c_str());
      callback();
    }
  }
  if (updateStub) {
    for (const auto& [name, callback] : updateStubCallbacks_) {
      TNPROXY_LOG(OZN_DEBUG).put("NotifyClients: [%s] Invoking UPDATE_STUB", name.c_str());
      callback();
    }
  }
  TNPROXY_LOG(OZN_DEBUG).put("NotifyClients: End");
}

}  // namespace ozn
