// The serving end of the byte-stream proxy: every NetProxy Stream call that
// reaches it is joined to a new connection to one fixed destination.
#pragma once

#include <atomic>
#include <memory>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "rpc/net/endpoint.h"
#include "rpc/net/net_transport.h"
#include "rpc/proxy/proxy.h"

namespace ozn::proxy {

class ProxyBackendStream : public ProxyStream {
 public:
  explicit ProxyBackendStream(uint32_t id);
  ~ProxyBackendStream() override;
  void Start(const boost::shared_ptr<ProxyConnection>& connection, const call_handle& handle);
};

class ProxyBackend {
 public:
  struct Options {
    net::Endpoint destination;
  };

  class impl : public talvor::ozn::net::NetProxy::Service,
               public ProxyBase,
               public boost::enable_shared_from_this<impl> {
   public:
    impl(net::Transport& transport, const net::Endpoint& destination);
    ~impl() override;

    rpc::CallObserver<StreamMsg>* Stream(rpc::CallContext* context, const call_handle& handle) override;
    void Stop();

    static std::atomic<uint32_t> ID;
    static std::atomic<uint32_t> StreamID;

   private:
    net::Transport& transport_;
    const net::Endpoint destination_;
    bool active_ = true;
  };

  // The caller registers service() with its RPC server and unregisters it
  // before the backend goes.
  ProxyBackend(net::Transport& transport, const Options& options);
  ~ProxyBackend();

  rpc::ServiceBase* service() { return impl_.get(); }
  size_t stream_count() const { return impl_->stream_count(); }

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace ozn::proxy
