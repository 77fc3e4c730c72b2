// Network namespaces made by a test (root only), so test traffic never leaves
// them. Each is named "ozt-<tag>-<pid>" and deleted at destruction, with
// every process still inside killed; namespaces that an earlier run left
// behind when it crashed (their pid is gone) are swept on creation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/subprocess.h"

namespace ozn::testing {

class NetNamespace {
 public:
  // Null, with the reason in *why, when namespaces cannot be made here
  // (not root, no `ip`, no kernel support).
  static std::unique_ptr<NetNamespace> Create(const std::string& tag, std::string* why);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // argv run inside the namespace.
  std::vector<std::string> Exec(const std::vector<std::string>& argv) const;
  // Runs `ip -n NAME args...`; adds a test failure unless it succeeds.
  bool Ip(const std::vector<std::string>& args) const;
  // Runs fn on a thread that entered the namespace, so the sockets and taps
  // it makes stay there while the process does not move; false, with the
  // reason in *why, when the namespace cannot be entered.
  bool RunInside(const std::function<void()>& fn, std::string* why) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace ozn::testing
