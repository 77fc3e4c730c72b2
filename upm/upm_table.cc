/*
 * Keeps a graph of entities, containers, logical switches and profiles and works out from it which
 * profile of each type takes effect on an entity. A batch enters through Update: the impacted
 * entities are collected on the old graph, the operations are applied, and just those entities are
 * recalculated and compared with their stored results. Nodes and relations live in separate tables
 * and may arrive in either order; a relation to an absent profile or container has no effect. The
 * mutex covers only the stored results, which the queries read, so changes to the graph itself
 * must come from one thread at a time.
 */
#include "upm/upm_table.h"

#include <cstdio>

#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "upm/library_log_level.h"

namespace ozn::upm {

// The engine and the graph both test against this one level before they build costly log text.
int32_t library_log_level = 4;

namespace {

// Parents and children are read by the node's relation record; a logical
// switch keeps its record under CONTAINER.
NodeType RecordType(NodeType type) { return type == NODE_LS ? NODE_CONTAINER : type; }

std::string ProfileTypeName(int32_t type) {
  // Generated Name functions return an empty string for a number the enum lacks; the number itself
  // is shown then.
  const std::string& name = talvor::ozn::velkdb::ProfileType_Name(static_cast<ProfileType>(type));
  return name.empty() ? std::to_string(type) : name;
}

// Per type the smallest priority wins; the first met stays on a tie.
void Offer(std::map<int32_t, ProfilePtr>* out, const ProfilePtr& profile) {
  // With priorities 20, 10 and 10 offered for one type, the second replaces the first and the
  // third changes nothing. A tie is thus settled by the order in which the callers walk their id
  // sets.
  auto it = out->find(profile->profile_type());
  if (it == out->end()) {
    out->emplace(profile->profile_type(), profile);
  } else if (profile->priority() < it->second->priority()) {
    it->second = profile;
  }
}

}  // namespace

// With no default case, a compiler that warns about unhandled enumerators points here when a node
// type is added.
const char* NodeTypeName(NodeType type) {
  switch (type) {
    case NODE_INVALID: return "INVALID";
    case NODE_LSP: return "LSP";
    case NODE_TN: return "TN";
    case NODE_VM: return "VM";
    case NODE_LRP: return "LRP";
    case NODE_CONTAINER: return "CONTAINER";
    case NODE_LS: return "LS";
    case NODE_PROFILE: return "PROFILE";
  }
  return "<UNKNOWN>";
}

// The cast needs ENTITY_LSP to ENTITY_LRP to have the same numbers as their node types, so
// renumbering one enum breaks both conversions. Other values become NODE_INVALID, for which no
// result is stored, so a query with them finds nothing.
NodeType UPMTable::ConvertToNodeType(EntityType type) {
  return type >= ENTITY_LSP && type <= ENTITY_LRP ? static_cast<NodeType>(type) : NODE_INVALID;
}

EntityType UPMTable::ConvertToEntityType(NodeType type) {
  return IsEntity(type) ? static_cast<EntityType>(type) : ENTITY_INVALID;
}

// Returns an empty string if the id does not parse as a UuidMsg. The halves are written most
// significant byte first: a left half of 0x0123456789abcdef prints as 01234567-89ab-cdef, followed
// by the right half.
std::string UPMTable::GetUUIDFormatString(const std::string& id) {
  talvor::ozn::velkdb::UuidMsg uuid;
  if (!uuid.ParseFromString(id)) return std::string();
  uint64_t halves[2] = {uuid.left(), uuid.right()};
  unsigned char bytes[16];
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 8; ++i) bytes[h * 8 + i] = static_cast<unsigned char>(halves[h] >> (56 - 8 * i));
  }
  // 32 hex digits, 4 dashes and the terminating null make 37.
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
                bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// VM ids are already plain text, while the other node types are keyed by serialised UuidMsg bytes.
std::string UPMTable::GetRegularStringID(NodeType type, const std::string& id) {
  return type == NODE_VM ? id : GetUUIDFormatString(id);
}

