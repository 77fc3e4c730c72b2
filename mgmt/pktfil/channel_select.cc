// A device driven from its caller's select loop: which descriptors to wait
// on, one event handled (a message from the stream, the ring drained, the
// queue flushed), and the stream's failure.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "channel.h"
#include "shm_ring.h"

namespace pktfil {
namespace {

// A device that reports packets we cannot take (our tx ring full until it
// reads it, or a ring it has stopped serving) is looked at for this long.
constexpr auto kStuckRing = std::chrono::milliseconds(20);

// Packets until the ring has nothing complete; how many were taken.
int Drain(PktfilDevice* d) {
  int n = 0;
  while (RingStep(d) == PKTFIL_OK) ++n;
  return n;
}

// The wake-up is taken only once the device has nothing more for us: a
// drain stops early on a full tx ring or a frame that is not a packet, and
// what stays behind would wake no one. A packet posted after the last look
// wakes the next select.
void DrainUntilQuiet(PktfilDevice* d) {
  auto since = std::chrono::steady_clock::now();
  while ((TakeWake(&d->ring) & kRingPollIn) && !kerlan_shm_isbad(&d->ring)) {
    const auto now = std::chrono::steady_clock::now();
    if (Drain(d) > 0) since = now;
    else if (now - since >= kStuckRing) return;
  }
}

// The ring's part of an event; 7 when the kernel declared the memory bad.
Pktfil_Status RingEvent(PktfilDevice* d, bool dispatched) {
  kerlan_shm_set_rx_threshold(&d->ring, 255, 1);
  if (dispatched) Drain(d);
  kerlan_shm_set_rx_threshold(&d->ring, 0, 0);
  Drain(d);
  DrainUntilQuiet(d);
  if (!kerlan_shm_isbad(&d->ring)) return PKTFIL_OK;
  PktfilChannelExceptionHandler(d);
  return PKTFIL_DISCONNECTED;
}

}  // namespace

bool UsableDevice(const PktfilDevice* d) { return Initialized() && d != nullptr; }

}  // namespace pktfil

using namespace pktfil;

extern "C" {

void PktfilLog(int level, const char* format, ...) {
  if (level > Pktfil_g.logLevel || Pktfil_g.log == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(Pktfil_g.log, format, args);
  va_end(args);
}

int Pktfil_AddReadyReadFdset(fd_set* set, int maxFd, PktfilDevice* device) {
  if (!Initialized() || set == nullptr || device == nullptr) return -1;
  if (device->recvError != 0 || device->retryMs > 0) return maxFd;
  for (int fd : {device->sock, device->shmFd}) {
    if (fd < 0) continue;
    FD_SET(fd, set);
    maxFd = std::max(maxFd, fd);
  }
  return maxFd;
}

int Pktfil_AddReadyWriteFdset(fd_set* set, int maxFd, PktfilDevice* device) {
  if (!Initialized() || set == nullptr || device == nullptr) return -1;
  if (PktfilPendingMsgQueueEmpty(device) || device->sendError != 0 || device->sock < 0) return maxFd;
  FD_SET(device->sock, set);
  return std::max(maxFd, int(device->sock));
}

Pktfil_Status Pktfil_ProcessSelectEvent(fd_set* readSet, fd_set* writeSet, int, int, PktfilDevice* device) {
  if (!Initialized() || device == nullptr) return PKTFIL_BAD_PARAM;
  bool dispatched = true;
  if (readSet != nullptr && device->sock >= 0 && FD_ISSET(device->sock, readSet)) {
    FD_CLR(device->sock, readSet);
    PktfilMsg* m = RecvMsg(device, false);
    dispatched = m != nullptr && Dispatch(device, m) == PKTFIL_OK;
  }
  if (readSet != nullptr && device->shmFd >= 0 && FD_ISSET(device->shmFd, readSet)) {
    FD_CLR(device->shmFd, readSet);
    if (RingEvent(device, dispatched) != PKTFIL_OK) return PKTFIL_DISCONNECTED;
  }
  if (writeSet != nullptr && device->sock >= 0 && FD_ISSET(device->sock, writeSet)) {
    FD_CLR(device->sock, writeSet);
    if (!PktfilPendingMsgQueueEmpty(device)) Flush(device);
  }
  Tick(device);
  return PKTFIL_OK;
}

int PktfilChannelExceptionHandler(PktfilDevice* device) {
  AgePending(device, INT32_MAX, PKTFIL_ERROR);
  for (uint32_t i = 0; device->filters != nullptr && i < device->filterSlots; ++i)
    if (device->filters[i].id != 0) TeardownFilter(device, &device->filters[i]);
  return 0;
}

}  // extern "C"
