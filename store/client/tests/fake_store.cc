/*
 * Runs a store peer inside the test process: a real RPC server whose answers the test sets and
 * whose calls it can inspect. Handlers run on the store's own provider threads, record each
 * request of interest under one mutex, wake waiting tests through Changed() and answer from the
 * values given to the setters. Monitor streams stay open, and tests write to them by index through
 * Push() and EndMonitor(). Start() and Stop() build and tear down the server at a fixed endpoint,
 * while the records outlive both, so a test can follow a client across a reconnection.
 */
#include "store/client/tests/fake_store.h"

#include <boost/property_tree/ptree.hpp>

#include "common/testing/ports.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/daemon_health_service.h"

namespace ozn::velkdb::testing {

using rpc::AppStatus;
using rpc::CallContext;
using rpc::CallHandle;
using rpc::CallObserver;
using rpc::Status;

template <class T>
using Handle = boost::intrusive_ptr<CallHandle<T>>;

// One object implements both RPC services and reaches the store's private state as a nested class.
// It is made anew by each Start(), so whatever must survive a restart lives in FakeStore.
class FakeStore::Services : public pb::VelkDb::Service, public pb::VelkDbOps::Service {
 public:
  explicit Services(FakeStore& store) : store_(store), health_(Version()) {}

  DaemonHealthService& health() { return health_; }
  pb::VelkDb::Service& velkdb() { return *this; }
  pb::VelkDbOps::Service& ops() { return *this; }

  // The batch of one Modify call is answered once the client ends its side.
  class ModifyObserver : public CallObserver<pb::ModifyRequestMsg> {
   public:
    ModifyObserver(FakeStore& store, Handle<pb::ModifyResponseMsg> handle)
        : store_(store), handle_(std::move(handle)) {}
    // Needs no lock: the requests belong to this call alone until they are recorded at its end.
    void Next(const pb::ModifyRequestMsg& request) override { requests_.push_back(request); }
    // Handles the whole batch at once: counts it, records it if wanted, asks the test for the
    // answer, and sends that after the lock is released.
    void RemoteStatus(const Status&) override {
      Status answer(Status::SUCCESS);
      {
        std::lock_guard<std::mutex> lock(store_.mutex_);
        ++store_.modify_call_count;
        store_.modify_request_count += requests_.size();
        if (store_.record_modify) store_.modify_calls.push_back(requests_);
        // The test's function runs with the mutex held. It may block to hold back an answer, but
        // it must not call a store method that takes the same mutex, or it would deadlock.
        if (store_.modify_answer_) answer = store_.modify_answer_(requests_);
        store_.Changed();
      }
      if (answer.ok()) {
        handle_->writer()->Last(pb::ModifyResponseMsg());
      } else {
        handle_->writer()->Error(answer);
      }
    }
    // The observer is created by Modify() and owns itself; the final status is the point where it
    // frees itself, so nothing may touch it afterwards.
    void CallStatus(const Status&) override { delete this; }

   private:
    FakeStore& store_;
    Handle<pb::ModifyResponseMsg> handle_;
    std::vector<pb::ModifyRequestMsg> requests_;
  };

  CallObserver<pb::ModifyRequestMsg>* Modify(CallContext*, const Handle<pb::ModifyResponseMsg>& handle) override {
    return new ModifyObserver(store_, handle);
  }

  // Writes no answer: it keeps the handle so that the stream stays open for Push() and
  // EndMonitor().
  void Monitor(CallContext* context, const pb::MonitorRequestMsg& request,
               const Handle<pb::MonitorResponseMsg>& handle) override {
    std::lock_guard<std::mutex> lock(store_.mutex_);
    // Entries are appended and not removed here, so the index keeps naming this stream, even after
    // a restart.
    size_t index = store_.monitors.size();
    store_.monitors.push_back({request, context->server_context.client_id, handle, std::nullopt});
    // The callback captures the store rather than this object, which a restart replaces.
    FakeStore* store = &store_;
    context->status_callback = [store, index](const Status& status) {
      std::lock_guard<std::mutex> lock(store->mutex_);
      // The first recorded end wins: a status set by EndMonitor() is not overwritten when the call
      // then closes.
      if (index < store->monitors.size() && !store->monitors[index].ended) store->monitors[index].ended = status;
      store->Changed();
    };
    store_.Changed();
  }

  void ConfigureMonitor(CallContext*, const pb::ConfigureMonitorRequestMsg& request,
                        const Handle<pb::ConfigureMonitorResponseMsg>& handle) override {
    {
      std::lock_guard<std::mutex> lock(store_.mutex_);
      store_.configure_calls.push_back(request);
      store_.Changed();
    }
    handle->writer()->Last(pb::ConfigureMonitorResponseMsg());
  }

