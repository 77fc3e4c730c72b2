#include "common/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace ozn::testing {
namespace {

constexpr const char* kPrefix = "ozt-";

// Kills what still runs inside (by the pids the namespace lists) and deletes it.
void Remove(const std::string& name) {
  ProcessResult pids = RunProcess({"ip", "netns", "pids", name});
  std::istringstream in(pids.out);
  for (long pid; in >> pid;)
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  RunProcess({"ip", "netns", "delete", name});
}

// Namespaces of ours whose creating process is gone.
void SweepStale() {
  ProcessResult list = RunProcess({"ip", "netns", "list"});
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    size_t dash = name.rfind('-');
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + dash + 1, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) Remove(name);
  }
}

}  // namespace

std::unique_ptr<NetNamespace> NetNamespace::Create(const std::string& tag, std::string* why) {
  if (::geteuid() != 0) {
    *why = "network namespaces need root";
    return nullptr;
  }
  SweepStale();
  std::string name = kPrefix + tag + "-" + std::to_string(::getpid());
  ProcessResult r = RunProcess({"ip", "netns", "add", name});
  if (!r.ok()) {
    *why = "cannot make a network namespace: " + r.Describe();
    return nullptr;
  }
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  // Quiet links: no IPv6 router and listener chatter on the test's wires.
  ns->Ip({"link", "set", "lo", "up"});
  RunProcess(ns->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}));
  RunProcess(ns->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
  return ns;
}

NetNamespace::~NetNamespace() { Remove(name_); }

std::vector<std::string> NetNamespace::Exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool NetNamespace::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv);
  EXPECT_TRUE(r.ok()) << "ip " << args.front() << ": " << r.Describe();
  return r.ok();
}

bool NetNamespace::RunInside(const std::function<void()>& fn, std::string* why) const {
  std::string error;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = "entering " + name_ + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  if (!error.empty() && why != nullptr) *why = error;
  return error.empty();
}

}  // namespace ozn::testing
