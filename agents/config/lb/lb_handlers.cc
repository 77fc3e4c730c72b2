// Store handlers of services, virtual servers, pools and profiles: each row
// updates the cache, keeps the links and notes what the module has to hear.
#include "agents/config/lb/lb_app.h"
#include "agents/config/lb/lb_handler_frame.h"

namespace CfgAgent {

namespace {

// The texts fill lbframe::Texts by position, so two swapped lines still compile but log the wrong
// words. The third and the last three are format strings that need their %1, for the message
// content or the key; the other five are printed as an argument. Parse and Apply log all of them
// except save and erase, which the handlers below log themselves.
const lbframe::Texts kService{"LB: Get a service update",
                              "LB: Unable to parse velkdb service",
                              "LB: Content of velkdb service: %1",
                              "LB: Received Velkdb update - LBS UPDATE",
                              "LB: Received Velkdb update - LBS DELETE",
                              "LB: LBS NEW",
                              "LB: Save service: %1 in cache",
                              "LB: Found old service: %1 in cache, update it",
                              "LB: Delete service :%1 from cache"};
const lbframe::Texts kServer{"LB: Get a virtual server update",
                             "LB: Unable to parse velkdb virtual server",
                             "LB: Content of velkdb virtual server: %1",
                             "LB: Received Velkdb update - VS UPDATE",
                             "LB: Received Velkdb update - VS DELETE",
                             "LB: VS NEW",
                             "LB: Save server: %1 in cache",
                             "LB: Found old server :%1 in cache, update it",
                             "LB: Delete server: %1 from cache"};
const lbframe::Texts kPool{"LB: Get a pool update",
                           "LB: Unable to parse velkdb pool",
                           "LB: Content of velkdb pool: %1",
                           "LB: Received Velkdb update - Pool UPDATE",
                           "LB: Received Velkdb update - Pool DELETE",
                           "LB: Pool NEW",
                           "LB: Save pool: %1 in cache",
                           "LB: Found old pool: %1 in cache, update it",
                           "LB: Delete pool :%1 from cache"};
const lbframe::Texts kAppProfile{"LB: Get a application profile update",
                                 "LB: Unable to parse velkdb application profile",
                                 "LB: Content of velkdb app profile: %1",
                                 "LB: Received Velkdb update - App Profile UPDATE",
                                 "LB: Received Velkdb update - App Profile DELETE",
                                 "LB: App Profile NEW",
                                 "LB: Save app profile: %1 in cache",
                                 "LB: Found old app profile: %1 in cache, update it",
                                 "LB: Delete app profile: %1 from cache"};
const lbframe::Texts kPersistProfile{"LB: Get a persistence profile update",
                                     "LB: Unable to parse velkdb persistence profile",
                                     "LB: Content of velkdb persist profile: %1",
                                     "LB: Received Velkdb update - Persist Profile UPDATE",
                                     "LB: Received Velkdb update - Persist Profile DELETE",
                                     "LB: Persist Profile NEW",
                                     "LB: Save persist profile: %1 in cache",
                                     "LB: Found old persist profile: %1 in cache, update it",
                                     "LB: Delete persist profile: %1 from cache"};

// Collects the service's server ids as a set, so UpdateService can compare two lists by
// membership: neither the order of the ids nor a repeated id counts as a change.
KeySet ServerKeys(const lbv::LbServiceMsg& msg) {
  KeySet keys;
  for (const auto& id : msg.virtual_server_id()) keys.insert(KeyOf(id));
  return keys;
}

// Presence is compared first, so the ids are compared only when both messages carry an attachment.
// Two services without one are the same; gaining or losing one is a change.
bool SameAttachment(const lbv::LbServiceMsg& a, const lbv::LbServiceMsg& b) {
  if (a.has_applied_to() != b.has_applied_to()) return false;
  return !a.has_applied_to() || KeyOf(a.applied_to().attachment_id()) == KeyOf(b.applied_to().attachment_id());
}

// Compares the service's own fields. The virtual server list is not among them: UpdateService
// follows it link by link, and UpdateServiceServerLink queues the entries for the servers
// concerned. A field missing from this comparison causes no LB_LBS_UPDATE when it changes alone.
bool ServiceUnchanged(const lbv::LbServiceMsg& a, const lbv::LbServiceMsg& b) {
  return a.enabled() == b.enabled() && a.log_level() == b.log_level() && a.size() == b.size() &&
         a.has_display_name() == b.has_display_name() && a.display_name() == b.display_name() && SameAttachment(a, b);
}

// Two absent ids are equal, and an absent id differs from a present one. The flags are needed
// because an unset protobuf field reads as a default message, which could not be told from an id
// that was set.
bool SameId(bool hasA, const lbv::UuidMsg& a, bool hasB, const lbv::UuidMsg& b) {
  return hasA == hasB && (!hasA || KeyOf(a) == KeyOf(b));
}

// Compares within one address family. Messages of different families, or without an address, count
// as different, so ServerUnchanged then returns false and the update is queued.
bool SameAddress(const lbv::IpAddressMsg& a, const lbv::IpAddressMsg& b) {
  if (a.has_ipv4() && b.has_ipv4()) return a.ipv4() == b.ipv4();
  if (a.has_ipv6() && b.has_ipv6()) return a.ipv6() == b.ipv6();
  return false;
}

// Includes the pool and profile ids, so a server that moves to another pool gets its own
// LB_VS_UPDATE on top of what the link changes queue.
bool ServerUnchanged(const lbv::LbVirtualServerMsg& a, const lbv::LbVirtualServerMsg& b) {
  return a.enabled() == b.enabled() && a.access_log_enabled() == b.access_log_enabled() &&
         a.log_significant_event_only() == b.log_significant_event_only() &&
         SameAddress(a.ip_address(), b.ip_address()) && a.port() == b.port() && a.ip_protocol() == b.ip_protocol() &&
         SameId(a.has_pool_id(), a.pool_id(), b.has_pool_id(), b.pool_id()) &&
         a.has_display_name() == b.has_display_name() && a.display_name() == b.display_name() &&
         SameId(a.has_application_profile_id(), a.application_profile_id(), b.has_application_profile_id(),
                b.application_profile_id()) &&
         SameId(a.has_persistence_profile_id(), a.persistence_profile_id(), b.has_persistence_profile_id(),
                b.persistence_profile_id());
}

}  // namespace

// ---- services ----------------------------------------------------------------------

void LbApp::NewService(const UuidKey& key, lbv::LbServiceMsg&& msg) {
  // The message moves into the cache first, so the loop below has to read the ids from the record
  // and not from msg.
  auto& record = serviceMap[key];
  record.reset(new LbServiceRecord{std::move(msg)});
  CFGAGENT_LOG(LEVEL_INFO, kService.save, key.ToString());
  for (const auto& id : record->msg.virtual_server_id()) {
    const UuidKey server = KeyOf(id);
    if (LbVirtualServerRecord* vs = Find(virtualServerMap, server)) {
      // Linking a server also links its pool. When servers V1 and V2 both name pool P, V1's link
      // adds the service to P's lbsSet and queues LB_POOL_UPDATE; V2's link finds the service
      // there and queues nothing more for P.
      UpdateServiceServerLink(key, server, *vs, false);
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "LB: NOT found server: %1 in cache, lost linking with service: %2", server.ToString(),
                   key.ToString());
    }
  }
  updateCache.AddEntry(LB_LBS_UPDATE, key);
}

