// The profile graph: entities (logical switch ports, transport node, VMs,
// logical router ports), containers and logical switches, profiles and the
// relations between them, and every local entity's effective profile per
// profile type.
//
// Rule: for each profile type, a profile applied to the entity itself wins
// over one applied to its logical switch, which wins over one applied to a
// container of the entity; among profiles of one level the smallest
// priority wins. Only the entity's own containers count.
//
// A batch recomputes only the entities it can reach (found on the graph
// before the batch), and each container's directly applied profiles once.
// Nodes and relations are used by one thread at a time; the effective
// profiles are guarded by the table's mutex, so queries may come from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace ozn::upm {

using ProfileMsg = talvor::ozn::velkdb::ProfileMsg;
using ProfileType = talvor::ozn::velkdb::ProfileType;
// Profiles are shared, never copied, between the graph and the effective
// profiles: an applied-to list may name thousands of targets.
using ProfilePtr = std::shared_ptr<const ProfileMsg>;

enum NodeType : int32_t {
  NODE_INVALID = 0,
  NODE_LSP = 1,
  NODE_TN = 2,
  NODE_VM = 3,
  NODE_LRP = 4,
  NODE_CONTAINER = 5,
  NODE_LS = 6,
  NODE_PROFILE = 7,
};

enum EntityType : int32_t {
  ENTITY_INVALID = 0,
  ENTITY_LSP = 1,
  ENTITY_TN = 2,
  ENTITY_VM = 3,
  ENTITY_LRP = 4,
};

enum Operation : int32_t { OP_NONE = 0, OP_ADD = 1, OP_DELETE = 2, OP_UPDATE = 3 };

const char* NodeTypeName(NodeType type);
inline bool IsEntity(NodeType type) { return type >= NODE_LSP && type <= NODE_LRP; }

// Identifiers are the encoded UuidMsg of the object's key (a VM's is its text id).
using NodeKey = std::pair<NodeType, std::string>;
// Looks a key up without building (and allocating) a NodeKey.
using NodeKeyRef = std::pair<NodeType, std::string_view>;
struct NodeKeyHash {
  using is_transparent = void;
  size_t operator()(const NodeKey& key) const { return (*this)(NodeKeyRef(key.first, key.second)); }
  size_t operator()(const NodeKeyRef& key) const {
    return std::hash<std::string_view>()(key.second) * 31 + static_cast<size_t>(key.first);
  }
};
struct NodeKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.first == b.first && std::string_view(a.second) == std::string_view(b.second);
  }
};
template <class V>
using NodeKeyMap = std::unordered_map<NodeKey, V, NodeKeyHash, NodeKeyEqual>;
using NodeKeySet = std::unordered_set<NodeKey, NodeKeyHash, NodeKeyEqual>;

class Node {
 public:
  Node(NodeType type, std::string id) : type_(type), id_(std::move(id)) {}
  virtual ~Node() = default;
  NodeType get_node_type() const { return type_; }
  const std::string& get_id() const { return id_; }

 private:
  NodeType type_;
  std::string id_;
};

class Profile : public Node {
 public:
  Profile(std::string id, const ProfileMsg& profile)
      : Node(NODE_PROFILE, std::move(id)), profile(std::make_shared<const ProfileMsg>(profile)) {}
  ProfilePtr profile;
};

struct Relation {
  NodeType node_type = NODE_INVALID;
  std::string id;
  std::unordered_map<int32_t, std::unordered_set<std::string>> parents;
  std::unordered_map<int32_t, std::unordered_set<std::string>> children;
};

struct EffectiveProfile {
  NodeType entity_type = NODE_INVALID;
  std::string id;
  std::map<int32_t, ProfilePtr> profiles;
};

struct ProfileUpdate {
  EntityType entity_type = ENTITY_INVALID;
  std::string id;
  std::vector<ProfileMsg> old_profiles;
  std::vector<ProfileMsg> new_profiles;
};

using NodeOperation = std::tuple<Operation, NodeType, std::string>;
using ProfileOperation = std::tuple<Operation, std::string, ProfileMsg>;
using RelationOperation = std::tuple<Operation, NodeType, std::string, NodeType, std::string>;
using ChangeMap = std::unordered_map<int32_t, std::vector<std::pair<std::vector<ProfileType>, ProfileUpdate>>>;

