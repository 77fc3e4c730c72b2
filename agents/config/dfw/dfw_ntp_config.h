// Whether the host's time service keeps its clock, as the host script
// answers: time-based rules are trusted only then. Every question runs the
// script anew and waits for it; nothing is kept between questions.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "common/core/ref_counted.h"

namespace CfgAgent {

class DfwNtpConfig : public ozn::RefCounted<DfwNtpConfig, ozn::IRefCountable> {
 public:
  static constexpr const char* kCheckScript = "/bin/check_ntp_cfg.sh";
  static constexpr int kDefaultQueryInterval = 5;  // minutes

  explicit DfwNtpConfig(std::string script = kCheckScript) : script_(std::move(script)) {}

  // Keeps the interval (below 1: the default) and runs the check once.
  void Start(int queryInterval);
  void Stop() { _running.store(false); }
  bool IsNtpWorking() const { return checkNtpConfig(); }

  int QueryInterval() const { return _queryInterval; }
  bool Running() const { return _running.load(); }

 private:
  // The script's first output character: 0 not configured or not working,
  // any other digit working.
  bool checkNtpConfig() const;

  int _queryInterval = kDefaultQueryInterval;
  std::atomic<bool> _running{true};
  const std::string script_;
};

}  // namespace CfgAgent
