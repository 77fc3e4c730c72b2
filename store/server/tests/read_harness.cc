/*
 * Opens a store in a temporary directory for read tests and serves it to RPC clients over a unix
 * socket. Store::Commit takes modifications through preprocessing and the commit to the database,
 * and then tells the monitors. ReadServer forwards reads and monitor calls to its Store and
 * refuses the other calls, so tests change data through ReadServer::Commit, which runs on the
 * server's dispatcher. ReadClient has its own providers and dispatcher and reaches the server only
 * through the endpoint. The helpers at the top turn protobuf text into objects and requests, and
 * stored bytes back into text.
 */
#include "store/server/tests/read_harness.h"

#include <stdexcept>

#include <google/protobuf/text_format.h>

#include "common/testing/log_capture.h"
#include "rpc/stub/stub_factory.h"
#include "store/server/update_log.h"
#include "store/server/updates_builder.h"
#include "store/server/write_requests.h"

namespace ozn::velkdb::test {

namespace msg = talvor::ozn::velkdb;

const Schema& ReadSchema() {
  static const Schema* schema = [] {
    auto* s = new Schema(OZN_STORE_READ_SET, "talvor.ozn.readtest");
    if (!s->loaded()) throw std::runtime_error("read fixture schema did not load");
    return s;
  }();
  return *schema;
}

std::string Body(const std::string& type, const std::string& text) {
  auto message = ReadSchema().NewMessage(type);
  // An unknown type and bad text both throw, so a typo in a test stops it here instead of storing
  // an empty or partial object.
  if (!message || !google::protobuf::TextFormat::ParseFromString(text, message.get())) {
    throw std::runtime_error("bad fixture text for " + type + ": " + text);
  }
  return message->SerializeAsString();
}

std::string Text(const std::string& type, const std::string& bytes) {
  auto message = ReadSchema().ParseMessage(type, bytes);
  // Bytes that do not parse give a fixed marker, so a comparison fails with readable output
  // instead of going through a null message.
  return message ? message->ShortDebugString() : "<unparsable>";
}

msg::ModifyMsg PutItem(const std::string& type, const std::string& text, std::vector<uint32_t> vdbs) {
  msg::ModifyMsg item;
  msg::PutMsg* put = item.mutable_put();
  ReadSchema().SetObjectType(type, put->mutable_object());
  put->mutable_object()->set_object_body(Body(type, text));
  // With an empty list the request names no vdb at all.
  for (uint32_t v : vdbs) put->add_vdb_id(v);
  return item;
}

msg::ModifyMsg DeleteItem(const std::string& type, const std::string& key_text, std::vector<uint32_t> vdbs,
                          bool dependents) {
  msg::ModifyMsg item;
  msg::DeleteMsg* del = item.mutable_delete_();
  ReadSchema().SetObjectType(type, del->mutable_object());
  // The key travels as a serialized message of the object's own type, not as plain text.
  del->mutable_object()->set_embedded_id(Body(type, key_text));
  if (dependents) del->set_delete_dependents(true);
  for (uint32_t v : vdbs) del->add_vdb_id(v);
  return item;
}

Store::Store() {
  // The order matters, and the first failure skips the rest: recovery needs the open database, and
  // the vdbs are set up on the recovered store.
  if (!db.Open((dir.path() / "db").string()).ok() || !core.Recover().ok() || !vdbs.Init().ok()) {
    throw std::runtime_error("test store did not open");
  }
}

Status Store::Commit(const std::string& client, const std::vector<msg::ModifyMsg>& items) {
  msg::ModifyRequestMsg request;
  for (const auto& item : items) *request.add_modify() = item;
  uint64_t id = 0;
  // The same id goes into the log transaction and into the notification below, so monitors see the
  // id under which the change was committed.
  core.GetNextTxnId(&id);
  VelkDbUpdateLog::Transaction txn(ReadSchema(), client, id);
  UpdatesBuilder builder(ReadSchema(), db);
  WriteContext context{ReadSchema(), vdbs, client, txn, builder};
  bool sync = false;
  // Fills the builder and the transaction through the context and decides whether the commit must
  // be synchronous. A refusal returns before anything is committed.
  Status status = PreprocessWrites(context, {&request}, sync);
  if (!status.ok()) return status;
  ObjectChanges updated, deleted;
  status = core.CommitTransaction(sync, builder, txn, nullptr, updated, deleted);
  if (!status.ok()) return status;
  // Runs only after a successful commit, so monitors are not told of changes that failed to reach
  // the database.
  monitors.NotifyMonitors(id, updated, deleted);
  return {};
}

Status Store::Put(const std::string& type, const std::string& text, std::vector<uint32_t> vdbs_of) {
  return Commit("admin", {PutItem(type, text, std::move(vdbs_of))});
}

VDbId Store::CreateVDb(const std::string& name) {
  VDbId id = 0;
  if (!vdbs.CreateVDb("admin", name, &id).ok()) throw std::runtime_error("CreateVDb failed");
  return id;
}

// ---- RPC ----------------------------------------------------------------------

class ReadServer::Service : public msg::VelkDb::Service {
 public:
  explicit Service(Store& store) : store_(store) {}

// These methods would return an observer for the incoming requests. The call has already ended
// with an error, so there is nothing to observe and null is returned.
#define OZN_NO_WRITES(Name)                                                                            \
  rpc::CallObserver<msg::Name##RequestMsg>* Name(                                                     \
      rpc::CallContext*, const boost::intrusive_ptr<rpc::CallHandle<msg::Name##ResponseMsg>>& handle) \
      override {                                                                                       \
    handle->writer()->Error(rpc::Status(rpc::Status::UNIMPLEMENTED, "not served here"));               \
    return nullptr;                                                                                    \
  }
  OZN_NO_WRITES(Put)
  OZN_NO_WRITES(Delete)
  OZN_NO_WRITES(Flush)
  OZN_NO_WRITES(Patch)
  OZN_NO_WRITES(Copy)
  OZN_NO_WRITES(FlushByBlockId)
  OZN_NO_WRITES(Modify)
#undef OZN_NO_WRITES
#define OZN_NOT_SERVED(Name)                                                                         \
  void Name(rpc::CallContext*, const msg::Name##RequestMsg&,                                          \
            const boost::intrusive_ptr<rpc::CallHandle<msg::Name##ResponseMsg>>& handle) override {   \
    handle->writer()->Error(rpc::Status(rpc::Status::UNIMPLEMENTED, "not served here"));             \
  }
  OZN_NOT_SERVED(CreateVDb)
  OZN_NOT_SERVED(DeleteVDb)
  OZN_NOT_SERVED(GetVDbId)
  OZN_NOT_SERVED(GetTransactionLogs)
  OZN_NOT_SERVED(GetMerkleTree)
#undef OZN_NOT_SERVED

