/*
 * Starts a store service and its clients inside the test process and builds the messages they
 * exchange. Fixture objects are written as protobuf text, turned into bytes through one shared
 * schema and wrapped in put or delete items. The server opens a database in a temporary directory,
 * listens on a socket beside it, starts its single thread and only then connects its own writer.
 * Commits go through that writer over RPC, while Run puts work straight on the server's thread.
 * Construction and teardown both depend on their order, because threads, RPC stacks and the store
 * refer to one another.
 */
#include "store/service/tests/read_test_support.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <google/protobuf/text_format.h>

#include "rpc/core/stub_factory.h"

namespace ozn::velkdb::test {

namespace msg = talvor::ozn::velkdb;

// Loaded on the first call and kept for the life of the process, so it is never destroyed while
// other statics may still use it. If loading throws, the static stays unset and the next call
// tries again.
const Schema& ReadSchema() {
  static const Schema* schema = [] {
    auto* s = new Schema(OZN_STORE_READ_SET, "talvor.ozn.readtest");
    if (!s->loaded()) throw std::runtime_error("read fixture schema did not load");
    return s;
  }();
  return *schema;
}

// Throws on a type the schema can't build as well as on text that does not parse, and names both
// in the error.
std::string Body(const std::string& type, const std::string& text) {
  auto message = ReadSchema().NewMessage(type);
  if (!message || !google::protobuf::TextFormat::ParseFromString(text, message.get())) {
    throw std::runtime_error("bad fixture text for " + type + ": " + text);
  }
  return message->SerializeAsString();
}

// Returns a marker instead of throwing, so a comparison in a test shows the bad bytes as a plain
// mismatch.
std::string Text(const std::string& type, const std::string& bytes) {
  auto message = ReadSchema().ParseMessage(type, bytes);
  return message ? message->ShortDebugString() : "<unparsable>";
}

// With an empty list no vdb_id is set, and the choice of VDb is left to the store.
msg::ModifyMsg PutItem(const std::string& type, const std::string& text, std::vector<uint32_t> vdbs) {
  msg::ModifyMsg item;
  msg::PutMsg* put = item.mutable_put();
  ReadSchema().SetObjectType(type, put->mutable_object());
  put->mutable_object()->set_object_body(Body(type, text));
  for (uint32_t v : vdbs) put->add_vdb_id(v);
  return item;
}

// The key is written as text of the object's own type, such as "name: 'r1'", and travels as the
// embedded id rather than as a body.
msg::ModifyMsg DeleteItem(const std::string& type, const std::string& key_text, std::vector<uint32_t> vdbs,
                          bool dependents) {
  msg::ModifyMsg item;
  msg::DeleteMsg* del = item.mutable_delete_();
  ReadSchema().SetObjectType(type, del->mutable_object());
  del->mutable_object()->set_embedded_id(Body(type, key_text));
  if (dependents) del->set_delete_dependents(true);
  for (uint32_t v : vdbs) del->add_vdb_id(v);
  return item;
}

ReadServer::ReadServer() : ReadServer(OZN_STORE_READ_SET, "talvor.ozn.readtest") {}

// The database must be open before the store is built on it, and the thread must run before the
// writer is made, since the writer's constructor waits for a connection to this very endpoint.
ReadServer::ReadServer(const std::string& schema_set, const std::string& package) : schema_(schema_set, package) {
  if (!db_.Open((dir_.path() / "db").string()).ok()) throw std::runtime_error("test store did not open");
  store_ = std::make_unique<VelkDbServer>(schema_, db_, kDefaultTxnLogSize, registry_, certificates_, false, 65535);
  net_ = std::make_unique<net::AsioOznNetProvider>(dispatcher_, dispatcher_, timers_, registry_);
  rpc_ = std::make_unique<rpc::AsioOznRpcProvider>(dispatcher_, dispatcher_, timers_, registry_, net_->transport());
  rpc_->registry().RegisterService(store_.get(), 0);
  endpoint_ = "unix://" + (dir_.path() / "store.sock").string();
  rpc_->transport().Listen(net::Endpoint(endpoint_));
  dispatcher_.RunAsync(1);
  writer_ = std::make_unique<ReadClient>(endpoint_);
}

// The writer goes first, while the server can still see it leave. The dispatcher is then stopped
// before the service is unregistered and the objects are freed, so no handler runs on them. The
// database closes last, after the store that uses it.
ReadServer::~ReadServer() {
  writer_.reset();
  rpc_->Shutdown();
  net_->Shutdown();
  dispatcher_.StopAndWait(false);
  rpc_->registry().UnregisterService(store_.get());
  rpc_.reset();
  net_.reset();
  store_.reset();
  db_.Close();
}

// Must not be called from the server's own thread: that is the only one, and it would wait for a
// job it can't reach.
void ReadServer::Run(const std::function<void()>& work) {
  std::promise<void> done;
  dispatcher_.Post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

rpc::Status ReadServer::Commit(const std::string& client, const std::vector<msg::ModifyMsg>& items) {
  rpc::Status status = writer_->Modify(client, items);
  // The monitors hear of a transaction after its writer: an empty job on the
  // server's thread orders after that.
  Run([] {});
  return status;
}

// Always asks as "admin" and throws if the call fails or brings no message, so callers get an id
// the store has given.
VDbId ReadServer::CreateVDb(const std::string& name) {
  msg::CreateVDbRequestMsg request;
  request.set_vdb_name(name);
  Collector<msg::CreateVDbResponseMsg> answer;
  writer_->stub().CreateVDb(writer_->Context("admin"), request, &answer);
  if (!answer.Wait().ok() || answer.messages().empty()) throw std::runtime_error("CreateVDb failed");
  return static_cast<VDbId>(answer.messages()[0].vdb_id());
}

ReadClient::ReadClient(const std::string& endpoint, uint64_t window) {
  net_ = std::make_unique<net::AsioOznNetProvider>(dispatcher_, dispatcher_, timers_, registry_);
  rpc_ = std::make_unique<rpc::AsioOznRpcProvider>(dispatcher_, dispatcher_, timers_, registry_, net_->transport());
  // Pause posts one job per thread and counts to two, so this number and the one there must change
  // together.
  dispatcher_.RunAsync(2);
  rpc::StubFactory stubs(*rpc_, dispatcher_, timers_);
  std::promise<boost::optional<msg::VelkDb::Stub>> created;
  const RetryPolicy once(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 1.0, 0);
  auto creator = boost::make_shared<rpc::StubFactory::StubCreator<msg::VelkDb::Stub>>(
      stubs, "store-read-test", endpoint, rpc::ClientContext(), once, -1, window);
  // The callback runs on a dispatcher thread; the promise carries the stub over to the
  // constructor, which waits below.
  creator->Create([&created](const boost::optional<msg::VelkDb::Stub>& stub, rpc::StubCreationStatus) {
    created.set_value(stub);
  });
  auto future = created.get_future();
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("no stub in time");
  }
  stub_ = future.get();
  if (!stub_) throw std::runtime_error("no stub");
}

ReadClient::~ReadClient() {
  stub_.reset();
  rpc_->Shutdown();
  net_->Shutdown();
  dispatcher_.StopAndWait(false);
  rpc_.reset();
  net_.reset();
}

// Returns only when both threads are held, so nothing is read from then on. The counter is shared
// because the jobs outlive this call.
void ReadClient::Pause(std::shared_future<void> resume) {
  // Each job holds the thread that takes it until both are held.
  auto held = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i) {
    dispatcher_.Post([held, resume] {
      ++*held;
      while (*held < 2) std::this_thread::yield();
      resume.wait();
    });
  }
  while (*held < 2) std::this_thread::yield();
}

rpc::ClientContext ReadClient::Context(const std::string& client_id) const {
  rpc::ClientContext context;
  context.client_id = client_id;
  return context;
}

// Puts all items in one request, closes the sending side with Done and then waits for the final
// status; without Done the stream would stay open for more requests.
rpc::Status ReadClient::Modify(const std::string& client_id, const std::vector<msg::ModifyMsg>& items) {
  msg::ModifyRequestMsg request;
  for (const auto& item : items) *request.add_modify() = item;
  Collector<msg::ModifyResponseMsg> answer;
  auto handle = stub_->Modify(Context(client_id), &answer);
  handle->writer()->Next(request);
  handle->writer()->Done();
  return answer.Wait();
}

}  // namespace ozn::velkdb::test
