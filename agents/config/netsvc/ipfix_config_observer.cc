// The observer's life, its store rows and the profile path.
#include "agents/config/netsvc/ipfix_config_observer.h"

#include <mutex>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Gives 0 to 15, or -1 for any other character, since 0 is itself a digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 8-4-4-4-12 hexadecimal into its two halves.
bool UuidFromText(const std::string& text, UuidMsg& out) {
  // 32 digits and 4 dashes make 36 characters.
  if (text.size() != 36) return false;
  uint64_t halves[2] = {0, 0};
  int nibbles = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      continue;
    }
    const int d = HexDigit(text[i]);
    if (d < 0) return false;
    // Digits 0 to 15 go to the first half and 16 to 31 to the second. The length and dash checks
    // leave exactly 32 digits, so the index cannot reach 2.
    uint64_t& half = halves[nibbles++ / 16];
    // Earlier digits move up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    half = half << 4 | static_cast<uint64_t>(d);
  }
  out.set_left(halves[0]);
  out.set_right(halves[1]);
  return true;
}

}  // namespace

IpfixConfigObserver::IpfixConfigObserver(IConfigApp* link, StateCacheConfigTable* configTable,
                                         std::shared_ptr<ozn::upm::IUPMService> profiles, IpfixPortSource* ports)
    : kcpConvertor_(link), configTable_(configTable), profiles_(std::move(profiles)), ports_(ports) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixConfigObserver::Create");
}

IpfixConfigObserver::~IpfixConfigObserver() { CFGAGENT_LOG(LEVEL_DEBUG, "IpfixConfigObserver::destroy"); }

void IpfixConfigObserver::start() {
  CFGAGENT_LOG(LEVEL_INFO, "IpfixConfigObserver::start");
  if (!configTable_) return;
  configTable_->RegisterDesiredStateObserver(IPFIX_CONFIGURATION, this);
  configTable_->RegisterDesiredStateObserver(PROFILE, this);
}

// Runs under the mutex so that it cannot cut into a batch of rows being processed. The port source
// is a plain pointer that this object does not own, so it is cleared here and not used after the
// stop.
void IpfixConfigObserver::stop() {
  CFGAGENT_LOG(LEVEL_INFO, "IpfixConfigObserver::stop");
  Lock lock(GetGlobalMutex());
  if (configTable_) configTable_->UnregisterDesiredStateObserver(this);
  configTable_.reset();
  ports_ = nullptr;
}

// Holds the mutex for the whole batch, because the handlers share globalId_ and currentProfile_.
void IpfixConfigObserver::ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixConfigObserver: ProcessConfigDesiredStateUpdate");
  Lock lock(GetGlobalMutex());
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.objectType == IPFIX_CONFIGURATION) {
      ProcessIpfixConfigUpdate(row);
    } else if (row.objectType == PROFILE) {
      ProcessIpfixProfileUpdate(row);
    } else {
      CFGAGENT_LOG(LEVEL_WARN, "ProcessConfigDesiredStateUpdate: unsupported object update, %1",
                   ObjTypeToString(row.objectType));
    }
  }
}

void IpfixConfigObserver::ProcessIpfixConfigUpdate(const VelkDBUpdateMsg& row) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixConfigObserver: ProcessIpfixConfigUpdate");
  if (row.propertyType == INVALID_PROPERTY) {
    CFGAGENT_LOG(LEVEL_INFO, "ProcessIpfixConfigUpdate: ignore empty entity udpate");
  } else if (row.propertyType == IPFIX_SWITCH_GLOBAL_CONFIG) {
    HandleGlobalConfigUpdate(row);
  } else {
    CFGAGENT_LOG(LEVEL_INFO, "ProcessIpfixConfigUpdate: ignore granular ipfix config");
  }
}