// Adding a known node changes nothing. Relations recorded earlier under this key are not touched,
// and the next calculation that reaches the node uses them.
void UPMTable::AddNode(NodeType type, const std::string& id) {
  NodeKey key(type, id);
  if (nodes_.count(key)) return;
  nodes_.emplace(key, std::make_shared<Node>(type, id));
  OZN_UPM_LOG(OZN_INFO).put("UPMTable::AddNode: Add node %s (id %s)", NodeTypeName(type),
                            GetRegularStringID(type, id).c_str());
}

// Only the node goes. Its relation records stay until their own DELETE operations or Clear remove
// them, so a node added again under the same key finds them.
void UPMTable::DeleteNode(NodeType type, const std::string& id) {
  if (nodes_.erase(NodeKey(type, id)) == 0) {
    OZN_UPM_LOG(OZN_WARNING).put("UPMTable::DeleteNode: Ignore nonexistent node %s (id %s)", NodeTypeName(type),
                                 GetRegularStringID(type, id).c_str());
    return;
  }
  OZN_UPM_LOG(OZN_INFO).put("UPMTable::DeleteNode: Delete node %s (id %s)", NodeTypeName(type),
                            GetRegularStringID(type, id).c_str());
}

// A second ADD for a known id keeps the first message; new content has to come as OP_UPDATE.
void UPMTable::AddProfile(const std::string& id, const ProfileMsg& profile) {
  NodeKey key(NODE_PROFILE, id);
  if (nodes_.count(key)) return;
  nodes_.emplace(key, std::make_shared<Profile>(id, profile));
  OZN_UPM_LOG(OZN_INFO).put("UPMTable::AddProfile: Add profile (id %s)", GetUUIDFormatString(id).c_str());
}

void UPMTable::UpdateProfile(const std::string& id, const ProfileMsg& profile) {
  auto it = nodes_.find(NodeKey(NODE_PROFILE, id));
  if (it == nodes_.end()) return;
  // The message is replaced, not edited in place: the stored results still point to the old one,
  // and UpdateEffectiveProfile needs it unchanged to see a difference.
  static_cast<Profile&>(*it->second).profile = std::make_shared<const ProfileMsg>(profile);
  OZN_UPM_LOG(OZN_INFO).put("UPMTable::UpdateProfile: Update profile (id %s)", GetUUIDFormatString(id).c_str());
}

// Stored results hold their own shared pointer, so the message outlives its node until the
// entities using it are recalculated.
void UPMTable::DeleteProfile(const std::string& id) {
  if (nodes_.erase(NodeKey(NODE_PROFILE, id)) == 0) {
    OZN_UPM_LOG(OZN_WARNING).put("UPMTable::DeleteProfile: Delete nonexistent profile %s",
                                 GetUUIDFormatString(id).c_str());
    return;
  }
  OZN_UPM_LOG(OZN_INFO).put("UPMTable::DeleteProfile: Delete profile (id %s)", GetUUIDFormatString(id).c_str());
}

void UPMTable::AddRelation(NodeType parent_type, const std::string& parent_id, NodeType child_type,
                           const std::string& child_id) {
  AddBiDirectionalRelation(parent_type, parent_id, child_type, child_id);
  OZN_UPM_LOG(OZN_DEBUG).put("UPMTable::AddRelation: Add %s (id %s) <--> %s (id %s)", NodeTypeName(parent_type),
                             GetRegularStringID(parent_type, parent_id).c_str(), NodeTypeName(child_type),
                             GetRegularStringID(child_type, child_id).c_str());
}

void UPMTable::DeleteRelation(NodeType parent_type, const std::string& parent_id, NodeType child_type,
                              const std::string& child_id) {
  DeleteBiDirectionalRelation(parent_type, parent_id, child_type, child_id);
  OZN_UPM_LOG(OZN_DEBUG).put("UPMTable::DeleteRelation: Delete %s (id %s) <--> %s (id %s)", NodeTypeName(parent_type),
                             GetRegularStringID(parent_type, parent_id).c_str(), NodeTypeName(child_type),
                             GetRegularStringID(child_type, child_id).c_str());
}

// Each relation is written at both ends: the impact search walks the children, the profile
// calculation walks the parents. Ids are kept in sets, so a repeated ADD has no effect, and
// neither node has to exist yet.
void UPMTable::AddBiDirectionalRelation(NodeType parent_type, const std::string& parent_id, NodeType child_type,
                                        const std::string& child_id) {
  Relation& parent = relations_[NodeKey(parent_type, parent_id)];
  parent.node_type = parent_type;
  parent.id = parent_id;
  parent.children[child_type].insert(child_id);
  Relation& child = relations_[NodeKey(child_type, child_id)];
  child.node_type = child_type;
  child.id = child_id;
  child.parents[parent_type].insert(parent_id);
}

