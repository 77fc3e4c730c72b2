#include "agents/config/netsvc/ipfix_firewall.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "agents/config/runtime/logger.h"
#include "hxkuser/hxkcompat.h"

namespace CfgAgent {

namespace {

constexpr const char* kTool = "/bin/hostadmin";
constexpr int kRuleIdDigits = 4;

std::string RuleId(size_t n) {
  std::string id = std::to_string(n);
  if (id.size() < kRuleIdDigits) id.insert(0, kRuleIdDigits - id.size(), '0');
  return id;
}

}  // namespace

std::string IpfixRulesetDocument(const std::set<int32_t>& ports) {
  std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ConfigRoot>\n\t<service id=\"0301\">\n";
  d += "\t\t<id>ipfix</id>\n\t\t<enabled>false</enabled>\n\t\t<required>false</required>\n";
  size_t n = 0;
  for (int32_t port : ports) {
    d += "\t\t<rule id=\"" + RuleId(n++) + "\">\n";
    d += "\t\t\t<direction>outbound</direction>\n\t\t\t<protocol>udp</protocol>\n\t\t\t<porttype>dst</porttype>\n";
    d += "\t\t\t<port>" + std::to_string(port) + "</port>\n";
    d += "\t\t</rule>\n";
  }
  d += "\t</service>\n</ConfigRoot>\n";
  return d;
}

void WriteIpfixRuleset(const std::string& path, const std::set<int32_t>& ports) {
  const std::string document = IpfixRulesetDocument(ports);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(std::string("cannot open: ") + std::strerror(errno));
  out.write(document.data(), static_cast<std::streamsize>(document.size()));
  out.flush();
  if (!out) throw std::runtime_error(std::string("cannot write: ") + std::strerror(errno));
}

const std::vector<std::string>& IpfixFirewallRefreshCommand() {
  static const std::vector<std::string> argv = {kTool, "network", "firewall", "refresh"};
  return argv;
}
const std::vector<std::string>& IpfixFirewallEnableCommand() {
  static const std::vector<std::string> argv = {kTool, "network", "firewall", "ruleset", "set", "-e", "1", "-r",
                                                "ipfix"};
  return argv;
}
const std::vector<std::string>& IpfixFirewallDisableCommand() {
  static const std::vector<std::string> argv = {kTool, "network", "firewall", "ruleset", "set", "-e", "0", "-r",
                                                "ipfix"};
  return argv;
}

int RunHostCommand(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return -1;
  const int fds[3] = {null, null, null};
  int pid = -1;
  const int rc = HxkuserCompat_ForkExec(argv[0], argv.data(), nullptr, -1, fds, 3, -1, -1, 0, &pid);
  close(null);
  if (rc != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "Could not start %1: %2", words[0], std::strerror(rc));
    return -1;
  }
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != pid || !WIFEXITED(status)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1 did not end normally (%2)", words[0], reaped == pid ? status : errno);
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace CfgAgent
