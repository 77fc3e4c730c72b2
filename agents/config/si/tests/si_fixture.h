// An application on a state cache of its own, its device commands kept by a
// recording device and its overlay requests by a recorder of their own.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <memory>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/si/si_main.h"
#include "agents/config/si/tests/si_test_support.h"
#include "agents/config/statecache/config_table.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "common/testing/log_capture.h"
#include "ozn_ioctl_data.h"

namespace CfgAgent::testing {

struct OverlayCall {
  unsigned request;
  std::string record;
};

class SiFixture : public ::testing::Test {
 protected:
  SiFixture()
      : level_(cfgAgentLogLevel, LEVEL_DEBUG),
        cache_(new StateCache),
        dispatcher_(new MsgDispatcher(std::make_shared<DispatchQueue>())),
        store_(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr)),
        app_(new SIMain(cache_.get(), dispatcher_.get(), store_.get())) {
    app_->SetDeviceIoctl([this](unsigned request, void* argument) { return device_(request, argument); });
    app_->SetOverlayIoctl([this](unsigned request, void* argument) {
      const auto* data = static_cast<const GnrIoctlData*>(argument);
      overlay_.push_back({request, std::string(reinterpret_cast<const char*>(data->dataInPtr), data->dataInLen)});
      return overlayFails_ ? -1 : 0;
    });
  }
  ~SiFixture() override { app_->Stop(); }

  void Apply(const UpdateList& rows) { app_->UpdateDesiredState(rows, false); }
  bool Pass() { return RunPass(*app_); }
  StateCacheConfigTable* table() { return cache_->GetConfigTable(); }
  // Marks the vifs as attached on this host.
  void LocalVifs(const std::vector<std::string>& vifs) {
    UpdateList rows;
    for (const std::string& vif : vifs) rows.emplace_back(VIF_STATE, vif, OPERATION_UPDATE, 0, "");
    table()->UpdateRuntimeState(rows, false);
  }
  const SiServicePath& CachedPath(uint64_t id) { return app_->pathCache().at(IdText(id)); }

  ozn::testing::ScopedLevel level_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<SIMain> app_;
  RecordingDevice device_;
  std::vector<OverlayCall> overlay_;
  bool overlayFails_ = false;
};

}  // namespace CfgAgent::testing
