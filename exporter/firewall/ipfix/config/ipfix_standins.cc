/*
 * Implements the IPFIX parts in memory: what a profile or the manager hands over is kept for
 * reading back or dropped, and nothing is sent. KeptTemplate and KeptCollectorConfig each guard
 * their state with a mutex of their own. Their readers return copies, so a later Configure or
 * Apply cannot change what a caller already holds.
 */
#include "ipfix_config/ipfix_standins.h"

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter::fw {

using talvor::ozn::firewall::IpfixCollectorMsg;
using talvor::ozn::firewall::LcpFirewallMsg;
using talvor::ozn::firewall::TemplateParamsMsg;

void KeptTemplate::Configure(const TemplateParamsMsg* selection) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (selection != nullptr) {
    selection_ = *selection;
  } else {
    selection_.reset();
  }
  // Resets count too: one selection followed by a null leaves 2 here and no selection.
  ++configured_;
}

std::optional<TemplateParamsMsg> KeptTemplate::selection() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return selection_;
}

unsigned KeptTemplate::configured() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return configured_;
}

int KeptCollectorConfig::Apply(std::unique_ptr<LcpFirewallMsg> msg) {
  // Refused before the lock is taken, so the message kept earlier stays in place.
  if (!msg || !msg->has_ipfix_collector_config()) return 1;
  std::lock_guard<std::mutex> hold(mutex_);
  msg_ = std::move(msg);
  return 0;
}

std::vector<IpfixCollectorMsg> KeptCollectorConfig::Collectors() const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!msg_) return {};
  const auto& collectors = msg_->ipfix_collector_config().ipfix_collector();
  return {collectors.begin(), collectors.end()};
}

void IdleExportModule::Dump() {
  AGG_LOG(OZN_INFO).put("IpfixModule::Dump(): UpdateTable size(%u), EventTable size(%u)", 0u, 0u);
}

IpfixParts IpfixParts::StandIns() {
  IpfixParts parts;
  parts.makeTemplate = [](bool) { return std::make_unique<KeptTemplate>(); };
  parts.makeModule = [](CLumoIpfixConfigProfile&) { return std::make_unique<IdleExportModule>(); };
  parts.makeCollectorConfig = [](const UuidKey&) { return std::make_shared<KeptCollectorConfig>(); };
  return parts;
}

}  // namespace ozn::exporter::fw
