// The information connection: connection, stub, subscription and the
// responses that replace the appliance-proxy list.
#include <chrono>
#include <thread>

#include "mpa/channel/tn_proxy_client.h"
#include "rpc/core/provider.h"

namespace ozn {

using talvor::ozn::messaging::ApplProxyInfoReqMsg;
using talvor::ozn::messaging::ApplProxyInfoRspMsg;

// One per subscription; deletes itself when the stream ends.
class TnProxyClientCommon::ApplProxyInfoObserver : public rpc::CallObserver<ApplProxyInfoRspMsg> {
 public:
  explicit ApplProxyInfoObserver(Weak client) : client_(std::move(client)) {}

  void Next(const ApplProxyInfoRspMsg& rsp) override {
    auto client = client_.lock();
    if (!client) {
      TNPROXY_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_CLIENT_ALREADY_DESTROYED").put(
          "MPAClient has been destroyed already");
      return;
    }
    client->TakeResponse(rsp);
  }
  void RemoteStatus(const rpc::Status& status) override {
    TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon response debug message (%s)", status.ToString().c_str());
  }
  void CallStatus(const rpc::Status& status) override {
    TNPROXY_LOG(OZN_INFO).put("TnProxyClientCommon received status (%s)", status.ToString().c_str());
    delete this;
  }

 private:
  Weak client_;
};

rpc::ConnectionParams TnProxyClientCommon::ConnectionParamsFor(bool forwarding) {
  rpc::ConnectionParams params;
  params.retry_policy = CreateRetryPolicy();
  params.reconnect_policy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::Reconnect, CreateRetryPolicy());
  params.net_options.timeout = std::chrono::milliseconds(kConnectTimeoutMs);
  Weak self = shared_from_this();
  if (forwarding) {
    params.rpc_options.gateway = rpc::RpcConnectionOptions::Gateway{true, true};
    params.connect_cb = [self](const rpc::ConnectionInfo& info) {
      if (auto client = self.lock()) client->OnForwardingConnectionUp(info);
    };
    params.close_cb = [self](const net::Endpoint& endpoint, rpc::CloseReason reason) {
      if (auto client = self.lock()) client->OnForwardingConnectionClosed(endpoint, reason);
    };
  } else {
    params.connect_cb = [self](const rpc::ConnectionInfo& info) {
      if (auto client = self.lock()) client->OnConnectionUp(info);
    };
    params.close_cb = [self](const net::Endpoint& endpoint, rpc::CloseReason reason) {
      if (auto client = self.lock()) client->OnConnectionClosed(endpoint, reason);
    };
  }
  return params;
}

void TnProxyClientCommon::connectAndSubscribeForVozInfo() {
  TNPROXY_LOG(OZN_DEBUG).put("connectAndSubscribeForVozInfo Enter");
  TNPROXY_LOG(OZN_INFO).put("Requesting connection for appl-proxy-info-service");
  if (connectionManager_->RequestConnection(net::Endpoint(endpoint_), ConnectionParamsFor(false))) {
    TNPROXY_LOG(OZN_INFO).put("Request for a connection with TnProxy.");
  } else {
    TNPROXY_LOG(OZN_INFO).put("Already a CK for connection to TnProxy.");
    GetStub();
  }
  TNPROXY_LOG(OZN_DEBUG).put("connectAndSubscribeForVozInfo Exit");
}

void TnProxyClientCommon::OnConnectionUp(const rpc::ConnectionInfo& info) {
  TNPROXY_LOG(OZN_INFO).put("Connected with TnProxy");
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon connected with (%s)", info.to_string().c_str());
  stubFailuresLeft_ = kStubFailureBudget;
  GetStub();
}

void TnProxyClientCommon::OnConnectionClosed(const net::Endpoint&, rpc::CloseReason reason) {
  TNPROXY_LOG(OZN_INFO).put("Connection closed with TnProxy, reason: %s", rpc::CloseReasonToCStr(reason));
  boost::unique_lock<boost::shared_mutex> lock(stateLock_);
  stubCreationEnabled_ = false;
}

void TnProxyClientCommon::GetStub() {
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon GetStub");
  Weak self = shared_from_this();
  provider_.rpc().stub_factory().create<InfoStub>(
      clientName_, endpoint_, [self](const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status) {
        if (auto client = self.lock()) client->StubCreateDone(stub, status);
      });
  TNPROXY_LOG(OZN_INFO).put("TnProxyClientCommon GetStub : Stub creation scheduled for appl-proxy-info-service");
}

void TnProxyClientCommon::StubCreateDone(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status) {
  TNPROXY_LOG(OZN_DEBUG).put("In StubCreateDone()");
  StubCreateDone_(stub, status);
}

