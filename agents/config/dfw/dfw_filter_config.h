// The filter configuration monitor: hands the profile manager's changes of
// logical switch ports to the filter features of their profile types,
// gathers the VIFs whose firewall filters came or lost their VIF, and runs
// one worker that lets every feature apply what is pending.
//
// Lock: `_mutex` guards the two VIF maps and `_requestPending`; it is held
// only to post or to take them, never across a feature or profile-manager
// call. The profile manager keeps its callback for good: the callback names
// the monitor through a gate that Stop closes, so a later call is dropped.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/dfw/filter_record.h"
#include "common/core/ref_counted.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"
#include "upm/upm_service.h"

namespace CfgAgent {

class DfwMain;

using ProfileMsg = talvor::ozn::velkdb::ProfileMsg;
using ProfileList = std::vector<ProfileMsg>;

// One per-filter setting that comes from port profiles.
class DfwFilterFeature : public ozn::RefCounted<DfwFilterFeature, ozn::IRefCountable> {
 public:
  ~DfwFilterFeature() override = default;
  virtual void stop() = 0;
  virtual talvor::ozn::velkdb::ProfileType getProfileType() const = 0;
  virtual void monitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) = 0;
  virtual void processConfig(const FilterMap& addedVifs, const FilterMap& deletedVifs) = 0;
};

class DfwFilterConfig : public ozn::RefCounted<DfwFilterConfig, ozn::IRefCountable> {
 public:
  using Features = std::list<boost::intrusive_ptr<DfwFilterFeature>>;

  // The features in the order they are served.
  DfwFilterConfig(DfwMain* owner, std::shared_ptr<ozn::upm::IUPMService> upm, Features features = {});
  ~DfwFilterConfig() override;
  DfwFilterConfig(const DfwFilterConfig&) = delete;
  DfwFilterConfig& operator=(const DfwFilterConfig&) = delete;

  void Start();
  void Stop();
  // The worker; returns once stopped.
  void processFilterRequest();
  void monitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync);
  // From the filter repository: added true for a filter that has a VIF,
  // false for one that lost it. The later call for a VIF wins.
  void UpdateVifList(const std::string& vif, const FilterRecord& record, bool added);
  // The effective profiles of a port given as UUID text; a text that does
  // not read asks for the all-zero id.
  bool QueryEffectiveProfiles(const std::string& lsp, ProfileList& profiles);

 private:
  struct CallbackGate {
    std::mutex mutex;
    DfwFilterConfig* monitor = nullptr;
  };
  void CloseGate();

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
};

}  // namespace CfgAgent
