// One device set up: its ring, the filter ioctl device, the stream to the
// framework (gricom or TCP), and the registration over it (HELLO, then
// REGISTER_REQUEST and its reply), which ends with the faulter token handed
// over.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel.h"
#include "hxkuser/hxku.h"
#include "msg_codec.h"

namespace pktfil {
namespace {

constexpr int kGricomFamily = 40;
constexpr uint32_t kHypervisorContext = 2;
constexpr unsigned long kVsockGetFamily = 0x7B8;
constexpr char kVsockDevice[] = "/dev/vsock";
constexpr char kVsockDeviceAlt[] = "/dsfs/devices/char/vsock/vsock";
constexpr char kShmPathFormat[] = "/dev/pktfilk_shm_%u";
constexpr char kBridgePathFormat[] = "/dev/%s";
// More filter slots than this in a registration reply are refused: the
// table is allocated whole.
constexpr uint32_t kMaxFilterSlots = 1u << 16;
constexpr uint32_t kTokenFrameLen = 38;

// The gricom family's address: {u16 family, u16 0, u32 port, u32 context, 4 zero bytes}.
struct __attribute__((packed, aligned(4))) GricomAddress {
  uint16_t family;
  uint16_t reserved;
  uint32_t port;
  uint32_t context;
  uint8_t zero[4];
};

struct __attribute__((packed)) FaulterToken {
  uint64_t tokenWord;
  uint64_t registrationId;
};

// The token frame on the tx ring: Ethernet header, then the message.
struct __attribute__((packed)) TokenFrame {
  Pktfil_ShmEthHdr eth;
  uint32_t type;
  uint32_t length;
  FaulterToken token;
};
static_assert(sizeof(TokenFrame) == kTokenFrameLen);

int g_vsockDevice = -1;  // stays open for the life of the process

// The family number of gricom streams; -1 when there is none. `opened` says
// whether this call opened the vsock device.
int GricomFamily(bool* opened) {
  *opened = false;
  const int probe = hxku_socket(kGricomFamily, SOCK_DGRAM, 0);
  if (probe >= 0) {
    hxku_close(probe);
    return kGricomFamily;
  }
  if (g_vsockDevice < 0) {
    g_vsockDevice = hxku_open(kVsockDevice, O_RDONLY);
    if (g_vsockDevice < 0) g_vsockDevice = hxku_open(kVsockDeviceAlt, O_RDONLY);
    if (g_vsockDevice < 0) return -1;
    *opened = true;
  }
  int family = -1;
  if (hxku_ioctl(g_vsockDevice, kVsockGetFamily, &family) < 0 || family < 0) {
    hxku_close(g_vsockDevice);
    g_vsockDevice = -1;
    *opened = false;
    return -1;
  }
  return family;
}

int ConnectGricom(bool* openedVsock) {
  const int family = GricomFamily(openedVsock);
  if (family < 0) return -1;
  const int fd = hxku_socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  GricomAddress a{};
  a.family = uint16_t(family);
  a.port = Pktfil_g.port;
  a.context = kHypervisorContext;
  if (hxku_connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    hxku_close(fd);
    return -1;
  }
  return fd;
}

int ConnectTcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    ::close(fd);
    return -1;
  }
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(Pktfil_g.port);
  sa.sin_addr.s_addr = Pktfil_g.ip;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What this call opened, to be closed again when set-up fails.
struct Opened {
  bool ring = false, klib = false, vsock = false;
};

void Undo(PktfilDevice* d, const Opened& o) {
  if (d->sock >= 0) hxku_close(d->sock);
  d->sock = -1;
  if (o.vsock && g_vsockDevice >= 0) {
    hxku_close(g_vsockDevice);
    g_vsockDevice = -1;
  }
  if (o.ring) kerlan_shm_close(&d->ring);
  d->shmFd = -1;
  if (o.klib && Pktfil_g.klibFd >= 0) {
    hxku_close(Pktfil_g.klibFd);
    Pktfil_g.klibFd = -1;
  }
  PktfilFreeMsg(d->rxMsg);
  d->rxMsg = nullptr;
  while (PktfilMsg* m = d->queueHead) {
    PktfilPendingMsgUnlink(m, d);
    PktfilFreeMsg(m);
  }
  std::free(d->filters);
  d->filters = nullptr;
}

Pktfil_Status OpenDevices(PktfilDevice* d, Opened* o) {
  if (Pktfil_g.useShm) {
    if (Pktfil_g.useBridge) std::snprintf(d->path, sizeof d->path, kBridgePathFormat, "oznt-pktfilUser");
    else std::snprintf(d->path, sizeof d->path, kShmPathFormat, unsigned(d->id));
    if (Pktfil_g.klibPath[0] != '\0') return PKTFIL_BAD_PARAM;
  }
  PktfilPendingMsgQueueInit(d);
  if (d->path[0] != '\0') {
    int format = 0, connect = 0;
    d->shmFd = kerlan_shm_open(d->path, &d->ring, &format, &connect);
    if (d->shmFd < 0) return PKTFIL_ERROR;
    o->ring = true;
    d->connectable = format == 1 && connect == 1;
  }
  if (Pktfil_g.klibPath[0] != '\0' && Pktfil_g.klibFd < 0) {
    Pktfil_g.klibFd = hxku_open(Pktfil_g.klibPath, O_RDWR);
    if (Pktfil_g.klibFd < 0) return PKTFIL_ERROR;
    o->klib = true;
  }
  d->sock = Pktfil_g.transport == PKTFIL_TRANSPORT_GRICOM ? ConnectGricom(&o->vsock) : ConnectTcp();
  return d->sock < 0 ? PKTFIL_ERROR : PKTFIL_OK;
}

Pktfil_Status SendRegisterRequest(PktfilDevice* d) {
  PktfilMsg* m = d->connectable ? PktfilCreateMsg(d, PKTFIL_G2K_REGISTER_REQUEST, 3, PKFT_MSGID, 0u,
                                                  PKFT_REGISTER_REQUEST, 0u, PKFT_REGISTER_REQUEST_FLAGS, 0u)
                                : PktfilCreateMsg(d, PKTFIL_G2K_REGISTER_REQUEST, 2, PKFT_MSGID, 0u,
                                                  PKFT_REGISTER_REQUEST, 0u);
  if (m == nullptr) {
    errno = ENOMEM;
    return PKTFIL_ERROR;
  }
  const uint16_t id = NextMsgId(d);
  std::memcpy(m->value[PKFT_MSGID - PKFT_FIRST], &id, sizeof id);
  PktfilRegisterRequest r{};
  r.variant = d->connectable ? PKTFIL_REGISTER_VARIANT_SHM_DIRECT : PKTFIL_REGISTER_VARIANT;
  std::memcpy(r.agentName, Pktfil_g.agentName, sizeof r.agentName);
  r.protocolVersion = PKTFIL_PROTOCOL_VERSION;
  r.apiVersion = Pktfil_g.apiVersion;
  r.deviceOpen = (d->shmFd >= 0 || Pktfil_g.klibFd >= 0) && !d->connectable ? 1 : 0;
  std::memcpy(m->value[PKFT_REGISTER_REQUEST - PKFT_FIRST], &r, sizeof r);
  if (d->connectable) {
    const uint32_t flags = PKFT_REGISTER_FLAG_SHM_DIRECT;
    std::memcpy(m->value[PKFT_REGISTER_REQUEST_FLAGS - PKFT_FIRST], &flags, sizeof flags);
  }
  return SendMsg(d, m) == PKTFIL_OK ? PKTFIL_OK : PKTFIL_ERROR;
}

Pktfil_Status Unexpected(PktfilDevice* d, PktfilMsg* m) {
  LogMsg(d, "", m);
  PktfilFreeMsg(m);
  return PKTFIL_PROTOCOL_ERROR;
}

// What the registration reply gives the device.
Pktfil_Status TakeReply(PktfilDevice* d, const PktfilMsg* m) {
  uint32_t status;
  std::memcpy(&status, Value(m, PKFT_STATUS), sizeof status);
  if (status != PKTFIL_OK) return PKTFIL_PROTOCOL_ERROR;
  PktfilRegisterReply r;
  std::memcpy(&r, Value(m, PKFT_REGISTER_REPLY), sizeof r);
  Pktfil_g.capabilities = r.capabilities;
  if (d->connectable) {
    const uint8_t* gricom = Value(m, PKFT_REGISTER_REPLY_GRICOM);
    if (gricom == nullptr) return PKTFIL_PROTOCOL_ERROR;
    std::memcpy(&d->gricomId, gricom, sizeof d->gricomId);
  }
  d->tokenWord = r.tokenWord;
  d->tokenRegistrationId = r.registrationId;
  const uint64_t token[2] = {r.tokenWord, r.registrationId};
  if (const Pktfil_Status st = PktfilSendFaulterToken(token, d); st != PKTFIL_OK) return st;
  d->registrationId = r.registrationId;
  d->maxMessage = r.maxMessage;
  if (r.filterSlots == 0 || (r.filterSlots & (r.filterSlots - 1)) != 0 || r.filterSlots > kMaxFilterSlots) {
    errno = EINVAL;
    return PKTFIL_ERROR;
  }
  d->filters = static_cast<PktfilFilter*>(std::calloc(r.filterSlots, sizeof(PktfilFilter)));
  if (d->filters == nullptr) {
    errno = ENOMEM;
    return PKTFIL_ERROR;
  }
  d->filterSlots = r.filterSlots;
  d->filterMask = r.filterSlots - 1;
  d->sendError = d->recvError = d->retryMs = 0;
  d->echoCounter = 0;
  return PKTFIL_OK;
}

Pktfil_Status Register(PktfilDevice* d) {
  PktfilMsg* hello = RecvMsg(d, true);
  if (hello == nullptr) {
    errno = EINVAL;
    return PKTFIL_ERROR;
  }
  if (MsgType(hello) != PKTFIL_K2G_HELLO) return Unexpected(d, hello);
  PktfilFreeMsg(hello);
  if (SendRegisterRequest(d) != PKTFIL_OK) return PKTFIL_ERROR;
  PktfilMsg* reply = RecvMsg(d, false);
  if (reply == nullptr) {
    errno = EINVAL;
    return PKTFIL_ERROR;
  }
  if (MsgType(reply) != PKTFIL_K2G_REGISTER_REPLY) return Unexpected(d, reply);
  d->recvFlags = MSG_DONTWAIT;
  d->sendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
  const Pktfil_Status st = TakeReply(d, reply);
  PktfilFreeMsg(reply);
  if (st != PKTFIL_OK) return st;
  if (Pktfil_g.rcvbuf != 0) {
    const int size = int(Pktfil_g.rcvbuf);
    setsockopt(d->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  Tick(d);
  return PKTFIL_OK;
}

// The next slot to set up, or the status that refuses the id.
Pktfil_Status TakeSlot(uint32_t id, PktfilDevice** out) {
  if (id >= Pktfil_g.numDevices || Pktfil_g.devicesUsed >= int32_t(Pktfil_g.numDevices)) return PKTFIL_BAD_PARAM;
  for (uint32_t i = 0; i < Pktfil_g.numDevices; ++i)
    if (Pktfil_g.devices[i].id == int32_t(id)) return PKTFIL_BAD_PARAM;
  PktfilDevice* d = &Pktfil_g.devices[Pktfil_g.devicesUsed];
  if (d->active || d->id != -1) return PKTFIL_ALREADY_INITIALIZED;
  Pktfil_g.devicesUsed++;
  *out = d;
  return PKTFIL_OK;
}

Pktfil_Status PostTokenFrame(PktfilDevice* d, const uint64_t token[2]) {
  const uint16_t page = kerlan_shm_allocpage(&d->ring);
  if (page == 0) return PKTFIL_ERROR;
  TokenFrame f{Pktfil_ShmEthHdrTemplate, PKTFIL_G2K_FAULTER_TOKEN, 24, {token[0], token[1]}};
  std::memcpy(kerlan_shm_idx2ptr(&d->ring, page), &f, sizeof f);
  KerlanShmFragList l{};
  l.count = 1;
  l.frags[0] = {page, uint16_t(kTokenFrameLen)};
  return kerlan_shm_sendpkt(&d->ring, &l) == 0 ? PKTFIL_OK : PKTFIL_ERROR;
}

}  // namespace
}  // namespace pktfil

using namespace pktfil;

extern "C" {

Pktfil_Status Pktfil_InitDev(const Pktfil_DevRequest* asked, PktfilDevice** out) {
  if (out != nullptr) *out = nullptr;
  if (asked == nullptr || out == nullptr) return PKTFIL_BAD_PARAM;
  if (!Initialized()) return PKTFIL_NOT_INITIALIZED;
  PktfilDevice* d = nullptr;
  if (const Pktfil_Status st = TakeSlot(asked->id, &d); st != PKTFIL_OK) return st;
  Pktfil_InitializeDevice(d, asked->id);
  Opened opened;
  Pktfil_Status st = OpenDevices(d, &opened);
  if (st == PKTFIL_OK) st = Register(d);
  if (st != PKTFIL_OK) {
    const int err = errno;
    Undo(d, opened);
    errno = err;
    return st;
  }
  d->active = 1;
  *out = d;
  return PKTFIL_OK;
}

Pktfil_Status PktfilSendFaulterToken(const uint64_t token[2], PktfilDevice* device) {
  if (token == nullptr || device == nullptr) return PKTFIL_BAD_PARAM;
  if (device->shmFd < 0) {
    if (Pktfil_g.klibFd < 0) return PKTFIL_OK;
    FaulterToken t{token[0], token[1]};
    return hxku_ioctl(Pktfil_g.klibFd, kKlibFaulterToken, &t) == 0 ? PKTFIL_OK : PKTFIL_ERROR;
  }
  if (device->connectable)
    return kerlan_shm_connect(&device->ring, token[1], uint32_t(device->gricomId)) == 0 ? PKTFIL_OK : PKTFIL_ERROR;
  return PostTokenFrame(device, token);
}

}  // extern "C"