// Applies the difference between the old and the new server list. Going from {A, B} to {B, C}
// links C, unlinks A and leaves B alone, so B gets no entry from here.
void LbApp::UpdateService(const UuidKey& key, LbServiceRecord& record, lbv::LbServiceMsg&& msg) {
  const KeySet before = ServerKeys(record.msg), after = ServerKeys(msg);
  for (const UuidKey& server : after) {
    if (before.count(server)) continue;
    if (LbVirtualServerRecord* vs = Find(virtualServerMap, server)) {
      UpdateServiceServerLink(key, server, *vs, false);
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "LB: NOT found server: %1 in cache, lost linking with service: %2", server.ToString(),
                   key.ToString());
    }
  }
  for (const UuidKey& server : before) {
    if (after.count(server)) continue;
    // A removed server that is no longer cached has no link to undo, so it is passed over without
    // an error line.
    if (LbVirtualServerRecord* vs = Find(virtualServerMap, server)) UpdateServiceServerLink(key, server, *vs, true);
  }
  if (ServiceUnchanged(record.msg, msg)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "LB: Dropping message. LBS not changed");
  } else {
    updateCache.AddEntry(LB_LBS_UPDATE, key);
  }
  // Stored even when the update was dropped as unchanged, because the server list may still
  // differ. It has to follow ServiceUnchanged, which reads the old message.
  record.msg = std::move(msg);
}

