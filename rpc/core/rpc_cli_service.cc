/*
 * Answers the two listing calls by walking the transport's records into a local response and
 * sending it as the one and last message of the call. The requests are not read, so there is no
 * filter or paging. The outer class only owns the implementation and hands it out for
 * registration.
 */
#include "rpc/core/rpc_cli_service.h"

#include "rpc/core/rpc_cli.h"
#include "talvor/ozn/rpc/rpc_cli.rpc.pb.h"

namespace ozn::rpc {

class RpcCliService::impl : public ::talvor::ozn::rpc::RpcCliService::Service {
 public:
  // One row per enumerated connection or stream, into the response of one call.
  struct ConnectionsRspBuilder {
    ::talvor::ozn::rpc::RpcConnectionsRspMsg* response;
    void operator()(const ConnectionInfo& info) const { cli::AddConnectionRow(response, info); }
  };
  struct StreamsRspBuilder {
    ::talvor::ozn::rpc::RpcStreamsRspMsg* response;
    void operator()(const StreamInfo& info) const { cli::AddStreamRow(response, info); }
  };

  explicit impl(RpcTransport& transport) : transport_(transport) {}

  void GetConnections(
      CallContext*, const ::talvor::ozn::rpc::RpcConnectionsReqMsg&,
      const boost::intrusive_ptr<CallHandle<::talvor::ozn::rpc::RpcConnectionsRspMsg>>& handle) override {
    ::talvor::ozn::rpc::RpcConnectionsRspMsg response;
    transport_.EnumerateConnections(ConnectionsRspBuilder{&response});
    // Sent only after the enumeration has returned, since the builder writes through a pointer to
    // this local.
    handle->writer()->Last(response);
  }

  void GetStreams(CallContext*, const ::talvor::ozn::rpc::RpcStreamsReqMsg&,
                  const boost::intrusive_ptr<CallHandle<::talvor::ozn::rpc::RpcStreamsRspMsg>>& handle) override {
    ::talvor::ozn::rpc::RpcStreamsRspMsg response;
    transport_.EnumerateStreams(StreamsRspBuilder{&response});
    handle->writer()->Last(response);
  }

 private:
  RpcTransport& transport_;
};

RpcCliService::RpcCliService(RpcTransport& transport) : impl_(new impl(transport)) {}

// The deletion has to be here, where impl is a complete type; the header only declares it.
RpcCliService::~RpcCliService() { delete impl_; }

// Ownership stays with this object, so the pointer must be unregistered before the object goes.
ServiceBase* RpcCliService::service() { return impl_; }

}  // namespace ozn::rpc
