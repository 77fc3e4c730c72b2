// Port profiles of any content through the three filter features' readings
// and through the filter configuration monitor's callback and pass: every
// record is one the kernel reads as meant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_filter_config.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/runtime/logger.h"

namespace {

using namespace CfgAgent;

// Aborts in every build, where an assert would vanish with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads one profile three ways. The features are built once with null collaborators, since only
// parseProfile is called on them.
void CheckRecords(const ProfileMsg& profile) {
  static DfwFloodFeature flood(nullptr, nullptr);
  static DfwTimeoutFeature timeout(nullptr, nullptr);
  static DfwDnsProfileConfigFeature dns(nullptr, nullptr);
  const LumoFirewall::FWFloodCfg_t f = flood.parseProfile(profile);
  Check(f.udpLimit <= kFloodLimitMax && f.icmpLimit <= kFloodLimitMax && f.tcpHalfOpenLimit <= kFloodLimitMax &&
        f.otherLimit <= kFloodLimitMax);
  // The switches must be 0 or 1, while the bucket count and the counter reset must stay 0 whatever
  // the profile says.
  Check(f.synCache <= 1 && f.ackSpoof <= 1 && f.rstSpoof <= 1 && f.synCacheBuckets == 0 && f.zeroCounters == 0);
  const LumoFirewall::FWInstTimeout_ t = timeout.parseProfile(profile);
  for (unsigned slot = 0; slot < LumoFirewall::FW_TIMEOUT_COUNT; ++slot) {
    // Slots below kProfileTimeoutCount must be marked valid; the rest must be invalid and still
    // hold the default value.
    Check(t.valid[slot] == (slot < kProfileTimeoutCount ? 1 : 0));
    if (slot >= kProfileTimeoutCount) Check(t.value[slot] == defaultTimeoutConfig.value[slot]);
  }
  const TTLConfig d = dns.parseProfile(profile);
  // A TTL may be nonzero only in USE_TTL mode.
  Check(d.mode <= TTLConfig::AUTO && (d.mode == TTLConfig::USE_TTL || d.ttl == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_OFF;
  cfgAgentDfwLogLevel = LEVEL_OFF;
  if (size < 1) return 0;
  ProfileMsg profile;
  if (!profile.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  CheckRecords(profile);

  // Kept across inputs, so profiles pile up in its filter configuration and a result can depend on
  // earlier inputs.
  static boost::intrusive_ptr<DfwMain> app(new DfwMain(nullptr, nullptr, nullptr, nullptr));
  ozn::upm::ProfileUpdate update;
  update.entity_type = ozn::upm::ENTITY_LSP;
  // The id reuses the profile's own bytes, 0 to 23 of them: a size of 24 gives 23 bytes, a size of
  // 25 an empty id.
  update.id.assign(reinterpret_cast<const char*>(data + 1), (size - 1) % 24);
  ((data[0] & 2) ? update.old_profiles : update.new_profiles).push_back(profile);
  app->GetFilterConfig()->monitorCallback({update}, (data[0] & 1) != 0);
  app->GetFilterConfig()->RunPass();
  return 0;
}
