/*
 * Turns the transport's connection and stream records into protobuf rows. The two List functions
 * build a whole response by passing an enumeration callback to the transport, which adds one row
 * per record through the Add functions. Fields with nothing to say are mostly left unset, so a
 * reader can tell absent from empty.
 */
#include "rpc/core/rpc_cli.h"

#include <boost/uuid/uuid_io.hpp>

#include "rpc/net/certificate.h"

namespace ozn::rpc::cli {
namespace {

// Takes the mutable accessor as a member pointer, so one test serves three fields. Calling the
// accessor already makes the submessage present, so an empty endpoint has to be ruled out first.
void SetEndpoint(talvor::ozn::net::EndpointMsg* (talvor::ozn::net::NetConnectionInfoMsg::*field)(),
                 talvor::ozn::net::NetConnectionInfoMsg* msg, const net::Endpoint& ep) {
  if (!ep.to_string().empty()) (msg->*field)()->set_value(ep.to_string());
}

}  // namespace

void AddConnectionRow(talvor::ozn::rpc::RpcConnectionsRspMsg* response, const ConnectionInfo& info) {
  talvor::ozn::rpc::RpcConnectionInfoMsg* row = response->add_conn_info();
  row->set_id(info.id);
  for (const std::string& e : info.remote_endpoint_ids) row->add_remote_endpoint_id(e);
  for (const std::string& s : info.remote_services) row->add_remote_service(s);
  talvor::ozn::net::NetConnectionInfoMsg* net = row->mutable_net_conn_info();
  net->set_id(info.net_info.id);
  SetEndpoint(&talvor::ozn::net::NetConnectionInfoMsg::mutable_endpoint, net, info.net_info.endpoint);
  SetEndpoint(&talvor::ozn::net::NetConnectionInfoMsg::mutable_local_endpoint, net, info.net_info.local_ep);
  SetEndpoint(&talvor::ozn::net::NetConnectionInfoMsg::mutable_peer_endpoint, net, info.net_info.peer_ep);
  const net::PeerAuthentication& peer = info.net_info.peer_auth;
  // Either one is enough, as a peer may be known by digest alone. With neither, mutable_peer_auth
  // is not called and the row carries no peer_auth at all.
  if (peer.certificate() || peer.certificate_sha256_digest()) {
    talvor::ozn::net::X509Msg* cert = net->mutable_peer_auth()->mutable_certificate();
    if (peer.certificate()) cert->set_pem(peer.certificate()->ToPemData());
    if (const auto& digest = peer.certificate_sha256_digest()) {
      // The digest goes out as raw bytes, not hex. The explicit size keeps any zero bytes inside
      // it.
      cert->set_sha256_digest(std::string(reinterpret_cast<const char*>(digest->data()), digest->size()));
    }
  }
}

void AddStreamRow(talvor::ozn::rpc::RpcStreamsRspMsg* response, const StreamInfo& info) {
  talvor::ozn::rpc::RpcStreamInfoMsg* row = response->add_stream_info();
  row->set_uuid(boost::uuids::to_string(info.id));
  if (!info.name.empty()) row->set_name(info.name);
  row->set_stream_side(info.side == StreamSide::CLIENT ? talvor::ozn::rpc::RPC_STREAM_SIDE_CLIENT
                                                       : talvor::ozn::rpc::RPC_STREAM_SIDE_SERVER);
  // Connection id 0 is taken as no connection, and the field stays unset.
  if (info.conn_id != 0) row->set_conn_id(info.conn_id);
  if (!info.service.empty()) row->set_service_name(info.service);
  if (!info.endpoint.to_string().empty()) row->set_endpoint(info.endpoint.to_string());
  row->set_stream_state(info.closed ? talvor::ozn::rpc::RPC_STREAM_STATE_CLOSED
                                    : talvor::ozn::rpc::RPC_STREAM_STATE_OPEN);
}

talvor::ozn::rpc::RpcConnectionsRspMsg ListConnections(const RpcTransport& transport) {
  talvor::ozn::rpc::RpcConnectionsRspMsg response;
  // The callback refers to the local response, so this relies on the enumeration being finished
  // when EnumerateConnections returns.
  transport.EnumerateConnections([&response](const ConnectionInfo& info) { AddConnectionRow(&response, info); });
  return response;
}

talvor::ozn::rpc::RpcStreamsRspMsg ListStreams(const RpcTransport& transport) {
  talvor::ozn::rpc::RpcStreamsRspMsg response;
  transport.EnumerateStreams([&response](const StreamInfo& info) { AddStreamRow(&response, info); });
  return response;
}

}  // namespace ozn::rpc::cli
