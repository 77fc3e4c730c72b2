/*
 * Feeds store changes to the dispatcher and carries the agent's writes back. On the way in,
 * MonitorUpdateCB decodes updates into pendingBatch_, and MonitorBarrierCB finishes that batch and
 * pushes it on the dispatcher queue. On the way out, the typed writers build a request and pass it
 * through PutMessageList to the write queue, which WriteMessageList empties into the library. The
 * callbacks, Stop and the destructor meet on the mutex in CallbackGuard, where self and stopped_
 * tell a late callback to do nothing. Start comes after construction, and Stop ends both
 * directions.
 */
#include "agents/config/store/velkdb_client.h"

#include <chrono>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/work_group.h"
#include "agents/config/store/decoder.h"
#include "agents/config/store/write_check.h"
#include "rpc/net/endpoint.h"
#include "store/client/velkdb_client.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_serviceinsertion.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_serviceinsertion.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

// The guard is filled in before the client exists, since the client is given a pointer to the
// guard's mutex. Without a provider client_ stays null, which the methods that use it have to
// check.
VelkdbClient::VelkdbClient(std::shared_ptr<DispatchQueue> queue, ozn::AsioOznProvider* provider,
                           const std::string& endpoint)
    : guard_(std::make_shared<CallbackGuard>()), queue_(std::move(queue)), writeQueue_(std::make_shared<WriteQueue>()) {
  guard_->self = this;
  if (provider != nullptr) {
    // The library runs every callback under this mutex, which Stop takes too.
    client_ = std::make_shared<ozn::velkdb::VelkDbClient>(CLIENT_ID, ozn::net::Endpoint(endpoint), *provider,
                                                          &guard_->mutex, true, true, false);
  }
}

VelkdbClient::~VelkdbClient() {
  {
    // Waits for a running callback to finish; a later one finds self null and returns without
    // touching the object.
    Lock lock(guard_->mutex);
    stopped_ = true;
    guard_->self = nullptr;
  }
  // Released with the mutex free, so a callback still waiting for it can get in, see the null
  // pointer and leave.
  client_.reset();
}

// ---- start and stop ------------------------------------------------------------

