// The configuration app on a dispatcher and a state cache, wired as the
// agent wires them: CONFIGCACHE rows go to the config table, whose
// observers include the app; the app's kernel link is "kcp_hxklink" (a
// KcpPeer's channel under HXK_ROOT).
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <memory>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/switching/config_app.h"

namespace CfgAgent::testing {

struct ConfigAppStack {
  boost::intrusive_ptr<StateCache> cache;
  std::shared_ptr<DispatchQueue> queue;
  boost::intrusive_ptr<MsgDispatcher> dispatcher;
  boost::intrusive_ptr<ConfigApp> app;

  // Made and started; the app opens its session with the module by itself.
  void Start() {
    cache.reset(new StateCache);
    queue = std::make_shared<DispatchQueue>();
    dispatcher.reset(new MsgDispatcher(queue));
    dispatcher->RegisterComponent(CONFIGCACHE, ComponentPtr(cache->GetConfigTable()));
    app.reset(new ConfigApp(cache.get(), dispatcher.get(), nullptr, nullptr, nullptr, nullptr));
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "kcp_hxklink");
    app->Start(cfg);
    dispatcher->Start();
  }
};

}  // namespace CfgAgent::testing
