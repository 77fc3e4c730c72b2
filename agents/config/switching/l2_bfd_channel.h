// The BFD table's way to the overlay module: the L2 app's channel and its
// instance numbers, as the table asks for them.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "agents/config/netsvc/bfd_table_app.h"
#include "agents/config/switching/l2_app.h"

namespace CfgAgent {

class BfdL2Channel : public IL2App {
 public:
  BfdL2Channel(L2App* l2App, StateCacheConfigTable* configTable) : l2App_(l2App), configTable_(configTable) {}

  void SendUpdatesToDataplane(std::list<uint8_t*>& records) override { l2App_->SendUpdates(records); }
  void SendMessagesToDataplane(std::list<uint8_t*>& msgs) override;
  // The switch's VNI from the config table, its instance from the VNIs the
  // overlay module has joined.
  bool GetLogicalSwitchVniAndSwitchId(const UuidMsg& ls, uint32_t& vni, uint32_t& switchId) override;
  bool LookupUuidNumber(const UuidMsg& id, uint32_t& number) override { return l2App_->LookupUuidNumber(id, number); }
  void SetFullSyncDoneCallback(std::function<void()> callback) override {
    l2App_->SetFullSyncCallback(std::move(callback));
  }

 private:
  boost::intrusive_ptr<L2App> l2App_;
  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
};

}  // namespace CfgAgent