void UPMTable::DeleteBiDirectionalRelation(NodeType parent_type, const std::string& parent_id, NodeType child_type,
                                           const std::string& child_id) {
  // Removes one end of the relation and tolerates a missing one. Emptied id sets go, and so does a
  // record with neither children nor parents, so that removed objects do not pile up in
  // relations_.
  auto drop = [this](NodeType type, const std::string& id, bool children, NodeType other, const std::string& other_id) {
    auto it = relations_.find(NodeKey(type, id));
    if (it == relations_.end()) return;
    auto& side = children ? it->second.children : it->second.parents;
    auto ids = side.find(other);
    if (ids != side.end()) {
      ids->second.erase(other_id);
      if (ids->second.empty()) side.erase(ids);
    }
    if (it->second.children.empty() && it->second.parents.empty()) relations_.erase(it);
  };
  drop(parent_type, parent_id, true, child_type, child_id);
  drop(child_type, child_id, false, parent_type, parent_id);
}

// Returns a null pointer when the node is missing.
std::shared_ptr<Node> UPMTable::FindNode(NodeType type, const std::string& id) const {
  auto it = nodes_.find(NodeKeyRef(type, id));
  return it == nodes_.end() ? std::shared_ptr<Node>() : it->second;
}

bool UPMTable::HasNode(NodeType type, std::string_view id) const { return nodes_.find(NodeKeyRef(type, id)) != nodes_.end(); }

// Returns null when nothing is recorded. The pointer leads into relations_, so it must not be kept
// across a change to the relations.
const Relation* UPMTable::FindRelation(NodeType type, const std::string& id) const {
  auto it = relations_.find(NodeKeyRef(RecordType(type), id));
  return it == relations_.end() ? nullptr : &it->second;
}

// Appends to `out` without clearing it and yields nothing if the starting node is absent. The
// children themselves are not checked for existence.
void UPMTable::FindChildNode(NodeType type, const std::string& id, std::vector<NodeKey>* out) const {
  if (type == NODE_CONTAINER || type == NODE_LS) {
    // Relations name a logical switch as CONTAINER, so a caller may hold either type for the same
    // id; a node under one of the two is enough.
    if (!HasNode(NODE_CONTAINER, id) && !HasNode(NODE_LS, id)) return;
  } else if (!HasNode(type, id)) {
    return;
  }
  const Relation* relation = FindRelation(type, id);
  if (!relation) return;
  for (const auto& [child_type, ids] : relation->children) {
    for (const auto& child : ids) out->emplace_back(static_cast<NodeType>(child_type), child);
  }
}

// Looks at most two levels down, which covers profile to container to entity. A profile applied to
// port A and to a container holding port B yields A and B. Duplicates are possible, and the
// caller's set removes them.
bool UPMTable::FindAssociatedEntity(NodeType type, const std::string& id, std::vector<NodeKey>* out) const {
  std::vector<NodeKey> children;
  FindChildNode(type, id, &children);
  for (const auto& child : children) {
    if (IsEntity(child.first)) {
      out->push_back(child);
    } else if (child.first == NODE_CONTAINER || child.first == NODE_LS) {
      std::vector<NodeKey> grandchildren;
      FindChildNode(child.first, child.second, &grandchildren);
      for (const auto& g : grandchildren) {
        if (IsEntity(g.first)) out->push_back(g);
      }
    }
  }
  // Also true if `out` already held entries before the call.
  return !out->empty();
}

// Turns each entity's parents into container keys with the node type they really have. Entities
// and containers without a node are skipped.
void UPMTable::SearchContainersAttachedToEntities(const NodeKeySet& entities, NodeKeySet* out) const {
  for (const auto& entity : entities) {
    if (!HasNode(entity.first, entity.second)) continue;
    const Relation* relation = FindRelation(entity.first, entity.second);
    if (!relation) continue;
    auto containers = relation->parents.find(NODE_CONTAINER);
    if (containers == relation->parents.end()) continue;
    for (const auto& id : containers->second) {
      // The relation says CONTAINER for logical switches as well, so the node table decides which
      // of the two it is. The precedence between levels later depends on this type.
      if (HasNode(NODE_CONTAINER, id)) {
        out->emplace(NODE_CONTAINER, id);
      } else if (HasNode(NODE_LS, id)) {
        out->emplace(NODE_LS, id);
      }
    }
  }
}