  void Get(CallContext*, const pb::GetRequestMsg& request, const Handle<pb::GetResponseMsg>& handle) override {
    std::vector<pb::GetResponseMsg> responses;
    Status status;
    {
      // The prepared answer is copied under the lock and sent without it, so a setter can run
      // meanwhile.
      std::lock_guard<std::mutex> lock(store_.mutex_);
      store_.get_calls.push_back(request);
      responses = store_.get_responses_;
      status = store_.get_status_;
      store_.Changed();
    }
    for (const auto& response : responses) handle->writer()->Next(response);
    if (status.ok()) {
      handle->writer()->Done();
    } else {
      // The error follows the responses, so a test can have a read fail after part of its data has
      // arrived.
      handle->writer()->Error(status);
    }
  }

  // A fixed answer of one PROFILE object; the request is neither checked nor recorded.
  void Query(CallContext*, const pb::QueryRequestMsg&, const Handle<pb::QueryResponseMsg>& handle) override {
    pb::QueryResponseMsg response;
    response.add_object()->set_object_type(pb::PROFILE);
    handle->writer()->Last(response);
  }

  // Sends the prepared id only if the prepared status is a success; otherwise the error goes out
  // alone.
  void CreateVDb(CallContext*, const pb::CreateVDbRequestMsg&, const Handle<pb::CreateVDbResponseMsg>& handle) override {
    std::lock_guard<std::mutex> lock(store_.mutex_);
    if (store_.create_vdb_status_.ok()) {
      pb::CreateVDbResponseMsg response;
      response.set_vdb_id(store_.create_vdb_id_);
      handle->writer()->Last(response);
    } else {
      handle->writer()->Error(store_.create_vdb_status_);
    }
  }

  void DeleteVDb(CallContext*, const pb::DeleteVDbRequestMsg& request,
                 const Handle<pb::DeleteVDbResponseMsg>& handle) override {
    {
      std::lock_guard<std::mutex> lock(store_.mutex_);
      store_.delete_vdb_calls.push_back(request);
      store_.Changed();
    }
    handle->writer()->Last(pb::DeleteVDbResponseMsg());
  }

  void GetVDbId(CallContext*, const pb::GetVDbIdRequestMsg& request,
                const Handle<pb::GetVDbIdResponseMsg>& handle) override {
    pb::GetVDbIdResponseMsg response;
    {
      std::lock_guard<std::mutex> lock(store_.mutex_);
      store_.get_vdb_id_calls.push_back(request);
      store_.Changed();
    }
    // Every name is found and every one gets id 7; no names give an empty answer.
    for (const auto& name : request.vdb_name()) {
      auto* vdb = response.add_vdb();
      vdb->set_vdb_name(name);
      vdb->set_vdb_id(7);
    }
    handle->writer()->Last(response);
  }

  void GetSchemaVersion(CallContext*, const pb::GetSchemaVersionRequestMsg&,
                        const Handle<pb::GetSchemaVersionResponseMsg>& handle) override {
    std::lock_guard<std::mutex> lock(store_.mutex_);
    // Counted before the branch below, so a test can also wait for a call that will get no answer.
    ++store_.schema_version_calls;
    store_.Changed();
    if (!store_.schema_version_) {
      // Never answered: the call stays open until the stream goes.
      unanswered_.push_back(handle);
      return;
    }
    pb::GetSchemaVersionResponseMsg response;
    response.set_version(*store_.schema_version_);
    handle->writer()->Last(response);
  }

  // The rest is not part of what the client calls.
#define OZN_FAKE_UNARY(Name, Req, Resp)                                                        \
  void Name(CallContext*, const pb::Req&, const Handle<pb::Resp>& handle) override {          \
    handle->writer()->Error(AppStatus::UNIMPLEMENTED("not served by the fake store"));        \
  }
// For calls with a request stream: the call is ended with an error at once, and the null observer
// means that no requests are taken in.
#define OZN_FAKE_STREAM(Name, Req, Resp)                                                      \
  CallObserver<pb::Req>* Name(CallContext*, const Handle<pb::Resp>& handle) override {       \
    handle->writer()->Error(AppStatus::UNIMPLEMENTED("not served by the fake store"));       \
    return nullptr;                                                                           \
  }
  OZN_FAKE_STREAM(Put, PutRequestMsg, PutResponseMsg)
  OZN_FAKE_STREAM(Delete, DeleteRequestMsg, DeleteResponseMsg)
  OZN_FAKE_STREAM(Flush, FlushRequestMsg, FlushResponseMsg)
  OZN_FAKE_STREAM(Patch, PatchRequestMsg, PatchResponseMsg)
  OZN_FAKE_STREAM(Copy, CopyRequestMsg, CopyResponseMsg)
  OZN_FAKE_STREAM(FlushByBlockId, FlushByBlockIdRequestMsg, FlushByBlockIdResponseMsg)
  OZN_FAKE_UNARY(GetTransactionLogs, GetTransactionLogsRequestMsg, GetTransactionLogsResponseMsg)
  OZN_FAKE_UNARY(GetMerkleTree, GetMerkleTreeRequestMsg, GetMerkleTreeResponseMsg)
  OZN_FAKE_UNARY(LoadSchema, LoadSchemaRequestMsg, LoadSchemaResponseMsg)
  OZN_FAKE_UNARY(GetSchema, GetSchemaRequestMsg, GetSchemaResponseMsg)
  OZN_FAKE_UNARY(GetMetrics, GetMetricsRequestMsg, GetMetricsResponseMsg)
  OZN_FAKE_UNARY(AddClientCertificate, AddClientCertificateRequestMsg, AddClientCertificateResponseMsg)
  OZN_FAKE_UNARY(DeleteClientCertificate, DeleteClientCertificateRequestMsg, DeleteClientCertificateResponseMsg)
  OZN_FAKE_UNARY(GetClientCertificate, GetClientCertificateRequestMsg, GetClientCertificateResponseMsg)
#undef OZN_FAKE_UNARY
#undef OZN_FAKE_STREAM

