#include "rpc/proxy/proxy_frontend.h"

#include <cerrno>

#include <boost/make_shared.hpp>

namespace ozn::proxy {

std::atomic<uint32_t> ProxyFrontend::impl::ID{0};
std::atomic<uint32_t> ProxyFrontend::impl::StreamID{0};

ProxyFrontendStream::ProxyFrontendStream(uint32_t id) : ProxyStream("ProxyFrontendStream[" + std::to_string(id) + "]") {
  OZN_PRX_LOG(OZN_DEBUG).put("%s created", name().c_str());
}

ProxyFrontendStream::~ProxyFrontendStream() {
  OZN_PRX_LOG(OZN_DEBUG).put("%s is being destroyed", name().c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  stub_.reset();
}

void ProxyFrontendStream::SetStub(const NetProxyStub& stub) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s got stub", name().c_str());
  call_handle handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stub_ = stub;
    handle = stub_->Stream(CreateObserver());
  }
  SetCallHandle(handle);
}

ProxyFrontend::impl::impl(net::Transport& transport, rpc::StubFactory& stubs, Dispatcher& dispatcher)
    : ProxyBase("ProxyFrontend[" + std::to_string(ID++) + "]"),
      transport_(transport),
      resolver_(boost::make_shared<rpc::RpcStubResolver<NetProxyStub>>(0, stubs, dispatcher)) {
  OZN_PRX_LOG(OZN_TRACE).put("%s is being created", name().c_str());
}

ProxyFrontend::impl::~impl() {
  resolver_->Shutdown();
  OZN_PRX_LOG(OZN_TRACE).put("%s is being destroyed", name().c_str());
}

void ProxyFrontend::impl::Start(const net::Endpoint& listen, const net::Endpoint& backend) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) {
    OZN_PRX_LOG(OZN_ERROR).tag("errorCode:PRX0").put("%s is already started", name().c_str());
    return;
  }
  started_ = true;
  listen_ = listen;
  OZN_PRX_LOG(OZN_INFO).put("%s starting", name().c_str());
  // Made ahead of the first connection and cached.
  resolver_->Resolve(backend, rpc::StubResolver<NetProxyStub>::handler());
  boost::weak_ptr<impl> self = shared_from_this();
  std::string name = this->name();
  transport_.Listen(listen, [self, name, backend](const boost::system::error_code& error,
                                                  const net::Endpoint& endpoint,
                                                  const boost::shared_ptr<net::Connection>& connection) {
    if (auto frontend = self.lock()) return frontend->AcceptConnection(error, endpoint, connection, backend);
    OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring AcceptConnection - already destroyed", name.c_str());
    return net::accept_action::DROP;
  });
  OZN_PRX_LOG(OZN_INFO).put("%s started accepting connections", this->name().c_str());
}

net::accept_action ProxyFrontend::impl::AcceptConnection(const boost::system::error_code& error,
                                                         const net::Endpoint& listen,
                                                         const boost::shared_ptr<net::Connection>& connection,
                                                         const net::Endpoint& backend) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error) return net::accept_action::DROP;
  if (!started_) {
    OZN_PRX_LOG(OZN_DEBUG).put("%s dropping connection %u on %s", name().c_str(), connection->id, listen.c_str());
    return net::accept_action::DROP;
  }
  OZN_PRX_LOG(OZN_DEBUG).put("%s accepting connection %u on %s", name().c_str(), connection->id, listen.c_str());
  const uint32_t id = StreamID++;
  auto proxy_connection = boost::make_shared<ProxyConnection>(id);
  proxy_connection->Accept(connection);
  auto stream = boost::make_shared<ProxyFrontendStream>(id);
  streams_[id] = stream;
  stream->SetOnClose(StreamCloser(shared_from_this(), name(), id));
  stream->SetConnection(proxy_connection);
  boost::weak_ptr<impl> self = shared_from_this();
  std::string name = this->name();
  resolver_->Resolve(backend, [self, name, id](const net::Endpoint& endpoint,
                                               const boost::optional<NetProxyStub>& stub,
                                               const boost::system::error_code& error) {
    if (auto frontend = self.lock()) {
      frontend->OnStreamStub(id, endpoint, stub, error);
    } else {
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring OnStreamStub - already destroyed", name.c_str());
    }
  });
  return net::accept_action::ACCEPT;
}

void ProxyFrontend::impl::OnStreamStub(uint32_t id, const net::Endpoint& backend,
                                       const boost::optional<NetProxyStub>& stub,
                                       const boost::system::error_code& error) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s OnStreamStub(%u, %i-%s)", name().c_str(), id, error.value(), error.message().c_str());
  boost::shared_ptr<ProxyStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(id);
    if (it != streams_.end()) stream = it->second;
  }
  if (!stream) {
    OZN_PRX_LOG(OZN_DEBUG).put("%s OnStreamStub - couldn't find stream with id %u", name().c_str(), id);
    return;
  }
  if (!error && stub) {
    boost::static_pointer_cast<ProxyFrontendStream>(stream)->SetStub(*stub);
    return;
  }
  // Nothing would ever read this connection: close it, which also takes the
  // stream out of the set.
  OZN_PRX_LOG(OZN_WARNING).put("%s failed to get stub for stream with id %u", name().c_str(), id);
  stream->CloseConnection(error ? error : boost::system::error_code(ENOTCONN, boost::system::generic_category()));
}

void ProxyFrontend::impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      OZN_PRX_LOG(OZN_ERROR).tag("errorCode:PRX0").put("%s is already stopped", name().c_str());
      return;
    }
    started_ = false;
    transport_.StopListening(listen_);
  }
  Reset();
}

ProxyFrontend::ProxyFrontend(net::Transport& transport, rpc::StubFactory& stubs, Dispatcher& dispatcher)
    : impl_(boost::make_shared<impl>(transport, stubs, dispatcher)) {}

ProxyFrontend::~ProxyFrontend() { impl_->Stop(); }

}  // namespace ozn::proxy