  void Get(rpc::CallContext* context, const msg::GetRequestMsg& request,
           const boost::intrusive_ptr<rpc::CallHandle<msg::GetResponseMsg>>& handle) override {
    store_.reads.Get(context, request, handle);
  }
  void Query(rpc::CallContext* context, const msg::QueryRequestMsg& request,
             const boost::intrusive_ptr<rpc::CallHandle<msg::QueryResponseMsg>>& handle) override {
    store_.reads.Query(context, request, handle);
  }
  void Monitor(rpc::CallContext* context, const msg::MonitorRequestMsg& request,
               const boost::intrusive_ptr<rpc::CallHandle<msg::MonitorResponseMsg>>& handle) override {
    store_.monitors.Monitor(context, request, handle);
  }
  void ConfigureMonitor(rpc::CallContext* context, const msg::ConfigureMonitorRequestMsg& request,
                        const boost::intrusive_ptr<rpc::CallHandle<msg::ConfigureMonitorResponseMsg>>& handle) override {
    store_.monitors.ConfigureMonitor(context, request, handle);
  }

 private:
  // Not owned: ReadServer holds the Store and takes the service out of the registry before either
  // is destroyed.
  Store& store_;
};

// The RPC provider is built on the network provider's transport, so that one comes first. The
// service is registered before listening starts, and the dispatcher runs last, so no call can
// arrive before there is a service to answer it.
ReadServer::ReadServer() : store_(std::make_unique<Store>()) {
  net_ = std::make_unique<net::AsioOznNetProvider>(dispatcher_, dispatcher_, timers_, registry_);
  rpc_ = std::make_unique<rpc::AsioOznRpcProvider>(dispatcher_, dispatcher_, timers_, registry_, net_->transport());
  service_ = std::make_unique<Service>(*store_);
  rpc_->registry().RegisterService(service_.get(), 0);
  // The socket lies in the store's own temporary directory, so servers in parallel tests do not
  // collide.
  endpoint_ = "unix://" + (store_->dir.path() / "store.sock").string();
  rpc_->transport().Listen(net::Endpoint(endpoint_));
  dispatcher_.RunAsync(1);
}

ReadServer::~ReadServer() {
  rpc_->Shutdown();
  net_->Shutdown();
  // Waits for the dispatcher to stop, so no handler is still running when the service is
  // unregistered. The RPC provider is then freed before the network provider whose transport it
  // uses.
  dispatcher_.StopAndWait(false);
  rpc_->registry().UnregisterService(service_.get());
  rpc_.reset();
  net_.reset();
}

// Runs the work on the dispatcher and blocks until it is done. The wait also keeps the promise and
// the work alive, which the posted lambda holds by reference. Calling this from the dispatcher
// itself can block forever, since the caller would wait for work queued behind it.
void ReadServer::Run(const std::function<void()>& work) {
  std::promise<void> done;
  dispatcher_.Post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

Status ReadServer::Commit(const std::string& client, const std::vector<msg::ModifyMsg>& items) {
  Status status;
  Run([&] { status = store_->Commit(client, items); });
  return status;
}

ReadClient::ReadClient(const std::string& endpoint) {
  net_ = std::make_unique<net::AsioOznNetProvider>(dispatcher_, dispatcher_, timers_, registry_);
  rpc_ = std::make_unique<rpc::AsioOznRpcProvider>(dispatcher_, dispatcher_, timers_, registry_, net_->transport());
  // Must be running before the stub is requested, since the constructor blocks below until the
  // callback has delivered a result.
  dispatcher_.RunAsync(2);
  rpc::StubFactory stubs(*rpc_, dispatcher_, timers_);
  std::promise<boost::optional<msg::VelkDb::Stub>> created;
  stubs.create<msg::VelkDb::Stub>("store-read-test", endpoint,
                                  [&created](const boost::optional<msg::VelkDb::Stub>& stub, rpc::StubCreationStatus) {
                                    created.set_value(stub);
                                  });
  auto future = created.get_future();
  // Two failures are told apart: no answer within 20 seconds, and an answer that came without a
  // stub.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("no stub in time");
  }
  stub_ = future.get();
  if (!stub_) throw std::runtime_error("no stub");
}

ReadClient::~ReadClient() {
  // The stub was made from the RPC provider, so it goes before that provider is shut down.
  stub_.reset();
  rpc_->Shutdown();
  net_->Shutdown();
  dispatcher_.StopAndWait(false);
  rpc_.reset();
  net_.reset();
}

// The client id is set per call, so one connection can make calls under several ids.
rpc::ClientContext ReadClient::Context(const std::string& client_id) const {
  rpc::ClientContext context;
  context.client_id = client_id;
  return context;
}

}  // namespace ozn::velkdb::test