std::vector<v::MonitorStatementMsg> VelkdbClient::BuildMonitorStatements() {
  const v::OpMsg::Operation SELECT = v::OpMsg::SELECT;
  std::vector<v::MonitorStatementMsg> list;
  // Statements are appended in call order. A selection is serialised into its statement at once,
  // so the op messages below can be locals.
  auto add = [&](v::ObjectType type, bool oldValues, const google::protobuf::Message* select = nullptr) {
    v::MonitorStatementMsg s;
    s.mutable_object()->set_object_type(type);
    if (select != nullptr) s.mutable_object()->mutable_select()->set_op_msg(select->SerializeAsString());
    s.set_include_old_values(oldValues);
    list.push_back(std::move(s));
  };
  // These op messages put SELECT on the parts of an object that are wanted. For a repeated part,
  // one added element carries the mark.
  v::LogSwitchFibOpMsg lsFib;
  lsFib.mutable_id()->mutable_self()->set_op(SELECT);
  lsFib.add_vtep()->mutable_self()->set_op(SELECT);
  lsFib.add_ip()->mutable_self()->set_op(SELECT);
  lsFib.add_mac()->mutable_self()->set_op(SELECT);
  lsFib.add_vtep_group_label()->set_op(SELECT);
  v::RoutingDomainFibOpMsg rdFib;
  rdFib.mutable_id()->mutable_self()->set_op(SELECT);
  rdFib.add_vtep()->mutable_self()->set_op(SELECT);
  v::FibOpMsg fib;
  fib.mutable_router_id()->mutable_self()->set_op(SELECT);
  fib.mutable_prefix()->mutable_self()->set_op(SELECT);
  fib.add_nh()->mutable_self()->set_op(SELECT);
  v::ArpTableConfigOpMsg arp;
  arp.mutable_log_router_port_id()->mutable_self()->set_op(SELECT);
  arp.add_entry()->mutable_self()->set_op(SELECT);
  v::SiRedirectionPolicyOpMsg siPolicy;
  siPolicy.mutable_self()->set_op(SELECT);
  v::SiServiceChainOpMsg siChain;
  siChain.mutable_self()->set_op(SELECT);
  v::SiServicePathOpMsg siPath;
  siPath.mutable_self()->set_op(SELECT);

  add(v::LOG_SWITCH_CONFIG, false);
  add(v::LOG_SWITCH_PORT_CONFIG, true);
  add(v::TRANSPORT_NODE_CONFIG, true);
  add(v::BRIDGE_CLUSTER_CONFIG, false);
  add(v::PORT_MIRROR_SESSION, false);
  add(v::IPFIX_CONFIGURATION, false);
  add(v::PROFILE, true);
  add(v::CONTAINER, true);
  add(v::ENTITY_GROUP_RELATION, true);
  add(v::CONTEXT_PROFILE, true);
  add(v::IDS_SIGNATURES, true);
  add(v::VTEP_GROUP, true);
  add(v::LOG_SWITCH_FIB, true, &lsFib);
  add(v::ROUTING_DOMAIN_FIB, true, &rdFib);
  add(v::LOG_ROUTER_CONFIG, false);
  add(v::LOG_ROUTER_PORT_CONFIG, false);
  add(v::FIB, true, &fib);
  add(v::ARP_TABLE_CONFIG, true, &arp);
  add(v::PREFIX_LIST, false);
  add(v::DA_VIF, false);
  add(v::GLOBAL_CONFIG, false);
  add(v::MULTICAST_CONFIG, true);
  add(v::NDRA_PROFILE_CONFIG, false);
  add(v::DAD_PROFILE_CONFIG, false);
  add(v::LOG_ROUTER_PORT_FIB_DAD_STATE, false);
  add(v::RULE, true);
  add(v::RULE_SECTION, true);
  add(v::CONFIG_SPAN, true);
  // An update of this type makes MonitorUpdateCB add the VIF monitor, which is why that type is
  // not in this list.
  add(v::CORVANE_CHANNEL_GLOBAL_CONFIG, false);
  add(v::VUR_SESSION, false);
  add(v::SI_REDIRECTION_POLICY, false, &siPolicy);
  add(v::SI_SERVICE_CHAIN, false, &siChain);
  add(v::SI_SERVICE_PATH, false, &siPath);
  add(v::LB_SERVICE, true);
  add(v::LB_VIRTUAL_SERVER, true);
  add(v::LB_POOL, true);
  add(v::LB_APPLICATION_PROFILE, true);
  add(v::LB_PERSISTENCE_PROFILE, true);
  add(v::DRAMM_CLUSTER_HOST_CONFIG, true);
  add(v::BARRIER, false);
  return list;
}

void VelkdbClient::Start() {
  CFGAGENT_LOG(LEVEL_INFO, "VelkdbClient: start");
  if (client_) {
    std::shared_ptr<CallbackGuard> guard = guard_;
    // The callback holds the guard, not this, so it can outlive the object. The mutex is
    // recursive, so locking again works when the library already holds it.
    client_->AddChannelStatusCallback([guard](bool up) {
      Lock lock(guard->mutex);
      if (guard->self) guard->self->ChannelStatusCB(up);
    });
    RegisterMonitors();
    // Started only after the status callback and the monitors are in place, so that the first
    // channel change and updates find their handlers.
    client_->StartAsync();
  }
  CFGAGENT_LOG(LEVEL_INFO, "VelkdbClient: registered monitor objects");
  // Posted without a client too; WriteMessageList then returns at once and written lists stay
  // queued.
  PostWorkItem(this, &VelkdbClient::WriteMessageList);
}

void VelkdbClient::RegisterMonitors() {
  std::shared_ptr<CallbackGuard> guard = guard_;
  client_->RegisterMonitorCallback(
      moduleId_,
      [guard](const v::MonitorUpdateMsg& update) {
        Lock lock(guard->mutex);
        if (guard->self) guard->self->MonitorUpdateCB(update);
      },
      [guard] {
        Lock lock(guard->mutex);
        if (guard->self) guard->self->MonitorBarrierCB();
      },
      VDB_ID);
  std::vector<v::MonitorStatementMsg> statements = BuildMonitorStatements();
  {
    Lock lock(guard_->mutex);
    // Remembered so that Stop can withdraw the same statements it was given here.
    registeredStatements_ = statements;
  }
  client_->ConfigureMonitor(statements, {}, moduleId_, VDB_ID);
}

