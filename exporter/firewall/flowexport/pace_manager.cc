/*
 * Owns the parts of the flow export and drives them through export cycles. Start creates the
 * aggregator, KIF table, sink and configuration profile, and Stop releases them. BeginExportCycle
 * counts polls and opens a cycle when the configured interval has passed; EndExportCycle exports
 * and closes it. The shared pointers are guarded by mutex_, which is released before calls into
 * the parts, since the profile comes back through the accessors that take it.
 */
#include <algorithm>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tools/exporter_tools.h"
#include "flowexport/pace_manager.h"

using ozn::OZN_DEBUG;
using ozn::OZN_INFO;
using ozn::OZN_WARNING;

namespace {

// The node UUID tool prints one line; the buffer leaves room to spare.
constexpr uint32_t kNodeUuidOutput = 128;

std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  // Both ends are inclusive, hence the + 1: in " ab\n" first is 1 and last is 2, giving two
  // characters.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

CDFWPaceManager* CDFWPaceManager::mpInstance = nullptr;
std::mutex CDFWPaceManager::mInstanceLock;

// Created on the first call; the lock keeps two threads from creating it twice.
CDFWPaceManager* CDFWPaceManager::GetInstance() {
  std::lock_guard<std::mutex> guard(mInstanceLock);
  if (mpInstance == nullptr) mpInstance = new CDFWPaceManager();
  return mpInstance;
}

void CDFWPaceManager::SetMakers(Makers makers) {
  std::lock_guard<std::mutex> guard(mutex_);
  makers_ = std::move(makers);
}

void CDFWPaceManager::SetDefaults(CDFWPaceConfigProfile::Defaults defaults) {
  std::lock_guard<std::mutex> guard(mutex_);
  defaults_ = std::move(defaults);
}

void CDFWPaceManager::SetNodeUuidTool(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  nodeUuidTool_ = path;
}

// Parts that already exist are kept, so a second Start without a Stop makes no new ones and does
// not register again. Without makers the aggregator and sink stay null, which the other methods
// tolerate.
bool CDFWPaceManager::Start(CDFWUPMService* profiles) {
  std::shared_ptr<CDFWPaceConfigProfile> fresh;
  std::shared_ptr<IPaceFlowAggregator> aggregator;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!flowAggregator_ && makers_.aggregator) flowAggregator_ = makers_.aggregator();
    if (!kifStats_) kifStats_ = std::make_shared<CDFWKifStats>();
    if (!kafkaClient_ && makers_.sink) kafkaClient_ = makers_.sink();
    // fresh is set only when the profile is created here, and so marks that registration is still
    // to be done.
    if (!configProfile_) fresh = configProfile_ = std::make_shared<CDFWPaceConfigProfile>(*this);
    profiles_ = profiles != nullptr ? profiles : CDFWUPMService::GetInstance();
    aggregator = flowAggregator_;
  }
  // Runs with mutex_ released: Apply takes it through the accessors, so a callback delivered
  // during registration would deadlock otherwise. A failure is logged and does not fail Start.
  if (fresh && !profiles_->RegisterClient(kPaceHostConfigProfileType, fresh)) {
    AGG_LOG(OZN_WARNING).put("telvane:Failed to register telvane UPM service client.");
  }
  if (aggregator) aggregator->SetAggregationMask(kStartAggregationMask);
  ReadNodeUuid();
  return true;
}

bool CDFWPaceManager::Stop() {
  CDFWUPMService* profiles = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    profiles = profiles_ != nullptr ? profiles_ : CDFWUPMService::GetInstance();
  }
  // The profile is deregistered before the parts it configures are released, and outside the lock
  // for the same reason as in Start.
  const bool result = profiles->DeregisterClient(kPaceHostConfigProfileType);
  std::lock_guard<std::mutex> guard(mutex_);
  configProfile_.reset();
  flowAggregator_.reset();
  kifStats_.reset();
  kafkaClient_.reset();
  return result;
}