void TnProxyClientCommon::StubCreateDone_(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status) {
  TNPROXY_LOG(OZN_DEBUG).put("TnProxyClientCommon::StubCreateDone_");
  if (status == rpc::StubCreationStatus::CREATED && stub) {
    TNPROXY_LOG(OZN_INFO).put("TnProxyClientCommon::StubCreateDone_: Stub creation successful");
    TNPROXY_LOG(OZN_DEBUG).put("Stub created for applProxyInfoService.");
    stub_ = stub;
    CallApplProxyInfoService();
    return;
  }
  TNPROXY_LOG(OZN_INFO).put("TnProxyClientCommon::StubCreateDone_: Stub creation failed");
  {
    boost::shared_lock<boost::shared_mutex> lock(stateLock_);
    if (stopped_) return;
  }
  if (--stubFailuresLeft_ > 0) {
    TNPROXY_LOG(OZN_INFO).put("TnProxyClientCommon::StubCreateDone_: Starting timer for retry.");
    Weak self = shared_from_this();
    auto timer = provider_.timers().Schedule(std::chrono::milliseconds(kStubRetryMs), [self] {
      if (auto client = self.lock()) client->GetStub();
    });
    boost::unique_lock<boost::shared_mutex> lock(stateLock_);
    retryTimer_ = timer;
    return;
  }
  stubFailuresLeft_ = kStubFailureBudget;
  const bool removed = connectionManager_->TeardownConnection(net::Endpoint(endpoint_));
  TNPROXY_LOG(OZN_INFO).put("TeardownConnection status:%d ", removed ? 1 : 0);
  ReConnect();
}

void TnProxyClientCommon::ReConnect() {
  boost::unique_lock<boost::shared_mutex> lock(stateLock_);
  std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectWaitMs));
  connectAndSubscribeForVozInfo();
}

void TnProxyClientCommon::CallApplProxyInfoService() {
  rpc::ClientContext context;
  context.client_id = clientName_;
  auto* observer = new ApplProxyInfoObserver(shared_from_this());
  auto handle = stub_->Subscribe(context, ApplProxyInfoReqMsg(), observer);
  handle.reset();
  TNPROXY_LOG(OZN_INFO).put("ApplProxyInfoService: Subscribed.");
}

bool TnProxyClientCommon::ReplaceVozMap(const ApplProxyInfoRspMsg& rsp) {
  boost::unique_lock<boost::shared_mutex> lock(vozMapLock_);
  if (!vozUuidMasterMap_.empty()) {
    TNPROXY_LOG(OZN_DEBUG).put("ApplProxyInfoObserver: Clearing vozUuidMasterMap_");
    vozUuidMasterMap_.clear();
  }
  for (int i = 0; i < rsp.applproxy_info_size(); ++i) {
    const auto& entry = rsp.applproxy_info(i);
    if (!entry.has_id()) {
      TNPROXY_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_UNSUPPORT_MSG").put("applProxyInfoMsg does not have id field");
      return false;
    }
    const std::string text = UuidMsgText(entry.id());
    TNPROXY_LOG(OZN_DEBUG).put("uuid string (%d):%s ", i, text.c_str());
    if (!entry.has_master()) {
      TNPROXY_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_UNSUPPORT_MSG").put(
          "applProxyInfoMsg does not have master field");
      return false;
    }
    TNPROXY_LOG(OZN_DEBUG).put("flag (%d):%d ", i, entry.master() ? 1 : 0);
    vozUuidMasterMap_[text] = entry.master();
  }
  return true;
}

void TnProxyClientCommon::TakeResponse(const ApplProxyInfoRspMsg& rsp) {
  {
    std::lock_guard<std::mutex> lock(identityLock_);
    if (rsp.has_host_uuid()) {
      tnUuidStr_ = UuidMsgText(rsp.host_uuid());
      TNPROXY_LOG(OZN_DEBUG).put("The TN uuid received in ApplProxyInfoRspMsg is: %s", tnUuidStr_.c_str());
    }
    if (rsp.has_effective_product_version()) {
      productVersion_.Clear();
      productVersion_.CopyFrom(rsp.effective_product_version());
    }
  }
  if (rsp.applproxy_info_size() == 0) {
    TNPROXY_LOG(OZN_INFO).put("ApplProxyInfoObserver: Empty Response.");
    return;
  }
  TNPROXY_LOG(OZN_DEBUG).put("Receiving message: %s ", rsp.ShortDebugString().c_str());
  if (!ReplaceVozMap(rsp)) return;
  TNPROXY_LOG(OZN_DEBUG).put("ApplProxyInfoObserver: Processed applProxyInfo Response.");
  boost::upgrade_lock<boost::shared_mutex> lock(stateLock_);
  bool forwarding;
  {
    boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(lock);
    forwarding = connectedForForwarding_;
    TNPROXY_LOG(OZN_DEBUG).put("ApplProxyInfoObserver::Next TnProxyClientCommon Enabling Stub Creation!");
    stubCreationEnabled_ = true;
  }
  OZN_LOG(::ozn::OZN_INFO).subcomp("mpa-client").put("Invoking NotifyClients update_stubs:%d disconnect_mps:%d",
                                                       forwarding ? 1 : 0, 0);
  NotifyClients(forwarding, false);
  TNPROXY_LOG(OZN_DEBUG).put("ApplProxyInfoObserver: End.");
}

}  // namespace ozn
