/*
 * Keeps the store's record of controller sessions in step with the proxy and flushes the desired
 * state kept there. Writes go out as lists of modify requests through one asynchronous store
 * client. Updates that depend on what is stored first read the sessions through GetSessions and
 * continue in GetCB or GetVurStatusMessageCB when the answer comes. Those answers reach the object
 * through a weak pointer, so it must be owned by a shared_ptr, and an answer that comes after its
 * end is dropped.
 */
#include "proxy/velkdb_session.h"

#include <arpa/inet.h>

#include "proxy/config_manager.h"
#include "proxy/proxy_log.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_session.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace ozn::OznProxy {

namespace msg = talvor::ozn::velkdb;

namespace {

// The store holds a uuid as two 64-bit halves; the first word becomes left and the second right.
// Sessions are matched on both halves, so the order must be the same wherever an id is written.
msg::UuidMsg UuidOf(const VurConfig& entry) {
  uint64_t words[2];
  entry.uuid.integers(words);
  msg::UuidMsg uuid;
  uuid.set_left(words[0]);
  uuid.set_right(words[1]);
  return uuid;
}

bool SameUuid(const msg::UuidMsg& a, const msg::UuidMsg& b) { return a.left() == b.left() && a.right() == b.right(); }

// Puts one flush per type into a single request.
msg::ModifyRequestMsg FlushOf(std::initializer_list<msg::ObjectType> types) {
  msg::ModifyRequestMsg request;
  for (msg::ObjectType type : types) request.add_modify()->mutable_flush()->set_object_type(type);
  return request;
}

// The object carries the session as serialized bytes, so the type set beside them is what tells a
// reader how to parse them; GetCB checks it before parsing.
msg::ModifyRequestMsg PutOf(const msg::VurSessionMsg& session) {
  msg::ModifyRequestMsg request;
  msg::TypedObjectMsg* object = request.add_modify()->mutable_put()->mutable_object();
  object->set_object_type(msg::VUR_SESSION);
  object->set_object_body(session.SerializeAsString());
  PRX_LOG(OZN_INFO).put("Write vur session message to velkdb %s", session.ShortDebugString().c_str());
  return request;
}

// The address a session names: the live connection's when there is one.
uint32_t SessionAddress(const VurConfig& entry) {
  const std::string host(entry.endpoint.host());
  if (!host.empty()) {
    const uint32_t connected = entry.connectedAddress.empty() ? 0 : Ipv4Value(entry.connectedAddress);
    return connected != 0 ? connected : Ipv4Value(host);
  }
  return entry.connectedAddress.empty() ? 0 : Ipv4Value(entry.connectedAddress);
}

// "No answer" as the store gives it: an error, nothing, or one empty object.
bool NoSessions(const std::vector<velkdb::TypedObjectMsg>& objects, const rpc::Status& status, const char* warning,
                const char* none) {
  // The error is tested first, so the objects are looked at only when the read succeeded.
  if (status.code != 0 || objects.empty()) {
    PRX_LOG(OZN_WARNING).put("%s", warning);
    return true;
  }
  if (objects.size() == 1 && !objects.front().has_object_body()) {
    PRX_LOG(OZN_WARNING).put("%s", none);
    return true;
  }
  return false;
}

// Whether the store's schema (built from the same messages as this program)
// defines the type's object: the store refuses a whole request naming a
// type it does not know, and the store client ends the process on that.
bool StoreKnows(msg::ObjectType type) {
  // Goes from the enum number to its descriptor, reads the message name from the value's option,
  // and looks that name up among the messages linked into this program. A number without a
  // descriptor or a value without the option counts as unknown.
  const google::protobuf::EnumValueDescriptor* value = msg::ObjectType_descriptor()->FindValueByNumber(type);
  if (value == nullptr || !value->options().HasExtension(msg::full_qualified_name)) return false;
  const std::string& name = value->options().GetExtension(msg::full_qualified_name);
  return google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name) != nullptr;
}

constexpr const char* kNoSessionInfo = "Unable to get VUR session info from velkdb";

}  // namespace

uint32_t Ipv4Value(const std::string& text) {
  struct in_addr address;
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0301").put("Invalid IP address %s", text.c_str());
    return 0;
  }
  return ntohl(address.s_addr);
}

