// An in-process store peer on its own process provider and TCP port: it
// serves VelkDb, VelkDbOps and DaemonHealth over the real RPC stack, records
// what clients send and answers as the test tells it. Stop() ends the
// provider, which closes every stream; Start() serves again on the same port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "rpc/binding/call_handle.h"
#include "rpc/core/status.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"
#include "talvor/ozn/velkdb/velkdb.rpc.pb.h"

namespace ozn {
class AsioOznProvider;
namespace rpc {
class Server;
}
}  // namespace ozn

namespace ozn::velkdb::testing {

namespace pb = talvor::ozn::velkdb;

class FakeStore {
 public:
  struct Monitor {
    pb::MonitorRequestMsg request;
    std::string client_id;
    boost::intrusive_ptr<rpc::CallHandle<pb::MonitorResponseMsg>> handle;
    // Set once the call ended (client cancel, stream loss or our own end).
    std::optional<rpc::Status> ended;
  };

  FakeStore();
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  void Start();
  void Stop();
  const std::string& endpoint() const { return endpoint_; }

  // Answer of each Modify call, from its requests; SUCCESS unless set.
  void SetModifyAnswer(std::function<rpc::Status(const std::vector<pb::ModifyRequestMsg>&)> answer);
  // Absent: the schema-version call is never answered.
  void SetSchemaVersion(std::optional<std::string> version);
  void SetGetAnswer(std::vector<pb::GetResponseMsg> responses, rpc::Status status);
  void SetCreateVDbAnswer(uint32_t vdb_id, rpc::Status status);

  // Sends on the n-th monitor call; false when it is not open.
  bool Push(size_t monitor, const pb::MonitorResponseMsg& message);
  bool EndMonitor(size_t monitor, const rpc::Status& status);

  // Waits until `ready` holds on the store's state, read under its lock.
  bool WaitFor(const std::function<bool(const FakeStore&)>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Read under the lock (inside WaitFor) or after the clients went quiet.
  std::vector<std::vector<pb::ModifyRequestMsg>> modify_calls;
  std::vector<Monitor> monitors;
  std::vector<pb::ConfigureMonitorRequestMsg> configure_calls;
  std::vector<pb::GetRequestMsg> get_calls;
  std::vector<pb::DeleteVDbRequestMsg> delete_vdb_calls;
  std::vector<pb::GetVDbIdRequestMsg> get_vdb_id_calls;
  size_t schema_version_calls = 0;
  // Off: Modify calls are only counted (benchmarks), in modify_call_count.
  bool record_modify = true;
  size_t modify_call_count = 0;
  size_t modify_request_count = 0;

  // Snapshot copies, taken under the lock.
  template <class T>
  T Read(const std::function<T(const FakeStore&)>& read) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return read(*this);
  }

 private:
  class Services;
  friend class Services;

  void Changed();

  const std::string endpoint_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::function<rpc::Status(const std::vector<pb::ModifyRequestMsg>&)> modify_answer_;
  std::optional<std::string> schema_version_ = "3.0.0";
  std::vector<pb::GetResponseMsg> get_responses_;
  rpc::Status get_status_{rpc::Status::SUCCESS};
  uint32_t create_vdb_id_ = 0;
  rpc::Status create_vdb_status_{rpc::Status::SUCCESS};
  std::unique_ptr<Services> services_;
  std::unique_ptr<AsioOznProvider> provider_;
  std::unique_ptr<rpc::Server> server_;
};

}  // namespace ozn::velkdb::testing