void VelkdbClient::Stop() {
  CFGAGENT_LOG(LEVEL_INFO, "VelkdbClient: stop");
  {
    Lock lock(guard_->mutex);
    // A second Stop skips the withdrawal because stopped_ is already set, and without a client
    // there is nothing to withdraw.
    if (client_ && !stopped_) {
      std::vector<v::MonitorStatementMsg> remove = registeredStatements_;
      client_->ConfigureMonitor({}, remove, moduleId_, VDB_ID);
      CFGAGENT_LOG(LEVEL_INFO, "VelkdbClient: unregistered monitor objects");
    }
    // From here on the library's callbacks leave this object alone.
    stopped_ = true;
  }
  // Once closed and drained, the queue gives WriteMessageList a null list, which ends its loop.
  writeQueue_->Close();
}

size_t VelkdbClient::RegisteredStatementCount() {
  Lock lock(guard_->mutex);
  return registeredStatements_.size();
}

void VelkdbClient::RegisterCorvaneVifMonitor() {
  if (!client_) return;
  // MonitorUpdateCB calls this with the mutex already held, which works only because the mutex is
  // recursive.
  Lock lock(guard_->mutex);
  if (stopped_) return;
  v::MonitorStatementMsg statement;
  statement.mutable_object()->set_object_type(v::CORVANE_CHANNEL_VIF_CONFIG);
  statement.set_include_old_values(false);
  client_->ConfigureMonitor({statement}, {}, moduleId_, VDB_ID);
  CFGAGENT_LOG(LEVEL_DEBUG, "VelkdbClient: register Corvane VIF monitor callback");
  // Added to the list so that Stop withdraws this monitor along with the ones from Start.
  registeredStatements_.push_back(statement);
}

// Returns false without a client, and the callback is then not called.
bool VelkdbClient::Echo(const std::string& text, const EchoCallback& callback) {
  return client_ && client_->Echo(text, callback);
}

std::shared_ptr<ozn::velkdb::VelkDbClientInterface> VelkdbClient::GetClientInterface() const { return client_; }

// ---- update intake ------------------------------------------------------------

void VelkdbClient::AppendComponentRows(UpdateList& rows, ComponentType component, bool last) {
  // Component 0 stands for no destination; the rows stay with the caller, which clears them before
  // its next step.
  if (component == 0) return;
  // The lookup creates the component's list even when rows is empty, so the component is still
  // named in the batch.
  UpdateList& list = pendingBatch_[component];
  // The last component takes the rows themselves: a large object's rows are
  // not copied once more only to be cleared.
  if (last) {
    list.splice(list.end(), rows);
  } else {
    list.insert(list.end(), rows.begin(), rows.end());
  }
}

// Collects rows only; nothing reaches the dispatcher before MonitorBarrierCB. Updates without a
// value and types without decode steps are dropped without a log line.
void VelkdbClient::MonitorUpdateCB(const v::MonitorUpdateMsg& update) {
  Lock lock(guard_->mutex);
  if (stopped_) return;
  if (update.object_type() == v::INVALID_OBJECT_TYPE) {
    CFGAGENT_LOG(LEVEL_ERROR, "VelkdbClient: received INVALID type msg from VelkDB").tag("errorCode:LCP00028");
    return;
  }
  if (!update.has_value()) return;
  const std::vector<Decoder::DecodeStep>* steps = Decoder::StepsFor(update.object_type());
  if (steps == nullptr) return;
  UpdateList rows;
  for (const Decoder::DecodeStep& step : *steps) {
    // Rows can be left over when a step has no components or its last one is 0, and they must not
    // leak into the next step. With two components the first gets a copy and the second takes the
    // rows themselves.
    rows.clear();
    step.decode(update, rows);
    for (size_t i = 0; i < step.components.size(); ++i)
      AppendComponentRows(rows, step.components[i], i + 1 == step.components.size());
  }
  if (update.object_type() == v::CORVANE_CHANNEL_GLOBAL_CONFIG) RegisterCorvaneVifMonitor();
}

