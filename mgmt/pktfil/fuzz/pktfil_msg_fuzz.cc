// Messages as the library receives them from the framework. First the bytes
// as one message, their header's length made theirs: checked and dumped
// without reading past the block, every value found inside the message.
// Then the same bytes as a device's stream: read message by message and
// handled, filters created, fed packets and asked for ioctls and state,
// until the stream has nothing more or is declared failed.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mgmt/pktfil/channel.h"
#include "mgmt/pktfil/msg_codec.h"

namespace {

Pktfil_Status Create(PktfilFilter* f, void** priv, PktfilDevice*) {
  *priv = f;
  return f->id % 3 == 0 ? PKTFIL_ERROR : PKTFIL_OK;
}
Pktfil_Status Destroy(void*) { return PKTFIL_OK; }
Pktfil_Status StateLength(void* priv, uint32_t* len) {
  *len = static_cast<PktfilFilter*>(priv)->config.failurePolicy % 5000;
  return PKTFIL_OK;
}
Pktfil_Status Save(void*, void* buf, uint32_t* len) {
  if (buf != nullptr) std::memset(buf, 0x5a, *len);
  return PKTFIL_OK;
}
Pktfil_Status Restore(void*, const void* data, uint32_t len) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < len; ++i) sum = uint8_t(sum + static_cast<const uint8_t*>(data)[i]);
  return PKTFIL_OK;
}
// Every byte of the frame and metadata is read, then the packet freed.
void Process(void*, Pktfil_Pkt* p, uint8_t, PktfilDevice*) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < Pktfil_GetPktFragCount(p); ++i) {
    void* at = nullptr;
    uint32_t len = 0;
    if (Pktfil_GetPktFragAddressAndLength(p, i, &at, &len) != PKTFIL_OK) std::abort();
    for (uint32_t j = 0; j < len; ++j) sum = uint8_t(sum + static_cast<uint8_t*>(at)[j]);
  }
  const auto* meta = static_cast<const uint8_t*>(Pktfil_GetPktMetadata(p));
  for (uint32_t j = 0; meta != nullptr && j < Pktfil_GetPktMetadataLen(p); ++j) sum = uint8_t(sum + meta[j]);
  Pktfil_FreePkt(p);
}
void FilterIoctl(void*, uint16_t, const void*, uint32_t, PktfilDevice*) {}
void SlowIoctl(uint16_t, const void*, uint32_t, PktfilDevice*) {}
void Changed(void*) {}

const Pktfil_Callbacks kCallbacks = {Create, Destroy, StateLength, Save, Restore, Process, FilterIoctl, SlowIoctl,
                                     Changed};

void AsOneMessage(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const uint32_t total = static_cast<uint32_t>(size);
  std::memcpy(bytes.data() + 4, &total, sizeof total);
  PktfilMsg* m = pktfil::MsgFromBytes(bytes);
  if (m == nullptr) std::abort();
  if (pktfil::CheckMsg(m) && !pktfil::IsPacketType(pktfil::MsgType(m))) {
    for (uint32_t slot = 0; slot < PKFT_COUNT; ++slot) {
      uint32_t len = 0;
      const uint8_t* v = pktfil::Value(m, PKFT_FIRST + slot, &len);
      if (v != nullptr && (v < m->bytes + 16 || v + len > m->bytes + total)) std::abort();
    }
  }
  if (pktfil::DumpMsg(m, 1, 2).size() > 8091) std::abort();
  PktfilFreeMsg(m);
}

void AsStream(const uint8_t* data, size_t size) {
  if (!pktfil::Initialized() && Pktfil_Init("fuzz", &kCallbacks, 1) != PKTFIL_OK) std::abort();
  Pktfil_g.log = nullptr;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  PktfilDevice d;
  Pktfil_InitializeDevice(&d, 0);
  d.sock = sv[0];
  d.recvFlags = MSG_DONTWAIT;
  d.sendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
  d.maxMessage = 65536;
  d.filterSlots = 8;
  d.filterMask = 7;
  std::vector<PktfilFilter> filters(8);
  d.filters = filters.data();
  // The peer's end takes what the library answers; whatever it cannot is
  // left queued.
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  for (size_t at = 0; at < size;) {
    const ssize_t n = send(sv[1], data + at, size - at, MSG_DONTWAIT);
    if (n <= 0) break;
    at += size_t(n);
  }
  shutdown(sv[1], SHUT_WR);
  for (int round = 0; round < 4096 && d.recvError == 0; ++round) {
    if (PktfilMsg* m = pktfil::RecvMsg(&d, false)) pktfil::Dispatch(&d, m);
    char sink[65536];
    while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  PktfilChannelExceptionHandler(&d);
  for (const PktfilFilter& f : filters)
    if (f.id != 0) std::abort();
  while (PktfilMsg* m = d.queueHead) {
    PktfilPendingMsgUnlink(m, &d);
    PktfilFreeMsg(m);
  }
  PktfilFreeMsg(d.rxMsg);
  pthread_mutex_destroy(&d.queueMutex);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  if (size >= pktfil::kMsgHdrLen) AsOneMessage(data, size);
  AsStream(data, size);
  return 0;
}
