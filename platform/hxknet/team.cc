// Teaming of a port as its switch's class keeps it (hxk/team.h).
#include "hxk/team.h"

#include <cstring>

#include "hxk/portset_class.h"
#include "platform/hxknet/class_hooks.h"

namespace {

// Argument block of the queries that answer with one word: port goes in, out comes back.
struct PortWord {
  uint32_t port;
  uint32_t out;
};

// Leaves *out untouched unless the call succeeds.
HXK_ReturnStatus Word(hxk_PortID port, uint32_t query, uint32_t* out) {
  PortWord r{port, 0};
  HXK_ReturnStatus st = hxk::net::cls::TeamCall(port, query, 0, &r);
  if (st == HXK_OK) *out = r.out;
  return st;
}

}  // namespace

extern "C" {

HXK_ReturnStatus hxk_TeamActiveUplinksGet(hxk_PortID port, hxk_PortID uplinks[HXK_TEAM_MAX_ACTIVE_UPLINKS],
                                          uint32_t* count) {
  if (uplinks == nullptr || count == nullptr || port == HXK_PORT_INVALID) return HXK_BAD_PARAM;
  struct {
    uint32_t port, count, uplinks[HXK_TEAM_MAX_ACTIVE_UPLINKS];
  } r{port, 0, {}};
  HXK_ReturnStatus st = hxk::net::cls::TeamCall(port, HXK_TEAM_QUERY_ACTIVE_UPLINKS, 0, &r);
  if (st != HXK_OK) return st;
  *count = r.count < HXK_TEAM_MAX_ACTIVE_UPLINKS ? r.count : HXK_TEAM_MAX_ACTIVE_UPLINKS;
  // The capped count keeps the copy inside both arrays, whatever number was reported.
  std::memcpy(uplinks, r.uplinks, *count * sizeof(uint32_t));
  return HXK_OK;
}

HXK_ReturnStatus hxk_TeamMaxActiveGet(hxk_PortID port, uint8_t* count) {
  if (count == nullptr) return HXK_BAD_PARAM;
  uint32_t v = 0;
  HXK_ReturnStatus st = Word(port, HXK_TEAM_QUERY_MAX_ACTIVE, &v);
  // Saturates rather than wraps: 300 becomes 255, where a bare cast would give 44.
  if (st == HXK_OK) *count = static_cast<uint8_t>(v > 0xff ? 0xff : v);
  return st;
}

HXK_ReturnStatus hxk_TeamPolicyTypeGet(hxk_PortID port, uint32_t* type) {
  if (type == nullptr) return HXK_BAD_PARAM;
  return Word(port, HXK_TEAM_QUERY_POLICY_TYPE, type);
}

HXK_ReturnStatus hxk_TeamOutputUplinkSet(hxk_PortID port, hxk_PortID uplink, uint32_t priority) {
  // An update, not a query: the query argument is 0 and the block holds only uplink and priority,
  // the port going as an argument.
  uint32_t r[2] = {uplink, priority};
  return hxk::net::cls::TeamCall(port, 0, HXK_PORT_UPDATE_OUTPUT_UPLINK, r);
}

HXK_ReturnStatus hxk_TeamOutputUplinkHintGet(hxk_PortID port, char name[HXK_TEAM_UPLINK_HINT_LEN]) {
  if (name == nullptr) return HXK_BAD_PARAM;
  struct {
    uint32_t port;
    char name[HXK_TEAM_UPLINK_HINT_LEN];
  } r{port, {}};
  HXK_ReturnStatus st = hxk::net::cls::TeamCall(port, HXK_TEAM_QUERY_UPLINK_HINT, 0, &r);
  if (st != HXK_OK) return st;
  // Forces a terminator, so at most HXK_TEAM_UPLINK_HINT_LEN - 1 characters of a name survive.
  r.name[HXK_TEAM_UPLINK_HINT_LEN - 1] = '\0';
  // Copies the full array, so the caller's buffer must have that size even for a short name.
  std::memcpy(name, r.name, HXK_TEAM_UPLINK_HINT_LEN);
  return HXK_OK;
}

}  // extern "C"
