// The host firewall's side of a collector: its ruleset file and the refresh
// that loads it.
#include "ipfix_host_firewall.h"

#include <cstdio>
#include <mutex>

namespace ozn::exporter::fw {

namespace {
// Provides the process-wide default firewall settings for collectors, and writes and loads the
// ruleset file that describes a collector's outbound UDP port. The default is one shared object,
// handed out and swapped under defaultsLock; a holder keeps the object it got when the default is
// replaced. WriteIpfixRuleset stores the text that IpfixRulesetText builds, and RunIpfixRefresh
// runs the configured command.
std::mutex defaultsLock;
std::shared_ptr<const IpfixHostFirewall>& Defaults() {
  static std::shared_ptr<const IpfixHostFirewall> defaults = std::make_shared<IpfixHostFirewall>();
  return defaults;
}
}  // namespace

std::shared_ptr<const IpfixHostFirewall> DefaultIpfixHostFirewall() {
  std::lock_guard<std::mutex> hold(defaultsLock);
  return Defaults();
}

// Null puts freshly built settings in place, so the default itself does not become null.
void SetDefaultIpfixHostFirewall(std::shared_ptr<const IpfixHostFirewall> firewall) {
  std::lock_guard<std::mutex> hold(defaultsLock);
  Defaults() = firewall ? std::move(firewall) : std::make_shared<IpfixHostFirewall>();
}

std::string IpfixRulesetName(uint32_t number) {
  // Fits the longest name exactly: 10 characters, a 10-digit number, 11 characters and the
  // terminating null make 32.
  char name[32];
  std::snprintf(name, sizeof name, "KestIpfixC%uRuleset.xml", number);
  return name;
}

std::string IpfixRulesetText(uint32_t port) {
  return "<!-- Firewall configuration information -->\n"
         "<ConfigRoot>\n"
         "<!-- dfw ipfix services -->\n"
         "\n"
         "  <service id='0000'>\n"
         "   <id>dfwipfix</id>\n"
         "   <rule id='000'>\n"
         "      <direction>outbound</direction>\n"
         "      <protocol>udp</protocol>\n"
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

bool WriteIpfixRuleset(const std::string& path, uint32_t port) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const std::string text = IpfixRulesetText(port);
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed even after a short write. Closing flushes buffered text, so a failure there
  // also means the file is incomplete.
  return (std::fclose(f) == 0) && written;
}

bool RunIpfixRefresh(const IpfixHostFirewall& firewall) {
  return firewall::RunHostCommand(firewall.refreshCommand).ok();
}

}  // namespace ozn::exporter::fw
