/*
 * Puts two front ends on the profile engine: UPMService reads the configuration store through a
 * client, RawUPMService is fed batches by its caller. Both keep observers in an ObserverTable
 * under the id the engine returned, and the engine calls back with that id. In UPMService, store
 * updates gather in pending_ until a barrier hands them to the engine as one batch, marked as a
 * full synchronisation when it is the first since the channel came up. Observers must be
 * registered before Start, or before the first batch for RawUPMService. Callbacks hold weak
 * references, so one that comes after the front end is gone does nothing.
 */
#include "upm/upm_service.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/endpoint.h"
#include "store/client/velkdb_client.h"
#include "upm/library_log_level.h"
#include "upm/upm_service_impl.h"

namespace ozn::upm {

namespace pb = talvor::ozn::velkdb;

namespace {

// Observers of a front end: read on the thread that delivers batches,
// emptied by Stop. Callbacks are copied out and run without the lock.
class ObserverTable {
 public:
  void Add(uint32_t id, ObserverInfo info) {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_[id] = std::move(info);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.clear();
  }
  bool Empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return observers_.empty();
  }
  template <class F>
  void ForEach(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, info] : observers_) f(info);
  }
  // An id without an entry is dropped silently, which is how Clear silences observers while the
  // engine keeps working. Because the copied callback runs unlocked, it can reach this table again
  // without deadlocking on mutex_.
  void Call(uint32_t id, const std::vector<ProfileUpdate>& updates, bool full_sync) {
    ObserverCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = observers_.find(id);
      if (it == observers_.end()) return;
      callback = it->second.callback;
    }
    if (callback) callback(updates, full_sync);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, ObserverInfo> observers_;
};

pb::MonitorStatementMsg BuildMonitorStatement(pb::ObjectType type) {
  pb::MonitorStatementMsg statement;
  statement.mutable_object()->set_object_type(type);
  statement.set_include_old_values(true);
  return statement;
}

}  // namespace

