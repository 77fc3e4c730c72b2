// The filter configuration monitor: owns the three filter features, hands
// them the profile manager's changes of logical switch ports, gathers the
// VIFs whose firewall filters came or lost their VIF, and runs one worker
// that lets every feature apply what is pending.
//
// Lock: `_mutex` guards the two VIF maps and `_requestPending`; it is held
// only to post or to take them, never across a feature or profile-manager
// call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "agents/config/dfw/dfw_filter_feature.h"
#include "agents/config/dfw/filter_record.h"
#include "common/core/ref_counted.h"
#include "lumofw/lumofw.h"
#include "upm/upm_service.h"

namespace CfgAgent {

class DfwMain;

class DfwFilterConfig : public ozn::RefCounted<DfwFilterConfig, ozn::IRefCountable> {
 public:
  using Features = std::list<boost::intrusive_ptr<DfwFilterFeature>>;

  // With the three features: flood protection, session timeouts, DNS.
  DfwFilterConfig(DfwMain* owner, std::shared_ptr<ozn::upm::IUPMService> upm);
  // With the given features, in the order they are served.
  DfwFilterConfig(DfwMain* owner, std::shared_ptr<ozn::upm::IUPMService> upm, Features features);
  ~DfwFilterConfig() override;
  DfwFilterConfig(const DfwFilterConfig&) = delete;
  DfwFilterConfig& operator=(const DfwFilterConfig&) = delete;

  void Start();
  void Stop();
  // The worker; returns once stopped.
  void processFilterRequest();
  // One pass: every feature applies what is pending with the VIFs posted
  // since the last pass.
  void RunPass();
  void monitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync);
  // From the filter repository: added true for a filter that has a VIF,
  // false for one that has lost it. The later call for a VIF wins.
  void UpdateVifList(const std::string& vif, const FilterRecord& record, bool added);
  // The effective profiles of a port given as UUID text; a text that does
  // not read asks for the all-zero id.
  bool QueryEffectiveProfiles(const std::string& lsp, ProfileList& profiles);

  // The rule-library session the features set filters through: the
  // process's own unless one is given (before Start).
  fwlibhandle_* LibHandle() const;
  void SetLibHandle(fwlibhandle_* handle) { libHandle_ = handle; }

 private:
  // What the profile manager's callback reaches. The manager keeps the
  // callback for good, so Stop closes the gate and later calls are dropped;
  // the gate is held across a call, so none still runs once Stop returns.
  struct CallbackGate {
    std::mutex mutex;
    DfwFilterConfig* monitor = nullptr;
  };
  void SetGate(DfwFilterConfig* monitor);

  std::mutex _mutex;
  FilterMap _addedVifs;
  FilterMap _deletedVifs;
  Features _features;
  std::atomic<bool> _running{false};
  std::condition_variable _requestCond;
  bool _requestPending = false;
  DfwMain* const _owner;
  std::shared_ptr<ozn::upm::IUPMService> _upmService;
  std::shared_ptr<CallbackGate> gate_;
  fwlibhandle_* libHandle_ = nullptr;
};

}  // namespace CfgAgent