void LbApp::ProcessServiceMsg(const std::string& value, uint32_t operation) {
  lbv::LbServiceMsg msg;
  if (!lbframe::Parse(kService, value, msg)) return;
  // Apply takes the key from the message before it runs a callback, and it runs at most one of
  // them. That is why the callbacks can share msg by reference and move it away.
  lbframe::Apply(
      kService, serviceMap, msg, operation, [&](const UuidKey& key) { NewService(key, std::move(msg)); },
      [&](const UuidKey& key, LbServiceRecord& record) { UpdateService(key, record, std::move(msg)); },
      [&](const UuidKey& key, LbServiceRecord&) {
        // The key is Apply's own copy and not a reference into the map, so it can still be logged
        // and queued after the erase. The record is gone from here on.
        serviceMap.erase(key);
        CFGAGENT_LOG(LEVEL_INFO, kService.erase, key.ToString());
        updateCache.AddEntry(LB_LBS_DELETE, key);
      });
}

// ---- virtual servers ---------------------------------------------------------------

void LbApp::NewVirtualServer(const UuidKey& key, lbv::LbVirtualServerMsg&& msg) {
  // The record stays outside the map until its links are made. Meanwhile UpdateServerPoolLink
  // cannot find this server in virtualServerMap, so it fills the pool's serverSet and stops before
  // the service step. A new server has no service yet: lbsId holds INVALID_UUID until
  // UpdateServiceServerLink sets it.
  std::unique_ptr<LbVirtualServerRecord> record(new LbVirtualServerRecord{std::move(msg), INVALID_UUID});
  const auto& m = record->msg;
  if (m.has_pool_id()) UpdateServerPoolLink(key, m.pool_id(), false);
  if (m.has_application_profile_id()) UpdateServerProfileLink(key, m.application_profile_id(), false);
  if (m.has_persistence_profile_id()) UpdateServerPersistLink(key, m.persistence_profile_id(), false);
  virtualServerMap[key] = std::move(record);
  CFGAGENT_LOG(LEVEL_INFO, kServer.save, key.ToString());
  updateCache.AddEntry(LB_VS_UPDATE, key);
}

void LbApp::UpdateVirtualServer(const UuidKey& key, LbVirtualServerRecord& record, lbv::LbVirtualServerMsg&& msg) {
  using Link = void (LbApp::*)(const UuidKey&, const lbv::UuidMsg&, bool);
  // Makes one link follow its id: a gained id is linked, a lost one unlinked, an equal one left
  // alone. From pool P1 to P2 it links P2 and then unlinks P1; for a server of a cached service S
  // this adds S to P2's lbsSet and takes it out of P1's, unless another server of S names P1.
  auto follow = [&](bool hasNew, const lbv::UuidMsg& now, bool hasOld, const lbv::UuidMsg& old, Link link) {
    if (hasNew && !hasOld) {
      (this->*link)(key, now, false);
    } else if (!hasNew && hasOld) {
      (this->*link)(key, old, true);
    } else if (hasNew && hasOld && !(KeyOf(now) == KeyOf(old))) {
      (this->*link)(key, now, false);
      (this->*link)(key, old, true);
    }
  };
  // This is a reference into the record, not a copy, so record.msg must keep the old message until
  // the links and ServerUnchanged are done with it.
  const auto& old = record.msg;
  follow(msg.has_pool_id(), msg.pool_id(), old.has_pool_id(), old.pool_id(), &LbApp::UpdateServerPoolLink);
  follow(msg.has_application_profile_id(), msg.application_profile_id(), old.has_application_profile_id(),
         old.application_profile_id(), &LbApp::UpdateServerProfileLink);
  follow(msg.has_persistence_profile_id(), msg.persistence_profile_id(), old.has_persistence_profile_id(),
         old.persistence_profile_id(), &LbApp::UpdateServerPersistLink);
  if (ServerUnchanged(old, msg)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "LB: Dropping message. Virtual server not changed");
  } else {
    updateCache.AddEntry(LB_VS_UPDATE, key);
  }
  record.msg = std::move(msg);
}

