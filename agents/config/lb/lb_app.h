// The configuration agent's load-balancer component (`LB`): the store rows
// of load-balancer services, virtual servers, pools, profiles, containers
// and port relations, batch by batch, into the cache, and at the end of
// each batch one configuration-update message to the firewall module. It
// runs on the dispatcher's thread only and takes no lock.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <string>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/lb/lb_cache.h"
#include "agents/config/lb/lb_update_cache.h"
#include "agents/config/statecache/component.h"
#include "agents/config/store/velkdb_client.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

class LbApp : public ozn::RefCounted<LbApp, Component>, private LbMsgCache {
 public:
  LbApp(MsgDispatcher* dispatcher, VelkdbClient* velkdbClient);
  ~LbApp() override;

  // Registers the component with the dispatcher.
  void Start();
  void Stop();
  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override { Update(rows, fullSync); }
  void Update(const UpdateList& rows, bool fullSync);

  // The device ioctl the sender uses (the rule library's by default);
  // replaced before the first batch.
  void SetIoctl(ConfigUpdateCache::Ioctl ioctl) { updateCache.SetIoctl(std::move(ioctl)); }
  const LbMsgCache& Cache() const { return *this; }
  bool ResendFull() const { return updateCache.resendFull(); }

 private:
  // Store handlers: the serialized object and the row's operation.
  void ProcessServiceMsg(const std::string& value, uint32_t operation);
  void ProcessVirtualServerMsg(const std::string& value, uint32_t operation);
  void ProcessPoolMsg(const std::string& value, uint32_t operation);
  void ProcessAppProfileMsg(const std::string& value, uint32_t operation);
  void ProcessPersistProfileMsg(const std::string& value, uint32_t operation);
  void ProcessContainerMsg(const std::string& value, uint32_t operation);
  void ProcessEntityGroupRelationMsg(const std::string& value, uint32_t operation);

  void NewService(const UuidKey& key, lbv::LbServiceMsg&& msg);
  void UpdateService(const UuidKey& key, LbServiceRecord& record, lbv::LbServiceMsg&& msg);
  void NewVirtualServer(const UuidKey& key, lbv::LbVirtualServerMsg&& msg);
  void UpdateVirtualServer(const UuidKey& key, LbVirtualServerRecord& record, lbv::LbVirtualServerMsg&& msg);
  void DeleteVirtualServer(const UuidKey& key, const lbv::LbVirtualServerMsg& msg);
  void NewRelation(const UuidKey& key, lbv::EntityGroupRelationMsg&& msg);
  void UpdateRelation(const UuidKey& key, LbLspRecord& record, lbv::EntityGroupRelationMsg&& msg);

  // Links.
  void UpdateServiceServerLink(const UuidKey& service, const UuidKey& serverKey, LbVirtualServerRecord& server,
                               bool unlink);
  void UpdateServicePoolLink(const UuidKey& service, const UuidKey& server, const lbv::UuidMsg& pool, bool unlink);
  void UpdateServerPoolLink(const UuidKey& server, const lbv::UuidMsg& pool, bool unlink);
  void UpdateServerProfileLink(const UuidKey& server, const lbv::UuidMsg& profile, bool unlink);
  void UpdateServerPersistLink(const UuidKey& server, const lbv::UuidMsg& profile, bool unlink);
  void UpdatePoolContainerLink(const UuidKey& pool, const lbv::UuidMsg& container, bool unlink);
  void UpdateContainerLspMap(const UuidKey& lsp, const KeySet& containers, bool unlink);

  boost::intrusive_ptr<MsgDispatcher> dispatcher;
  boost::intrusive_ptr<VelkdbClient> velkdbClient;
  ConfigUpdateCache updateCache;
};

}  // namespace CfgAgent
