// Asking the host's packet-filter table to re-make the filters of every
// running VM, as the host's VM list script names them.
#define LUMOFW_UNIT "LumoFWUtil"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hxkuser/hxku.h"
#include "lumofw/host_util.h"
#include "lumofw/log.h"
#include "lumofw/util.h"

using namespace LumoFirewall;

namespace {

constexpr unsigned long kIoctlRevalidate = 10;
constexpr int kVmListCapacity = 32767;
const char kVmListScript[] = "/bin/lumo_vm_list.sh";

struct RevalidateRequest {
  uint32_t worldId;
  uint8_t uuid[16];
} __attribute__((packed));
static_assert(sizeof(RevalidateRequest) == 20);

bool SendRevalidate(int fd, uint32_t worldId, const uint8_t uuid[16]) {
  RevalidateRequest request{};
  request.worldId = worldId;
  std::memcpy(request.uuid, uuid, sizeof request.uuid);
  return hxku_ioctl(fd, kIoctlRevalidate, &request) == 0;
}

// One "WORLD:UUID" line of the script; false ends the whole run.
bool RevalidateLine(int fd, const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return true;  // a header or a blank line
  long worldId = 0;
  if (!Str2Long(line.substr(0, colon).c_str(), 10, &worldId)) {
    LUMOFW_LOG(kLogError, "Failed to get world id for vm\n\n");
    return false;
  }
  const std::string uuidText = line.substr(colon + 1);
  uint8_t uuid[16] = {};
  if (uuidText.empty() || !gcxfstr2uuid(uuid, uuidText.c_str())) {
    LUMOFW_LOG(kLogError, "Failed to get vm uuid\n\n");
    return false;
  }
  if (!SendRevalidate(fd, uint32_t(worldId), uuid)) {
    LUMOFW_LOG(kLogError, "Failed to revalidate vm %s of world %ld: %s\n\n", uuidText.c_str(), worldId,
               strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

extern "C" int RevalidateOneVM(int fd, unsigned worldId, const uint8_t vmUuid[16]) {
  if (vmUuid == nullptr) return 0;
  if (!SendRevalidate(fd, worldId, vmUuid)) {
    LUMOFW_LOG(kLogError, "Failed to revalidate vm of world id %d: %s\n\n", int(worldId), strerror(errno));
    return 0;
  }
  return 1;
}

extern "C" int RevalidateAllVMs(int fd) {
  std::unique_ptr<char, void (*)(void*)> out(static_cast<char*>(calloc(1, kVmListCapacity + 1)), free);
  if (!out) {
    LUMOFW_LOG(kLogError, "Out of memory to get vm list\n\n");
    return 0;
  }
  char* argv[] = {const_cast<char*>(kVmListScript), nullptr};
  int length = kVmListCapacity;
  const int ran = RunCommand(kVmListScript, argv, out.get(), &length, nullptr, nullptr, nullptr, 0);
  if (ran != 1 || length < 0) {
    LUMOFW_LOG(kLogError, "Failed to get vm list: %d\n\n", ran);
    return 0;
  }
  const std::string text(out.get(), size_t(length));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (!RevalidateLine(fd, text.substr(at, end - at))) return 0;
    at = end + 1;
  }
  return 1;
}
