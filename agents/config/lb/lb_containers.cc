// Containers and the container membership of logical switch ports: the
// addresses of a pool's member group, and the ports of a service applied to
// a container. Their changes re-send the pools and services they feed.
#include "agents/config/lb/lb_app.h"
#include "agents/config/lb/lb_handler_frame.h"

namespace CfgAgent {

namespace {

// The texts are matched to the members of lbframe::Texts by position, so their order must be kept.
// Those with %1 are format strings and need their argument when logged.
const lbframe::Texts kContainer{"LB: Get a container update",
                                "LB: Unable to parse velkdb container",
                                "LB: Content of velkdb container: %1",
                                "LB: Received Velkdb update - Container UPDATE",
                                "LB: Received Velkdb update - Container DELETE",
                                "LB: Container NEW",
                                "LB: Save container: %1 in cache",
                                "LB: Found old container: %1 in cache, update it",
                                "LB: Delete container: %1 from cache"};
const lbframe::Texts kRelation{"LB: Get a entity group relation update",
                               "LB: Unable to parse velkdb entity group relation msg",
                               "LB: Content of velkdb entity group msg: %1",
                               "LB: Received Velkdb update - Entity Group Relation UPDATE",
                               "LB: Received Velkdb update - Entity Group Relation DELETE",
                               "LB: Entity Group Relation NEW",
                               "LB: Save LSP: %1 in cache",
                               "LB: Found old LSP: %1 in cache, update it",
                               "LB: Delete LSP: %1 from cache"};

// Collecting into a set drops ids that the message repeats.
KeySet ContainerKeys(const lbv::EntityGroupRelationMsg& msg) {
  KeySet keys;
  for (const auto& id : msg.container()) keys.insert(KeyOf(id));
  return keys;
}

// Set difference: from {A, B} and in {B, C} the result is {A}. UpdateRelation calls it both ways
// round to get the added and the removed containers.
KeySet Missing(const KeySet& from, const KeySet& in) {
  KeySet out;
  for (const UuidKey& key : from) {
    if (!in.count(key)) out.insert(key);
  }
  return out;
}

}  // namespace

void LbApp::ProcessContainerMsg(const std::string& value, uint32_t operation) {
  lbv::ContainerMsg msg;
  if (!lbframe::Parse(kContainer, value, msg)) return;
  // The handlers share msg by reference, and onNew and onFound move it away, so no more than one
  // of them may run for a row.
  auto onNew = [&](const UuidKey& key) {
    auto& added = containerMap[key];
    added.reset(new LbContainerRecord{std::move(msg), {}});
    CFGAGENT_LOG(LEVEL_INFO, kContainer.save, key.ToString());
    // Pools that arrived first link now; they are not re-sent.
    for (const auto& [poolKey, pool] : poolMap) {
      const auto& m = pool->msg;
      // Both presence checks are needed, because an unset protobuf submessage reads as a default
      // instance rather than as absent, and its id would be compared as if it had been given.
      if (m.has_member_group() && m.member_group().has_container_id() && KeyOf(m.member_group().container_id()) == key) {
        added->poolSet.insert(poolKey);
        CFGAGENT_LOG(LEVEL_INFO, "LB: Link pool: %1 with container: %2", poolKey.ToString(), key.ToString());
      }
    }
  };
  auto onFound = [&](const UuidKey&, LbContainerRecord& record) {
    updateCache.AddPoolsOfContainer(record);
    // Only the message is replaced; poolSet stays, so the links to pools survive the update.
    record.msg = std::move(msg);
  };
  auto onDelete = [&](const UuidKey& key, LbContainerRecord&) {
    // This destroys the record along with its poolSet, so the record reference must not be used
    // afterwards.
    containerMap.erase(key);
    CFGAGENT_LOG(LEVEL_INFO, kContainer.erase, key.ToString());
  };
  lbframe::Apply(kContainer, containerMap, msg, operation, onNew, onFound, onDelete);
}

void LbApp::NewRelation(const UuidKey& key, lbv::EntityGroupRelationMsg&& msg) {
  // A port without containers gets no record in lspMap and leaves the container map untouched.
  if (msg.container_size() == 0) {
    CFGAGENT_LOG(LEVEL_DEBUG, "LB: Received new LSP with no container Id");
    return;
  }
  // The keys must be read before msg is moved into the record. The record gets a copy of the set,
  // as the local one is still needed for linking.
  KeySet containers = ContainerKeys(msg);
  lspMap[key].reset(new LbLspRecord{std::move(msg), containers});
  CFGAGENT_LOG(LEVEL_INFO, kRelation.save, key.ToString());
  UpdateContainerLspMap(key, containers, false);
}

void LbApp::UpdateRelation(const UuidKey& key, LbLspRecord& record, lbv::EntityGroupRelationMsg&& msg) {
  KeySet now = ContainerKeys(msg);
  // Only the differences are applied. If the record holds {A, B} and the message names {B, C}, C
  // is linked, A is unlinked, and B causes no work. Both sets have to be computed before
  // containerSet is overwritten below.
  const KeySet added = Missing(now, record.containerSet), removed = Missing(record.containerSet, now);
  if (!added.empty()) UpdateContainerLspMap(key, added, false);
  if (!removed.empty()) UpdateContainerLspMap(key, removed, true);
  record.containerSet = std::move(now);
  record.msg = std::move(msg);
}

void LbApp::ProcessEntityGroupRelationMsg(const std::string& value, uint32_t operation) {
  CFGAGENT_LOG(LEVEL_TRACE, "%1", kRelation.get);
  lbv::EntityGroupRelationMsg msg;
  if (!msg.ParseFromString(value)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1", kRelation.parseError).tag("errorCode:LCP01802");
    return;
  }
  // The type check comes before the content log and Apply, so relations of other entity types
  // neither have their content logged nor reach lspMap.
  if (msg.entity_type() != lbv::EntityGroupRelationMsg::LOG_SWITCH_PORT) {
    CFGAGENT_LOG(LEVEL_DEBUG, "LB: ignore non lsp entity group relation msg");
    return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, kRelation.content, msg.ShortDebugString());
  lbframe::Apply(
      kRelation, lspMap, msg, operation, [&](const UuidKey& key) { NewRelation(key, std::move(msg)); },
      [&](const UuidKey& key, LbLspRecord& record) { UpdateRelation(key, record, std::move(msg)); },
      [&](const UuidKey& key, LbLspRecord& record) {
        // The record knows which containers the port was in, so unlinking has to happen before the
        // erase destroys it.
        const KeySet containers = record.containerSet;
        UpdateContainerLspMap(key, containers, true);
        lspMap.erase(key);
        CFGAGENT_LOG(LEVEL_INFO, kRelation.erase, key.ToString());
      });
}

// Keeps ContainerLspMap, the reverse of each record's containerSet, in step for one port. Callers
// pass just the containers whose link changes. Linking twice or unlinking an absent port does no
// harm, since the ports are held in a set.
void LbApp::UpdateContainerLspMap(const UuidKey& lsp, const KeySet& containers, bool unlink) {
  CFGAGENT_LOG(LEVEL_DEBUG, "LB: Updating container-lsp map for lsp %1, op %2", lsp.ToString(),
               unlink ? "UNLINK" : "LINK");
  for (const UuidKey& container : containers) {
    auto it = ContainerLspMap.find(container);
    if (it == ContainerLspMap.end()) {
      if (!unlink) {
        ContainerLspMap[container].insert(lsp);
        CFGAGENT_LOG(LEVEL_DEBUG, "LB: Created link with container %1 in ContainerLspMap", container.ToString());
      } else {
        CFGAGENT_LOG(LEVEL_DEBUG, "LB: Container doesn't exist in ContainerLspMap");
      }
    } else if (!unlink) {
      it->second.insert(lsp);
      CFGAGENT_LOG(LEVEL_DEBUG, "LB: Added lsp to container %1's lspList", container.ToString());
    } else {
      // The container's entry stays even when its last port goes, so an empty port set is a normal
      // state, and a later link takes the insert branch above.
      it->second.erase(lsp);
      CFGAGENT_LOG(LEVEL_DEBUG, "LB: Deleted lsp from container %1's lspList", container.ToString());
    }
    // Runs for each container passed in, on link and unlink alike, and after the map change, so
    // the new port set is already in place when services are looked up.
    updateCache.AddServicesOfAttachment(container);
  }
}

}  // namespace CfgAgent