// Meant to be called once per poll, followed by EndExportCycle. It returns true as well when no
// cycle is due; false comes only from a KIF table that fails to start.
bool CDFWPaceManager::BeginExportCycle() {
  cycleActive_ = false;
  const uint16_t interval = exportInterval_;
  // Interval 0 turns cycles off and restarts the count, so a later interval is measured in full.
  if (interval == 0) {
    pollCount_ = 0;
    return true;
  }
  ++pollCount_;
  // With an interval of 5, every poll whose number is a multiple of 5 * kPollsPerMinute opens a
  // cycle. A changed interval applies to the running count.
  if (pollCount_ % (uint64_t(interval) * kPollsPerMinute) != 0) return true;
  cycleActive_ = true;
  const auto aggregator = FlowAggregator();
  const auto kif = KifStats();
  bool result = true;
  // The KIF table joins the cycle only if the aggregator agreed to begin.
  if (aggregator && aggregator->BeginExport() && kif) result = kif->StartCycle();
  AGG_LOG(OZN_DEBUG).put("telvane:Export cycle started.");
  return result;
}

bool CDFWPaceManager::EndExportCycle() {
  bool result = true;
  if (cycleActive_) {
    const auto aggregator = FlowAggregator();
    const auto kif = KifStats();
    if (aggregator) {
      aggregator->ExportFlows();
      aggregator->EndExport();
    }
    if (kif) {
      // Export must come before EndCycle, which empties the table. The returned result reflects
      // this export alone, not the flow export.
      result = kif->Export(KafkaClient());
      kif->EndCycle();
    }
    AGG_LOG(OZN_DEBUG).put("telvane:Export cycle ended with %s.", result ? "success" : "failure");
    cycleActive_ = false;
  }
  // Runs on each call, also when no cycle was open, so new filters need not wait for the interval.
  RefreshNewFilters();
  return result;
}

void CDFWPaceManager::RefreshNewFilters() {
  std::function<std::vector<std::string>()> names;
  {
    // The callable is copied under the lock and run without it, so it may use the accessors.
    std::lock_guard<std::mutex> guard(mutex_);
    names = makers_.filterNames;
  }
  if (!names) return;
  std::vector<std::string> current = names();
  // Both lists must be sorted for the binary search: this one becomes the known list next time.
  std::sort(current.begin(), current.end());
  const bool added = std::any_of(current.begin(), current.end(), [&](const std::string& name) {
    return !std::binary_search(knownFilterNames_.begin(), knownFilterNames_.end(), name);
  });
  // Removed names alone cause no refresh and leave the known list as it was.
  if (!added) return;
  knownFilterNames_ = std::move(current);
  if (const auto aggregator = FlowAggregator()) aggregator->RefreshL7CopyMode();
}

void CDFWPaceManager::ReadNodeUuid() {
  std::string tool;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    tool = nodeUuidTool_;
  }
  const std::string command = tool + " -c get node-uuid";
  const auto output = ozn::exporter::ExecOutput(command.c_str(), kNodeUuidOutput);
  if (!output) {
    AGG_LOG(OZN_DEBUG).put("Failed to run %s (rc=%d, buf=%s, len=%d)\n", tool.c_str(), -1, "", 0);
    return;
  }
  // The first line, whether or not the tool ended it.
  const std::string uuid = Trimmed(output->substr(0, output->find('\n')));
  // Blank output keeps the UUID read earlier.
  if (uuid.empty()) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    nodeUuid_ = uuid;
  }
  AGG_LOG(OZN_INFO).put("telvane:Node uuid: %s", uuid.c_str());
}

std::shared_ptr<CDFWPaceConfigProfile> CDFWPaceManager::ConfigProfile() {
  std::lock_guard<std::mutex> guard(mutex_);
  return configProfile_;
}

// This and the accessors around it return copies taken under the lock, so callers can go on using
// a part after Stop has dropped it.
std::shared_ptr<IPaceRecordSink> CDFWPaceManager::KafkaClient() {
  std::lock_guard<std::mutex> guard(mutex_);
  return kafkaClient_;
}

std::shared_ptr<IPaceFlowAggregator> CDFWPaceManager::FlowAggregator() {
  std::lock_guard<std::mutex> guard(mutex_);
  return flowAggregator_;
}

std::shared_ptr<CDFWKifStats> CDFWPaceManager::KifStats() {
  std::lock_guard<std::mutex> guard(mutex_);
  return kifStats_;
}

CDFWPaceConfigProfile::Defaults CDFWPaceManager::Defaults() {
  std::lock_guard<std::mutex> guard(mutex_);
  return defaults_;
}

std::string CDFWPaceManager::NodeUuid() {
  std::lock_guard<std::mutex> guard(mutex_);
  return nodeUuid_;
}