// Reads the graph as it stands before the batch, so entities about to lose a container or a
// profile can still be reached through the old relations.
void UPMTable::FindImpactedLocalEntityOnUpdate(const std::vector<NodeOperation>& nodes,
                                               const std::vector<ProfileOperation>& profiles,
                                               const std::vector<RelationOperation>& relations,
                                               NodeKeySet* impacted) const {
  std::vector<NodeKey> found;
  for (const auto& [op, type, id] : nodes) {
    if (IsEntity(type)) {
      found.emplace_back(type, id);
    } else if (type == NODE_CONTAINER || type == NODE_LS) {
      FindAssociatedEntity(type, id, &found);
    }
  }
  for (const auto& [op, id, profile] : profiles) FindAssociatedEntity(NODE_PROFILE, id, &found);
  for (const auto& [op, parent_type, parent_id, child_type, child_id] : relations) {
    // A membership change names the entity itself, so no walk is needed. An entity without a node
    // does no harm here, as it gets an empty result.
    if (parent_type == NODE_CONTAINER || parent_type == NODE_LS) {
      if (IsEntity(child_type)) found.emplace_back(child_type, child_id);
    } else if (parent_type == NODE_PROFILE) {
      if (IsEntity(child_type)) {
        // An entity first added in this batch has no node yet, but its own node operation has
        // already put it in `found`.
        if (HasNode(child_type, child_id)) found.emplace_back(child_type, child_id);
      } else if (child_type == NODE_CONTAINER || child_type == NODE_LS) {
        FindAssociatedEntity(child_type, child_id, &found);
      }
    }
  }
  // Several operations can lead to one entity; the set keeps it once, and it is logged once.
  for (auto& entity : found) {
    if (impacted->insert(entity).second) {
      OZN_UPM_LOG(OZN_DEBUG).put("UPMTable::FindImpactedLocalEntity: %s (id %s)", NodeTypeName(entity.first),
                                 GetRegularStringID(entity.first, entity.second).c_str());
    }
  }
}

// Operations of one list are applied in batch order, so a DELETE followed by an ADD of the same id
// leaves it present. OP_UPDATE has a meaning for profiles only.
void UPMTable::UpdateUPMTable(const std::vector<NodeOperation>& nodes, const std::vector<ProfileOperation>& profiles,
                              const std::vector<RelationOperation>& relations) {
  for (const auto& [op, type, id] : nodes) {
    if (op == OP_ADD) {
      AddNode(type, id);
    } else if (op == OP_DELETE) {
      DeleteNode(type, id);
    }
  }
  for (const auto& [op, id, profile] : profiles) {
    if (op == OP_ADD) {
      AddProfile(id, profile);
    } else if (op == OP_DELETE) {
      DeleteProfile(id);
    } else if (op == OP_UPDATE) {
      UpdateProfile(id, profile);
    }
  }
  for (const auto& [op, parent_type, parent_id, child_type, child_id] : relations) {
    if (op == OP_ADD) {
      AddRelation(parent_type, parent_id, child_type, child_id);
    } else if (op == OP_DELETE) {
      DeleteRelation(parent_type, parent_id, child_type, child_id);
    }
  }
}

void UPMTable::Update(const std::vector<NodeOperation>& nodes, const std::vector<ProfileOperation>& profiles,
                      const std::vector<RelationOperation>& relations, ChangeMap* changes) {
  NodeKeySet impacted;
  // This has to come before UpdateUPMTable: once a relation is deleted, the entities behind it can
  // no longer be found. The calculation has to come after, because it reads the new graph.
  FindImpactedLocalEntityOnUpdate(nodes, profiles, relations, &impacted);
  UpdateUPMTable(nodes, profiles, relations);
  CalculateEffectiveProfile(impacted, changes);
}

