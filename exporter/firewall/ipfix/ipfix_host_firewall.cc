// The host firewall's side of a collector: its ruleset file and the refresh
// that loads it.
#include "ipfix_host_firewall.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

extern char** environ;

namespace ozn::exporter::fw {

namespace {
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

void SetDefaultIpfixHostFirewall(std::shared_ptr<const IpfixHostFirewall> firewall) {
  std::lock_guard<std::mutex> hold(defaultsLock);
  Defaults() = firewall ? std::move(firewall) : std::make_shared<IpfixHostFirewall>();
}

int RunIpfixHostCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The refresh prints nothing we read; keep it off the daemon's output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string IpfixRulesetName(uint32_t number) {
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
  return (std::fclose(f) == 0) && written;
}

bool RunIpfixRefresh(const IpfixHostFirewall& firewall) {
  const int status = firewall.run ? firewall.run(firewall.refreshCommand) : RunIpfixHostCommand(firewall.refreshCommand);
  return status == 0;
}

}  // namespace ozn::exporter::fw
