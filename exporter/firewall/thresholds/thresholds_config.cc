// The thresholds profile: only the pair of the last update counts; an
// unknown threshold type or a foreign profile applies nothing, an update
// of another entity is passed over.
#include "exporter/aggsvc/base/agg_log.h"
#include "fw_thresholds/thresholds_manager.h"

namespace ozn::exporter {

using talvor::ozn::velkdb::DFW_THRESHOLDS;
using talvor::ozn::velkdb::THRESHOLD_TYPE_CPU;
using talvor::ozn::velkdb::THRESHOLD_TYPE_HEAP_MEM;

CLumoThresholdsConfig::Outcome CLumoThresholdsConfig::ReadUpdate(const ozn::upm::ProfileUpdate& update,
                                                                  ThresholdPair& pair) {
  // This test comes before pair is touched, which lets MonitorCallback keep the pair of an earlier
  // update.
  if (uint32_t(update.entity_type) != kEntityType) {
    AGG_LOG(OZN_WARNING).put("UPM service callback with invalid entity type: %d. Ignored", int(update.entity_type));
    return Outcome::kIgnored;
  }
  // A value the profile leaves out becomes 0, not the default: a profile with only CPU 90 gives
  // {90, 0}, and a heap threshold of 0 switches heap monitoring off.
  pair = ThresholdPair{0, 0};
  // An update without a new profile puts both thresholds back to the default.
  if (update.new_profiles.empty()) {
    pair = ThresholdPair{kDefaultThreshold, kDefaultThreshold};
    return Outcome::kApply;
  }
  const ozn::upm::ProfileMsg& profile = update.new_profiles.front();
  if (profile.has_profile_type() && profile.profile_type() != DFW_THRESHOLDS) {
    AGG_LOG(OZN_WARNING).put("DFW Thresholds: Invalid profile type received: %d.", int(profile.profile_type()));
    return Outcome::kForeignProfile;
  }
  if (!profile.has_dfw_thresholds_profile()) return Outcome::kApply;
  Outcome outcome = Outcome::kApply;
  for (const auto& threshold : profile.dfw_thresholds_profile().threshold()) {
    if (!threshold.has_threshold_type() || !threshold.has_threshold_value()) continue;
    const auto value = uint32_t(uint64_t(threshold.threshold_value()));
    if (threshold.threshold_type() == THRESHOLD_TYPE_CPU) {
      pair.cpu = value;
    } else if (threshold.threshold_type() == THRESHOLD_TYPE_HEAP_MEM) {
      pair.mem = value;
    } else {
      AGG_LOG(OZN_WARNING).put("DFW Thresholds: unknown type: %d.", int(threshold.threshold_type()));
      // The loop goes on, so later entries are still read, but the outcome stays kSkip.
      outcome = Outcome::kSkip;
    }
  }
  return outcome;
}

void CLumoThresholdsConfig::Apply(const ThresholdPair& pair) {
  if (thresholds_->SetThresholds(pair) != 0) {
    AGG_LOG(OZN_WARNING).put("Failed to set updated thresholds");
  }
}

void CLumoThresholdsConfig::MonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) {
  AGG_LOG(OZN_DEBUG).put("Thresholds config %s: updates size = %d, is_fullsync = %d.", "MonitorCallback",
                         int(updates.size()), int(fullSync));
  ThresholdPair pair{kDefaultThreshold, kDefaultThreshold};
  // A full sync with no updates applies the defaults; an incremental call with none changes
  // nothing.
  bool apply = fullSync && updates.empty();
  for (const auto& update : updates) {
    const Outcome outcome = ReadUpdate(update, pair);
    // Another entity's update leaves the pair of the ones before it.
    if (outcome == Outcome::kIgnored) continue;
    if (outcome == Outcome::kForeignProfile) {
      // Ends the batch: even a good update before this one is dropped, and those after it are not
      // read.
      apply = false;
      break;
    }
    // Overwritten by each update that gets here, so a good one after a skipped one applies.
    apply = outcome == Outcome::kApply;
  }
  if (apply) Apply(pair);
  // Set whatever was applied, and after Apply: MonitorThresholds skips its cycles until this is
  // true, so the first poll already uses the synced pair.
  if (fullSync) fullSyncDone = true;
}

}  // namespace ozn::exporter