void LbApp::DeleteVirtualServer(const UuidKey& key, const lbv::LbVirtualServerMsg& msg) {
  if (msg.has_pool_id()) UpdateServerPoolLink(key, msg.pool_id(), true);
  if (msg.has_application_profile_id()) UpdateServerProfileLink(key, msg.application_profile_id(), true);
  if (msg.has_persistence_profile_id()) UpdateServerPersistLink(key, msg.persistence_profile_id(), true);
  updateCache.AddEntry(LB_VS_DELETE, key);
  // The erase comes after the unlinking, because UpdateServerPoolLink looks the server up in
  // virtualServerMap to learn its service and pass the unlink on. Erased earlier, the server could
  // leave its service behind in the pool's lbsSet.
  virtualServerMap.erase(key);
  CFGAGENT_LOG(LEVEL_INFO, kServer.erase, key.ToString());
}

void LbApp::ProcessVirtualServerMsg(const std::string& value, uint32_t operation) {
  lbv::LbVirtualServerMsg msg;
  if (!lbframe::Parse(kServer, value, msg)) return;
  lbframe::Apply(
      kServer, virtualServerMap, msg, operation, [&](const UuidKey& key) { NewVirtualServer(key, std::move(msg)); },
      [&](const UuidKey& key, LbVirtualServerRecord& record) { UpdateVirtualServer(key, record, std::move(msg)); },
      [&](const UuidKey& key, LbVirtualServerRecord&) { DeleteVirtualServer(key, msg); });
}

// ---- pools -------------------------------------------------------------------------

void LbApp::ProcessPoolMsg(const std::string& value, uint32_t operation) {
  lbv::LbPoolMsg msg;
  if (!lbframe::Parse(kPool, value, msg)) return;
  // A member group without a container id counts as no container, so both levels are tested.
  auto container = [](const lbv::LbPoolMsg& m) { return m.has_member_group() && m.member_group().has_container_id(); };
  auto onNew = [&](const UuidKey& key) {
    // The container id has to be read before the next line moves msg into the record.
    if (container(msg)) UpdatePoolContainerLink(key, msg.member_group().container_id(), false);
    // A new pool starts with no services and no servers; UpdateServicePoolLink and
    // UpdateServerPoolLink fill the two sets later.
    poolMap[key].reset(new LbPoolRecord{std::move(msg), {}, {}});
    CFGAGENT_LOG(LEVEL_INFO, kPool.save, key.ToString());
    updateCache.AddEntry(LB_POOL_UPDATE, key);
  };
  auto onFound = [&](const UuidKey& key, LbPoolRecord& record) {
    // The member group's container link follows its id.
    const bool hasNew = container(msg), hasOld = container(record.msg);
    // These are copies, and an absent id gives a default message here, so the flags have to be
    // tested along with the keys.
    const lbv::UuidMsg now = msg.member_group().container_id(), old = record.msg.member_group().container_id();
    // From container C1 to C2 this links C2 and then unlinks C1. From none to C2 only the link
    // runs, from C1 to none only the unlink, and with the same id on both sides neither does.
    if (hasNew && (!hasOld || !(KeyOf(now) == KeyOf(old)))) UpdatePoolContainerLink(key, now, false);
    if (hasOld && (!hasNew || !(KeyOf(now) == KeyOf(old)))) UpdatePoolContainerLink(key, old, true);
    record.msg = std::move(msg);
    // Queued for each update row of a cached pool, without the comparison that services and
    // virtual servers go through.
    updateCache.AddEntry(LB_POOL_UPDATE, key);
  };
  auto onDelete = [&](const UuidKey& key, LbPoolRecord& record) {
    // A pool that virtual servers still point to stays cached and no LB_POOL_DELETE is queued. The
    // refused delete is not remembered: this handler removes the pool only when a delete row finds
    // serverSet empty.
    if (!record.serverSet.empty()) {
      CFGAGENT_LOG(LEVEL_ERROR, "LB: Pool %1 is still linked with %2 virtual servers", key.ToString(),
                   static_cast<unsigned long>(record.serverSet.size()));
      return;
    }
    updateCache.AddEntry(LB_POOL_DELETE, key);
    poolMap.erase(key);
    CFGAGENT_LOG(LEVEL_INFO, kPool.erase, key.ToString());
  };
  lbframe::Apply(kPool, poolMap, msg, operation, onNew, onFound, onDelete);
}