// Works for entities and containers alike and keeps the best profile per type. Results are merged
// into what `out` already holds.
void UPMTable::CalculateDirectlyAppliedToProfile(NodeType type, const std::string& id, ProfileMap* out) const {
  const Relation* relation = FindRelation(type, id);
  if (!relation) return;
  auto profiles = relation->parents.find(NODE_PROFILE);
  if (profiles == relation->parents.end()) return;
  for (const auto& profile_id : profiles->second) {
    auto node = nodes_.find(NodeKeyRef(NODE_PROFILE, profile_id));
    // A relation can outlast or precede its profile's node; without the message there is nothing
    // to offer.
    if (node == nodes_.end()) continue;
    Offer(out, static_cast<const Profile&>(*node->second).profile);
  }
}

// Entities often share containers, so each container's profiles are worked out once up front and
// then reused for each impacted entity.
void UPMTable::CalculateEffectiveProfile(const NodeKeySet& impacted, ChangeMap* changes) {
  NodeKeySet containers;
  SearchContainersAttachedToEntities(impacted, &containers);
  NodeKeyMap<ProfileMap> attached;
  for (const auto& container : containers) {
    CalculateDirectlyAppliedToProfile(container.first, container.second, &attached[container]);
  }
  // Keyed by the address of the profile message, so it must not outlive this call: a later batch
  // could place a new message at a freed address. No profile message is created or replaced during
  // the loop.
  ClearedCache cache;
  for (const auto& entity : impacted) {
    // A deleted entity gets an empty map here, which makes UpdateEffectiveProfile report its old
    // profiles as gone and drop its record.
    ProfileMap profiles = CalculateEffectiveProfileForEntity(entity.first, entity.second, attached);
    ProfileUpdate update;
    std::vector<ProfileType> changed;
    if (UpdateEffectiveProfile(entity.first, entity.second, profiles, &update, &changed, &cache)) {
      (*changes)[ConvertToEntityType(entity.first)].emplace_back(std::move(changed), std::move(update));
    }
  }
}

// Precedence is by level first, then by priority within the level: directly applied, then logical
// switch, then container. A direct profile with priority 50 beats a container's profile of the
// same type with priority 1.
UPMTable::ProfileMap UPMTable::CalculateEffectiveProfileForEntity(
    NodeType type, const std::string& id, const NodeKeyMap<ProfileMap>& attached) const {
  ProfileMap result;
  if (!HasNode(type, id)) return result;
  CalculateDirectlyAppliedToProfile(type, id, &result);
  const bool trace = LogEnabled(OZN_TRACE, library_log_level);
  if (trace) {
    for (const auto& [t, profile] : result) {
      OZN_UPM_LOG(OZN_TRACE).put(
          "UPMTable::CalculateEffectiveProfile: Profile (id %s) directly applied to entity is selected for %s (id %s)",
          GetUUIDFormatString(profile->id().SerializeAsString()).c_str(), NodeTypeName(type),
          GetRegularStringID(type, id).c_str());
    }
  }
  const Relation* relation = FindRelation(type, id);
  if (!relation) return result;
  auto parents = relation->parents.find(NODE_CONTAINER);
  if (parents == relation->parents.end()) return result;
  // Logical switches first, then containers; each level fills only the
  // types the levels above left open.
  for (NodeType level : {NODE_LS, NODE_CONTAINER}) {
    // Collects the best profile per type over the parents of this level only. A parent of the
    // other type is not found under this key and is left to its own pass.
    ProfileMap combined;
    for (const auto& parent : parents->second) {
      auto it = attached.find(NodeKeyRef(level, parent));
      if (it == attached.end()) continue;
      for (const auto& [t, profile] : it->second) Offer(&combined, profile);
    }
    for (auto& [t, profile] : combined) {
      if (trace) {
        OZN_UPM_LOG(OZN_TRACE).put("UPMTable::CalculateEffectiveProfile: Profile (id %s) applied to %s is selected for %s (id %s)",
                                   GetUUIDFormatString(profile->id().SerializeAsString()).c_str(),
                                   level == NODE_LS ? "lSwitch" : "Container", NodeTypeName(type),
                                   GetRegularStringID(type, id).c_str());
      }
      // emplace leaves an existing type alone, which is what gives the earlier levels their
      // precedence.
      result.emplace(t, std::move(profile));
    }
  }
  return result;
}

