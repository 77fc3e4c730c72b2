// The host firewall's IPFIX ruleset: one outbound UDP rule per collector
// destination port, and the host administration tool's three commands that
// load it and switch it on or off.
//
// The document, in full (tabs for the indentation):
//   <?xml version="1.0" encoding="utf-8"?>
//   <ConfigRoot>
//   	<service id="0301">
//   		<id>ipfix</id>
//   		<enabled>false</enabled>
//   		<required>false</required>
//   		<rule id="0000">
//   			<direction>outbound</direction>
//   			<protocol>udp</protocol>
//   			<porttype>dst</porttype>
//   			<port>2055</port>
//   		</rule>
//   	</service>
//   </ConfigRoot>
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace CfgAgent {

std::string IpfixRulesetDocument(const std::set<int32_t>& ports);
// Truncated and written in full; throws std::runtime_error with the reason.
void WriteIpfixRuleset(const std::string& path, const std::set<int32_t>& ports);

// The tool's argument vectors; they run without a shell, their output
// dropped.
const std::vector<std::string>& IpfixFirewallRefreshCommand();
const std::vector<std::string>& IpfixFirewallEnableCommand();
const std::vector<std::string>& IpfixFirewallDisableCommand();
// The command's exit status; -1 when it did not start or did not end
// normally.
int RunHostCommand(const std::vector<std::string>& argv);

}  // namespace CfgAgent
