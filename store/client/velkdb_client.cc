/*
 * Keeps a client connected to a store and carries its writes, reads and monitors over that
 * connection. A state machine fetches the store, ops and health stubs in turn, may ask for the
 * schema version, then opens monitors, reports the channel as up and flushes queued writes; losing
 * the store stub's stream drops all three stubs and starts over. Writes queue with at most one
 * batch in flight, and monitor statements are kept as bytes so that a new connection can subscribe
 * again. Client state is guarded by one recursive mutex, and callbacks that touch it hold weak
 * references, so the client must be owned by a shared_ptr.
 */
#include "store/client/velkdb_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/core/stub_factory.h"
#include "store/client/library_log_level.h"
#include "store/client/version.h"

namespace ozn::velkdb {

int32_t library_log_level = 4;

using rpc::Status;
using talvor::ozn::daemon::DaemonHealth;
using talvor::ozn::daemon::EchoMsg;
using talvor::ozn::velkdb::ConfigureMonitorRequestMsg;
using talvor::ozn::velkdb::ConfigureMonitorResponseMsg;
using talvor::ozn::velkdb::CreateVDbRequestMsg;
using talvor::ozn::velkdb::CreateVDbResponseMsg;
using talvor::ozn::velkdb::DeleteVDbRequestMsg;
using talvor::ozn::velkdb::DeleteVDbResponseMsg;
using talvor::ozn::velkdb::GetRequestMsg;
using talvor::ozn::velkdb::GetResponseMsg;
using talvor::ozn::velkdb::GetSchemaVersionRequestMsg;
using talvor::ozn::velkdb::GetSchemaVersionResponseMsg;
using talvor::ozn::velkdb::GetVDbIdRequestMsg;
using talvor::ozn::velkdb::GetVDbIdResponseMsg;
using talvor::ozn::velkdb::ModifyMsg;
using talvor::ozn::velkdb::ModifyResponseMsg;
using talvor::ozn::velkdb::MonitorRequestMsg;
using talvor::ozn::velkdb::MonitorResponseMsg;
using talvor::ozn::velkdb::QueryRequestMsg;
using talvor::ozn::velkdb::QueryResponseMsg;
using talvor::ozn::velkdb::VelkDb;
using talvor::ozn::velkdb::VelkDbOps;
using talvor::ozn::velkdb::WhereMsg;

namespace {

constexpr const char* kStubClientName = "velkdb-client";

// Protobuf returns an empty name for a value the enum does not define, so such a type is logged as
// its number instead of as a blank.
std::string TypeName(int type) {
  const std::string& name = talvor::ozn::velkdb::ObjectType_Name(static_cast<ObjectType>(type));
  return name.empty() ? std::to_string(type) : name;
}

// The generator is costly to seed and must not be shared between threads without a lock, so each
// thread seeds its own once and reuses it.
std::string NewMonitorId() {
  static thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// Accumulates the answers of one read call and hands them to the caller's
// callback once the call ends; touches no client state.
template <class Resp, class Acc, class Cb>
class ReadObserver : public rpc::CallObserver<Resp> {
 public:
  using Take = std::function<void(const Resp&, Acc*)>;
  // `line` is kept as a pointer and read at each message, so it has to outlive the call; the
  // callers here pass string literals.
  ReadObserver(const char* line, Take take, Cb cb, Acc initial)
      : line_(line), take_(std::move(take)), cb_(std::move(cb)), acc_(std::move(initial)) {}
  // `take` decides how several messages combine: the list reads append to the accumulator, the
  // single-value ones overwrite it, so there the last message wins.
  void Next(const Resp& message) override {
    OZN_VELKDBC_LOG(OZN_DEBUG).put("%s", line_);
    take_(message, &acc_);
  }
  // The end of the call is also the end of the observer: `self` frees it on return, even if the
  // callback throws. The callback gets whatever was gathered before the end, so on a failed status
  // the result may be partial or still the initial value. No client mutex is taken here.
  void CallStatus(const Status& status) override {
    std::unique_ptr<ReadObserver> self(this);
    cb_(acc_, status);
  }

 private:
  const char* line_;
  Take take_;
  Cb cb_;
  Acc acc_;
};

// Lets a caller name Resp and Acc and have Cb deduced, which a direct use of the class template
// cannot do in part. The observer frees itself in CallStatus, so the result goes straight to a
// call and is not kept.
template <class Resp, class Acc, class Cb>
ReadObserver<Resp, Acc, Cb>* NewReadObserver(const char* line, typename ReadObserver<Resp, Acc, Cb>::Take take,
                                             Cb cb, Acc initial) {
  return new ReadObserver<Resp, Acc, Cb>(line, std::move(take), std::move(cb), std::move(initial));
}

// One hook serves all clients of the process. It is a function-local static, so it exists before
// its first use even during static initialisation. It is read and replaced without a lock: set it
// before clients are running.
VelkDbClient::ProcessExit& ProcessExitHook() {
  static VelkDbClient::ProcessExit hook = &VelkDbClient::DefaultProcessExit;
  return hook;
}

// The next element moves to `index`, so a loop that removes must not advance its index in the same
// step.
template <class Field>
void RemoveAt(Field* field, int index) {
  // Keeps the order of the elements after `index`.
  field->DeleteSubrange(index, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Observers of the calls that touch client state.

class VelkDbClient::ModifyResponseObserver : public rpc::CallObserver<ModifyResponseMsg> {
 public:
  // The weak reference keeps a call in flight from prolonging the life of the client.
  explicit ModifyResponseObserver(Weak client) : client_(std::move(client)) {}
  void Next(const ModifyResponseMsg&) override { OZN_VELKDBC_LOG(OZN_DEBUG).put("Received Modify response"); }
  void CallStatus(const Status& status) override {
    // Frees the observer on the early return as well as on the normal path.
    std::unique_ptr<ModifyResponseObserver> self(this);
    auto client = client_.lock();
    if (!client) {
      OZN_VELKDBC_LOG(OZN_DEBUG).put("ModifyResponseObserver: VelkDbClient is already destroyed");
      return;
    }
    // `lock` is declared after `client` and so released before it. If this were the last
    // reference, the destructor would delete the mutex, which must not be held by then.
    Lock lock(*client->mutex_);
    // One batch is in flight: the callbacks of the sent one at the front are this call's.
    client->OnModifyStatus(status);
  }

 private:
  Weak client_;
};

class VelkDbClient::MonitorResponseObserver : public rpc::CallObserver<MonitorResponseMsg> {
 public:
  // The generation tells the successive calls of one session apart. If call 1 is cancelled because
  // call 2 replaces it, the late messages and the status of call 1 still carry generation 1,
  // differ from the session's 2 and are dropped by the client.
  MonitorResponseObserver(Weak client, uint16_t vdb_id, uint64_t generation)
      : client_(std::move(client)), vdb_id_(vdb_id), generation_(generation) {}
  void Next(const MonitorResponseMsg& message) override {
    auto client = client_.lock();
    if (!client) {
      OZN_VELKDBC_LOG(OZN_DEBUG).put("MonitorResponseObserver: VelkDbClient is already destroyed");
      return;
    }
    Lock lock(*client->mutex_);
    client->OnMonitorResponse(vdb_id_, generation_, message);
  }
  void CallStatus(const Status& status) override {
    std::unique_ptr<MonitorResponseObserver> self(this);
    auto client = client_.lock();
    if (!client) {
      OZN_VELKDBC_LOG(OZN_DEBUG).put("MonitorResponseObserver: VelkDbClient is already destroyed");
      return;
    }
    Lock lock(*client->mutex_);
    client->OnMonitorStatus(vdb_id_, generation_, status);
  }

 private:
  Weak client_;
  uint16_t vdb_id_;
  uint64_t generation_;
};

// Neither the answer nor the status of a configure call reaches the client's tables, so no client
// reference is held. The stored statements stay as they are and go out in full with the next
// monitor set-up.
class VelkDbClient::ConfigureMonitorResponseObserver : public rpc::CallObserver<ConfigureMonitorResponseMsg> {
 public:
  void Next(const ConfigureMonitorResponseMsg& message) override {
    OZN_VELKDBC_LOG(OZN_DEBUG).put("Object types and ids currently monitored by VelkDB: %s",
                                   message.ShortDebugString().c_str());
  }
  void CallStatus(const Status&) override { delete this; }
};

class VelkDbClient::SchemaVersionObserver : public rpc::CallObserver<GetSchemaVersionResponseMsg> {
 public:
  explicit SchemaVersionObserver(SchemaVersionCallback cb) : cb_(std::move(cb)) {}
  void Next(const GetSchemaVersionResponseMsg& message) override {
    OZN_VELKDBC_LOG(OZN_DEBUG).put("Received Get Schema Version Response");
    version_ = message.version();
  }
  // Without an answer the callback gets an empty version together with the status of the call.
  void CallStatus(const Status& status) override {
    std::unique_ptr<SchemaVersionObserver> self(this);
    cb_(version_, status);
  }

 private:
  SchemaVersionCallback cb_;
  std::string version_;
};

// ---------------------------------------------------------------------------
// Construction and connection.

const char* VelkDbClient::to_string(State state) {
  switch (state) {
    case NONE: return "NONE";
    case INIT: return "INIT";
    case CONNECTING: return "CONNECTING";
    case REQUEST_OPS_STUB: return "REQUEST_OPS_STUB";
    case REQUEST_DAEMON_HEALTH_STUB: return "REQUEST_DAEMON_HEALTH_STUB";
    case CONNECTED: return "CONNECTED";
    case DISCONNECTED: return "DISCONNECTED";
    case ERROR: return "ERROR";
  }
  // Reached by a value outside the enum; the switch has no default, so compilers can warn about a
  // state that was added but not named.
  return "<INVALID>";
}

// Requests nothing yet: weak_from_this() does not work before a shared_ptr owns the object, so
// connecting is left to Start or StartAsync, and entering INIT merely logs. A mutex passed in has
// to outlive the client; with null the client makes its own and deletes it.
VelkDbClient::VelkDbClient(const std::string& client_id, const net::Endpoint& endpoint, AsioOznProvider& provider,
                           std::recursive_mutex* mutex, bool create_default_session, bool enable_monitor_sessions,
                           bool check_schema_version)
    : client_id_(client_id),
      endpoint_(endpoint),
      timers_(provider.timers()),
      rpc_(provider.rpc()),
      stub_factory_(std::make_shared<rpc::StubFactory>(provider.rpc(), provider.dispatcher(), provider.timers())),
      retry_policy_(std::chrono::milliseconds(kMaxRetryDelayMs)),
      pending_gauge_(provider.metrics(), kPendingRequestGauge),
      modify_retry_policy_(std::chrono::milliseconds(kMaxRetryDelayMs)),
      mutex_(mutex ? mutex : new std::recursive_mutex),
      owns_mutex_(mutex == nullptr),
      create_default_session_(create_default_session),
      monitor_session_creation_enabled_(enable_monitor_sessions),
      check_schema_version_(check_schema_version) {
  context_.client_id = client_id_;
  state_ = INIT;
  OnEnter(INIT);
}

VelkDbClient::~VelkDbClient() {
  // Timers go with their handles; calls in flight find the weak reference empty.
  schema_version_timer_.reset();
  modify_retry_timer_.reset();
  retry_timer_.reset();
  for (auto& [vdb, session] : monitor_sessions_) {
    session.retry_timer.reset();
    if (session.call) session.call->Cancel();
  }
  monitor_sessions_.clear();
  store_stub_.reset();
  ops_stub_.reset();
  health_stub_.reset();
  // A mutex passed in stays with its owner, who may share it with other objects.
  if (owns_mutex_) delete mutex_;
}

VelkDbClient::State VelkDbClient::state() {
  Lock lock(*mutex_);
  return state_;
}

std::string VelkDbClient::server_schema_version() {
  Lock lock(*mutex_);
  return server_schema_version_;
}

// Empty when the VDb has no session, which is how a caller can see that one is gone. The id is not
// lasting: an end with the id in use or with an internal error replaces it.
std::string VelkDbClient::MonitorId(uint16_t vdb_id) {
  Lock lock(*mutex_);
  auto it = monitor_sessions_.find(vdb_id);
  return it == monitor_sessions_.end() ? std::string() : it->second.id;
}

// Blocks without a time limit until CONNECTED. The wait gives up one level of the recursive mutex,
// so a caller who already holds it would lock out the stub callbacks and never wake. With the
// schema check on, monitors may still be waiting for the version when this returns.
void VelkDbClient::Start() {
  std::unique_lock<std::recursive_mutex> lock(*mutex_);
  if (state_ != INIT) {
    OZN_VELKDBC_LOG(OZN_WARNING).put("VelkDbClient is already trying to connect (state: %s)", to_string(state_));
    return;
  }
  ChangeState(CONNECTING);
  connected_.wait(lock, [this] { return state_ == CONNECTED; });
}

// Returns with the first stub request under way; progress shows in state() and through the channel
// status callbacks.
void VelkDbClient::StartAsync() {
  Lock lock(*mutex_);
  if (state_ != INIT) {
    OZN_VELKDBC_LOG(OZN_WARNING).put("VelkDbClient is already trying to connect (state: %s)", to_string(state_));
    return;
  }
  ChangeState(CONNECTING);
}

// Leaves the current state, enters the next and then follows any state the entry asked for in
// next_state_. A lost stream thus runs from CONNECTED through DISCONNECTED to CONNECTING in one
// call. The caller holds the mutex, so no other thread sees the steps between.
void VelkDbClient::ChangeState(State next) {
  if (next == state_) {
    OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: won't change state to %s - already there", to_string(next));
    return;
  }
  while (next != NONE && next != state_) {
    // Runs while state_ still names the old state, so channel callbacks told of the loss see
    // CONNECTED.
    OnExit(state_);
    OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: changing state %s to %s", to_string(state_), to_string(next));
    state_ = next;
    // Cleared before the entry, so what is read afterwards was set by this entry and not by an
    // earlier one.
    next_state_ = NONE;
    OnEnter(next);
    next = next_state_;
    next_state_ = NONE;
  }
}

void VelkDbClient::OnEnter(State state) {
  OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: entering %s state", to_string(state));
  switch (state) {
    case CONNECTING:
      OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient is connecting...");
      retry_timer_.reset();
      // The back-off starts afresh for each stub: a long wait for the store stub does not slow
      // down the retries of the next one.
      retry_policy_ = RetryPolicy(std::chrono::milliseconds(kMaxRetryDelayMs));
      RequestStub();
      break;
    case REQUEST_OPS_STUB:
      retry_timer_.reset();
      retry_policy_ = RetryPolicy(std::chrono::milliseconds(kMaxRetryDelayMs));
      RequestOpsStub();
      break;
    case REQUEST_DAEMON_HEALTH_STUB:
      retry_timer_.reset();
      retry_policy_ = RetryPolicy(std::chrono::milliseconds(kMaxRetryDelayMs));
      RequestDaemonHealthStub();
      break;
    case CONNECTED:
      OZN_VELKDBC_LOG(OZN_INFO).put("VelkDbClient is connected");
      // The waiter in Start needs the mutex to go on, so it resumes only after this entry has
      // finished.
      connected_.notify_all();
      if (check_schema_version_) {
        Weak self = weak_from_this();
        // The timer is set before the question is asked, because a set timer is what marks the
        // connection as unfinished. An answer that found none would store the version and never
        // call FinishConnection.
        schema_version_timer_ = timers_.Schedule(std::chrono::milliseconds(kSchemaVersionTimeoutMs), [self] {
          if (auto client = self.lock()) client->GetServerSchemaVersionTimeoutHandler();
        });
        bool asked = GetServerSchemaVersion([self](const std::string& version, const Status& status) {
          if (auto client = self.lock()) client->VelkDbServerSchemaVersionHandler(version, status);
        });
        if (!asked) {
          // The timer is still running, so the connection is finished by the time-out, with
          // version "0".
          OZN_VELKDBC_LOG(OZN_INFO).put("VelkDbClient: Failed to get server schema version");
        }
      } else {
        FinishConnection();
      }
      break;
    case DISCONNECTED:
      // With the stubs gone, new writes stay queued and reads return false until the reconnection.
      store_stub_.reset();
      ops_stub_.reset();
      health_stub_.reset();
      // Asked for through next_state_ because ChangeState is still running and takes it up in its
      // loop.
      next_state_ = CONNECTING;
      break;
    default:
      break;
  }
}

void VelkDbClient::OnExit(State state) {
  OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: exiting %s state", to_string(state));
  switch (state) {
    case CONNECTING:
    case REQUEST_OPS_STUB:
    case REQUEST_DAEMON_HEALTH_STUB:
      // A timer left over would ask for the stub of a phase that is already over.
      retry_timer_.reset();
      break;
    case CONNECTED:
      OZN_VELKDBC_LOG(OZN_INFO).put("VelkDbClient is disconnected");
      // Reported on leaving CONNECTED alone: a stream lost while the other stubs are still being
      // fetched causes no down here.
      NotifyChannelStatus(false);
      break;
    default:
      break;
  }
}

// Runs once per connection, when the schema version is known, timed out or not wanted. Monitors
// come before the up report: a callback that adds a session on up opens its monitor itself, and
// SetupMonitors running later would cancel that call and open it again.
void VelkDbClient::FinishConnection() {
  if (monitor_session_creation_enabled_) SetupMonitors();
  NotifyChannelStatus(true);
  // A new connection owes no back-off to failures of the old one.
  modify_retry_timer_.reset();
  modify_retry_policy_ = RetryPolicy(std::chrono::milliseconds(kMaxRetryDelayMs));
  SendModifyRequest();
}

// Becomes true with the last of the three stubs, whereas store_stub_ alone is held earlier, while
// the other two are still being fetched.
bool VelkDbClient::AllStubsHeld() const { return store_stub_ && ops_stub_ && health_stub_; }

// `failure_line` is a format that takes the endpoint and then the delay as %li. `retry` is a plain
// function pointer, so it captures nothing; it gets the weak reference and has to lock the client
// and its mutex itself. Each failure in a phase takes the next delay of the same policy.
void VelkDbClient::ScheduleStubRetry(const char* failure_line, bool warning, void (*retry)(const Weak&)) {
  int64_t delay = retry_policy_.NextDelay();
  if (warning) {
    OZN_VELKDBC_LOG(OZN_WARNING).put(failure_line, endpoint_.c_str(), static_cast<long>(delay));
  } else {
    OZN_VELKDBC_LOG(OZN_DEBUG).put(failure_line, endpoint_.c_str(), static_cast<long>(delay));
  }
  Weak self = weak_from_this();
  retry_timer_ = timers_.Schedule(std::chrono::milliseconds(delay), [self, retry] { retry(self); });
}

// The callback also holds the factory, so the factory lives until the answer comes even if the
// client is destroyed first. The same holds for the other two stub requests.
void VelkDbClient::RequestStub() {
  OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: requesting stub to %s", endpoint_.c_str());
  Weak self = weak_from_this();
  auto factory = stub_factory_;
  factory->create<VelkDb::Stub>(
      kStubClientName, endpoint_.url(),
      [self, factory](const boost::optional<VelkDb::Stub>& stub, rpc::StubCreationStatus status) {
        auto client = self.lock();
        if (!client) {
          OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient::SetStub: ignoring callback, client is already destroyed");
          return;
        }
        client->SetStub(stub, status);
      });
}

void VelkDbClient::RequestOpsStub() {
  OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: requesting ops stub to %s", endpoint_.c_str());
  Weak self = weak_from_this();
  auto factory = stub_factory_;
  factory->create<VelkDbOps::Stub>(
      kStubClientName, endpoint_.url(),
      [self, factory](const boost::optional<VelkDbOps::Stub>& stub, rpc::StubCreationStatus status) {
        auto client = self.lock();
        if (!client) {
          OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient::SetOpsStub: ignoring callback, client is already destroyed");
          return;
        }
        client->SetOpsStub(stub, status);
      });
}

void VelkDbClient::RequestDaemonHealthStub() {
  OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: requesting daemon health stub to %s", endpoint_.c_str());
  Weak self = weak_from_this();
  auto factory = stub_factory_;
  factory->create<DaemonHealth::Stub>(
      kStubClientName, endpoint_.url(),
      [self, factory](const boost::optional<DaemonHealth::Stub>& stub, rpc::StubCreationStatus status) {
        auto client = self.lock();
        if (!client) {
          OZN_VELKDBC_LOG(OZN_DEBUG).put(
              "VelkDbClient::SetDaemonHealthStub: ignoring callback, client is already destroyed");
          return;
        }
        client->SetDaemonHealthStub(stub, status);
      });
}

void VelkDbClient::SetStub(const boost::optional<VelkDb::Stub>& stub, rpc::StubCreationStatus status) {
  Lock lock(*mutex_);
  if (status != rpc::StubCreationStatus::CREATED || !stub) {
    ScheduleStubRetry("VelkDbClient: failed to get stub to %s, retrying in %li ms...", true, [](const Weak& self) {
      auto client = self.lock();
      if (!client) {
        OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient::RequestStub: ignoring callback, client is already destroyed");
        return;
      }
      // RequestStub takes no lock itself, so the timer callback does.
      Lock lock(*client->mutex_);
      client->RequestStub();
    });
    return;
  }
  OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: got stub to %s", endpoint_.c_str());
  store_stub_ = *stub;
  Weak self = weak_from_this();
  // The stream id is captured so that a later report can be matched with the stub it belongs to.
  const boost::uuids::uuid stream = store_stub_->stream_id();
  // Registered before moving on, so that a stream which dies while the ops or health stub is being
  // fetched is noticed too.
  store_stub_->SetOnStreamDown([self, stream](rpc::CloseReason reason) { OnRpcStreamDown_(self, stream, reason); });
  ChangeState(REQUEST_OPS_STUB);
  // Writes need only this stub: those queued meanwhile go now rather than
  // waiting for the other two stubs.
  SendModifyRequest();
}

void VelkDbClient::SetOpsStub(const boost::optional<VelkDbOps::Stub>& stub, rpc::StubCreationStatus status) {
  Lock lock(*mutex_);
  // An answer can arrive after the stream went down and the client returned to CONNECTING. Taking
  // it would move on to the health stub without a store stub.
  if (state_ != REQUEST_OPS_STUB) {
    OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: not in REQUEST_OPS_STUB state. Ignoring SetOpsStub callback");
    return;
  }
  if (status != rpc::StubCreationStatus::CREATED || !stub) {
    ScheduleStubRetry("VelkDbClient: failed to get ops stub to %s, retrying in %li ms...", false,
                      [](const Weak& self) {
                        auto client = self.lock();
                        if (!client) {
                          OZN_VELKDBC_LOG(OZN_DEBUG).put(
                              "VelkDbClient::RequestOpsStub: ignoring callback, client is already destroyed");
                          return;
                        }
                        Lock lock(*client->mutex_);
                        // The state is checked again because it may have changed while the timer
                        // was waiting for the mutex.
                        if (client->state_ == REQUEST_OPS_STUB) client->RequestOpsStub();
                      });
    return;
  }
  OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: got ops stub to %s", endpoint_.c_str());
  ops_stub_ = *stub;
  ChangeState(REQUEST_DAEMON_HEALTH_STUB);
}

void VelkDbClient::SetDaemonHealthStub(const boost::optional<DaemonHealth::Stub>& stub,
                                       rpc::StubCreationStatus status) {
  Lock lock(*mutex_);
  // As for the ops stub: a late answer to a request of an earlier connection must not lead to
  // CONNECTED.
  if (state_ != REQUEST_DAEMON_HEALTH_STUB) {
    OZN_VELKDBC_LOG(OZN_DEBUG).put(
        "VelkDbClient: not in REQUEST_DAEMON_HEALTH_STUB state. Ignoring SetDaemonHealthStub callback");
    return;
  }
  if (status != rpc::StubCreationStatus::CREATED || !stub) {
    ScheduleStubRetry("VelkDbClient: failed to get daemon health stub to %s, retrying in %li ms...", false,
                      [](const Weak& self) {
                        auto client = self.lock();
                        if (!client) {
                          OZN_VELKDBC_LOG(OZN_DEBUG).put(
                              "VelkDbClient::RequestDaemonHealthStub: ignoring callback, client is already destroyed");
                          return;
                        }
                        Lock lock(*client->mutex_);
                        if (client->state_ == REQUEST_DAEMON_HEALTH_STUB) client->RequestDaemonHealthStub();
                      });
    return;
  }
  OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient: got daemon health stub to %s", endpoint_.c_str());
  health_stub_ = *stub;
  // All stubs are held now; entering CONNECTED starts the schema check or finishes the connection
  // within this callback.
  ChangeState(CONNECTED);
}

// Set on the store stub alone; the ops and health stubs have no such report and are dropped
// together with it. Static with a weak reference, as the report may come after the client is gone.
void VelkDbClient::OnRpcStreamDown_(const Weak& self, const boost::uuids::uuid& stream, rpc::CloseReason reason) {
  auto client = self.lock();
  if (!client) {
    OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient is already destroyed");
    return;
  }
  Lock lock(*client->mutex_);
  OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient::OnRpcStreamDown: %s", rpc::CloseReasonToCStr(reason));
  // Only the stub held can go down; a late report of an older one is stale.
  if (!client->store_stub_ || client->store_stub_->stream_id() != stream) return;
  // Runs on to CONNECTING, so a new stub request is already out when this returns.
  client->ChangeState(DISCONNECTED);
}

// The callback is called at once, under the mutex, with whether the store stub is held. That can
// be true before the connection is finished: one registered in REQUEST_OPS_STUB hears true now and
// true again from FinishConnection, so a repeated true has to be expected.
void VelkDbClient::AddChannelStatusCallback(const ChannelStatusCallback& cb) {
  Lock lock(*mutex_);
  channel_status_callbacks_.push_back(cb);
  cb(static_cast<bool>(store_stub_));
}

// Runs under the mutex. As it is recursive, a callback may call the client from the same thread,
// but one that waits for another thread which needs the client would hang.
void VelkDbClient::NotifyChannelStatus(bool up) {
  // A callback may register further callbacks; they hear the next change.
  std::vector<ChannelStatusCallback> callbacks = channel_status_callbacks_;
  for (const auto& cb : callbacks) cb(up);
}

// False means that no ops stub is held and `cb` will not run; otherwise it runs when the call
// ends.
bool VelkDbClient::GetServerSchemaVersion(const SchemaVersionCallback& cb) {
  Lock lock(*mutex_);
  if (!ops_stub_) return false;
  ops_stub_->GetSchemaVersion(context_, GetSchemaVersionRequestMsg(), new SchemaVersionObserver(cb));
  return true;
}

// The status is not looked at: a failed call stores an empty version. That sorts below "1.0", so
// types with such a minimum are then held back.
void VelkDbClient::VelkDbServerSchemaVersionHandler(const std::string& version, const Status&) {
  Lock lock(*mutex_);
  OZN_VELKDBC_LOG(OZN_INFO).put("Got VelkDb Server schema version %s", version.c_str());
  server_schema_version_ = version;
  // Only the first of answer and time-out finishes the connection.
  bool pending = static_cast<bool>(schema_version_timer_);
  schema_version_timer_.reset();
  // After a time-out the timer is gone, so a late answer replaces the stored version but does not
  // open the monitors a second time.
  if (pending && state_ == CONNECTED) FinishConnection();
}

void VelkDbClient::GetServerSchemaVersionTimeoutHandler() {
  Lock lock(*mutex_);
  // The answer may have been handled while this callback was waiting for the mutex.
  if (!schema_version_timer_) return;
  OZN_VELKDBC_LOG(OZN_INFO).put("Timeout on server schema version request");
  schema_version_timer_.reset();
  // "0" sorts below a minimum such as "1.0", so types with that constraint are held back while
  // types without one go through.
  server_schema_version_ = "0";
  if (state_ == CONNECTED) FinishConnection();
}

// The first constraint of a type stays: a second one returns false and changes neither the version
// nor the callback.
bool VelkDbClient::SetVersionConstraint(ObjectType type, const std::string& min_version,
                                        const OnVersionMismatch& on_mismatch) {
  Lock lock(*mutex_);
  if (!version_constraints_.emplace(type, std::make_pair(min_version, on_mismatch)).second) {
    OZN_VELKDBC_LOG(OZN_DEBUG).put("Object type %s already inserted to version constraint map",
                                   TypeName(type).c_str());
    return false;
  }
  return true;
}

// Types without a constraint pass. With server version "3.0.0" a minimum of "3.0" passes, as both
// compare equal, while "3.1" fails. The mismatch callback runs at each failed check, so once per
// filtered operation and again at each monitor set-up.
bool VelkDbClient::CheckVersionConstraint(ObjectType type) {
  Lock lock(*mutex_);
  auto it = version_constraints_.find(type);
  if (it == version_constraints_.end()) return true;
  if (CompareVersions(server_schema_version_, it->second.first) >= 0) return true;
  OZN_VELKDBC_LOG(OZN_INFO).put("Version check fails for object %s, server schema version = %s,object version = %s",
                                TypeName(type).c_str(), server_schema_version_.c_str(), it->second.first.c_str());
  OnVersionMismatch on_mismatch = it->second.second;
  if (on_mismatch) on_mismatch(type);
  return false;
}

// ---------------------------------------------------------------------------
// Writes.

void VelkDbClient::SetProcessExit(ProcessExit exit) {
  // An empty function restores the default, since calling an empty hook would throw instead of
  // ending the process.
  ProcessExitHook() = exit ? std::move(exit) : ProcessExit(&DefaultProcessExit);
}

// _Exit runs no atexit handlers and no static destructors, which could otherwise race with threads
// still at work. It need not flush stdio either, so that is done first.
void VelkDbClient::DefaultProcessExit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void VelkDbClient::Modify(const std::vector<ModifyRequestMsg>& requests, const DoneCallback& done) {
  Modify(std::vector<ModifyRequestMsg>(requests), done);
}

// The rvalue form moves the requests into the queue. The callback takes the slot without a status;
// ModifyWithStatus fills the other one.
void VelkDbClient::Modify(std::vector<ModifyRequestMsg>&& requests, const DoneCallback& done) {
  EnqueueModification(std::move(requests), ModifyDone{done, nullptr});
}

// The callback runs when the batch has been accepted, like that of Modify, but is given the
// status.
void VelkDbClient::ModifyWithStatus(const std::vector<ModifyRequestMsg>& requests, const StatusDoneCallback& done) {
  EnqueueModification(requests, ModifyDone{nullptr, done});
}

// Queues first and then tries to send, so the call works in any connection state. While a batch is
// out or no stub is held the entry just waits, and a later send merges it.
void VelkDbClient::EnqueueModification(std::vector<ModifyRequestMsg> requests, ModifyDone done) {
  Lock lock(*mutex_);
  PendingModification entry;
  entry.requests = std::move(requests);
  entry.done.push_back(std::move(done));
  pending_modification_requests_.push_back(std::move(entry));
  ++*pending_gauge_;
  SendModifyRequest();
}

// A batch in flight still counts as pending, so true means that nothing is waiting for a send or
// an answer.
bool VelkDbClient::IsPendingModificationReqEmpty() {
  Lock lock(*mutex_);
  return pending_modification_requests_.empty();
}

// Merges the whole queue into its front entry and streams that as one Modify call. It does nothing
// without a store stub or while the front is in flight, which keeps one batch out at a time and
// the writes in order. If entries of 2, 1 and 3 requests gathered meanwhile, they go as one entry
// of 6 requests with 3 callbacks. Callers hold the mutex.
void VelkDbClient::SendModifyRequest() {
  if (pending_modification_requests_.empty() || !store_stub_) return;
  PendingModification& first = pending_modification_requests_.front();
  if (first.sent) return;
  // A send before the back-off ends makes the timer's send a no-op.
  modify_retry_timer_.reset();
  // Marked before the version check: a mismatch callback that calls Modify comes back here and
  // must find the front entry taken.
  first.sent = true;
  // Grown once: the queue may hold every call made while the last batch was out.
  size_t requests = first.requests.size(), callbacks = first.done.size();
  for (auto it = std::next(pending_modification_requests_.begin()); it != pending_modification_requests_.end(); ++it) {
    requests += it->requests.size();
    callbacks += it->done.size();
  }
  first.requests.reserve(requests);
  first.done.reserve(callbacks);
  for (auto it = std::next(pending_modification_requests_.begin()); it != pending_modification_requests_.end();) {
    // Appended in queue order, so a later write to the same object still follows the earlier one.
    first.requests.insert(first.requests.end(), std::make_move_iterator(it->requests.begin()),
                          std::make_move_iterator(it->requests.end()));
    first.done.insert(first.done.end(), std::make_move_iterator(it->done.begin()),
                      std::make_move_iterator(it->done.end()));
    it = pending_modification_requests_.erase(it);
  }
  // The gauge counts queue entries, not requests, and the merge has left one.
  pending_gauge_->update(pending_modification_requests_.size());
  if (check_schema_version_) {
    // Edits the stored batch itself, so a later resend does not carry the removed operations
    // either.
    ModifyMsgVersionCheck(&first.requests);
    if (first.requests.empty()) {
      // The server accepted nothing, so no done callback may claim it did.
      pending_modification_requests_.pop_front();
      --*pending_gauge_;
      return;
    }
  }
  OZN_VELKDBC_LOG(OZN_DEBUG).put("Sending modification %s to VelkDb", first.requests.front().ShortDebugString().c_str());
  // Not freed here: the observer deletes itself when the call ends.
  auto* observer = new ModifyResponseObserver(weak_from_this());
  auto handle = store_stub_->Modify(context_, observer);
  // The last request carries the end of the stream: one frame less a call.
  const size_t ends = first.requests.empty() ? 0 : first.requests.size() - 1;
  // Stops as soon as the call has a status, since it has ended and takes no more messages. For 3
  // requests `ends` is 2: requests 0 and 1 go through Next and request 2 through Last.
  for (size_t i = 0; i < ends && !handle->status().is_set(); ++i) handle->writer()->Next(first.requests[i]);
  // Nothing is settled here: the status reaches the batch through the observer and OnModifyStatus.
  if (handle->status().is_set()) return;
  if (first.requests.empty()) {
    handle->writer()->Done();
  } else {
    handle->writer()->Last(first.requests[ends]);
  }
}

// Cuts operations on types the server is too old for and then requests left without operations. If
// CONTAINER needs "4.0" and the server has "3.0.0", a request with a PROFILE and a CONTAINER put
// keeps the first; a request with the CONTAINER put alone disappears.
void VelkDbClient::ModifyMsgVersionCheck(std::vector<ModifyRequestMsg>* requests) {
  for (auto request = requests->begin(); request != requests->end();) {
    auto* ops = request->mutable_modify();
    for (int i = 0; i < ops->size();) {
      const ModifyMsg& op = ops->Get(i);
      // Stays so for an operation without an object, which then passes unless a constraint was set
      // for this value itself.
      ObjectType type = talvor::ozn::velkdb::INVALID_OBJECT_TYPE;
      if (op.has_put()) {
        if (op.put().has_object()) type = op.put().object().object_type();
      } else if (op.has_delete_()) {
        if (op.delete_().has_object()) type = op.delete_().object().object_type();
      } else if (op.has_copy()) {
        if (op.copy().has_object()) type = op.copy().object().object_type();
      } else if (op.has_flush()) {
        type = op.flush().object_type();
      } else if (op.has_patch()) {
        type = op.patch().object_type();
      }
      if (!CheckVersionConstraint(type)) {
        OZN_VELKDBC_LOG(OZN_DEBUG).put("Removing object type %s from Modify due to version mismatch of object",
                                       TypeName(type).c_str());
        RemoveAt(ops, i);
      } else {
        ++i;
      }
    }
    // erase() returns the request that follows, so the loop goes on without skipping one.
    request = ops->empty() ? requests->erase(request) : std::next(request);
  }
}

// Settles the batch in flight, with the mutex held by the observer. Success removes it and runs
// its callbacks, a refusal of the request itself ends the process, and other errors leave it at
// the front so that it is resent before later writes.
void VelkDbClient::OnModifyStatus(const Status& status) {
  if (pending_modification_requests_.empty() || !pending_modification_requests_.front().sent) {
    // The batch was dropped meanwhile (a VDb purge cannot touch a sent one,
    // so this is a call of a former client state); nothing to settle.
    return;
  }
  PendingModification& first = pending_modification_requests_.front();
  if (status.ok()) {
    OZN_VELKDBC_LOG(OZN_DEBUG).put("Successfully modified %s, removing from pending_modification_requests",
                                   first.requests.empty() ? "" : first.requests.front().ShortDebugString().c_str());
    // The callbacks are moved out and the entry removed before they run: one that calls Modify
    // then finds no sent batch in its way and can send at once.
    const std::vector<ModifyDone> done = std::move(first.done);
    pending_modification_requests_.pop_front();
    --*pending_gauge_;
    modify_retry_policy_ = RetryPolicy(std::chrono::milliseconds(kMaxRetryDelayMs));
    for (const ModifyDone& cb : done) {
      // An entry fills one of the two slots; where the caller passed an empty callback, neither
      // runs.
      if (cb.answered) {
        cb.answered(status);
      } else if (cb.accepted) {
        cb.accepted();
      }
    }
    // Does nothing if a callback's own Modify has already sent the queue.
    SendModifyRequest();
    return;
  }
  if (!first.requests.empty()) {
    OZN_VELKDBC_LOG(OZN_INFO).put("Failed to modify %s. Server returned an error status %s.Changing send status to false",
                                  first.requests.front().ShortDebugString().c_str(), status.ToString().c_str());
    // The batch keeps its place and its callbacks; the next send merges later entries in behind
    // it.
    first.sent = false;
  } else {
    OZN_VELKDBC_LOG(OZN_INFO).put("Modify request is empty. Server returned an error status %s.Canceling the request.",
                                  status.ToString().c_str());
    pending_modification_requests_.pop_front();
    --*pending_gauge_;
  }
  if (status.code == Status::INVALID_ARGUMENT || status.code == Status::NOT_FOUND ||
      status.code == Status::PERMISSION_DENIED || status.code == Status::UNAUTHENTICATED) {
    // The batch carries every module's writes: dropping it would leave the
    // agent's view and the store's apart for good, and a resend can only
    // be refused again.
    OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put(
        "Server reported error due to invalid client request, unrecoverable on client!");
    // The default hook does not return. With one that does, the batch stays queued and no resend
    // is started from here.
    ProcessExitHook()(1);
    return;
  }
  if (status.code != Status::COMMUNICATION_ERROR) {
    // The server answered: resend at once, with what was queued meanwhile.
    SendModifyRequest();
    return;
  }
  // A lost stream is resent by the next connection. Should the client hold
  // the store stub again already (the reconnection finished before this
  // status came), nothing else would send it: the back-off timer does, so
  // that a channel still failing is not hammered.
  if (store_stub_) ScheduleModifyResend();
}

void VelkDbClient::ScheduleModifyResend() {
  // One timer at a time: a second failure report must not push back a resend that is already
  // planned.
  if (modify_retry_timer_ || pending_modification_requests_.empty()) return;
  int64_t delay = modify_retry_policy_.NextDelay();
  OZN_VELKDBC_LOG(OZN_DEBUG).put("Resending pending modifications in %li ms", static_cast<long>(delay));
  Weak self = weak_from_this();
  modify_retry_timer_ = timers_.Schedule(std::chrono::milliseconds(delay), [self] {
    auto client = self.lock();
    if (!client) return;
    Lock lock(*client->mutex_);
    // Cleared here as well as in SendModifyRequest, which returns early when no stub is held. A
    // handle left set would keep ScheduleModifyResend from planning another resend.
    client->modify_retry_timer_.reset();
    client->SendModifyRequest();
  });
}

// ---------------------------------------------------------------------------
// Monitors.

bool VelkDbClient::HasSessionOrDefault(uint16_t vdb_id) {
  // VDb 1 passes without a session, so callbacks and statements can be stored before the client is
  // started; other VDbs need AddMonitorSession first.
  if (vdb_id != 1 && monitor_sessions_.find(vdb_id) == monitor_sessions_.end()) {
    OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("Unable to find monitor session for vdb_id %u", vdb_id);
    return false;
  }
  return true;
}

// Keyed by VDb and module. A registration alone brings no updates: ConfigureMonitor has to enter
// the module for an object type. `on_update` is called unchecked and must hold a function, while
// `on_transaction_end` may be empty.
bool VelkDbClient::RegisterMonitorCallback(uint32_t module_id, const UpdateCallback& on_update,
                                           const TransactionEndCallback& on_transaction_end, uint16_t vdb_id) {
  Lock lock(*mutex_);
  if (!HasSessionOrDefault(vdb_id)) return false;
  if (!update_callbacks_[vdb_id].emplace(module_id, on_update).second) {
    OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient already has a callback registered formodule_id: %u", module_id);
    return false;
  }
  if (!transaction_end_callbacks_[vdb_id].emplace(module_id, on_transaction_end).second) {
    OZN_VELKDBC_LOG(OZN_DEBUG).put("VelkDbClient already has a barrier callbackregistered for module_id: %u",
                                   module_id);
    return false;
  }
  return true;
}

// Creates the session if there is none. An existing one keeps its generation and back-off, so
// repeated ends wait longer each time although the id is new.
void VelkDbClient::GenerateMonitorId(uint16_t vdb_id) {
  MonitorSession& session = monitor_sessions_[vdb_id];
  session.id = NewMonitorId();
}

bool VelkDbClient::AddMonitorSession(uint16_t vdb_id) {
  Lock lock(*mutex_);
  if (monitor_sessions_.count(vdb_id)) {
    OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("An existing monitor session for vdb_id %u already exists", vdb_id);
    return false;
  }
  GenerateMonitorId(vdb_id);
  // Without a stub the session is just recorded, and SetupMonitors opens it when the connection is
  // finished.
  if (store_stub_) SetupMonitor(vdb_id);
  return true;
}

// Drops everything stored for the VDb, statements and callbacks included, so a session added later
// for the same VDb starts empty.
bool VelkDbClient::RemoveMonitorSession(uint16_t vdb_id) {
  Lock lock(*mutex_);
  auto it = monitor_sessions_.find(vdb_id);
  if (it == monitor_sessions_.end()) {
    OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("Unable to find monitor session for vdb_id %u", vdb_id);
    return false;
  }
  // Ending the call closes the server's monitor; its late status is ignored.
  auto call = it->second.call;
  monitor_sessions_.erase(it);
  update_callbacks_.erase(vdb_id);
  transaction_end_callbacks_.erase(vdb_id);
  monitor_statements_.erase(vdb_id);
  monitored_types_.erase(vdb_id);
  notified_modules_.erase(vdb_id);
  // Comes after the erasure: a status delivered from within Cancel finds no session and changes
  // nothing.
  if (call) call->Cancel();
  return true;
}

bool VelkDbClient::EnableMonitorSessionCreation() {
  Lock lock(*mutex_);
  if (monitor_session_creation_enabled_) return true;
  // The flag stays off in this case, so the caller has to ask again once connected.
  if (!AllStubsHeld()) return false;
  monitor_session_creation_enabled_ = true;
  SetupMonitors();
  return true;
}

void VelkDbClient::SetupMonitors() {
  // A default session is made only while there is none at all: if VDb 3 was added before
  // connecting, VDb 1 does not get one here.
  if (monitor_sessions_.empty() && create_default_session_) GenerateMonitorId(1);
  // The keys are copied first because SetupMonitor can run mismatch callbacks, and those may
  // change the session map.
  std::vector<uint16_t> vdbs;
  for (const auto& [vdb, session] : monitor_sessions_) vdbs.push_back(vdb);
  for (uint16_t vdb : vdbs) {
    // A fresh connection starts the set-up back-off again.
    monitor_sessions_[vdb].retry_policy = RetryPolicy(std::chrono::milliseconds(kMaxRetryDelayMs));
    SetupMonitor(vdb);
  }
}

// Opens the session's monitor with all of its stored statements, so one call restores the whole
// subscription after a reconnection. It does nothing if the session or the store stub is gone.
void VelkDbClient::SetupMonitor(uint16_t vdb_id) {
  auto it = monitor_sessions_.find(vdb_id);
  if (it == monitor_sessions_.end() || !store_stub_) return;
  MonitorSession& session = it->second;
  // This set-up replaces a planned one; otherwise the timer would soon do the work again.
  session.retry_timer.reset();
  MonitorRequestMsg request;
  request.set_monitor_request_id(session.id);
  request.set_vdb_id(vdb_id);
  auto statements = monitor_statements_.find(vdb_id);
  if (statements != monitor_statements_.end()) {
    for (const auto& [type, bytes] : statements->second) {
      if (check_schema_version_ && !CheckVersionConstraint(static_cast<ObjectType>(type))) {
        OZN_VELKDBC_LOG(OZN_DEBUG).put("Removing object type %s from Monitor due to version mismatch of object",
                                       TypeName(type).c_str());
        // Left out of this request but still stored, so a later connection to a newer server can
        // include it.
        continue;
      }
      request.add_statement()->ParseFromString(bytes);
    }
  }
  // One call per session: a former one still open would hold the same id.
  if (session.call) session.call->Cancel();
  // Raised before the call is made, so that whatever the former call still delivers no longer
  // matches.
  uint64_t generation = ++session.generation;
  session.call = store_stub_->Monitor(context_, request,
                                      new MonitorResponseObserver(weak_from_this(), vdb_id, generation));
}

void VelkDbClient::ScheduleMonitorSetup(uint16_t vdb_id) {
  auto it = monitor_sessions_.find(vdb_id);
  if (it == monitor_sessions_.end() || !store_stub_) return;
  MonitorSession& session = it->second;
  // The policy belongs to the session: a VDb whose monitor keeps ending does not slow down the
  // others.
  int64_t delay = session.retry_policy.NextDelay();
  OZN_VELKDBC_LOG(OZN_DEBUG).put("Setting up the monitor of vdb_id %u again in %li ms", vdb_id,
                                 static_cast<long>(delay));
  Weak self = weak_from_this();
  uint64_t generation = session.generation;
  session.retry_timer = timers_.Schedule(std::chrono::milliseconds(delay), [self, vdb_id, generation] {
    auto client = self.lock();
    if (!client) return;
    Lock lock(*client->mutex_);
    auto it = client->monitor_sessions_.find(vdb_id);
    // If a reconnection has set the monitor up meanwhile, the generation has moved on and this
    // timer must not replace the running call.
    if (it == client->monitor_sessions_.end() || it->second.generation != generation) return;
    client->SetupMonitor(vdb_id);
  });
}

// Hands out the updates and, at a transaction end, calls the modules that heard something since
// the last one. The set is kept between messages: a PROFILE for modules 1 and 2 without an end,
// then a CONTAINER for module 1 with one, gives both modules the end.
void VelkDbClient::OnMonitorResponse(uint16_t vdb_id, uint64_t generation, const MonitorResponseMsg& message) {
  auto session = monitor_sessions_.find(vdb_id);
  if (session == monitor_sessions_.end() || session->second.generation != generation) return;
  OZN_VELKDBC_LOG(OZN_DEBUG).put("Received a monitor response: %s", message.ShortDebugString().c_str());
  for (const auto& update : message.object()) NotifyModules(vdb_id, update);
  if (message.has_transaction() && message.transaction().transaction_end()) {
    auto notified = notified_modules_.find(vdb_id);
    if (notified == notified_modules_.end() || !transaction_end_callbacks_.count(vdb_id)) return;
    // Taken out before the callbacks run, so that updates of the next transaction start with an
    // empty set.
    std::set<uint32_t> modules = std::move(notified->second);
    notified_modules_.erase(notified);
    for (uint32_t module : modules) {
      // Looked up again for each module, because a callback may remove the session and its tables
      // with it.
      auto callbacks = transaction_end_callbacks_.find(vdb_id);
      if (callbacks == transaction_end_callbacks_.end()) break;
      auto cb = callbacks->second.find(module);
      if (cb == callbacks->second.end() || !cb->second) continue;
      // Called through a copy: a callback that removes its own entry would otherwise destroy the
      // function while it is running.
      TransactionEndCallback call = cb->second;
      call();
    }
  }
}

// Updates of a type no module has asked for are dropped. The others go to the modules in ascending
// id order, which is the order of the set.
void VelkDbClient::NotifyModules(uint16_t vdb_id, const MonitorUpdateMsg& update) {
  auto types = monitored_types_.find(vdb_id);
  if (types == monitored_types_.end()) return;
  auto modules = types->second.find(update.object_type());
  if (modules == types->second.end()) return;
  // Callbacks may change the tables; work on a copy of the module set.
  std::set<uint32_t> targets = modules->second;
  for (uint32_t module : targets) {
    auto callbacks = update_callbacks_.find(vdb_id);
    if (callbacks == update_callbacks_.end()) return;
    auto cb = callbacks->second.find(module);
    if (cb == callbacks->second.end()) continue;
    UpdateCallback call = cb->second;
    // Entered before the call: if the callback removes the session, an entry made afterwards would
    // bring back notified modules for a VDb that is gone.
    notified_modules_[vdb_id].insert(module);
    call(update);
  }
}

namespace {

// The store's text for a monitor id in use ends so.
bool NamesMonitorIdInUse(const std::string& text) {
  static constexpr std::string_view kInUse = "' already exists";
  // The id stands in front of this text, so the end is compared. The length is checked first
  // because the subtraction would wrap around for a shorter text. "... monitor_id 'abc' already
  // exists" matches, "Invalid op_msg while decoding WhereMsg" does not.
  return text.size() >= kInUse.size() && text.compare(text.size() - kInUse.size(), kInUse.size(), kInUse) == 0;
}

}  // namespace

// Decides by the code whether the session gets a new monitor now, waits for the next connection or
// goes away. Ends of a replaced call are dropped by the generation check.
void VelkDbClient::OnMonitorStatus(uint16_t vdb_id, uint64_t generation, const Status& status) {
  auto session = monitor_sessions_.find(vdb_id);
  if (session == monitor_sessions_.end() || session->second.generation != generation) return;
  // The call is over; a handle kept here would make the next set-up cancel it.
  session->second.call.reset();
  switch (status.code) {
    case Status::INVALID_ARGUMENT:
      // The store refuses statements with this code too: only an id in use
      // takes a new one, a refused statement would be refused again.
      if (!NamesMonitorIdInUse(status.message)) {
        OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("Monitor of vdb_id %u ended with %s", vdb_id,
                                                      status.ToString().c_str());
        break;
      }
      OZN_VELKDBC_LOG(OZN_INFO).put("Monitor of vdb_id %u ended with %s; setting it up with a new id", vdb_id,
                                    status.ToString().c_str());
      GenerateMonitorId(vdb_id);
      ScheduleMonitorSetup(vdb_id);
      break;
    case Status::ABORTED:
      // Erases the session `session` points to, so it must not be used after this.
      RemoveMonitorSession(vdb_id);
      break;
    case Status::INTERNAL:
      OZN_VELKDBC_LOG(OZN_INFO).put("Monitor of vdb_id %u ended with %s; setting it up with a new id", vdb_id,
                                    status.ToString().c_str());
      // The connection itself stays up. Listeners are told down and then up so that what they do
      // on a reconnection also happens for the restarted monitor.
      NotifyChannelStatus(false);
      NotifyChannelStatus(true);
      GenerateMonitorId(vdb_id);
      ScheduleMonitorSetup(vdb_id);
      break;
    case Status::COMMUNICATION_ERROR:
    case Status::CANCELED:
      // A lost stream comes back with the reconnection.
      break;
    default:
      // Refused statements: set up again with the next connection only.
      OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("Monitor of vdb_id %u ended with %s", vdb_id,
                                                    status.ToString().c_str());
      break;
  }
}

// Uses the store stub unchecked, so callers test AllStubsHeld() first. The request is sent under
// the current id of the session.
void VelkDbClient::SendMonitorConfiguration(ConfigureMonitorRequestMsg* request, uint16_t vdb_id) {
  auto session = monitor_sessions_.find(vdb_id);
  // Without a session there is no monitor to configure; its set-up will
  // carry the stored statements.
  if (session == monitor_sessions_.end()) return;
  request->set_monitor_request_id(session->second.id);
  request->set_vdb_id(vdb_id);
  store_stub_->ConfigureMonitor(context_, *request, new ConfigureMonitorResponseObserver);
}

// Several modules share one statement per type and VDb, and the store hears just of the first
// module to add it and the last to remove it. Removals come first, so one call can swap a
// statement: take out the old PROFILE and add a different one, provided no other module still
// holds the old.
bool VelkDbClient::ConfigureMonitor(const std::vector<MonitorStatementMsg>& add,
                                    const std::vector<MonitorStatementMsg>& remove, uint32_t module_id,
                                    uint16_t vdb_id) {
  Lock lock(*mutex_);
  if (!HasSessionOrDefault(vdb_id)) return false;
  ConfigureMonitorRequestMsg request;
  for (const auto& statement : remove) {
    if (!statement.has_object()) {
      OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("MonitorStatementMsg is missing StatementMsg");
      return false;
    }
    const int type = statement.object().object_type();
    const std::string type_name = TypeName(type);
    auto statements = monitor_statements_.find(vdb_id);
    if (statements == monitor_statements_.end()) {
      OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("No existing monitor found for the given vdb_id %u", vdb_id);
      return false;
    }
    auto stored = statements->second.find(type);
    if (stored == statements->second.end()) {
      OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("No existing monitor found for the given object type: %s",
                                                    type_name.c_str());
      return false;
    }
    // Compared as serialized bytes: a statement has to be removed in the same form in which it was
    // added.
    if (stored->second != statement.SerializeAsString()) {
      OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put(
          "MonitorStatementMsg for object_type: %s does not match any existing monitor", type_name.c_str());
      return false;
    }
    auto types = monitored_types_.find(vdb_id);
    if (types == monitored_types_.end()) {
      OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("No module ids found for the given vdb_id %u", vdb_id);
      return false;
    }
    auto modules = types->second.find(type);
    if (modules == types->second.end()) {
      OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("No module ids associated with the given object type: %s",
                                                    type_name.c_str());
      return false;
    }
    if (!modules->second.count(module_id)) {
      OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("No module id %u associated with the given object type: %s",
                                                    module_id, type_name.c_str());
      return false;
    }
    modules->second.erase(module_id);
    if (modules->second.empty()) {
      statements->second.erase(stored);
      // Empty inner tables are erased, so an entry for a VDb means that it has at least one
      // statement.
      if (statements->second.empty()) monitor_statements_.erase(statements);
      types->second.erase(modules);
      if (types->second.empty()) monitored_types_.erase(types);
      *request.add_delete_statement() = statement;
    }
  }
  for (const auto& statement : add) {
    if (!statement.has_object()) {
      OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("MonitorStatementMsg is missing StatementMsg");
      return false;
    }
    const int type = statement.object().object_type();
    const std::string bytes = statement.SerializeAsString();
    auto& statements = monitor_statements_[vdb_id];
    auto stored = statements.find(type);
    if (stored != statements.end()) {
      // A different statement is refused, as it would change what the modules already on this type
      // receive.
      if (stored->second != bytes) {
        OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put(
            "An existing monitor for the object type: %s with different MonitorStatementMsg already exists",
            TypeName(type).c_str());
        return false;
      }
    } else {
      statements.emplace(type, bytes);
      *request.add_add_statement() = statement;
    }
    // Done even when the statement was already stored: this is what routes the type's updates to
    // the module. A repeat for the same module changes nothing.
    monitored_types_[vdb_id][type].insert(module_id);
  }
  // In other cases the change stays in the tables, and SetupMonitor sends it when the monitor is
  // opened.
  if (AllStubsHeld() && monitor_session_creation_enabled_ &&
      (request.add_statement_size() > 0 || request.delete_statement_size() > 0)) {
    SendMonitorConfiguration(&request, vdb_id);
  }
  return true;
}

// Edits where clauses on copies and stores them after all updates have passed, so a false return
// leaves the statements untouched and sends nothing.
bool VelkDbClient::UpdateMonitor(const std::vector<MonitorStatementUpdateMsg>& updates, uint16_t vdb_id) {
  Lock lock(*mutex_);
  if (!HasSessionOrDefault(vdb_id)) return false;
  auto statements = monitor_statements_.find(vdb_id);
  if (statements == monitor_statements_.end()) {
    OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("No existing monitor found for the given vdb_id %u", vdb_id);
    return false;
  }
  ConfigureMonitorRequestMsg request;
  std::map<int, std::string> edited;
  for (const auto& update : updates) {
    const int type = update.object_type();
    auto stored = statements->second.find(type);
    if (stored == statements->second.end()) {
      OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("Monitor for the object type: %s not found", TypeName(type).c_str());
      return false;
    }
    MonitorStatementMsg statement;
    statement.ParseFromString(stored->second);
    auto* wheres = statement.mutable_object()->mutable_where();
    // Clauses are equal when their serialized bytes are; -1 means not found.
    auto find = [wheres](const WhereMsg& where) {
      const std::string bytes = where.SerializeAsString();
      for (int i = 0; i < wheres->size(); ++i) {
        if (wheres->Get(i).SerializeAsString() == bytes) return i;
      }
      return -1;
    };
    // Deletions come before additions, so one update can delete a clause and add it again without
    // being taken for a duplicate.
    for (const auto& where : update.delete_where()) {
      int i = find(where);
      if (i < 0) {
        OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("Where clause (%s) for the object type: %s not found",
                                                      where.ShortDebugString().c_str(), TypeName(type).c_str());
        return false;
      }
      // The last clause takes the free place: deleting a from a, b, c leaves c, b. If it is the
      // last one itself, the swap changes nothing.
      wheres->SwapElements(i, wheres->size() - 1);
      wheres->RemoveLast();
    }
    for (const auto& where : update.add_where()) {
      if (find(where) >= 0) {
        OZN_VELKDBC_LOG(OZN_ERROR).tag(kErrorTag).put("Existing where clause (%s) for the object type: %s already exists",
                                                      where.ShortDebugString().c_str(), TypeName(type).c_str());
        return false;
      }
      *wheres->Add() = where;
    }
    *request.add_update_statement() = update;
    edited[type] = statement.SerializeAsString();
  }
  for (auto& [type, bytes] : edited) statements->second[type] = std::move(bytes);
  if (AllStubsHeld()) SendMonitorConfiguration(&request, vdb_id);
  return true;
}

// ---------------------------------------------------------------------------
// Reads and VDbs.

bool VelkDbClient::Get(const std::vector<ObjectRequestMsg>& requests, const ObjectsCallback& cb, uint16_t vdb_id) {
  Lock lock(*mutex_);
  // False means that nothing was sent and `cb` will not run. Otherwise it runs when the call ends,
  // with the objects of all messages in the order they came. The other reads below work the same
  // way.
  if (!store_stub_) return false;
  GetRequestMsg request;
  for (const auto& object : requests) *request.add_object() = object;
  // 0 stands for no VDb given and leaves the field unset.
  if (vdb_id != 0) request.set_vdb_id(vdb_id);
  store_stub_->Get(context_, request,
                   NewReadObserver<GetResponseMsg, std::vector<TypedObjectMsg>>(
                       "Received Get response",
                       [](const GetResponseMsg& m, std::vector<TypedObjectMsg>* acc) {
                         acc->insert(acc->end(), m.object().begin(), m.object().end());
                       },
                       cb, std::vector<TypedObjectMsg>()));
  return true;
}

bool VelkDbClient::Query(const StatementMsg& statement, const ObjectsCallback& cb, uint16_t vdb_id) {
  Lock lock(*mutex_);
  if (!store_stub_) return false;
  QueryRequestMsg request;
  *request.mutable_object() = statement;
  if (vdb_id != 0) request.set_vdb_id(vdb_id);
  store_stub_->Query(context_, request,
                     NewReadObserver<QueryResponseMsg, std::vector<TypedObjectMsg>>(
                         "Received Query response",
                         [](const QueryResponseMsg& m, std::vector<TypedObjectMsg>* acc) {
                           acc->insert(acc->end(), m.object().begin(), m.object().end());
                         },
                         cb, std::vector<TypedObjectMsg>()));
  return true;
}

// The id handed to `cb` is 0 if the call ended without an answer, so the status has to be checked
// first.
bool VelkDbClient::CreateVDb(const std::string& vdb_name, const CreateVDbCallback& cb) {
  Lock lock(*mutex_);
  if (!store_stub_) return false;
  CreateVDbRequestMsg request;
  request.set_vdb_name(vdb_name);
  store_stub_->CreateVDb(context_, request,
                         NewReadObserver<CreateVDbResponseMsg, uint32_t>(
                             "Received CreateVDb response",
                             [](const CreateVDbResponseMsg& m, uint32_t* id) { *id = m.vdb_id(); }, cb, 0u));
  return true;
}

bool VelkDbClient::DeleteVDb(const std::string& vdb_name, const StatusCallback& cb, uint16_t vdb_id) {
  Lock lock(*mutex_);
  if (!store_stub_) return false;
  // Queued writes would otherwise follow the delete and name a VDb that is gone. The store is
  // given the name alone, so with id 0 nothing is purged.
  if (vdb_id != 0) PurgeVDbFromPending(vdb_id);
  DeleteVDbRequestMsg request;
  request.set_vdb_name(vdb_name);
  store_stub_->DeleteVDb(context_, request,
                         NewReadObserver<DeleteVDbResponseMsg, int>(
                             "Received DeleteVDb response", [](const DeleteVDbResponseMsg&, int*) {},
                             [cb](int, const Status& status) { cb(status); }, 0));
  return true;
}

bool VelkDbClient::GetVDbId(const std::string& vdb_name, const VDbIdCallback& cb) {
  Lock lock(*mutex_);
  if (!store_stub_) return false;
  GetVDbIdRequestMsg request;
  // With an empty name the request names no VDb at all, rather than one with an empty name.
  if (!vdb_name.empty()) request.add_vdb_name(vdb_name);
  store_stub_->GetVDbId(context_, request,
                        NewReadObserver<GetVDbIdResponseMsg, std::vector<VDbMsg>>(
                            "Received GetVDb response",
                            [](const GetVDbIdResponseMsg& m, std::vector<VDbMsg>* acc) {
                              acc->insert(acc->end(), m.vdb().begin(), m.vdb().end());
                            },
                            cb, std::vector<VDbMsg>()));
  return true;
}

bool VelkDbClient::Echo(const std::string& text, const EchoCallback& cb) {
  Lock lock(*mutex_);
  // Needs the health stub, the last to be fetched, so this can return false while reads and writes
  // already work.
  if (!health_stub_) return false;
  EchoMsg request;
  request.set_msg(text);
  health_stub_->Echo(context_, request,
                     NewReadObserver<EchoMsg, std::string>(
                         "Received Echo response", [](const EchoMsg& m, std::string* acc) { *acc = m.msg(); }, cb,
                         std::string()));
  return true;
}

namespace {

// Takes `vdb` out of a repeated VDb id list: the last element moves into
// its place. True when the list named it.
bool RemoveVDbFromRepeatedField(google::protobuf::RepeatedField<uint32_t>* ids, uint32_t vdb) {
  for (int i = 0; i < ids->size(); ++i) {
    if (ids->Get(i) == vdb) {
      ids->SwapElements(i, ids->size() - 1);
      ids->RemoveLast();
      return true;
    }
  }
  return false;
}

// An empty list stands for VDb 1: [] gives {1}. Duplicates collapse, so [2, 2] gives {2} and a
// size of 1 means a single target.
std::set<uint32_t> UpdateVDbIdsSet(const google::protobuf::RepeatedField<uint32_t>& ids) {
  std::set<uint32_t> set(ids.begin(), ids.end());
  if (set.empty()) set.insert(1);
  return set;
}

}  // namespace

// Takes a VDb out of the writes not yet sent. For VDb 2, a put to [2, 3] becomes one to [3], a put
// to [2] is removed, and a put without a list stays, as it means VDb 1. Requests and entries left
// empty go as well. The caller holds the mutex.
void VelkDbClient::PurgeVDbFromPending(uint16_t vdb_id) {
  const uint32_t d = vdb_id;
  for (auto entry = pending_modification_requests_.begin(); entry != pending_modification_requests_.end();) {
    // A batch in flight has already been handed to its call, so changing it now would not change
    // what the store gets.
    if (entry->sent) {
      ++entry;
      continue;
    }
    for (auto request = entry->requests.begin(); request != entry->requests.end();) {
      auto* ops = request->mutable_modify();
      for (int i = 0; i < ops->size();) {
        ModifyMsg* op = ops->Mutable(i);
        google::protobuf::RepeatedField<uint32_t>* targets = nullptr;
        // The has_ tests come before the mutable_ accessors, because those would create a part
        // that is absent.
        if (op->has_put()) {
          targets = op->mutable_put()->mutable_vdb_id();
        } else if (op->has_delete_()) {
          targets = op->mutable_delete_()->mutable_vdb_id();
        } else if (op->has_flush()) {
          targets = op->mutable_flush()->mutable_vdb_id();
        } else if (op->has_patch()) {
          targets = op->mutable_patch()->mutable_vdb_id();
        } else if (op->has_copy()) {
          // A copy without a source reads from VDb 1. One that reads from the deleted VDb is
          // removed whole, whatever its destinations are.
          const uint32_t source = op->copy().has_src_vdb_id() ? op->copy().src_vdb_id() : 1;
          if (source == d) {
            RemoveAt(ops, i);
            continue;
          }
          targets = op->mutable_copy()->mutable_dst_vdb_id();
        }
        // An operation of another kind names no VDb here and is kept.
        if (!targets) {
          ++i;
          continue;
        }
        std::set<uint32_t> set = UpdateVDbIdsSet(*targets);
        if (!set.count(d)) {
          ++i;
        } else if (set.size() == 1) {
          // The VDb was the sole target. Emptying the list instead would turn the operation into
          // one on VDb 1.
          RemoveAt(ops, i);
        } else {
          RemoveVDbFromRepeatedField(targets, d);
          ++i;
        }
      }
      request = ops->empty() ? entry->requests.erase(request) : std::next(request);
    }
    if (entry->requests.empty()) {
      entry = pending_modification_requests_.erase(entry);
      --*pending_gauge_;
    } else {
      ++entry;
    }
  }
}

}  // namespace ozn::velkdb