// Held by shared_ptr so that the callbacks given to the engine and the client can refer to it
// weakly. mutex_ serialises AddProfileMonitor, Start and Stop; synced_, channel_up_ and pending_
// belong to the store callbacks, which do not take it.
class UPMService::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // Moves only forward. A Start that passes the state check and then fails leaves STARTED behind,
  // so it cannot be repeated, while Stop is still accepted.
  enum State : int32_t { CREATED = 0, STARTED = 1, STOPPED = 2 };

  Impl() : engine_(nullptr) {}

  // The engine's callback holds only a weak reference to this object.
  void Init() {
    // shared_from_this() works only once a shared_ptr owns the object, so this cannot be done in
    // the constructor; UPMService calls Init right after make_shared.
    std::weak_ptr<Impl> self = shared_from_this();
    engine_ = std::make_unique<UPMServiceImpl>([self](const std::vector<ProfileUpdate>& updates, bool full_sync,
                                                      uint32_t observer_id) {
      auto impl = self.lock();
      if (!impl) {
        OZN_UPM_LOG(OZN_DEBUG).put("UPMService::UPMServiceImplCB: Ignore callback, impl is already destroyed");
        return;
      }
      impl->observers_.Call(observer_id, updates, full_sync);
    });
  }

  bool AddProfileMonitor(const ObserverCallback& callback, EntityType entity_type,
                         const std::vector<ProfileType>& profile_types, uint16_t vdb_id) {
    if (profile_types.empty()) {
      OZN_UPM_LOG(OZN_WARNING).put("UPMService::AddProfileMonitor: Add empty profile type list");
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != CREATED) {
      OZN_UPM_LOG(OZN_ERROR).tag(kErrorTag).put(
          "UPMService::AddProfileMonitor: UPMService is in ERROR state (Should be called before Start)");
      return false;
    }
    // The first accepted registration fixes the vdb: after vdb 1, a request for vdb 2 is refused,
    // because Start registers its callbacks and statements for a single id. The check comes before
    // anything is stored, so a refused call changes nothing.
    if (vdb_id_ && *vdb_id_ != vdb_id) {
      OZN_UPM_LOG(OZN_ERROR).tag(kErrorTag).put("UPMService:AddProfileMonitor: Trying to monitor 2 vdbs.");
      return false;
    }
    vdb_id_ = vdb_id;
    // The engine hands this id back with its updates, so the table must use the same one as its
    // key.
    uint32_t id = engine_->AddProfileMonitor(entity_type, profile_types);
    observers_.Add(id, ObserverInfo{callback, entity_type, profile_types});
    entity_types_.push_back(entity_type);
    return true;
  }

  // Mode 1 returns the service's own client, mode 0 the caller's if it still exists. The returned
  // shared_ptr keeps the client alive while Start or Stop uses it. A client that was null from the
  // beginning looks the same as one since destroyed.
  std::shared_ptr<velkdb::VelkDbClientInterface> Client(const char* gone_line) {
    if (client_mode_ == 1) return own_client_;
    auto client = given_client_.lock();
    if (!client) {
      OZN_UPM_LOG(OZN_DEBUG).put("%s", gone_line);
    }
    return client;
  }

  // Derives the tables to read from the registered entity types. Ports and VMs together give
  // VM_GROUP_RELATION, ENTITY_GROUP_RELATION, LOG_SWITCH_PORT_CONFIG, PROFILE and CONTAINER; VMs
  // alone leave out the second and third. Only presence is tested, so registering a type twice
  // adds no second statement.
  std::vector<pb::MonitorStatementMsg> GenerateVelkdbMonitorStatement() const {
    auto has = [this](EntityType t) { return std::find(entity_types_.begin(), entity_types_.end(), t) != entity_types_.end(); };
    bool other = false;
    for (EntityType t : entity_types_) other = other || t != ENTITY_VM;
    std::vector<pb::MonitorStatementMsg> statements;
    if (has(ENTITY_VM)) statements.push_back(BuildMonitorStatement(pb::VM_GROUP_RELATION));
    if (other) statements.push_back(BuildMonitorStatement(pb::ENTITY_GROUP_RELATION));
    if (has(ENTITY_LSP)) statements.push_back(BuildMonitorStatement(pb::LOG_SWITCH_PORT_CONFIG));
    if (has(ENTITY_TN)) statements.push_back(BuildMonitorStatement(pb::TRANSPORT_NODE_CONFIG));
    if (has(ENTITY_LRP)) statements.push_back(BuildMonitorStatement(pb::LOG_ROUTER_PORT_CONFIG));
    statements.push_back(BuildMonitorStatement(pb::PROFILE));
    statements.push_back(BuildMonitorStatement(pb::CONTAINER));
    return statements;
  }

  bool Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != CREATED) {
      OZN_UPM_LOG(OZN_ERROR).tag(kErrorTag).put("UPMService::Start: UPMService is in ERROR state");
      return false;
    }
    state_ = STARTED;
    // With nobody to tell, the store is not asked for anything. This counts as success, and
    // statements_ stays empty, so Stop has nothing to withdraw.
    if (observers_.Empty()) {
      OZN_UPM_LOG(OZN_WARNING).put("UPMService::Start: 0 observers registered");
      return true;
    }
    auto client = Client("UPMService::Start: Velkdb client is already destroyed");
    if (!client) return false;
    std::weak_ptr<Impl> self = shared_from_this();
    // Registered before the monitor callbacks because channel_up_ starts false: a barrier that
    // came before the channel was reported up would be passed on as a delta.
    client->AddChannelStatusCallback([self](bool up) {
      auto impl = self.lock();
      if (!impl) {
        OZN_UPM_LOG(OZN_DEBUG).put("UPMService::VelkdbChannelStatusCB: Ignore callback, impl is already destroyed");
        return;
      }
      impl->VelkdbChannelStatusCB(up);
    });
    bool registered = client->RegisterMonitorCallback(
        kModuleId,
        [self](const pb::MonitorUpdateMsg& update) {
          auto impl = self.lock();
          if (!impl) {
            OZN_UPM_LOG(OZN_DEBUG).put("UPMService::VelkdbMonitorUpdateCB: Ignore callback, impl is already destroyed");
            return;
          }
          impl->VelkdbMonitorUpdateCB(update);
        },
        [self] {
          auto impl = self.lock();
          if (!impl) {
            OZN_UPM_LOG(OZN_DEBUG).put("UPMService::VelkdbMonitorBarrierCB: Ignore callback, impl is already destroyed");
            return;
          }
          impl->VelkdbMonitorBarrierCB();
        },
        *vdb_id_);
    if (!registered) {
      OZN_UPM_LOG(OZN_ERROR).tag(kErrorTag).put("UPMService::Start: Velkdb client module id conflict");
      return false;
    }
    // Kept for Stop, which withdraws exactly these.
    statements_ = GenerateVelkdbMonitorStatement();
    if (!client->ConfigureMonitor(statements_, {}, kModuleId, *vdb_id_)) {
      OZN_UPM_LOG(OZN_ERROR).tag(kErrorTag).put("UPMService::Start: Velkdb client configure monitor statement error");
      return false;
    }
    // The service's own client starts only now, with callbacks and statements in place. Starting a
    // client given by the caller is left to the caller.
    if (client_mode_ == 1) own_client_->StartAsync();
    OZN_UPM_LOG(OZN_DEBUG).put("UPMService::Start: UPMService started");
    return true;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != STARTED) {
      OZN_UPM_LOG(OZN_ERROR).tag(kErrorTag).put("UPMService::Stop: UPMService is in ERROR state");
      return;
    }
    state_ = STOPPED;
    auto client = Client("UPMService::Stop: Velkdb client is already destroyed");
    if (!client) return;
    if (!statements_.empty()) {
      // No observer hears anything once Stop has begun.
      observers_.Clear();
      // The reverse of the call in Start: nothing to add, the kept statements to remove.
      client->ConfigureMonitor({}, statements_, kModuleId, *vdb_id_);
    }
    OZN_UPM_LOG(OZN_DEBUG).put("UPMService::Stop: UPMService stopped");
  }

  // Store callbacks: on the store client's thread, under its lock.
  void VelkdbMonitorUpdateCB(const pb::MonitorUpdateMsg& update) {
    if (update.object_type() == pb::INVALID_OBJECT_TYPE) {
      OZN_UPM_LOG(OZN_ERROR).tag(kErrorTag).put("UPMService::VelkdbMonitorUpdateCB: Received INVALID type msg from VelkDB");
      return;
    }
    pending_.push_back(update);
  }

  // Ends a transaction. The sequence up, barrier, barrier, down, up, barrier gives full, delta,
  // full. An empty batch is passed on as well, so a full synchronisation that brought no updates
  // is still announced.
  void VelkdbMonitorBarrierCB() {
    bool full_sync = false;
    if (channel_up_ && !synced_) {
      synced_ = true;
      full_sync = true;
      OZN_UPM_LOG(OZN_DEBUG).put("Velkdb fullsync");
    } else {
      OZN_UPM_LOG(OZN_DEBUG).put("Velkdb delta update");
    }
    std::vector<pb::MonitorUpdateMsg> batch;
    // The swap leaves pending_ empty for the next transaction before the engine runs.
    batch.swap(pending_);
    engine_->OnVelkdbMsgUpdate(batch, full_sync);
  }

  void VelkdbChannelStatusCB(bool up) {
    channel_up_ = up;
    // Only going down resets this, so a repeated report of up does not cause another full
    // synchronisation.
    if (!up) synced_ = false;
    OZN_UPM_LOG(OZN_DEBUG).put("Velkdb channel status turns to %s", up ? "UP" : "DOWN");
  }

  // 0 for a client given by the caller, held weakly so that the service does not prolong its life;
  // 1 for a client the service owns. Only the pointer of the chosen mode is set.
  int32_t client_mode_ = 0;
  std::weak_ptr<velkdb::VelkDbClientInterface> given_client_;
  std::shared_ptr<velkdb::VelkDbClient> own_client_;
  std::vector<pb::MonitorStatementMsg> statements_;
  bool synced_ = false;
  bool channel_up_ = false;
  std::vector<pb::MonitorUpdateMsg> pending_;
  int32_t state_ = CREATED;
  ObserverTable observers_;
  std::vector<EntityType> entity_types_;
  std::unique_ptr<UPMServiceImpl> engine_;
  std::mutex mutex_;
  std::optional<uint16_t> vdb_id_;
};