void VelkdbClient::MonitorBarrierCB() {
  Lock lock(guard_->mutex);
  if (stopped_) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Whole seconds, rounded down: 2,500,000,000 ns is stored as 2.
  lastUpdateTime_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) /
                    1000000000ull;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool fullSync = false;
  // True once per connection: fullSyncDone_ stays set until ChannelStatusCB reports the channel
  // down.
  if (connected_ && !fullSyncDone_) {
    fullSyncDone_ = true;
    fullSync = true;
    // A full sync delivers the relations again, so the old membership is dropped; otherwise ports
    // that left during the disconnection would stay listed.
    containerMembers_.clear();
    // Indexing creates the missing lists, so a component without rows is named too. For a table
    // like StateCacheL3Table, a full sync with an empty list is what clears out its old rows.
    for (uint32_t c = CONFIGCACHE; c <= IDS; ++c) pendingBatch_[static_cast<ComponentType>(c)];
  }
  // Merging works on the L2 and L3 lists and the other two steps on the config list. Sorting has
  // to follow the container mapping, because that step appends new update and delete rows which
  // must be ordered as well.
  MergeUpdates(pendingBatch_);
  RevertUPMContainerMapping(pendingBatch_);
  SortConfigCacheUpdates(pendingBatch_);
  auto* batch = new Batch(std::move(pendingBatch_), fullSync);
  // The queue owns the batch only if Put succeeds; otherwise it is freed here.
  if (!queue_->Put(batch)) delete batch;  // the dispatcher has stopped
  // A moved-from map has no guaranteed content, so it is emptied explicitly before the next
  // transaction fills it.
  pendingBatch_.clear();
  if (fullSync) {
    CFGAGENT_LOG(LEVEL_DEBUG, "VelkdbClient: Transaction end (fullsync)");
  } else {
    CFGAGENT_LOG(LEVEL_DEBUG, "VelkdbClient: Transaction end (delta update)");
  }
}

void VelkdbClient::ChannelStatusCB(bool up) {
  connected_ = up;
  // Only a loss of the channel asks for a new full sync; a repeated report that it is up changes
  // nothing.
  if (!up) fullSyncDone_ = false;
  CFGAGENT_LOG(LEVEL_WARN, "VelkdbClient: velkdb channel status turns to %1", up ? "UP" : "DOWN");
}

// ---- transaction-end finishing ---------------------------------------------------

bool VelkdbClient::IsReverseOperation(uint32_t earlier, uint32_t later) {
  // Operations pair up as update with delete and append with remove, in either order. A mixed pair
  // such as delete then append does not count as reverse.
  return (earlier == OPERATION_DELETE && later == OPERATION_UPDATE) ||
         (earlier == OPERATION_UPDATE && later == OPERATION_DELETE) ||
         (earlier == OPERATION_REMOVE && later == OPERATION_APPEND) ||
         (earlier == OPERATION_APPEND && later == OPERATION_REMOVE);
}

// Walks each list once and remembers the last unmatched row per key. An append of x followed by a
// remove of x drops both rows; another append of x then finds no entry and stays as a new row.
void VelkdbClient::MergeUpdates(BatchMap& batch) {
  for (ComponentType component : {L2CACHE, L3CACHE}) {
    auto entry = batch.find(component);
    if (entry == batch.end()) continue;
    UpdateList& rows = entry->second;
    // Keys are views of the rows' own strings: a row is erased only after
    // its key has left the map, and a large transaction has thousands.
    using Key = std::pair<std::string_view, std::string_view>;
    // The standard library has no hash for pairs, so the two views' hashes are combined here.
    struct KeyHash {
      size_t operator()(const Key& k) const {
        return std::hash<std::string_view>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
      }
    };
    std::unordered_map<Key, UpdateList::iterator, KeyHash> seen;
    seen.reserve(rows.size());
    for (auto it = rows.begin(); it != rows.end();) {
      const uint32_t type = it->objectType;
      // Only these four table types are merged; rows of other types keep their place untouched.
      if (type != LOG_SWITCH_FIB && type != ROUTING_DOMAIN_FIB && type != FIB && type != ARP_TABLE_CONFIG) {
        ++it;
        continue;
      }
      const Key key(it->objectId, it->propertyValue);
      auto found = seen.find(key);
      if (found == seen.end()) {
        seen.emplace(key, it);
        ++it;
        continue;
      }
      UpdateList::iterator earlier = found->second;
      if (IsReverseOperation(earlier->operation, it->operation)) {
        CFGAGENT_LOG(LEVEL_DEBUG, "VelkdbClient: merge %1 msg (object id %2) property %3: %4",
                     ObjTypeToString(it->objectType), SerializedUuidToString(it->objectId),
                     PropertyTypeToString(it->propertyType), it->propertyValue);
        seen.erase(found);
        // Erasing from a list invalidates only iterators to the erased elements, so the positions
        // stored in seen for other keys remain usable.
        rows.erase(earlier);
        it = rows.erase(it);
        continue;
      }
      if (earlier->operation == it->operation) {
        CFGAGENT_LOG(LEVEL_ERROR, "VelkdbClient: find the same velkdb update %1 msg (object id %2) property %3 "
                                  "operation %4: %5",
                     ObjTypeToString(it->objectType), SerializedUuidToString(it->objectId),
                     PropertyTypeToString(it->propertyType), it->operation, it->propertyValue)
            .tag("errorCode:LCP00028");
        // Both rows stay in the list, and a later reverse operation is matched against the newer
        // one.
        found->second = it;
      }
      ++it;
    }
  }
}

