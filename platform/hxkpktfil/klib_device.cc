// The filter ioctl device: an agent process proves it is the one that
// registered (its faulter token), then says which filters it holds.
#include <cstring>

#include "platform/hxkpktfil/server_impl.h"

namespace hxk::pktfil {

namespace {

constexpr uint32_t kFilterCreated = 0x7700;  // u32 filter id
constexpr uint32_t kFilterRemoved = 0x7701;  // u32 filter id
constexpr uint32_t kFaulterToken = 0x7702;   // FaulterToken

struct __attribute__((packed)) FaulterToken {
  uint64_t tokenWord;
  uint64_t registrationId;
};

// Filter ids stay below 0x10000, and no user address lies that low: an
// argument there is the id itself, any other points at it.
constexpr uint64_t kLowestAddress = 0x10000;

AgentServer::Impl* ServerOf(const hxk_CharDevFile* file) {
  return reinterpret_cast<AgentServer::Impl*>(file->devPriv);
}

HXK_ReturnStatus Token(hxk_CharDevFile* file, uint64_t arg) {
  FaulterToken t;
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&t, arg, sizeof t); st != HXK_OK) return st;
  auto c = ServerOf(file)->ByRegistration(t.registrationId);
  if (!c || c->tokenWord() != t.tokenWord) return HXK_NO_PERMISSION;
  c->tokenSeen.store(true);
  file->priv = t.registrationId;
  return HXK_OK;
}

HXK_ReturnStatus FilterState(hxk_CharDevFile* file, uint32_t cmd, uint64_t arg) {
  // Only the holder of a registration's token speaks for its filters.
  auto c = file->priv != 0 ? ServerOf(file)->ByRegistration(file->priv) : nullptr;
  if (!c) return HXK_NO_PERMISSION;
  uint32_t id = uint32_t(arg);
  if (arg >= kLowestAddress) {
    if (HXK_ReturnStatus st = hxk_CopyFromUser(&id, arg, sizeof id); st != HXK_OK) return st;
  }
  auto f = c->FindFilter(id);
  if (!f) return HXK_NOT_FOUND;
  f->registered.store(cmd == kFilterCreated);
  return HXK_OK;
}

HXK_ReturnStatus Ioctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t arg, int32_t* result) {
  *result = 0;
  switch (cmd) {
    case kFaulterToken: return Token(file, arg);
    case kFilterCreated:
    case kFilterRemoved: return FilterState(file, cmd, arg);
    default: return HXK_INVALID_IOCTL;
  }
}

}  // namespace

HXK_ReturnStatus StartKlibDevice(AgentServer::Impl* server) {
  static const hxk_CharDevOps kOps = {nullptr, nullptr, Ioctl, nullptr};
  return hxk_CharDevRegister(0, server->config.klibDevice.c_str(), &kOps, nullptr,
                             reinterpret_cast<uint64_t>(server), &server->klib);
}

void StopKlibDevice(AgentServer::Impl* server) {
  if (server->klib != nullptr) hxk_CharDevUnregister(server->klib);
  server->klib = nullptr;
}

}  // namespace hxk::pktfil
