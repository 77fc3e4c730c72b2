/*
 * Ties each of the four switching status messages to its handler, and supplies a default for one
 * of them, the logical-port MAC tables, which answers with an error message.
 */
#include "exporter/verticals/l2/base_l2_vertical.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/logical/epoch_ms.h"

namespace ozn::exporter {

void BaseL2Vertical::RegisterStatusHandlers(std::shared_ptr<AggServiceClient> client) {
  // These point to virtual methods, so a derived vertical's override is the one that runs.
  RegisterStatus<l2msg::HostLogicalPortStatusMsg>(*client, &BaseL2Vertical::UpdateLogicalPortStatus);
  RegisterStatus<l2msg::LogicalPortMacTableMsg>(*client, &BaseL2Vertical::UpdateLogicalPortMacTable);
  RegisterStatus<l2msg::MacTableMsg>(*client, &BaseL2Vertical::UpdateMacTable);
  RegisterStatus<l2msg::VtepTableMsg>(*client, &BaseL2Vertical::UpdateVtepTable);
}

void BaseL2Vertical::UpdateLogicalPortMacTable(const PullTargetList&,
                                               std::vector<std::shared_ptr<l2msg::LogicalPortMacTableMsg>>& out) {
  auto msg = std::make_shared<l2msg::LogicalPortMacTableMsg>();
  int64_t now = 0;
  if (EpochMs(&now)) {
    msg->set_timestamp(now);
  } else {
    // A clock failure is logged and the answer still goes out, with its timestamp left unset.
    AGG_LOG(OZN_WARNING).put("Error setting timestamp of LogicalPortMacTableMsg: %s", ClockError().c_str());
  }
  msg->mutable_error()->set_code(talvor::ozn::agg_service::ErrorMsg::INTERNAL_ERROR);
  msg->mutable_error()->set_detail("Not supported in the host");
  out.push_back(std::move(msg));
}

}  // namespace ozn::exporter
