// The host firewall rule that lets the producer reach the brokers' port.
#include <unistd.h>

#include <fstream>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/firewall/kafka/kafka_errors.h"
#include "fwkafka/kafka_client.h"
#include "fwrunner/command_runner.h"

namespace ozn::exporter::firewall {

// The number stands directly between the port tags, without spaces, which is the form the port
// fuzz target searches for; 9093 is written as plain decimal digits.
std::string BrokerRuleset(uint32_t port) {
  return "<!-- Firewall configuration information -->\n"
         "<ConfigRoot>\n"
         "<!-- telvane export services -->\n"
         "\n"
         "  <service id='0000'>\n"
         "   <id>oznTelvane</id>\n"
         "   <rule id='000'>\n"
         "      <direction>outbound</direction>\n"
         "      <protocol>tcp</protocol>\n"
         "      <porttype>dst</porttype>\n"
         "      <port>" +
         std::to_string(port) +
         "</port>\n"
         "   </rule>\n"
         "   <enabled>true</enabled>\n"
         "   <required>false</required>\n"
         "  </service>\n"
         "</ConfigRoot>\n";
}

// The rule counts as installed only once the host firewall took it: a
// refresh that ran but failed leaves it to the next broker change.
void CDFWKafkaClient::InstallRuleset() {
  // Kept in a member so that RemoveRuleset deletes the very file written here.
  rulesetPath_ = settings_.rulesetDir + "/" + kRulesetFile;
  {
    // The inner block closes the file before the refresh runs; otherwise the host firewall could
    // read a file whose text is still in the stream's buffer.
    std::ofstream file(rulesetPath_, std::ios::binary | std::ios::trunc);
    if (!file) {
      AGG_LOG(OZN_WARNING).put("ipfix:Unable to open file: %s", rulesetPath_.c_str());
      return;
    }
    file << BrokerRuleset(brokerPort_);
  }
  if (RunHostCommand(HostFirewallRefreshCommand()).ok()) {
    rulesetInstalled_ = true;
  } else {
    AGG_LOG(OZN_ERROR).tag(kErrRefresh).put("Error while enabling firewall rules for telvane broker ports: %u",
                                            brokerPort_);
  }
}

void CDFWKafkaClient::RemoveRuleset() {
  // The file goes before the refresh, so the host firewall rereads its rules without it. If it
  // cannot be deleted, no refresh runs and `rulesetInstalled_` stays true, so a later stop tries
  // again.
  if (::unlink(rulesetPath_.c_str()) != 0) {
    AGG_LOG(OZN_WARNING).put("ipfix:Unable to remove ruleset file %s", rulesetPath_.c_str());
    return;
  }
  if (RunHostCommand(HostFirewallRefreshCommand()).ok()) {
    rulesetInstalled_ = false;
  } else {
    AGG_LOG(OZN_ERROR).tag(kErrRefresh).put("Error while disabling firewall rules for telvane broker ports: %u",
                                            brokerPort_);
  }
}

}  // namespace ozn::exporter::firewall