// Returns false and leaves the outputs and the stored record alone when nothing differs. Otherwise
// it fills `changed` with the differing types and `update` with the complete old and new sets,
// then brings the stored record in line.
bool UPMTable::UpdateEffectiveProfile(NodeType type, const std::string& id, const ProfileMap& profiles,
                                      ProfileUpdate* update, std::vector<ProfileType>* changed, ClearedCache* cache) {
  // Copies and serialises each message once per batch, however many entities share it. Callers
  // keep pointers to the returned entries, so the cache must be a map that does not move its
  // elements on insertion.
  auto cleared = [cache](const ProfilePtr& p) -> const ClearedProfile& {
    auto it = cache->find(p.get());
    if (it != cache->end()) return it->second;
    ClearedProfile& c = (*cache)[p.get()];
    c.message = *p;
    // With the applied-to removed, a profile that merely gains or loses targets does not count as
    // changed, and observers get messages without the target list.
    c.message.clear_applied_to();
    c.bytes = c.message.SerializeAsString();
    return c;
  };
  // Held to the end, so a query sees the result of an entity either before or after the change,
  // and effective_ and its index by type stay in step.
  std::lock_guard<std::mutex> lock(mutex_);
  NodeKey key(type, id);
  auto record = effective_.find(key);
  static const ProfileMap kNone;
  // Refers into the stored record, so it has to be read before the record is overwritten or erased
  // below.
  const ProfileMap& old = record == effective_.end() ? kNone : record->second.profiles;
  const bool debug = LogEnabled(OZN_DEBUG, library_log_level);
  std::map<int32_t, const ClearedProfile*> old_cleared, new_cleared;
  for (const auto& [t, p] : old) {
    old_cleared[t] = &cleared(p);
    if (debug) {
      OZN_UPM_LOG(OZN_DEBUG).put("UPMTable::UpdateEffectiveProfile: Old profile for %s (id %s) is %s", NodeTypeName(type),
                                 GetRegularStringID(type, id).c_str(), old_cleared[t]->message.ShortDebugString().c_str());
    }
  }
  for (const auto& [t, p] : profiles) {
    new_cleared[t] = &cleared(p);
    if (debug) {
      OZN_UPM_LOG(OZN_DEBUG).put("UPMTable::UpdateEffectiveProfile: New profile for %s (id %s) is %s", NodeTypeName(type),
                                 GetRegularStringID(type, id).c_str(), new_cleared[t]->message.ShortDebugString().c_str());
    }
  }
  // The union of both sides, so that types that disappeared are looked at as well as new ones.
  std::set<int32_t> types;
  for (const auto& [t, c] : old_cleared) types.insert(t);
  for (const auto& [t, c] : new_cleared) types.insert(t);
  std::vector<int32_t> differing;
  for (int32_t t : types) {
    auto o = old_cleared.find(t);
    auto n = new_cleared.find(t);
    // A type is equal only if both sides have it with the same bytes. With old {1: A, 2: B} and
    // new {2: B, 3: C}, types 1 and 3 differ.
    if (o != old_cleared.end() && n != new_cleared.end() && o->second->bytes == n->second->bytes) continue;
    differing.push_back(t);
  }
  if (differing.empty()) {
    if (debug) {
      OZN_UPM_LOG(OZN_DEBUG).put("UPMTable::UpdateEffectiveProfile: No profile change for %s (id %s)", NodeTypeName(type),
                                 GetRegularStringID(type, id).c_str());
    }
    return false;
  }
  for (int32_t t : differing) {
    auto profile_id = [](const ProfileMap& m, int32_t t) {
      auto it = m.find(t);
      return it == m.end() ? std::string("none") : GetUUIDFormatString(it->second->id().SerializeAsString());
    };
    OZN_UPM_LOG(OZN_INFO).put("UPMTable::UpdateEffectiveProfile: %s profile change for %s (id %s): New %s, Old %s",
                              ProfileTypeName(t).c_str(), NodeTypeName(type), GetRegularStringID(type, id).c_str(),
                              profile_id(profiles, t).c_str(), profile_id(old, t).c_str());
    changed->push_back(static_cast<ProfileType>(t));
    OZN_UPM_LOG(OZN_DEBUG).put("UPMTable::UpdateEffectiveProfile: Changed profile type %s", ProfileTypeName(t).c_str());
  }
  update->entity_type = ConvertToEntityType(type);
  update->id = id;
  // Unchanged types are included too; the engine later cuts the lists down to the types each
  // observer wants.
  for (const auto& [t, c] : old_cleared) update->old_profiles.push_back(c->message);
  for (const auto& [t, c] : new_cleared) update->new_profiles.push_back(c->message);
  // An empty result without a stored record cannot reach this point, because nothing would have
  // differed.
  if (!profiles.empty()) {
    if (record != effective_.end()) {
      // Stores the full profile pointers, not the cleared copies, so the next comparison starts
      // from these messages.
      record->second.profiles = profiles;
      OZN_UPM_LOG(OZN_DEBUG).put("UPMTable::UpdateEffectiveProfile: Update profile for entity %s (id %s) ",
                                 NodeTypeName(type), GetRegularStringID(type, id).c_str());
    } else {
      effective_.emplace(key, EffectiveProfile{type, id, profiles});
      // The index lets the query by type visit only the entities of that type. It has to change
      // together with effective_.
      effective_by_type_[type].insert(id);
      OZN_UPM_LOG(OZN_DEBUG).put("UPMTable::UpdateEffectiveProfile: Insert entity %s (id %s) to effective_profile_table",
                                 NodeTypeName(type), GetRegularStringID(type, id).c_str());
    }
  } else if (record != effective_.end()) {
    effective_.erase(record);
    auto ids = effective_by_type_.find(type);
    if (ids != effective_by_type_.end()) {
      ids->second.erase(id);
      if (ids->second.empty()) effective_by_type_.erase(ids);
    }
    OZN_UPM_LOG(OZN_DEBUG).put("UPMTable::UpdateEffectiveProfile: Remove entity %s (id %s) in effective_profile_table",
                               NodeTypeName(type), GetRegularStringID(type, id).c_str());
  }
  return true;
}

