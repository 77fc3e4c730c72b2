/*
 * Writes ids into response messages in string form, reads them back, and gives the wall clock in
 * milliseconds.
 */
#include "exporter/aggsvc/stores/response_ids.h"

#include <sys/time.h>

#include "exporter/aggsvc/base/agg_log.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter {

bool SetUuidOrStringId(const std::string& id, UuidOrStringId* out) {
  if (out == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Null UuidOrStringId ptr");
    return false;
  }
  if (id.empty()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Empty string id");
    return false;
  }
  out->set_sid(id);
  return true;
}

std::string UuidOrStringIdToString(const UuidOrStringId& id) { return id.has_sid() ? id.sid() : std::string(); }

uint64_t GetCurrentTimeMs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // 12 seconds and 345678 microseconds give 12000 + 345 = 12345; the part below a millisecond is
  // cut off.
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_usec) / 1000;
}

}  // namespace ozn::exporter
