/*
 * Turns a batch of store updates into three lists of node, profile and relation operations and
 * applies them to the graph in one call. Each update is parsed into its new, operation and old
 * messages; SET or CLEAR together with the old object picks the operation, and comparing the old
 * and new id lists gives the relation changes. The monitored types, collected as observers
 * register, steer which relation, profile and logical switch updates are kept, so observers have
 * to be registered before the batches they care about. The changes that come back are filtered per
 * observer and passed to the callback.
 */
#include "upm/upm_service_impl.h"

#include "talvor/ozn/velkdb/velkdb_ops_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_upm.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "upm/library_log_level.h"

namespace ozn::upm {

namespace pb = talvor::ozn::velkdb;

namespace {

// One update read as the new object, its operation wrapper and the old
// object (empty when the update carries no old body).
template <class Msg, class OpMsg>
struct Decoded {
  // On a CLEAR the decoders still take the id from `now`, so the update's value has to carry it,
  // while the types and id lists are read from `old`.
  explicit Decoded(const MonitorUpdateMsg& update) {
    now.ParseFromString(update.value());
    op.ParseFromString(update.op_msg());
    has_old = update.has_old_object_body();
    if (has_old) old.ParseFromString(update.old_object_body());
  }
  // For an operation other than SET or CLEAR both tests are false, and the decoders then yield
  // nothing to apply.
  bool set() const { return op.self().op() == pb::OpMsg::SET; }
  bool clear() const { return op.self().op() == pb::OpMsg::CLEAR; }
  Msg now;
  OpMsg op;
  Msg old;
  bool has_old = false;
};

template <class Msg, class OpMsg>
void PrintMsg(pb::ObjectType type, const Decoded<Msg, OpMsg>& d) {
  // ShortDebugString renders three whole messages, so the level is tested before the arguments are
  // built.
  if (!LogEnabled(OZN_DEBUG, library_log_level)) return;
  OZN_UPM_LOG(OZN_DEBUG).put("UPMService received %s MSG %s OP_MSG %s OLD_MSG %s", pb::ObjectType_Name(type).c_str(),
                             d.now.ShortDebugString().c_str(), d.op.ShortDebugString().c_str(),
                             d.old.ShortDebugString().c_str());
}

// Graph keys are the serialised UuidMsg bytes, not readable text; UPMTable::GetUUIDFormatString
// parses them back for the log.
std::string Id(const pb::UuidMsg& uuid) { return uuid.SerializeAsString(); }

template <class Repeated>
std::vector<std::string> Ids(const Repeated& uuids) {
  std::vector<std::string> ids;
  for (const auto& uuid : uuids) ids.push_back(Id(uuid));
  return ids;
}

// (DELETE for ids only in `old`, then ADD for ids only in `now`) from
// `parent` to each id as `kind`.
void Diff(const std::vector<std::string>& old, const std::vector<std::string>& now, NodeType parent_type,
          const std::string& parent_id, NodeType kind, bool parent_is_target, std::vector<RelationOperation>* out) {
  // With old {A, B} and now {B, C} the result is DELETE A, ADD C, and nothing for B. Callers pass
  // an empty list for a missing side, so a new object gives only ADDs and a cleared one only
  // DELETEs.
  std::set<std::string> in_old(old.begin(), old.end()), in_now(now.begin(), now.end());
  auto emit = [&](Operation op, const std::string& id) {
    if (parent_is_target) {
      // Group memberships: the container is the parent of the entity.
      out->emplace_back(op, kind, id, parent_type, parent_id);
    } else {
      // Profile targets: the profile is the parent of the container or entity it applies to.
      out->emplace_back(op, parent_type, parent_id, kind, id);
    }
  };
  // `done` drops ids repeated within one list, and walking the vectors instead of the sets keeps
  // the order of the message.
  std::set<std::string> done;
  for (const auto& id : old) {
    if (!in_now.count(id) && done.insert(id).second) emit(OP_DELETE, id);
  }
  done.clear();
  for (const auto& id : now) {
    if (!in_old.count(id) && done.insert(id).second) emit(OP_ADD, id);
  }
}

// A SET whose old object has no id is an ADD and a CLEAR is a DELETE. A SET on a known object
// stays OP_NONE, because the graph stores nothing of these objects but type and id. There is no
// monitored check here.
template <class Msg, class OpMsg>
void DecodePort(const MonitorUpdateMsg& update, pb::ObjectType type, NodeType node_type, NodeOperation* node) {
  Decoded<Msg, OpMsg> d(update);
  PrintMsg(type, d);
  Operation op = OP_NONE;
  if (d.set()) {
    op = d.old.has_id() ? OP_NONE : OP_ADD;
  } else if (d.clear()) {
    op = OP_DELETE;
  }
  *node = NodeOperation(op, node_type, Id(d.now.id()));
}

}  // namespace

UPMServiceImpl::UPMServiceImpl(Callback callback) : callback_(std::move(callback)) {}

// Ids count up from 0 and come back in the callback, so the caller can tell which observer a
// dispatch is for. The monitored sets are unions over the observers and only grow. They filter at
// decode time and skipped updates are not kept, so an observer added later sees that data only if
// it is fed again.
uint32_t UPMServiceImpl::AddProfileMonitor(EntityType entity_type, const std::vector<ProfileType>& profile_types) {
  uint32_t id = next_observer_id_++;
  auto& observer = observers_[id];
  observer.first = entity_type;
  monitored_entities_.insert(entity_type);
  for (ProfileType type : profile_types) {
    observer.second.insert(type);
    monitored_profiles_.insert(type);
  }
  return id;
}

void UPMServiceImpl::DecodeLogSwitchPortConfigMsg(const MonitorUpdateMsg& update, NodeOperation* node) {
  DecodePort<pb::LogSwitchPortConfigMsg, pb::LogSwitchPortConfigOpMsg>(update, pb::LOG_SWITCH_PORT_CONFIG, NODE_LSP,
                                                                       node);
}

void UPMServiceImpl::DecodeTransportNodeConfigMsg(const MonitorUpdateMsg& update, NodeOperation* node) {
  DecodePort<pb::TransportNodeConfigMsg, pb::TransportNodeConfigOpMsg>(update, pb::TRANSPORT_NODE_CONFIG, NODE_TN,
                                                                       node);
}

void UPMServiceImpl::DecodeLogRouterPortConfigMsg(const MonitorUpdateMsg& update, NodeOperation* node) {
  DecodePort<pb::LogRouterPortConfigMsg, pb::LogRouterPortConfigOpMsg>(update, pb::LOG_ROUTER_PORT_CONFIG, NODE_LRP,
                                                                       node);
}

// The container type selects the node kind and is read from the new object on SET and from the old
// one on CLEAR. A SET that replaces an old object gives no node operation.
void UPMServiceImpl::DecodeContainerMsg(const MonitorUpdateMsg& update, NodeOperation* node) {
  Decoded<pb::ContainerMsg, pb::ContainerOpMsg> d(update);
  PrintMsg(pb::CONTAINER, d);
  Operation op = OP_NONE;
  const pb::ContainerMsg* typed = nullptr;
  if (d.set()) {
    op = d.has_old ? OP_NONE : OP_ADD;
    typed = &d.now;
  } else if (d.clear()) {
    op = OP_DELETE;
    typed = &d.old;
  }
  // `typed` is null when the operation is neither SET nor CLEAR; op is OP_NONE then, so that test
  // has to stay first.
  if (op == OP_NONE || !typed->has_container_type()) return;
  if (typed->container_type() == pb::ContainerMsg::CONTAINER) {
    *node = NodeOperation(op, NODE_CONTAINER, Id(d.now.id()));
  } else if (typed->container_type() == pb::ContainerMsg::LOG_SWTICH && IsMonitored(ENTITY_LSP)) {
    *node = NodeOperation(op, NODE_LS, Id(d.now.id()));
  }
}

// Membership arrives from the entity's side as its list of containers, so the old and new lists
// are compared. Ports and transport nodes get their nodes from their own config objects. A VM has
// no such object among the decoded types, so its group relation also adds and deletes the VM node.
void UPMServiceImpl::DecodeRelationMsg(const MonitorUpdateMsg& update, NodeOperation* node,
                                       std::vector<RelationOperation>* relations) {
  if (update.object_type() == pb::ENTITY_GROUP_RELATION) {
    Decoded<pb::EntityGroupRelationMsg, pb::EntityGroupRelationOpMsg> d(update);
    const pb::EntityGroupRelationMsg* typed = d.set() ? &d.now : (d.clear() ? &d.old : nullptr);
    if (!typed) return;
    NodeType kind = NODE_INVALID;
    switch (typed->entity_type()) {
      case pb::EntityGroupRelationMsg::LOG_SWITCH_PORT:
        if (IsMonitored(ENTITY_LSP)) kind = NODE_LSP;
        break;
      case pb::EntityGroupRelationMsg::LOG_ROUTER_PORT:
        if (IsMonitored(ENTITY_LRP)) kind = NODE_LRP;
        break;
      case pb::EntityGroupRelationMsg::TRANSPORT_NODE:
        if (IsMonitored(ENTITY_TN)) kind = NODE_TN;
        break;
      default:
        break;
    }
    if (kind == NODE_INVALID) return;
    PrintMsg(pb::ENTITY_GROUP_RELATION, d);
    const std::string id = Id(d.now.id());
    // A CLEAR compares against an empty list: an entity that was in G1 and G2 yields two DELETEs.
    Diff(Ids(d.old.container()), d.set() ? Ids(d.now.container()) : std::vector<std::string>(), kind, id,
         NODE_CONTAINER, true, relations);
    return;
  }
  if (!IsMonitored(ENTITY_VM)) return;
  Decoded<pb::VmGroupRelationMsg, pb::VmGroupRelationOpMsg> d(update);
  if (!d.set() && !d.clear()) return;
  PrintMsg(pb::VM_GROUP_RELATION, d);
  // A VM id is a plain string, not a UuidMsg, and serves as the key unchanged.
  const std::string& id = d.now.id();
  *node = NodeOperation(d.clear() ? OP_DELETE : (d.has_old ? OP_NONE : OP_ADD), NODE_VM, id);
  Diff(Ids(d.old.container()), d.set() ? Ids(d.now.container()) : std::vector<std::string>(), NODE_VM, id,
       NODE_CONTAINER, true, relations);
}

// Logical switches join the container list because the graph files their relations under
// CONTAINER: two switches, one port and one container become three container entries and one port.
// The entries are appended, so running this twice on one message would duplicate them.
void UPMServiceImpl::ReformatProfileForIpfix(ProfileMsg* profile) {
  const auto& ipfix = profile->ipfix_switch_profile();
  if (ipfix.has_priority()) profile->set_priority(ipfix.priority());
  if (!ipfix.has_applied_to()) return;
  const pb::AppliedToMsg ipfix_applied = ipfix.applied_to();
  pb::AppliedToMsg* applied = profile->mutable_applied_to();
  for (const auto& ls : ipfix_applied.logical_switch()) *applied->add_container() = ls;
  for (const auto& lsp : ipfix_applied.logical_switch_port()) *applied->add_logical_switch_port() = lsp;
  for (const auto& container : ipfix_applied.container()) *applied->add_container() = container;
}

void UPMServiceImpl::DecodeProfileMsg(const MonitorUpdateMsg& update, ProfileOperation* profile,
                                      std::vector<RelationOperation>* relations) {
  Decoded<pb::ProfileMsg, pb::ProfileOpMsg> d(update);
  if (!d.set() && !d.clear()) return;
  const ProfileType type = d.set() ? d.now.profile_type() : d.old.profile_type();
  if (!IsMonitored(type)) return;
  PrintMsg(pb::PROFILE, d);
  // The profile's own applied-to wins over the IPFIX one. The move happens in place, so the
  // message stored in the graph carries the IPFIX priority that later decides between profiles.
  auto applied_to = [](ProfileMsg* p, ProfileType t) -> const pb::AppliedToMsg* {
    if (p->has_applied_to()) return &p->applied_to();
    if (t == pb::IPFIX_SWITCH && p->ipfix_switch_profile().has_applied_to()) {
      ReformatProfileForIpfix(p);
      return &p->applied_to();
    }
    return nullptr;
  };
  // Stands in for a missing side, so that Diff needs no special case: a new profile applied to C1
  // and C2 gives two ADDs.
  static const pb::AppliedToMsg kNone;
  const pb::AppliedToMsg* now = d.set() ? applied_to(&d.now, type) : nullptr;
  const pb::AppliedToMsg* old = d.has_old ? applied_to(&d.old, d.old.profile_type()) : nullptr;
  if (!now) now = &kNone;
  if (!old) old = &kNone;
  const std::string id = Id(d.now.id());
  // Container targets are kept whichever entity types are monitored, since members of several
  // types can sit in one container; direct targets matter only when their own type has an
  // observer.
  Diff(Ids(old->container()), Ids(now->container()), NODE_PROFILE, id, NODE_CONTAINER, false, relations);
  if (IsMonitored(ENTITY_LSP)) {
    Diff(Ids(old->logical_switch_port()), Ids(now->logical_switch_port()), NODE_PROFILE, id, NODE_LSP, false,
         relations);
  }
  if (IsMonitored(ENTITY_TN)) {
    Diff(Ids(old->transport_node()), Ids(now->transport_node()), NODE_PROFILE, id, NODE_TN, false, relations);
  }
  if (d.set()) {
    *profile = ProfileOperation(d.has_old ? OP_UPDATE : OP_ADD, id, d.now);
  } else {
    *profile = ProfileOperation(OP_DELETE, id, d.old);
  }
}

// The whole batch is decoded before the graph is touched, so an entity hit by several updates is
// recalculated and reported once.
void UPMServiceImpl::OnVelkdbMsgUpdate(const std::vector<MonitorUpdateMsg>& updates, bool full_sync) {
  // After this the stored results are empty too, so old_profiles comes out empty and an entity
  // that lost its profiles is not reported. Observers have to take a full_sync list as the
  // complete state.
  if (full_sync) table_.Clear();
  std::vector<NodeOperation> nodes;
  std::vector<ProfileOperation> profiles;
  std::vector<RelationOperation> relations;
  for (const auto& update : updates) {
    // The object's id is read from the value, so an update without one cannot be placed in the
    // graph.
    if (!update.has_value()) continue;
    // Placeholders that a decoder leaves alone when it has nothing to apply; they are dropped
    // below. Relations go straight into the shared list, so an update can yield relations without
    // a node operation.
    NodeOperation node(OP_NONE, NODE_INVALID, std::string());
    ProfileOperation profile(OP_NONE, std::string(), ProfileMsg());
    switch (update.object_type()) {
      case pb::LOG_SWITCH_PORT_CONFIG:
        DecodeLogSwitchPortConfigMsg(update, &node);
        break;
      case pb::LOG_ROUTER_PORT_CONFIG:
        DecodeLogRouterPortConfigMsg(update, &node);
        break;
      case pb::TRANSPORT_NODE_CONFIG:
        DecodeTransportNodeConfigMsg(update, &node);
        break;
      case pb::CONTAINER:
        DecodeContainerMsg(update, &node);
        break;
      case pb::PROFILE:
        DecodeProfileMsg(update, &profile, &relations);
        break;
      case pb::ENTITY_GROUP_RELATION:
      case pb::VM_GROUP_RELATION:
        DecodeRelationMsg(update, &node, &relations);
        break;
      default:
        OZN_UPM_LOG(OZN_ERROR).tag(kErrorTag).put("UPMServiceImpl: Invalid velkdb message");
        continue;
    }
    if (std::get<0>(node) != OP_NONE) nodes.push_back(std::move(node));
    if (std::get<0>(profile) != OP_NONE) profiles.push_back(std::move(profile));
  }
  ChangeMap changes;
  table_.Update(nodes, profiles, relations, &changes);
  // Dispatch runs even then, because a full synchronisation has to reach the observers when it
  // brings no changes.
  if (changes.empty()) {
    OZN_UPM_LOG(OZN_DEBUG).put("UPMServiceImpl::OnVelkdbMsgUpdate: No updates from UPM calculation");
  }
  Dispatch(changes, full_sync);
}

void UPMServiceImpl::Dispatch(const ChangeMap& changes, bool full_sync) {
  for (const auto& [observer_id, observer] : observers_) {
    const auto& [entity_type, types] = observer;
    std::vector<ProfileUpdate> mine;
    auto list = changes.find(entity_type);
    if (list != changes.end()) {
      for (const auto& [changed, update] : list->second) {
        // One wanted type among the changed ones is enough, and the copy then holds each wanted
        // type the entity has. For an observer of types A and B, a change in A alone delivers the
        // profiles of both; a change in C alone delivers nothing.
        bool concerns = false;
        for (ProfileType t : changed) concerns = concerns || types.count(t);
        if (!concerns) continue;
        ProfileUpdate copy;
        copy.entity_type = update.entity_type;
        copy.id = update.id;
        for (const auto& p : update.old_profiles) {
          if (types.count(p.profile_type())) copy.old_profiles.push_back(p);
        }
        for (const auto& p : update.new_profiles) {
          if (types.count(p.profile_type())) copy.new_profiles.push_back(p);
        }
        mine.push_back(std::move(copy));
      }
    }
    if (!mine.empty() || full_sync) {
      callback_(mine, full_sync, observer_id);
      OZN_UPM_LOG(OZN_DEBUG).put("UPMServiceImpl::OnVelkdbMsgUpdate: Dispatch to observer %u", observer_id);
    }
  }
}

}  // namespace ozn::upm
