// The node proxy's writer of the store: the controller sessions
// (`VUR_SESSION`, one object per configured controller) and, when the host
// stops being a transport node, the flush of every desired-state type the
// controllers write. Writes are queued in the store client and nobody
// waits for them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/endpoint.h"
#include "store/client/velkdb_client.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace ozn::OznProxy {

struct VurConfig;

// The address as a number, first octet most significant; 0 (and an error
// line) for what is no dotted IPv4 address.
uint32_t Ipv4Value(const std::string& text);

// The desired-state types flushed on behalf of the controllers, in order.
const std::vector<talvor::ozn::velkdb::ObjectType>& DesiredStateTypes();
// One request flushing each of them that the store's schema defines.
talvor::ozn::velkdb::ModifyRequestMsg DesiredStateFlush();

class VelkdbClient : public std::enable_shared_from_this<VelkdbClient> {
 public:
  using Entries = std::vector<VurConfig>;
  using EntrySource = std::function<Entries()>;
  using EchoCallback = velkdb::VelkDbClientInterface::EchoCallback;

  static constexpr const char* kClientId = "nodeproxyd";

  VelkdbClient(AsioOznProvider& provider, const net::Endpoint& endpoint);
  VelkdbClient(const VelkdbClient&) = delete;
  VelkdbClient& operator=(const VelkdbClient&) = delete;

  // Where the answer of an address update reads the controllers of the
  // moment (the configuration's list, under its lock).
  void SetEntrySource(EntrySource source);

  void WriteVurSession(const talvor::ozn::velkdb::UuidMsg& vur,
                       talvor::ozn::velkdb::VurSessionMsg::SessionState state, const Entries& entries);
  void MarkVurSessionsDisconnected();
  void UpdateFqdn(const Entries& entries);
  void FlushDesiredConfigurations();
  bool Echo(const std::string& text, const EchoCallback& done);

  void GetCB(const std::vector<velkdb::TypedObjectMsg>& objects, const rpc::Status& status);
  void GetVurStatusMessageCB(const Entries& entries, const std::vector<velkdb::TypedObjectMsg>& objects,
                             const rpc::Status& status);

  velkdb::VelkDbClient& store() { return *client_; }

 private:
  // A read of every session, answered to `done` while this object lives.
  void GetSessions(void (*done)(VelkdbClient&, const std::vector<velkdb::TypedObjectMsg>&, const rpc::Status&));

  std::shared_ptr<velkdb::VelkDbClient> client_;
  EntrySource entrySource_;
};

}  // namespace ozn::OznProxy