// A null client is only logged here: registrations still work, and Start fails later if there are
// observers.
UPMService::UPMService(const std::shared_ptr<velkdb::VelkDbClientInterface>& client)
    : impl_(std::make_shared<Impl>()) {
  impl_->Init();
  impl_->client_mode_ = 0;
  impl_->given_client_ = client;
  if (!client) {
    OZN_UPM_LOG(OZN_ERROR).tag(kErrorTag).put("UPMService: Velkdb client is nullptr");
  }
}

UPMService::UPMService(const std::string& client_id, AsioOznProvider& provider, const std::string& endpoint)
    : impl_(std::make_shared<Impl>()) {
  impl_->Init();
  impl_->client_mode_ = 1;
  impl_->own_client_ = std::make_shared<velkdb::VelkDbClient>(client_id, net::Endpoint(endpoint), provider, nullptr,
                                                               true, true, false);
  OZN_UPM_LOG(OZN_INFO).put("UPMService: Initiate new velkdb client %s", client_id.c_str());
}

// Stop is not called here. Callbacks still held by a client that lives on find the weak reference
// expired and return.
UPMService::~UPMService() = default;

bool UPMService::AddProfileMonitor(const ObserverCallback& callback, EntityType entity_type,
                                   const std::vector<ProfileType>& profile_types, uint16_t vdb_id) {
  return impl_->AddProfileMonitor(callback, entity_type, profile_types, vdb_id);
}

