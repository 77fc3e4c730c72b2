// Profiles as the profile service hands them over: the bytes are one
// serialised profile for the transport node, checked and applied through
// the configuration profile to recording components.
#include <cstddef>
#include <cstdint>

#include "../tests/pace_fakes.h"
#include "flowexport/pace_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CDFWUPMService* profiles = [] {
    auto* service = new CDFWUPMService();
    auto* manager = new CDFWPaceManager();
    CDFWPaceManager::Makers makers;
    makers.aggregator = [] { return std::make_shared<flowexp_test::RecordingAggregator>(); };
    makers.sink = [] { return std::make_shared<flowexp_test::RecordingSink>(); };
    manager->SetMakers(makers);
    manager->SetNodeUuidTool("/nonexistent/ozncli");
    manager->Start(service);
    return service;
  }();
  ozn::upm::ProfileUpdate update;
  update.entity_type = ozn::upm::ENTITY_TN;
  talvor::ozn::velkdb::ProfileMsg profile;
  if (!profile.ParseFromArray(data, int(size))) return 0;
  CheckPaceHostConfig(profile.pace_host_config());
  update.new_profiles.push_back(profile);
  profiles->monitorCallback({update}, size % 2 == 0);
  return 0;
}
