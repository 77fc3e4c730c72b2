// The library's state: Pktfil_Init from the caller's arguments and the
// environment, Pktfil_Cleanup, and the small getters over it.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "channel.h"
#include "hxkuser/hxku.h"

Pktfil_Global Pktfil_g = {};

namespace pktfil {
namespace {

// The framework's TCP endpoint when nothing else is set.
constexpr char kDefaultAddress[] = "10.254.0.2";
constexpr char kDefaultPort[] = "2222";

const char* Env(const char* name) { return std::getenv(name); }

uint32_t EnvUint(const char* name, uint32_t fallback) {
  const char* v = Env(name);
  return v == nullptr ? fallback : uint32_t(std::strtoul(v, nullptr, 10));
}

bool Copy(char* to, size_t room, const char* from) {
  const size_t n = std::strlen(from);
  if (n >= room) return false;
  std::memcpy(to, from, n + 1);
  return true;
}

// The port of either transport: decimal, 0x hexadecimal or 0 octal, the low
// 16 bits kept.
bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  *port = uint16_t(v & 0xffff);
  return true;
}

Pktfil_Status ReadEnvironment(Pktfil_Global& g) {
  const char* addr = Env("PKTFILLIB_IP_ADDR");
  if (addr == nullptr) addr = kDefaultAddress;
  in_addr parsed{};
  if (!Copy(g.ipText, sizeof g.ipText, addr) || inet_pton(AF_INET, addr, &parsed) != 1) return PKTFIL_BAD_PARAM;
  g.ip = parsed.s_addr;
  const char* port = Env("PKTFILLIB_PORT");
  if (port == nullptr) port = kDefaultPort;
  if (!Copy(g.portText, sizeof g.portText, port) || !ParsePort(port, &g.port)) return PKTFIL_BAD_PARAM;
  g.logLevel = int32_t(EnvUint("PKTFILLIB_LOGLEVEL", 0));
  g.rcvbuf = EnvUint("PKTFILLIB_RCVBUF", 0);
  if (const char* klib = Env("PKTFILLIB_KLIBDEV"))
    if (!Copy(g.klibPath, sizeof g.klibPath, klib)) return PKTFIL_BAD_PARAM;
  g.logMsgs = EnvUint("PKTFILLIB_LOG_MSGS", 0);
  g.logPkts = EnvUint("PKTFILLIB_LOG_PKTS", 0);
  g.useShm = EnvUint("PKTFILLIB_NOT_SHMDEV", 0) == 1 ? 0 : 1;
  g.useBridge = EnvUint("PKTFILLIB_QEV_SHMDEV", 0) == 1 ? 1 : 0;
  g.numDevices = EnvUint("PKTFILLIB_NUM_SHMDEV", 1);
  if (g.numDevices == 0) g.numDevices = 1;
  return PKTFIL_OK;
}

bool CallbacksComplete(const Pktfil_Callbacks* c) {
  return c != nullptr && c->createFilter && c->destroyFilter && c->savedStateLength && c->saveState &&
         c->restoreState && c->processPkt && c->filterIoctl && c->slowPathIoctl && c->configChanged;
}

void ClearGlobal() {
  Pktfil_g = Pktfil_Global{};
  Pktfil_g.transport = PKTFIL_TRANSPORT_GRICOM;
  Pktfil_g.klibFd = -1;
  Pktfil_g.protocolVersion = PKTFIL_PROTOCOL_VERSION;
  Pktfil_g.log = stderr;
}

// What a device holds goes; filters are not told and the queue is not sent.
void ReleaseDevice(PktfilDevice* d) {
  if (d->active) {
    if (d->sock >= 0) hxku_close(d->sock);
    if (d->shmFd >= 0) {
      if (auto* s = static_cast<PktfilShmPkt*>(d->ring.assembling)) {
        kerlan_shm_freepkt(&d->ring, &s->frags);
        std::free(s);
        d->ring.assembling = nullptr;
      }
      kerlan_shm_close(&d->ring);
    }
    std::free(d->filters);
    d->filters = nullptr;
    d->active = 0;
  }
  while (PktfilMsg* m = d->queueHead) {
    PktfilPendingMsgUnlink(m, d);
    PktfilFreeMsg(m);
  }
  PktfilFreeMsg(d->rxMsg);
  d->rxMsg = nullptr;
  pthread_mutex_destroy(&d->queueMutex);
}

}  // namespace