// Queries read only the stored results, so only those are cleared under the lock. Until the
// following batch has been calculated, queries find nothing.
void UPMTable::Clear() {
  nodes_.clear();
  relations_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  effective_.clear();
  effective_by_type_.clear();
}

// Returns false and leaves `out` untouched when the entity or the type has no result. The copied
// message still has its applied-to, unlike those in the updates.
bool UPMTable::QueryEffectiveProfile(EntityType type, const std::string& id, ProfileType profile_type,
                                     ProfileMsg* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto record = effective_.find(NodeKeyRef(ConvertToNodeType(type), id));
  if (record == effective_.end()) return false;
  auto profile = record->second.profiles.find(profile_type);
  if (profile == record->second.profiles.end()) return false;
  *out = *profile->second;
  return true;
}

// Clears `out` first and returns one profile per type, in ascending order of type number.
bool UPMTable::QueryEffectiveProfile(EntityType type, const std::string& id, std::vector<ProfileMsg>* out) {
  out->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  auto record = effective_.find(NodeKeyRef(ConvertToNodeType(type), id));
  if (record == effective_.end()) return false;
  for (const auto& [t, profile] : record->second.profiles) out->push_back(*profile);
  return true;
}

// Lists the entities of one type that have the given profile type in effect. Only new_profiles is
// filled, with a single entry, and the result is false if no entity matches.
bool UPMTable::QueryEffectiveProfile(EntityType type, ProfileType profile_type, std::vector<ProfileUpdate>* out) {
  out->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  NodeType node_type = ConvertToNodeType(type);
  auto ids = effective_by_type_.find(node_type);
  if (ids == effective_by_type_.end()) return false;
  for (const auto& id : ids->second) {
    // at() throws for a missing key, so this relies on the index naming only ids that have a
    // record.
    const EffectiveProfile& record = effective_.at(NodeKey(node_type, id));
    auto profile = record.profiles.find(profile_type);
    if (profile == record.profiles.end()) continue;
    ProfileUpdate update;
    update.entity_type = type;
    update.id = id;
    update.new_profiles.push_back(*profile->second);
    out->push_back(std::move(update));
  }
  return !out->empty();
}

}  // namespace ozn::upm
