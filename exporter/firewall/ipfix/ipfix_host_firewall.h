// The ruleset file of one collector and the host firewall's refresh.
#pragma once

#include <cstdint>
#include <string>

#include "fw_ipfix/ipfix_collector.h"

namespace ozn::exporter::fw {

std::string IpfixRulesetName(uint32_t number);
std::string IpfixRulesetText(uint32_t port);
// Replaces the file; false when it could not be written in full.
bool WriteIpfixRuleset(const std::string& path, uint32_t port);
// True when the refresh ran and exited with status 0.
bool RunIpfixRefresh(const IpfixHostFirewall& firewall);

}  // namespace ozn::exporter::fw
