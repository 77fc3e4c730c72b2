#include "rpc/proxy/proxy_backend.h"

#include <boost/make_shared.hpp>

namespace ozn::proxy {

std::atomic<uint32_t> ProxyBackend::impl::ID{0};
std::atomic<uint32_t> ProxyBackend::impl::StreamID{0};

ProxyBackendStream::ProxyBackendStream(uint32_t id) : ProxyStream("ProxyBackendStream[" + std::to_string(id) + "]") {
  OZN_PRX_LOG(OZN_DEBUG).put("%s created", name().c_str());
}

ProxyBackendStream::~ProxyBackendStream() { OZN_PRX_LOG(OZN_DEBUG).put("%s is being destroyed", name().c_str()); }

void ProxyBackendStream::Start(const boost::shared_ptr<ProxyConnection>& connection, const call_handle& handle) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s starting", name().c_str());
  SetConnection(connection);
  connection->Start(ProxyConnection::read_handler(), net::ConnectionOptions());
  // When the destination could not even be created the stream is inactive
  // by now, and the call is ended here instead of staying open.
  SetCallHandle(handle);
}

ProxyBackend::impl::impl(net::Transport& transport, const net::Endpoint& destination)
    : ProxyBase("ProxyBackend[" + std::to_string(ID++) + "]"), transport_(transport), destination_(destination) {
  OZN_PRX_LOG(OZN_TRACE).put("%s is being created", name().c_str());
}

ProxyBackend::impl::~impl() { OZN_PRX_LOG(OZN_TRACE).put("%s is being destroyed", name().c_str()); }

rpc::CallObserver<StreamMsg>* ProxyBackend::impl::Stream(rpc::CallContext*, const call_handle& handle) {
  boost::shared_ptr<ProxyBackendStream> stream;
  boost::shared_ptr<ProxyConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s rejecting incoming stream - already stopped", name().c_str());
      handle->writer()->Error(rpc::AppStatus::UNAVAILABLE);
      return nullptr;
    }
    const uint32_t id = StreamID++;
    connection = boost::make_shared<ProxyConnection>(id, destination_, &transport_);
    stream = boost::make_shared<ProxyBackendStream>(id);
    streams_[id] = stream;
    stream->SetOnClose(StreamCloser(shared_from_this(), name(), id));
  }
  // Started outside the set's lock: a destination that cannot be created
  // closes the stream at once, and its close handler takes that lock.
  rpc::CallObserver<StreamMsg>* observer = stream->CreateObserver();
  stream->Start(connection, handle);
  return observer;
}

void ProxyBackend::impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) {
      OZN_PRX_LOG(OZN_ERROR).tag("errorCode:PRX0").put("%s is already stopped", name().c_str());
      return;
    }
    active_ = false;
  }
  Reset();
}

ProxyBackend::ProxyBackend(net::Transport& transport, const Options& options)
    : impl_(boost::make_shared<impl>(transport, options.destination)) {}

ProxyBackend::~ProxyBackend() { impl_->Stop(); }

}  // namespace ozn::proxy
