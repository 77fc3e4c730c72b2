/*
 * Answers the vm and ntp admin requests with one line of text each. The VM list is built afresh
 * from the topology on every request, while the world ids and the time-service flag stay in the
 * object and so carry over from one request to the next.
 */
#include "platform/hxkhost/host_scripts.h"

#include <cstdio>
#include <set>

#include "hxk/pktfil_table.h"
#include "hxk/status.h"

namespace hxk {
namespace {

std::string Error(HXK_ReturnStatus status, const std::string& text) {
  return std::string("error ") + hxk_StatusName(status) + " " + text;
}

}  // namespace

std::string HostScripts::Admin(const std::vector<std::string>& words) {
  if (words.size() == 2 && words[0] == "vm" && words[1] == "list") return VmList();
  if (words[0] == "ntp" && words.size() == 1) return ntpWorking_ ? "ok 1" : "ok 0";
  if (words[0] == "ntp" && words.size() == 2 && (words[1] == "working" || words[1] == "stopped")) {
    ntpWorking_ = words[1] == "working";
    return "ok";
  }
  return Error(HXK_BAD_PARAM, words[0] == "vm" ? "vm list" : "ntp [working|stopped]");
}

std::string HostScripts::VmList() {
  std::string out = "ok";
  // Holds parsed bytes rather than text, so two texts that parse to the same UUID give one entry
  // in the reply.
  std::set<std::array<uint8_t, 16>> listed;
  for (const std::string& text : topology_.VmUuids()) {
    net::VnicUuid uuid;
    // A VM named by something other than a UUID has no world of its own.
    if (!net::PktfilUuidBytes(text, &uuid) || !listed.insert(uuid).second) continue;
    // emplace leaves an existing entry alone, so the counter moves only for a VM not seen before:
    // the first gets 1000, the next 1001.
    auto [it, added] = worlds_.emplace(uuid, nextWorld_);
    if (added) ++nextWorld_;
    out += " " + std::to_string(it->second) + ":";
    for (uint8_t b : uuid) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      out += hex;
    }
  }
  return out;
}

}  // namespace hxk