// Regenerates the ports that depend on the host-wide configuration. A port falls into one of three
// cases: a profile with its own collectors is passed over, a profile without them is generated
// again, and a port with no profile is generated with an empty profile id.
void IpfixConfigObserver::HandleGlobalConfigUpdate(const VelkDBUpdateMsg& row) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixConfigObserver: HandleGlobalConfigUpdate %1", row.operation);
  if (row.operation == OPERATION_DELETE) {
    // The ports keep their last property.
    globalId_.clear();
    UpdateIpfixFireWall();
    return;
  }
  // Any operation other than a delete makes this row's object the current global configuration.
  globalId_ = row.objectId;
  MarrowEntityUpdate update;
  bool any = false;
  std::set<std::string> ports;
  // Once stop has cleared the source the set stays empty, and only the ruleset call at the end is
  // left to do.
  if (ports_) ports_->GetIpfixPorts(ports);
  for (const std::string& text : ports) {
    UuidMsg port;
    // An id that is not a well-formed UUID skips that port and does not end the loop.
    if (!UuidFromText(text, port)) continue;
    ozn::upm::ProfileMsg profile;
    if (profiles_ && profiles_->QueryEffectiveProfile(ozn::upm::ENTITY_LSP, port.SerializeAsString(),
                                                      ozn::upm::ProfileType::IPFIX_SWITCH, &profile)) {
      // A port whose profile names its own collectors does not follow the
      // host-wide configuration.
      if (profile.ipfix_switch_profile().has_collector_profile()) continue;
      CFGAGENT_LOG(LEVEL_DEBUG, "legacy case, update again");
      // The call stands to the left of the || on purpose: the other way round, the first port that
      // added something would keep all later ports from being generated.
      any = GenerateWithProfile(UuidMsgToString(port), profile, update) || any;
    } else {
      CFGAGENT_LOG(LEVEL_DEBUG, "No effective profile found");
      any = GeneratePortIpfixConfig(UuidMsgToString(port), std::string(), update) || any;
    }
  }
  // The ports share one update, which is sent once and only if at least one of them added to it.
  if (any) kcpConvertor_.SendUpdate(update);
  UpdateIpfixFireWall();
}

void IpfixConfigObserver::ProcessIpfixProfileUpdate(const VelkDBUpdateMsg& row) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixConfigObserver: ProcessIpfixProfileUpdate");
  if (row.propertyType != IPFIX_COLLECTOR_PROFILE) {
    CFGAGENT_LOG(LEVEL_INFO, "ProcessIpfixProfileUpdate: not supported profile %1", row.propertyType);
    return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "ProcessIpfixProfileUpdate: update collector profile");
  HandleIpfixCollectorProfileUpdate(row);
}

// Nothing here maps a collector profile to its ports, so the effective switch profiles of all
// ports are searched for those that name it. If P1 and P2 name C1 and P3 names C2, a change of C1
// regenerates P1 and P2. The row's operation is not looked at, so a delete takes the same path.
void IpfixConfigObserver::HandleIpfixCollectorProfileUpdate(const VelkDBUpdateMsg& row) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixConfigObserver: HandleIpfixCollectorProfileUpdate");
  MarrowEntityUpdate update;
  bool any = false;
  const std::vector<ozn::upm::ProfileUpdate> entries = EffectiveProfiles();
  const std::string collectorText = SerializedUuidToString(row.objectId);
  CFGAGENT_LOG(LEVEL_DEBUG, "exist ipfix collector profile %1 changed, refresh all related ports", collectorText);
  for (const ozn::upm::ProfileUpdate& entry : entries) {
    // Relies on EffectiveProfiles having dropped the entries without a profile.
    const ozn::upm::ProfileMsg& profile = entry.new_profiles.front();
    const std::string profileText = UuidMsgToString(profile.id());
    CFGAGENT_LOG(LEVEL_DEBUG, "checking ipfix switch profile %1", profileText);
    const v::UuidMsg& named = profile.ipfix_switch_profile().collector_profile();
    // Compared in serialized form, because that is how the row carries its object id.
    if (named.SerializeAsString() != row.objectId) {
      CFGAGENT_LOG(LEVEL_DEBUG, "ipfix switch profile %1 is using another collector %2, ignore", profileText,
                   UuidMsgToString(named));
      continue;
    }
    const std::string portText = SerializedUuidToString(entry.id);
    CFGAGENT_LOG(LEVEL_DEBUG, "ipfix switch profile %1 is using target collector %2, refresh", profileText,
                 collectorText);
    CFGAGENT_LOG(LEVEL_DEBUG, "ipfix switch profile target is %1", portText);
    any = GenerateWithProfile(portText, profile, update) || any;
  }
  if (any) kcpConvertor_.SendUpdate(update);
  // Called even when no port names the collector, so the ruleset step does not depend on a port
  // having changed.
  UpdateIpfixFireWall();
}

