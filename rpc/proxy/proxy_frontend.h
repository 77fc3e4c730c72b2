// The listening end of the byte-stream proxy: every connection accepted on
// the listen endpoint gets its own NetProxy Stream call toward the backend
// endpoint, all on one cached stub.
#pragma once

#include <atomic>
#include <memory>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/dispatcher.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/net_transport.h"
#include "rpc/proxy/proxy.h"
#include "rpc/core/stub_factory.h"
#include "rpc/core/stub_resolver.h"

namespace ozn::proxy {

typedef talvor::ozn::net::NetProxy::Stub NetProxyStub;

class ProxyFrontendStream : public ProxyStream {
 public:
  explicit ProxyFrontendStream(uint32_t id);
  ~ProxyFrontendStream() override;
  // Keeps the stub and opens the stream's call on it.
  void SetStub(const NetProxyStub& stub);

 private:
  boost::optional<NetProxyStub> stub_;
};

class ProxyFrontend {
 public:
  class impl : public ProxyBase, public boost::enable_shared_from_this<impl> {
   public:
    impl(net::Transport& transport, rpc::StubFactory& stubs, Dispatcher& dispatcher);
    ~impl() override;

    void Start(const net::Endpoint& listen, const net::Endpoint& backend);
    void Stop();
    net::accept_action AcceptConnection(const boost::system::error_code& error, const net::Endpoint& listen,
                                        const boost::shared_ptr<net::Connection>& connection,
                                        const net::Endpoint& backend);
    void OnStreamStub(uint32_t id, const net::Endpoint& backend, const boost::optional<NetProxyStub>& stub,
                      const boost::system::error_code& error);

    static std::atomic<uint32_t> ID;
    static std::atomic<uint32_t> StreamID;

   private:
    net::Transport& transport_;
    bool started_ = false;
    net::Endpoint listen_;
    boost::shared_ptr<rpc::StubResolver<NetProxyStub>> resolver_;
  };

  ProxyFrontend(net::Transport& transport, rpc::StubFactory& stubs, Dispatcher& dispatcher);
  ~ProxyFrontend();

  void Start(const net::Endpoint& listen, const net::Endpoint& backend) { impl_->Start(listen, backend); }
  size_t stream_count() const { return impl_->stream_count(); }

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace ozn::proxy