// Built once, on the first call, and shared after that. VUR_SESSION is not in the list, so
// flushing the desired state leaves the session records in place.
const std::vector<msg::ObjectType>& DesiredStateTypes() {
  static const std::vector<msg::ObjectType> types = {
      msg::LOG_SWITCH_CONFIG, msg::OPAQUE_LOG_SWITCH_CONFIG, msg::LOG_SWITCH_PORT_CONFIG, msg::RULE,
      msg::RULE_SECTION, msg::TRANSPORT_NODE_CONFIG, msg::CONTAINER, msg::ENTITY_GROUP_RELATION,
      msg::VM_GROUP_RELATION, msg::REDISTRIBUTION_RULE_LIST, msg::MPLS_VRF_CONFIG,
      msg::LOG_SERVICE_ROUTER_CLUSTER_CONFIG, msg::LOG_ROUTER_CONFIG, msg::PROFILE, msg::IPFIX_CONFIGURATION,
      msg::PORT_MIRROR_SESSION, msg::BRIDGE_CLUSTER_CONFIG, msg::STATIC_ROUTE, msg::LOG_ROUTER_PORT_CONFIG,
      msg::CONFIG_SPAN, msg::FIB, msg::LOG_SWITCH_FIB, msg::ROUTING_DOMAIN_FIB, msg::BARRIER,
      msg::GI_SOLUTION_INFO, msg::DHCP_IP_POOL, msg::DHCP_STATIC_BINDING, msg::LOGICAL_DHCP_SERVER,
      msg::LOGICAL_MD_PROXY_SERVER, msg::LB_APPLICATION_PROFILE, msg::LB_APPLICATION_RULE,
      msg::LB_CLIENT_SSL_PROFILE, msg::LB_MONITOR, msg::LB_PERSISTENCE_PROFILE, msg::LB_POOL,
      msg::LB_SERVER_SSL_PROFILE, msg::LB_SERVICE, msg::LB_TCP_PROFILE, msg::LB_VIRTUAL_SERVER, msg::WAF_CRS,
      msg::WAF_CATEGORY, msg::WAF_PROFILE, msg::IPSEC_IKE_PROFILE, msg::IPSEC_DPD_PROFILE,
      msg::IPSEC_TUNNEL_PROFILE, msg::IPSEC_LOCAL_ENDPOINT, msg::IPSEC_PEER_ENDPOINT,
      msg::IPSEC_VPN_SERVICE_BINDING, msg::IPSEC_VPN_SESSION, msg::CERTIFICATE, msg::CERTIFICATE_REVOCATION_LIST,
      msg::ARP_TABLE_CONFIG, msg::BFD_CONFIG, msg::BGP_CONFIG, msg::BGP_NEIGHBOR, msg::COMMUNITY_LIST,
      msg::LOG_ROUTER_BFD_PEER, msg::MPLS_CONFIG, msg::PREFIX_LIST, msg::REDISTRIBUTION, msg::ROUTE_MAP,
      msg::ROUTING_GLOBAL, msg::GLOBAL_CONFIG, msg::L2_VPN_SERVICE, msg::L2_VPN_SESSION, msg::DNS_FORWARDER,
      msg::EDGE_CLUSTER_CONFIG, msg::SI_REDIRECTION_POLICY, msg::IPFIX_COLLECTOR_CONFIG, msg::IPFIX_DFW_CONFIG,
      msg::DRAMM_CLUSTER_HOST_CONFIG, msg::CONTEXT_PROFILE};
  return types;
}

VelkdbClient::VelkdbClient(AsioOznProvider& provider, const net::Endpoint& endpoint)
    : client_(std::make_shared<velkdb::VelkDbClient>(kClientId, endpoint, provider, nullptr, true, true, false)) {
  // Only begins the start; the constructor does not wait for a connection to the store.
  client_->StartAsync();
}

// The source is called when an answer to UpdateFqdn arrives, so whatever it captures must still be
// valid then.
void VelkdbClient::SetEntrySource(EntrySource source) { entrySource_ = std::move(source); }

// Replaces all stored sessions: a flush, then one put per entry. With three entries of which the
// second is vur, four requests go out; the second session gets the given state and master set, the
// others are DISCONNECTED. If vur matches no entry, no session is master, and an empty list leaves
// just the flush.
void VelkdbClient::WriteVurSession(const msg::UuidMsg& vur, msg::VurSessionMsg::SessionState state,
                                   const Entries& entries) {
  std::vector<msg::ModifyRequestMsg> requests{FlushOf({msg::VUR_SESSION})};
  for (const VurConfig& entry : entries) {
    msg::VurSessionMsg session;
    *session.mutable_vur_id() = UuidOf(entry);
    const bool named = SameUuid(session.vur_id(), vur);
    session.set_state(named ? state : msg::VurSessionMsg::DISCONNECTED);
    session.set_master(named);
    session.set_fqdn(entry.fqdn);
    session.mutable_ip()->set_ipv4(SessionAddress(entry));
    session.set_server_port(entry.endpoint.port());
    requests.push_back(PutOf(session));
  }
  // The flush and the puts go in one call with the flush in front; a flush after them would remove
  // the new sessions.
  client_->Modify(std::move(requests), {});
}

// done is a plain function pointer, so callers pass lambdas that capture nothing and get the
// object as their first argument. That keeps a caller from capturing this and outliving it.
void VelkdbClient::GetSessions(void (*done)(VelkdbClient&, const std::vector<velkdb::TypedObjectMsg>&,
                                            const rpc::Status&)) {
  msg::ObjectRequestMsg all;
  all.set_object_type(msg::VUR_SESSION);
  std::weak_ptr<VelkdbClient> weak = weak_from_this();
  client_->Get(
      {all},
      [weak, done](const std::vector<velkdb::TypedObjectMsg>& objects, const rpc::Status& status) {
        if (auto self = weak.lock()) done(*self, objects, status);
      },
      0);
}

