// The rows of the RPC command-line service: one per RPC connection and one
// per stream of a transport, in the listing schema's messages.
#pragma once

#include "rpc/core/transport.h"
#include "rpc/core/types.h"
#include "talvor/ozn/rpc/rpc_cli.pb.h"

namespace ozn::rpc::cli {

void AddConnectionRow(talvor::ozn::rpc::RpcConnectionsRspMsg* response, const ConnectionInfo& info);
void AddStreamRow(talvor::ozn::rpc::RpcStreamsRspMsg* response, const StreamInfo& info);

// What GetConnections and GetStreams answer for the transport.
talvor::ozn::rpc::RpcConnectionsRspMsg ListConnections(const RpcTransport& transport);
talvor::ozn::rpc::RpcStreamsRspMsg ListStreams(const RpcTransport& transport);

}  // namespace ozn::rpc::cli