 private:
  static talvor::ozn::ProductVersionMsg Version() {
    talvor::ozn::ProductVersionMsg version;
    version.set_major(1);
    return version;
  }

  FakeStore& store_;
  DaemonHealthService health_;
  std::vector<Handle<pb::GetSchemaVersionResponseMsg>> unanswered_;
};

// The port is picked once for the object's life, so a restarted store is found at the same
// endpoint. It must be set before Start() listens on it.
FakeStore::FakeStore() : endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())) { Start(); }

FakeStore::~FakeStore() { Stop(); }

// Call it only on a stopped store: it replaces the provider and services without shutting down
// earlier ones.
void FakeStore::Start() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  provider_ = std::make_unique<AsioOznProvider>(config);
  services_ = std::make_unique<Services>(*this);
  rpc::ServerBuilder builder = provider_->rpc().NewServerBuilder();
  builder.RegisterService(&services_->velkdb(), 0);
  builder.RegisterService(&services_->ops(), 0);
  builder.RegisterService(&services_->health(), 0);
  builder.AddListeningEndpoint(net::Endpoint(endpoint_));
  server_.reset(builder.BuildStarted());
  // The threads start last, when the services and the server are in place.
  provider_->RunAsync(2);
}

// Does nothing on a store already stopped, so the destructor may follow a test's own Stop(). The
// order matters: first the server, then the threads, then the handles, and last the provider and
// services.
void FakeStore::Stop() {
  if (!provider_) return;
  server_.reset();
  provider_->StopAndWait();
  {
    // Taken only after the threads have stopped, since a handler that needs the mutex must be able
    // to finish first.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& monitor : monitors) {
      // The entry stays for later inspection but gives up its stream, so Push() refuses it from
      // now on.
      monitor.handle.reset();
      if (!monitor.ended) monitor.ended = Status(Status::COMMUNICATION_ERROR);
    }
  }
  // Calls still closing name the services' method records.
  provider_.reset();
  services_.reset();
}

// Applies to calls that end from now on; an empty function brings back plain success.
void FakeStore::SetModifyAnswer(std::function<Status(const std::vector<pb::ModifyRequestMsg>&)> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  modify_answer_ = std::move(answer);
}

// With nullopt, version calls are left open without an answer.
void FakeStore::SetSchemaVersion(std::optional<std::string> version) {
  std::lock_guard<std::mutex> lock(mutex_);
  schema_version_ = std::move(version);
}

void FakeStore::SetGetAnswer(std::vector<pb::GetResponseMsg> responses, Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  get_responses_ = std::move(responses);
  get_status_ = status;
}

void FakeStore::SetCreateVDbAnswer(uint32_t vdb_id, Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  create_vdb_id_ = vdb_id;
  create_vdb_status_ = status;
}

// Returns false, sending nothing, for an index not yet recorded, an ended stream or one from
// before a Stop(). The copied handle keeps the call alive once the lock is released, and the write
// happens outside the lock.
bool FakeStore::Push(size_t monitor, const pb::MonitorResponseMsg& message) {
  Handle<pb::MonitorResponseMsg> handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (monitor >= monitors.size() || monitors[monitor].ended || !monitors[monitor].handle) return false;
    handle = monitors[monitor].handle;
  }
  handle->writer()->Next(message);
  return true;
}

bool FakeStore::EndMonitor(size_t monitor, const Status& status) {
  Handle<pb::MonitorResponseMsg> handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (monitor >= monitors.size() || monitors[monitor].ended || !monitors[monitor].handle) return false;
    handle = monitors[monitor].handle;
    // Marked before the error is sent, so that no later Push() gets through and the close callback
    // keeps this status. The error itself is sent without the lock, which that callback takes too.
    monitors[monitor].ended = status;
  }
  handle->writer()->Error(status);
  return true;
}

// The condition is tested with the mutex held, so it should read the members directly and not call
// a method that locks. Returns false if it still does not hold when the time is up.
bool FakeStore::WaitFor(const std::function<bool(const FakeStore&)>& ready, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ready(*this); });
}

// Callers hold the mutex, so a change cannot slip in between a waiter's test of its condition and
// its going to sleep.
void FakeStore::Changed() { changed_.notify_all(); }

}  // namespace ozn::velkdb::testing