void VelkdbClient::MarkVurSessionsDisconnected() {
  GetSessions([](VelkdbClient& self, const std::vector<velkdb::TypedObjectMsg>& objects, const rpc::Status& status) {
    self.GetCB(objects, status);
  });
}

// Rewrites the sessions read from the store with their state set to DISCONNECTED. The early return
// comes before the flush is queued, so a failed or empty read changes nothing in the store.
void VelkdbClient::GetCB(const std::vector<velkdb::TypedObjectMsg>& objects, const rpc::Status& status) {
  if (NoSessions(objects, status, kNoSessionInfo, kNoSessionInfo)) return;
  std::vector<msg::ModifyRequestMsg> requests{FlushOf({msg::VUR_SESSION})};
  for (const velkdb::TypedObjectMsg& object : objects) {
    if (!object.has_object_body()) continue;
    msg::VurSessionMsg session;
    if (object.object_type() != msg::VUR_SESSION || !session.ParseFromString(object.object_body())) {
      PRX_LOG(OZN_WARNING).put("Incorrect obj type found");
      // A skipped object is not put back, so the flush at the head of the list removes it.
      continue;
    }
    // Only the state changes; address, fqdn, port and the master flag go back as they were read.
    session.set_state(msg::VurSessionMsg::DISCONNECTED);
    requests.push_back(PutOf(session));
  }
  client_->Modify(std::move(requests), {});
}

void VelkdbClient::UpdateFqdn(const Entries&) {
  if (!client_) {
    PRX_LOG(OZN_INFO).put("Update Fqdn failed - VelkDB client not initialized");
    return;
  }
  // The controllers of the moment the answer comes, not of the request.
  GetSessions([](VelkdbClient& self, const std::vector<velkdb::TypedObjectMsg>& objects, const rpc::Status& status) {
    // Without a source the list is empty and no patch is built.
    self.GetVurStatusMessageCB(self.entrySource_ ? self.entrySource_() : Entries(), objects, status);
  });
}

void VelkdbClient::GetVurStatusMessageCB(const Entries& entries, const std::vector<velkdb::TypedObjectMsg>& objects,
                                         const rpc::Status& status) {
  // The answer serves just to show that sessions exist. The patches are built from entries, not
  // from the objects read.
  if (NoSessions(objects, status, kNoSessionInfo, "Unable to get VUR session info from velkdb - No objects found")) {
    return;
  }
  // The mask marks the address and the fqdn as the fields to set. State, master and port are not
  // marked, so this update does not carry values for them.
  msg::VurSessionOpMsg mask;
  mask.mutable_ip()->mutable_ipv4()->set_op(msg::OpMsg::SET);
  mask.mutable_fqdn()->set_op(msg::OpMsg::SET);
  const std::string maskBytes = mask.SerializeAsString();
  std::vector<msg::ModifyRequestMsg> requests;
  for (const VurConfig& entry : entries) {
    msg::VurSessionMsg session;
    *session.mutable_vur_id() = UuidOf(entry);
    // The configured server comes first here, unlike in SessionAddress, which prefers the live
    // connection. If server is a host name, the parse logs an error and gives 0, and the connected
    // address is used when there is one; otherwise 0 is written.
    uint32_t address = Ipv4Value(entry.server);
    if (address == 0 && !entry.connectedAddress.empty()) address = Ipv4Value(entry.connectedAddress);
    session.mutable_ip()->set_ipv4(address);
    session.set_fqdn(entry.fqdn);
    msg::ModifyRequestMsg request;
    msg::PatchMsg* patch = request.add_modify()->mutable_patch();
    patch->set_object_type(msg::VUR_SESSION);
    patch->set_op_msg(maskBytes);
    patch->set_value(session.SerializeAsString());
    PRX_LOG(OZN_INFO).put("Write vur patch message to velkdb for fqdn update %s", session.ShortDebugString().c_str());
    requests.push_back(std::move(request));
  }
  client_->Modify(std::move(requests), {});
}

// Leaves out the types the store would refuse, since all flushes share one request and a single
// unknown type would sink the rest.
msg::ModifyRequestMsg DesiredStateFlush() {
  msg::ModifyRequestMsg request;
  for (msg::ObjectType type : DesiredStateTypes()) {
    if (StoreKnows(type)) {
      request.add_modify()->mutable_flush()->set_object_type(type);
    } else {
      PRX_LOG(OZN_DEBUG).put("No flush of %s: the store has no such objects", msg::ObjectType_Name(type).c_str());
    }
  }
  return request;
}

void VelkdbClient::FlushDesiredConfigurations() {
  PRX_LOG(OZN_INFO).put("Flush desired configurations on behalf of VUR");
  client_->Modify({DesiredStateFlush()}, {});
}

bool VelkdbClient::Echo(const std::string& text, const EchoCallback& done) { return client_->Echo(text, done); }

}  // namespace ozn::OznProxy