bool Initialized() { return Pktfil_g.initialized != 0; }

}  // namespace pktfil

using namespace pktfil;

extern "C" {

Pktfil_Status Pktfil_Init(const char* agentName, const Pktfil_Callbacks* callbacks, uint32_t apiVersion) {
  if (Initialized()) return PKTFIL_ALREADY_INITIALIZED;
  ClearGlobal();
  if (apiVersion > PKTFIL_API_VERSION_MAX) return PKTFIL_BAD_PARAM;
  if (!CallbacksComplete(callbacks) || agentName == nullptr ||
      !Copy(Pktfil_g.agentName, sizeof Pktfil_g.agentName, agentName))
    return PKTFIL_BAD_PARAM;
  Pktfil_g.apiVersion = apiVersion;
  if (const Pktfil_Status st = ReadEnvironment(Pktfil_g); st != PKTFIL_OK) return st;
  Pktfil_g.callbacks = *callbacks;
  if (Pktfil_g.numDevices > PKTFIL_MAX_DEVICES) return PKTFIL_ERROR;
  Pktfil_g.devices = static_cast<PktfilDevice*>(std::calloc(Pktfil_g.numDevices, sizeof(PktfilDevice)));
  if (Pktfil_g.devices == nullptr) return PKTFIL_ERROR;
  for (uint32_t i = 0; i < Pktfil_g.numDevices; ++i) Pktfil_g.devices[i].id = -1;
  Pktfil_g.initialized = 1;
  return PKTFIL_OK;
}

Pktfil_Status Pktfil_Cleanup(void) {
  if (!Initialized()) return PKTFIL_OK;
  for (uint32_t i = 0; i < Pktfil_g.numDevices; ++i)
    if (Pktfil_g.devices[i].id != -1) ReleaseDevice(&Pktfil_g.devices[i]);
  std::free(Pktfil_g.devices);
  if (Pktfil_g.klibFd >= 0) hxku_close(Pktfil_g.klibFd);
  ClearGlobal();
  return PKTFIL_OK;
}

void Pktfil_InitializeDevice(PktfilDevice* device, uint32_t id) {
  std::memset(device, 0, sizeof *device);
  device->id = int32_t(id);
  device->shmFd = device->sock = -1;
  device->ring.fd = -1;
  device->recvFlags = MSG_WAITALL;
  device->sendFlags = MSG_NOSIGNAL;
  device->firstTick = 1;
  device->gricomId = -1;
  device->pendingInUse = 1;  // entry 0 is the echo's
  device->hdrSize = sizeof(PktfilMsgHdr);
  pthread_mutex_init(&device->queueMutex, nullptr);
}

Pktfil_Status Pktfil_GetDevId(const void* deviceOrRequest, uint32_t* out) {
  if (deviceOrRequest == nullptr || out == nullptr) return PKTFIL_BAD_PARAM;
  static_assert(offsetof(PktfilDevice, id) == offsetof(Pktfil_DevRequest, id));
  std::memcpy(out, static_cast<const uint8_t*>(deviceOrRequest) + offsetof(Pktfil_DevRequest, id), sizeof *out);
  return PKTFIL_OK;
}

uint32_t Pktfil_GetDevCapabilities(void) { return Pktfil_g.capabilities; }

Pktfil_Status Pktfil_GetPktStatsInfo(PktfilDevice* device) {
  if (!Initialized() || device == nullptr || device->shmFd < 0) return PKTFIL_BAD_PARAM;
  kerlan_shm_info(&device->ring);
  return PKTFIL_OK;
}

}  // extern "C"
