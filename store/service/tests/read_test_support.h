// The read-side tests' store: the read fixture schema, the store service
// over a database in a temporary directory, served over a Unix socket, and
// clients that write and read through it.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "common/metrics/registry.h"
#include "common/testing/temp_dir.h"
#include "rpc/core/provider.h"
#include "rpc/net/net_provider.h"
#include "store/server/db_access.h"
#include "store/server/schema.h"
#include "store/service/monitors.h"
#include "store/service/read_service.h"
#include "store/service/velkdb_server.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb.rpc.pb.h"

namespace ozn::velkdb::test {

inline constexpr char kSection[] = "talvor.ozn.readtest.SectionMsg";
inline constexpr char kRule[] = "talvor.ozn.readtest.RuleMsg";
inline constexpr char kNote[] = "talvor.ozn.readtest.NoteMsg";
inline constexpr char kTag[] = "talvor.ozn.readtest.TagMsg";

const Schema& ReadSchema();
// The message of `type` written in text format, serialized.
std::string Body(const std::string& type, const std::string& text);
// The text form of serialized bytes of `type`.
std::string Text(const std::string& type, const std::string& bytes);

talvor::ozn::velkdb::ModifyMsg PutItem(const std::string& type, const std::string& text,
                                       std::vector<uint32_t> vdbs = {});
talvor::ozn::velkdb::ModifyMsg DeleteItem(const std::string& type, const std::string& key_text,
                                          std::vector<uint32_t> vdbs = {}, bool dependents = false);

class ReadClient;

// The store service over the read fixture schema, served on a Unix socket by
// one dispatcher thread, as the store server serves it.
class ReadServer {
 public:
  // The read fixture schema unless told another descriptor set.
  ReadServer();
  ReadServer(const std::string& schema_set, const std::string& package);
  ~ReadServer();

  // Runs `work` on the server's thread and waits for it.
  void Run(const std::function<void()>& work);
  // One Modify stream of `items`, written by `client` over RPC.
  rpc::Status Commit(const std::string& client, const std::vector<talvor::ozn::velkdb::ModifyMsg>& items);
  rpc::Status Put(const std::string& type, const std::string& text, std::vector<uint32_t> vdbs = {}) {
    return Commit("admin", {PutItem(type, text, std::move(vdbs))});
  }
  VDbId CreateVDb(const std::string& name);
  const std::string& endpoint() const { return endpoint_; }
  VelkDbServer& store() { return *store_; }

 private:
  ozn::testing::TempDir dir_{"ozn-store-read"};
  Schema schema_;
  AsioDispatcher dispatcher_;
  AsioTimerFactory timers_{dispatcher_.service()};
  metrics::MetricRegistry registry_;
  DbAccess db_{nullptr};
  ClientCertificateMap certificates_;
  std::unique_ptr<VelkDbServer> store_;
  std::unique_ptr<net::AsioOznNetProvider> net_;
  std::unique_ptr<rpc::AsioOznRpcProvider> rpc_;
  std::string endpoint_;
  std::unique_ptr<ReadClient> writer_;
};

// A client process's RPC stack with a stub of the store service.
class ReadClient {
 public:
  // `window`: the receive window of the stub's stream, 0 for none.
  explicit ReadClient(const std::string& endpoint, uint64_t window = 0);
  ~ReadClient();

  talvor::ozn::velkdb::VelkDb::Stub& stub() { return *stub_; }
  rpc::ClientContext Context(const std::string& client_id) const;
  rpc::Status Modify(const std::string& client_id, const std::vector<talvor::ozn::velkdb::ModifyMsg>& items);
  // Holds both of the client's threads until `resume` is ready: the client
  // reads nothing meanwhile, as one that stopped reading.
  void Pause(std::shared_future<void> resume);

 private:
  AsioDispatcher dispatcher_;
  AsioTimerFactory timers_{dispatcher_.service()};
  metrics::MetricRegistry registry_;
  std::unique_ptr<net::AsioOznNetProvider> net_;
  std::unique_ptr<rpc::AsioOznRpcProvider> rpc_;
  boost::optional<talvor::ozn::velkdb::VelkDb::Stub> stub_;
};

// Collects what a call delivers.
template <class M>
class Collector : public rpc::CallObserver<M> {
 public:
  void Next(const M& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  void CallStatus(const rpc::Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    changed_.notify_all();
  }
  // Waits for the end of the call.
  rpc::Status Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return status_.is_set(); });
    return status_;
  }
  // Waits until `count` messages arrived (or the call ended).
  std::vector<M> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20),
                      [&] { return messages_.size() >= count || status_.is_set(); });
    return messages_;
  }
  std::vector<M> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.is_set();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<M> messages_;
  rpc::Status status_;
};

}  // namespace ozn::velkdb::test