// ---- profiles ----------------------------------------------------------------------

namespace {

// Application and persistence profiles differ only in their map and texts.
template <class Msg>
void ProcessProfile(RecordMap<LbProfileRecord<Msg>>& map, const RecordMap<LbVirtualServerRecord>& servers,
                    ConfigUpdateCache& updates, const lbframe::Texts& texts, const char* stillLinked,
                    const std::string& value, uint32_t operation) {
  Msg msg;
  if (!lbframe::Parse(texts, value, msg)) return;
  auto onNew = [&](const UuidKey& key) {
    // No server is linked to a new profile yet, so nothing is queued. ProfileLink fills serverSet
    // when a virtual server names the profile.
    map[key].reset(new LbProfileRecord<Msg>{std::move(msg), {}});
    CFGAGENT_LOG(LEVEL_INFO, texts.save, key.ToString());
  };
  auto onFound = [&](const UuidKey&, LbProfileRecord<Msg>& record) {
    // Only the message is replaced; serverSet keeps its links. The profile gets no entry of its
    // own, its change is queued through the servers that use it.
    record.msg = std::move(msg);
    for (const UuidKey& server : record.serverSet) {
      const LbVirtualServerRecord* vs = Find(servers, server);
      // Servers that are not cached or belong to no service are skipped. With V1 in service S and
      // V2 in none, one entry is queued: V1 with S as its service.
      if (vs && !vs->lbsId.IsZero()) updates.AddManMadeEntry(LB_VS_UPDATE, server, vs->lbsId);
    }
  };
  auto onDelete = [&](const UuidKey& key, LbProfileRecord<Msg>& record) {
    // As with pools, a profile in use outlives the delete row. Once the set is empty no linked
    // server is left to update, so the erase queues nothing.
    if (!record.serverSet.empty()) {
      CFGAGENT_LOG(LEVEL_ERROR, stillLinked, key.ToString(), static_cast<unsigned long>(record.serverSet.size()));
      return;
    }
    map.erase(key);
    CFGAGENT_LOG(LEVEL_INFO, texts.erase, key.ToString());
  };
  lbframe::Apply(texts, map, msg, operation, onNew, onFound, onDelete);
}

}  // namespace

// Msg is deduced from the map, so the map passed here also decides which message type the value is
// parsed as.
void LbApp::ProcessAppProfileMsg(const std::string& value, uint32_t operation) {
  ProcessProfile(appProfileMap, virtualServerMap, updateCache, kAppProfile,
                 "LB: App Profile %1 is still linked with %2 virtual servers", value, operation);
}

void LbApp::ProcessPersistProfileMsg(const std::string& value, uint32_t operation) {
  ProcessProfile(persistProfileMap, virtualServerMap, updateCache, kPersistProfile,
                 "LB: Persist Profile %1 is still linked with %2 virtual servers", value, operation);
}

}  // namespace CfgAgent