// Keeps only entries that hold at least one profile, so that callers may use front(). Without a
// profile library the result is empty.
std::vector<ozn::upm::ProfileUpdate> IpfixConfigObserver::EffectiveProfiles() const {
  std::vector<ozn::upm::ProfileUpdate> all, out;
  if (profiles_) profiles_->QueryEffectiveProfile(ozn::upm::ENTITY_LSP, ozn::upm::ProfileType::IPFIX_SWITCH, &all);
  for (ozn::upm::ProfileUpdate& entry : all) {
    if (!entry.new_profiles.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// Passes the profile to GeneratePortIpfixConfig through currentProfile_, next to the id given as
// an argument. There is one such member for the whole observer, so one call has to finish before
// the next begins.
bool IpfixConfigObserver::GenerateWithProfile(const std::string& portId, const ozn::upm::ProfileMsg& profile,
                                              MarrowEntityUpdate& update) {
  currentProfile_ = profile.ipfix_switch_profile();
  const bool added = GeneratePortIpfixConfig(portId, UuidMsgToString(profile.id()), update);
  // Without this reset, a following port that has no profile would be generated with this port's
  // settings still in place.
  currentProfile_.reset();
  return added;
}

// Full syncs and deltas are treated alike: the listed ports are regenerated, and ports not in the
// list are left alone.
void IpfixConfigObserver::IpfixOZNProcessUpdatesFromUpm(const std::vector<ozn::upm::ProfileUpdate>& updates, bool) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixConfigObserver::IpfixOZNProcessUpdatesFromUpm");
  MarrowEntityUpdate update;
  bool any = false;
  Lock lock(GetGlobalMutex());
  for (const ozn::upm::ProfileUpdate& entry : updates) {
    const std::string portText = SerializedUuidToString(entry.id);
    CFGAGENT_LOG(LEVEL_DEBUG, "IpfixOZNProcessUpdatesFromUpm: Processing LSP id: %1", portText);
    // No new profile means the port has lost its own, so it is generated with an empty profile id
    // and currentProfile_ unset, as in the global configuration path.
    if (entry.new_profiles.empty()) {
      CFGAGENT_LOG(LEVEL_DEBUG, "IpfixOZNProcessUpdatesFromUpm: Delete profile case, resetting config");
      any = GeneratePortIpfixConfig(portText, std::string(), update) || any;
      continue;
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "IpfixOZNProcessUpdatesFromUpm: Create/Update profile case, updating config");
    const ozn::upm::ProfileMsg& profile = entry.new_profiles.front();
    // Only the first profile is considered, and one of another type, or with no type set, leaves
    // the port as it was.
    if (profile.has_profile_type() && profile.profile_type() == ozn::upm::ProfileType::IPFIX_SWITCH) {
      any = GenerateWithProfile(portText, profile, update) || any;
    }
  }
  if (any) kcpConvertor_.SendUpdate(update);
  // A port that takes up a profile may bring a collector profile's ports
  // into use (or leave them): the ruleset would otherwise wait for the next
  // store change of the collectors.
  if (!updates.empty()) UpdateIpfixFireWall();
}

// Adds the port's property to the caller's update and sends nothing itself. It returns false if
// there is no profile library or nothing was added.
bool IpfixConfigObserver::GetPortIpfixConfigUpdate(const UuidMsg& port, MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpfixConfigObserver::GetPortIpfixConfigUpdate");
  if (!profiles_) return false;
  const std::string portText = UuidMsgToString(port);
  CFGAGENT_LOG(LEVEL_DEBUG, "GetPortIpfixConfigUpdate: port %1", portText);
  ozn::upm::ProfileMsg profile;
  bool added;
  if (profiles_->QueryEffectiveProfile(ozn::upm::ENTITY_LSP, port.SerializeAsString(),
                                       ozn::upm::ProfileType::IPFIX_SWITCH, &profile)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "GetPortIpfixConfigUpdate: profile %1", UuidMsgToString(profile.id()));
    added = GenerateWithProfile(portText, profile, update);
  } else {
    CFGAGENT_LOG(LEVEL_INFO, "No effective profile found");
    added = GeneratePortIpfixConfig(portText, std::string(), update);
  }
  // The operation is set only when something was added, so otherwise the caller's value stays.
  if (added) update.operation = 1;
  return added;
}

}  // namespace CfgAgent