bool UPMService::Start() {
  bool started = impl_->Start();
  if (started) {
    OZN_UPM_LOG(OZN_INFO).put("started");
  }
  return started;
}

void UPMService::Stop() {
  impl_->Stop();
  OZN_UPM_LOG(OZN_INFO).put("stopped");
}

// Queries go straight to the engine without looking at state_ or taking mutex_, so they are passed
// on before Start and after Stop too.
bool UPMService::QueryEffectiveProfile(EntityType type, const std::string& id, ProfileType profile_type,
                                       ProfileMsg* out) {
  return impl_->engine_->QueryEffectiveProfile(type, id, profile_type, out);
}

bool UPMService::QueryEffectiveProfile(EntityType type, const std::string& id, std::vector<ProfileMsg>* out) {
  return impl_->engine_->QueryEffectiveProfile(type, id, out);
}

bool UPMService::QueryEffectiveProfile(EntityType type, ProfileType profile_type, std::vector<ProfileUpdate>* out) {
  return impl_->engine_->QueryEffectiveProfile(type, profile_type, out);
}

// ---------------------------------------------------------------------------

class RawUPMService::Impl : public std::enable_shared_from_this<Impl> {
 public:
  void Init() {
    std::weak_ptr<Impl> self = shared_from_this();
    engine_ = std::make_unique<UPMServiceImpl>([self](const std::vector<ProfileUpdate>& updates, bool full_sync,
                                                      uint32_t observer_id) {
      auto impl = self.lock();
      if (!impl) {
        OZN_UPM_LOG(OZN_DEBUG).put("UPMService::UPMServiceImplCB: Ignore callback, impl is already destroyed");
        return;
      }
      impl->observers_.Call(observer_id, updates, full_sync);
    });
  }

  // Closes registration once a batch has arrived. Atomic because OnVelkdbMsgUpdate sets it without
  // taking mutex_.
  std::atomic<bool> received_{false};
  ObserverTable observers_;
  std::unique_ptr<UPMServiceImpl> engine_;
  std::mutex mutex_;
};

RawUPMService::RawUPMService() : impl_(std::make_shared<Impl>()) {
  impl_->Init();
  OZN_UPM_LOG(OZN_INFO).put("RawUPMService: Started");
}

RawUPMService::~RawUPMService() = default;

void RawUPMService::AddProfileMonitor(const ObserverCallback& callback, EntityType entity_type,
                                      const std::vector<ProfileType>& profile_types) {
  if (profile_types.empty()) {
    OZN_UPM_LOG(OZN_WARNING).put("RawUPMService::AddProfileMonitor: Add empty profile type list");
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  if (impl_->received_.load(std::memory_order_seq_cst)) {
    OZN_UPM_LOG(OZN_ERROR).tag(kErrorTag).put("RawUPMService::AddProfileMonitor: UPMService is in ERROR state");
    return;
  }
  uint32_t id = impl_->engine_->AddProfileMonitor(entity_type, profile_types);
  impl_->observers_.Add(id, ObserverInfo{callback, entity_type, profile_types});
}

void RawUPMService::OnVelkdbMsgUpdate(const std::vector<pb::MonitorUpdateMsg>& updates, bool full_sync) {
  // Set before the engine runs, and for an empty batch too, so a registration made from within a
  // callback is already refused.
  impl_->received_.store(true, std::memory_order_seq_cst);
  impl_->engine_->OnVelkdbMsgUpdate(updates, full_sync);
}

bool RawUPMService::QueryEffectiveProfile(EntityType type, const std::string& id, ProfileType profile_type,
                                          ProfileMsg* out) {
  return impl_->engine_->QueryEffectiveProfile(type, id, profile_type, out);
}

bool RawUPMService::QueryEffectiveProfile(EntityType type, const std::string& id, std::vector<ProfileMsg>* out) {
  return impl_->engine_->QueryEffectiveProfile(type, id, out);
}

bool RawUPMService::QueryEffectiveProfile(EntityType type, ProfileType profile_type, std::vector<ProfileUpdate>* out) {
  return impl_->engine_->QueryEffectiveProfile(type, profile_type, out);
}

}  // namespace ozn::upm