// Turns relation rows, which name a port and its container, into container rows that carry the
// full member list. If a container holds p1 and p2 and a transaction deletes p1 and adds p3, the
// result is one container update listing p2 and p3. The membership has to persist between
// transactions because a delta brings only the changes.
void VelkdbClient::RevertUPMContainerMapping(BatchMap& batch) {
  auto entry = batch.find(CONFIGCACHE);
  if (entry == batch.end()) return;
  UpdateList& rows = entry->second;
  // The vector keeps the order in which containers were first touched, and the set keeps each from
  // being listed twice.
  std::vector<std::string> touched;
  std::unordered_set<std::string> touchedSet;
  for (auto it = rows.begin(); it != rows.end();) {
    if (it->objectType != ENTITY_GROUP_RELATION || it->propertyType != CONTINER_LOGICAL_SWITCH_PORT) {
      ++it;
      continue;
    }
    const std::string& container = it->propertyValue;
    if (touchedSet.insert(container).second) touched.push_back(container);
    std::list<std::string>& members = containerMembers_[container];
    if (it->operation == OPERATION_UPDATE) {
      members.push_back(it->objectId);
    } else if (it->operation == OPERATION_DELETE) {
      // Removes every entry equal to this port, and does nothing if the port is not a member.
      members.remove(it->objectId);
    }
    // The relation row is used up here. The container reference points into this row, so it must
    // not be used after the erase.
    it = rows.erase(it);
  }
  for (const std::string& container : touched) {
    auto members = containerMembers_.find(container);
    if (members != containerMembers_.end() && !members->second.empty()) {
      v::ContainerMsg msg;
      // Container and port keys are themselves serialised messages, so they are parsed back into
      // the body. The partial parse accepts a key whose required fields are not all set.
      msg.mutable_id()->ParsePartialFromString(container);
      for (const std::string& member : members->second) msg.add_logical_switch_port()->ParsePartialFromString(member);
      // The row for the object itself goes in before the row with its member ports.
      rows.emplace_back(CONTAINER, container, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
      rows.emplace_back(CONTAINER, container, OPERATION_UPDATE, CONTINER_LOGICAL_SWITCH_PORT, msg.SerializeAsString());
      CFGAGENT_LOG(LEVEL_INFO, "VelkdbClient: RevertUPMContainerMapping SET (%1) %2", SerializedUuidToString(container),
                   msg.DebugString());
    } else {
      rows.emplace_back(CONTAINER, container, OPERATION_DELETE, INVALID_PROPERTY, std::string());
      // Dropping the empty entry keeps the map from growing with containers that no longer have
      // members.
      if (members != containerMembers_.end()) containerMembers_.erase(members);
      CFGAGENT_LOG(LEVEL_INFO, "VelkdbClient: RevertUPMContainerMapping CLEAR (%1)", SerializedUuidToString(container));
    }
  }
}

// Puts deletes ahead of updates: update a, delete b, update c becomes delete b, update a, update
// c.
bool VelkdbClient::CompareVelkDBUpdateMsg(const VelkDBUpdateMsg& a, const VelkDBUpdateMsg& b) {
  return a.operation == OPERATION_DELETE && b.operation == OPERATION_UPDATE;
}

void VelkdbClient::SortConfigCacheUpdates(BatchMap& batch) {
  auto entry = batch.find(CONFIGCACHE);
  if (entry == batch.end()) return;
  // std::list::sort is stable.
  entry->second.sort(CompareVelkDBUpdateMsg);
}

// ---- writing back ---------------------------------------------------------------

void VelkdbClient::PutMessageList(const ModifyRequestList& requests) { PutMessageList(ModifyRequestList(requests)); }

void VelkdbClient::PutMessageList(ModifyRequestList&& requests) {
  // Done before the hand-over, because the list belongs to the writer once it is queued.
  DropUnkeyedWrites(requests);
  auto* copy = new ModifyRequestList(std::move(requests));
  // On success the queue owns the list. Once Stop has closed the queue, the list is freed here and
  // its requests are not written.
  if (!writeQueue_->Put(copy)) {
    CFGAGENT_LOG(LEVEL_ERROR, "VelkdbClient: Fail to put message list into velkdb write queue");
    delete copy;
  }
}

void VelkdbClient::WriteMessageList() {
  CFGAGENT_LOG(LEVEL_INFO, "VelkdbClient: start thread to write message list to velkdb");
  if (!client_) return;  // nothing to write to: the lists stay queued
  while (ModifyRequestList* list = writeQueue_->Get()) {
    // Takes ownership straight away, so the list is freed on every way out of the iteration,
    // including the skip of an empty one.
    std::unique_ptr<ModifyRequestList> owned(list);
    // The store refuses a call without requests, and the library ends the
    // process on that answer.
    if (owned->empty()) continue;
    // Moves the messages out of the list, as Modify is given a vector; the emptied shells go with
    // the list.
    std::vector<v::ModifyRequestMsg> requests(std::make_move_iterator(owned->begin()),
                                              std::make_move_iterator(owned->end()));
    client_->Modify(std::move(requests), [] {});
  }
}

namespace {

// Moves the request in; an initialiser list would copy the message.
ModifyRequestList One(v::ModifyRequestMsg request) {
  ModifyRequestList list;
  list.push_back(std::move(request));
  return list;
}

// The body travels as plain bytes, so the type set beside it must be the body's own type or the
// reader would parse it wrongly.
v::ModifyRequestMsg Put(v::ObjectType type, const google::protobuf::Message& body) {
  v::ModifyRequestMsg request;
  v::TypedObjectMsg* object = request.add_modify()->mutable_put()->mutable_object();
  object->set_object_type(type);
  object->set_object_body(body.SerializeAsString());
  return request;
}

}  // namespace

void VelkdbClient::WriteProcessedBarrier(uint32_t verticalId, uint64_t barrierNumber) {
  v::ProcessedBarrierMsg msg;
  // The number is cast without a range check, so the caller must pass a valid VerticalId value.
  msg.set_vertical_id(static_cast<v::VerticalId>(verticalId));
  msg.set_barrier_num(barrierNumber);
  PutMessageList(One(Put(v::PROCESSED_BARRIER, msg)));
}

// The errors are copied into the message, so the caller keeps its list. An empty list still queues
// a write, with the component id and no errors.
void VelkdbClient::WriteRuntimeStatus(uint32_t componentId, const std::list<v::RealizationErrorMsg>& errors) {
  v::RuntimeStatusMsg msg;
  msg.set_component_id(static_cast<v::ComponentId>(componentId));
  for (const v::RealizationErrorMsg& e : errors) *msg.add_realization_error() = e;
  PutMessageList(One(Put(v::RUNTIME_STATUS, msg)));
}

void VelkdbClient::WriteSiServiceVmStatus(const std::string& vif, bool active) {
  v::SiServiceVmStatusMsg msg;
  msg.set_vif(vif);
  msg.set_is_active(active);
  PutMessageList(One(Put(v::SI_SERVICE_VM_STATUS, msg)));
}

void VelkdbClient::PutObject(const v::LogRouterPortDadStateMsg& state) {
  PutMessageList(One(Put(v::LOG_ROUTER_PORT_DAD_STATE, state)));
}

void VelkdbClient::DeleteObject(const v::LogRouterPortDadStateMsg& state) {
  v::ModifyRequestMsg request;
  v::ObjectRequestMsg* object = request.add_modify()->mutable_delete_()->mutable_object();
  object->set_object_type(v::LOG_ROUTER_PORT_DAD_STATE);
  // A delete carries no body; the whole serialised state message serves as the id of the object to
  // remove.
  object->set_embedded_id(state.SerializeAsString());
  PutMessageList(One(std::move(request)));
}

// A patch has two halves: the op message says what to do with the state entries, here REMOVE, and
// the value says which entries are meant.
void VelkdbClient::PatchDadState(const v::LogRouterPortDadStateMsg& state) {
  v::LogRouterPortDadStateOpMsg op;
  op.add_state()->mutable_self()->set_op(v::OpMsg::REMOVE);
  v::ModifyRequestMsg request;
  v::PatchMsg* patch = request.add_modify()->mutable_patch();
  patch->set_object_type(v::LOG_ROUTER_PORT_DAD_STATE);
  patch->set_op_msg(op.SerializeAsString());
  patch->set_value(state.SerializeAsString());
  PutMessageList(One(std::move(request)));
}

}  // namespace CfgAgent
