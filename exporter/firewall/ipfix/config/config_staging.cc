// The store monitor's updates, parsed and staged until the barrier that
// closes their transaction.
#include "exporter/aggsvc/base/agg_log.h"
#include "ipfix_config/config_manager.h"
#include "lumofw/exceptions.h"
#include "talvor/ozn/velkdb/velkdb_ops_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace ozn::exporter::fw {

namespace v = talvor::ozn::velkdb;
using talvor::ozn::firewall::LcpFirewallMsg;

namespace {

// Each object type has its own operation message, hence the template. Empty operation bytes leave
// self unset and give false, so such an update counts as a change, not a removal.
template <typename OpMsg>
bool Cleared(const std::string& opMsg) {
  OpMsg op;
  op.ParseFromString(opMsg);
  return op.has_self() && op.self().op() == v::OpMsg::CLEAR;
}

template <typename M>
std::unique_ptr<M> Parsed(const std::string& object) {
  auto msg = std::make_unique<M>();
  msg->ParseFromString(object);
  return msg;
}

}  // namespace

// Splits one store update into up to two staged halves: the old body as a delete and the new value
// as an add. A relation that moves from containers A and B to A alone is thus staged once in
// relationDeletes with A and B and once in relationAdds with A. For a removal only the old body is
// staged. No lock is taken, as staging and the barrier both run on the monitor thread.
void CLumoIpfixConfigManager::monitorCallback(const v::MonitorUpdateMsg& update) {
  if (!update.has_value()) {
    AGG_LOG(OZN_DEBUG).put("ipfix:Received monitor response without a value");
    return;
  }
  AGG_LOG(OZN_DEBUG).put("ipfix:%s: velkdb object type %d", "monitorCallback", int(update.object_type()));
  const bool deletion = ReadOperation(update);
  if (update.has_old_object_body()) createPendingUpdateMsg(update.object_type(), update.old_object_body(), true);
  if (!deletion) createPendingUpdateMsg(update.object_type(), update.value(), false);
}

bool CLumoIpfixConfigManager::ReadOperation(const v::MonitorUpdateMsg& update) {
  const char* name = nullptr;
  bool cleared = false;
  switch (update.object_type()) {
    case v::CONTAINER:
      name = "CONTAINER";
      cleared = Cleared<v::ContainerOpMsg>(update.op_msg());
      break;
    case v::IPFIX_COLLECTOR_CONFIG:
      name = "IPFIX_COLLECTOR_CONFIG";
      cleared = Cleared<v::IpfixCollectorConfigOpMsg>(update.op_msg());
      break;
    case v::IPFIX_DFW_CONFIG:
      name = "IPFIX_DFW_CONFIG";
      cleared = Cleared<v::IpfixDfwConfigOpMsg>(update.op_msg());
      break;
    case v::ENTITY_GROUP_RELATION:
      name = "ENTITY_GROUP_RELATION";
      cleared = Cleared<v::EntityGroupRelationOpMsg>(update.op_msg());
      break;
    case v::LOG_SWITCH_PORT_CONFIG:
      name = "LOG_SWITCH_PORT_CONFIG";
      cleared = Cleared<v::LogSwitchPortConfigOpMsg>(update.op_msg());
      break;
    case v::LOG_SWITCH_CONFIG:
      name = "LOG_SWITCH_CONFIG";
      cleared = Cleared<v::LogSwitchConfigOpMsg>(update.op_msg());
      break;
    default:
      AGG_LOG(OZN_WARNING).put("ipfix:%s: unexpected velkdb object type %d", "monitorCallback",
                               int(update.object_type()));
      // Leaves before the refresh flag is set. The caller then goes on to staging, where Stage
      // rejects the same type again, so nothing is queued for it.
      return false;
  }
  if (cleared) {
    AGG_LOG(OZN_DEBUG).put("ipfix:Received %s delete", name);
  }
  // Collector configurations change no VIF's coverage.
  if (update.object_type() != v::IPFIX_COLLECTOR_CONFIG) vifRefreshNeeded_ = true;
  return cleared;
}

void CLumoIpfixConfigManager::createPendingUpdateMsg(v::ObjectType type, const std::string& object, bool del) {
  // Exceptions end here, so a failure on the old body does not stop monitorCallback from staging
  // the new one, and none reaches the store's monitor.
  try {
    Stage(type, object, del);
  } catch (const LumoFirewall::CLumoFWException& e) {
    AGG_LOG(OZN_WARNING).put("ipfix:%s: LUMO error %d: %s", "createPendingUpdateMsg", int(e.retcode()), e.what());
  } catch (const std::exception& e) {
    AGG_LOG(OZN_WARNING).put("ipfix:%s: caught std exception %s", "createPendingUpdateMsg", e.what());
  } catch (...) {
    AGG_LOG(OZN_WARNING).put("ipfix:%s: Caught unknown exception", "createPendingUpdateMsg");
  }
}

// The store's group and IPFIX objects share their field numbers with the
// firewall's own messages, so their bytes parse as those directly.
void CLumoIpfixConfigManager::Stage(v::ObjectType type, const std::string& object, bool del) {
  PendingUpdate& p = pending_;
  switch (type) {
    case v::ENTITY_GROUP_RELATION:
      (del ? p.relationDeletes : p.relationAdds).push_back(Parsed<v::EntityGroupRelationMsg>(object));
      vifRefreshNeeded_ = true;
      return;
    case v::LOG_SWITCH_PORT_CONFIG:
      (del ? p.portDeletes : p.portAdds).push_back(Parsed<v::LogSwitchPortConfigMsg>(object));
      vifRefreshNeeded_ = true;
      return;
    case v::LOG_SWITCH_CONFIG: {
      auto msg = Parsed<v::LogSwitchConfigMsg>(object);
      // The old and new bodies are tested separately, and one that is not DEFAULT is dropped. A
      // switch that changes from DEFAULT to another type therefore stages its delete but no add.
      if (msg->type() != v::LogSwitchConfigMsg::DEFAULT) return;
      (del ? p.switchDeletes : p.switchAdds).push_back(std::move(msg));
      vifRefreshNeeded_ = true;
      return;
    }
    case v::CONTAINER:
    case v::IPFIX_COLLECTOR_CONFIG:
    case v::IPFIX_DFW_CONFIG:
      break;
    default:
      AGG_LOG(OZN_WARNING).put("ipfix:Unexpected velkdb object type in callback: %d", int(type));
      return;
  }
  // The three remaining types travel in one kind of message and share the firewall lists. The
  // mutable accessor marks its field as set even when the object's bytes are empty, so the message
  // still shows which type it carries.
  auto msg = std::make_unique<LcpFirewallMsg>();
  if (type == v::CONTAINER) {
    msg->mutable_container()->ParseFromString(object);
    vifRefreshNeeded_ = true;
  } else if (type == v::IPFIX_COLLECTOR_CONFIG) {
    msg->mutable_ipfix_collector_config()->ParseFromString(object);
  } else {
    // Only IPFIX_DFW_CONFIG can get here, as the switch above has returned for the types not
    // handled in this chain.
    msg->mutable_ipfix_dfw_config()->ParseFromString(object);
  }
  (del ? p.firewallDeletes : p.firewallAdds).push_back(std::move(msg));
}

}  // namespace ozn::exporter::fw
