// The links between cached objects: services to their virtual servers,
// virtual servers to pools and profiles, pools to their containers. A link
// to an object that is not cached is lost, not made up later.
#include "agents/config/lb/lb_app.h"

namespace CfgAgent {

// Sets or clears the service a virtual server belongs to and passes the change on to the server's
// pool. Both directions queue a man-made entry that names the service along with the server.
void LbApp::UpdateServiceServerLink(const UuidKey& service, const UuidKey& serverKey, LbVirtualServerRecord& server,
                                    bool unlink) {
  if (!unlink) {
    // A server holds one service at a time, so a later link replaces the earlier one.
    server.lbsId = service;
    CFGAGENT_LOG(LEVEL_INFO, "LB: Link service: %1 with server: %2", service.ToString(), serverKey.ToString());
    updateCache.AddManMadeEntry(LB_VS_UPDATE, serverKey, service);
    if (server.msg.has_pool_id()) UpdateServicePoolLink(service, serverKey, server.msg.pool_id(), false);
    return;
  }
  // Cleared only while the server still points to this service. If V was linked to S2 before S1
  // drops it, lbsId stays S2.
  if (server.lbsId == service) server.lbsId = INVALID_UUID;
  CFGAGENT_LOG(LEVEL_INFO, "LB: Unlink service: %1 with server: %2", service.ToString(), serverKey.ToString());
  updateCache.AddManMadeEntry(LB_VS_DELETE, serverKey, service);
  if (server.msg.has_pool_id()) {
    CFGAGENT_LOG(LEVEL_INFO, "LB: calling UpdateServicePoolLink to unlink pool with service");
    UpdateServicePoolLink(service, serverKey, server.msg.pool_id(), true);
  }
}

// Maintains lbsSet, the services that reach a pool through their virtual servers; PoolUpdateSize
// counts room for each of them. A pool that is not cached is passed over without an error line.
void LbApp::UpdateServicePoolLink(const UuidKey& service, const UuidKey& server, const lbv::UuidMsg& poolId,
                                  bool unlink) {
  const UuidKey poolKey = KeyOf(poolId);
  LbPoolRecord* pool = Find(poolMap, poolKey);
  if (!pool) return;
  if (!unlink) {
    // The insert reports false when the service is already in the set, so a second server with the
    // same pool queues no further entry.
    if (!pool->lbsSet.insert(service).second) return;
    CFGAGENT_LOG(LEVEL_INFO, "LB: Link service: %1 with pool: %2", service.ToString(), poolKey.ToString());
    updateCache.AddManMadeEntry(LB_POOL_UPDATE, poolKey, service);
    return;
  }
  const LbServiceRecord* cached = Find(serviceMap, service);
  if (cached) {
    // The pool stays with the service while another of its servers names it.
    for (const auto& id : cached->msg.virtual_server_id()) {
      const UuidKey other = KeyOf(id);
      // The server being unlinked must not count, since its cached message can still name the
      // pool: UpdateVirtualServer replaces that message, and DeleteVirtualServer erases the
      // record, only after the unlink.
      if (other == server) continue;
      const LbVirtualServerRecord* vs = Find(virtualServerMap, other);
      if (vs && vs->msg.has_pool_id() && KeyOf(vs->msg.pool_id()) == poolKey) return;
    }
  }
  pool->lbsSet.erase(service);
  CFGAGENT_LOG(LEVEL_INFO, "LB: Unlink service: %1 with pool: %2", service.ToString(), poolKey.ToString());
  // For a service that is no longer cached the pool drops the link without queuing an entry.
  if (cached) updateCache.AddManMadeEntry(LB_POOL_DELETE, poolKey, service);
}

// Maintains serverSet, which ProcessPoolMsg checks before it deletes a pool. A missing pool is an
// error only when linking; on unlink there is nothing to undo.
void LbApp::UpdateServerPoolLink(const UuidKey& server, const lbv::UuidMsg& poolId, bool unlink) {
  const UuidKey poolKey = KeyOf(poolId);
  LbPoolRecord* pool = Find(poolMap, poolKey);
  if (!pool) {
    if (!unlink) {
      CFGAGENT_LOG(LEVEL_ERROR, "LB: NOT found pool: %1 in cache, lost linking with server: %2", poolKey.ToString(),
                   server.ToString());
    }
    return;
  }
  if (!unlink) {
    pool->serverSet.insert(server);
    CFGAGENT_LOG(LEVEL_INFO, "LB: Link server: %1 with pool: %2", server.ToString(), poolKey.ToString());
  } else {
    pool->serverSet.erase(server);
    CFGAGENT_LOG(LEVEL_INFO, "LB: UnLink server: %1 with pool: %2", server.ToString(), poolKey.ToString());
  }
  // The server's service follows the same pool change, provided the server is cached and has a
  // service.
  const LbVirtualServerRecord* vs = Find(virtualServerMap, server);
  if (vs && !vs->lbsId.IsZero()) UpdateServicePoolLink(vs->lbsId, server, poolId, unlink);
}

namespace {

// The texts differ in argument order: link and unlink take the server as %1 and the profile as %2,
// lost takes the profile first.
struct ProfileTexts {
  const char* lost;
  const char* link;
  const char* unlink;
};

// Maintains a profile's serverSet, which ProcessProfile reads to queue updates and to refuse
// deletes. Nothing is queued here; the virtual server handlers queue the server's own entry.
template <class Record>
void ProfileLink(RecordMap<Record>& map, const ProfileTexts& texts, const UuidKey& server, const lbv::UuidMsg& id,
                 bool unlink) {
  const UuidKey key = KeyOf(id);
  Record* profile = Find(map, key);
  if (!profile) {
    if (!unlink) {
      CFGAGENT_LOG(LEVEL_ERROR, texts.lost, key.ToString(), server.ToString());
    }
    return;
  }
  if (!unlink) {
    profile->serverSet.insert(server);
    CFGAGENT_LOG(LEVEL_INFO, texts.link, server.ToString(), key.ToString());
  } else {
    profile->serverSet.erase(server);
    CFGAGENT_LOG(LEVEL_INFO, texts.unlink, server.ToString(), key.ToString());
  }
}

}  // namespace

void LbApp::UpdateServerProfileLink(const UuidKey& server, const lbv::UuidMsg& profile, bool unlink) {
  static const ProfileTexts texts{"LB: NOT found profile: %1 in cache, lost linking with server: %2",
                                  "LB: Link server: %1 with profile: %2", "LB: UnLink server: %1 with profile: %2"};
  ProfileLink(appProfileMap, texts, server, profile, unlink);
}

void LbApp::UpdateServerPersistLink(const UuidKey& server, const lbv::UuidMsg& profile, bool unlink) {
  static const ProfileTexts texts{"LB: NOT found persist: %1 in cache, lost linking with server: %2",
                                  "LB: Link server: %1 with persist: %2", "LB: UnLink server: %1 with persist: %2"};
  ProfileLink(persistProfileMap, texts, server, profile, unlink);
}

// Keeps the container's poolSet in step with the pools' member groups. It queues nothing, as
// ProcessPoolMsg queues the pool itself.
void LbApp::UpdatePoolContainerLink(const UuidKey& pool, const lbv::UuidMsg& containerId, bool unlink) {
  const UuidKey key = KeyOf(containerId);
  LbContainerRecord* container = Find(containerMap, key);
  if (!container) {
    if (!unlink) {
      CFGAGENT_LOG(LEVEL_ERROR, "LB: NOT found container: %1 in cache, lost linking with pool: %2", key.ToString(),
                   pool.ToString());
    }
    return;
  }
  if (!unlink) {
    container->poolSet.insert(pool);
    CFGAGENT_LOG(LEVEL_INFO, "LB: Link pool: %1 with container: %2", pool.ToString(), key.ToString());
  } else {
    container->poolSet.erase(pool);
    CFGAGENT_LOG(LEVEL_INFO, "LB: UnLink pool: %1 with container: %2", pool.ToString(), key.ToString());
  }
}

}  // namespace CfgAgent