class UPMTable {
 public:
  UPMTable() = default;
  UPMTable(const UPMTable&) = delete;
  UPMTable& operator=(const UPMTable&) = delete;

  static NodeType ConvertToNodeType(EntityType type);
  static EntityType ConvertToEntityType(NodeType type);
  // The 36-character text of an encoded UuidMsg; empty when it does not parse.
  static std::string GetUUIDFormatString(const std::string& id);
  static std::string GetRegularStringID(NodeType type, const std::string& id);

  void AddNode(NodeType type, const std::string& id);
  void DeleteNode(NodeType type, const std::string& id);
  void AddProfile(const std::string& id, const ProfileMsg& profile);
  void UpdateProfile(const std::string& id, const ProfileMsg& profile);
  void DeleteProfile(const std::string& id);
  void AddRelation(NodeType parent_type, const std::string& parent_id, NodeType child_type,
                   const std::string& child_id);
  void DeleteRelation(NodeType parent_type, const std::string& parent_id, NodeType child_type,
                      const std::string& child_id);

  std::shared_ptr<Node> FindNode(NodeType type, const std::string& id) const;
  void FindChildNode(NodeType type, const std::string& id, std::vector<NodeKey>* out) const;
  bool FindAssociatedEntity(NodeType type, const std::string& id, std::vector<NodeKey>* out) const;
  void SearchContainersAttachedToEntities(const NodeKeySet& entities, NodeKeySet* out) const;

  void Update(const std::vector<NodeOperation>& nodes, const std::vector<ProfileOperation>& profiles,
              const std::vector<RelationOperation>& relations, ChangeMap* changes);
  void Clear();

  bool QueryEffectiveProfile(EntityType type, const std::string& id, ProfileType profile_type, ProfileMsg* out);
  bool QueryEffectiveProfile(EntityType type, const std::string& id, std::vector<ProfileMsg>* out);
  bool QueryEffectiveProfile(EntityType type, ProfileType profile_type, std::vector<ProfileUpdate>* out);

  size_t node_count() const { return nodes_.size(); }
  size_t relation_count() const { return relations_.size(); }

 private:
  using ProfileMap = std::map<int32_t, ProfilePtr>;
  // Each profile's form without applied-to, computed once per batch.
  struct ClearedProfile {
    std::string bytes;
    ProfileMsg message;
  };
  using ClearedCache = std::unordered_map<const ProfileMsg*, ClearedProfile>;
  void AddBiDirectionalRelation(NodeType parent_type, const std::string& parent_id, NodeType child_type,
                                const std::string& child_id);
  void DeleteBiDirectionalRelation(NodeType parent_type, const std::string& parent_id, NodeType child_type,
                                   const std::string& child_id);
  const Relation* FindRelation(NodeType type, const std::string& id) const;
  bool HasNode(NodeType type, std::string_view id) const;
  void FindImpactedLocalEntityOnUpdate(const std::vector<NodeOperation>& nodes,
                                       const std::vector<ProfileOperation>& profiles,
                                       const std::vector<RelationOperation>& relations, NodeKeySet* impacted) const;
  void UpdateUPMTable(const std::vector<NodeOperation>& nodes, const std::vector<ProfileOperation>& profiles,
                      const std::vector<RelationOperation>& relations);
  void CalculateEffectiveProfile(const NodeKeySet& impacted, ChangeMap* changes);
  void CalculateDirectlyAppliedToProfile(NodeType type, const std::string& id, ProfileMap* out) const;
  ProfileMap CalculateEffectiveProfileForEntity(NodeType type, const std::string& id,
                                                const NodeKeyMap<ProfileMap>& attached) const;
  bool UpdateEffectiveProfile(NodeType type, const std::string& id, const ProfileMap& profiles, ProfileUpdate* update,
                              std::vector<ProfileType>* changed, ClearedCache* cache);

  NodeKeyMap<std::shared_ptr<Node>> nodes_;
  NodeKeyMap<Relation> relations_;
  // The effective profiles, by entity and by entity type.
  NodeKeyMap<EffectiveProfile> effective_;
  std::unordered_map<int32_t, std::unordered_set<std::string>> effective_by_type_;
  std::mutex mutex_;
};

}  // namespace ozn::upm
