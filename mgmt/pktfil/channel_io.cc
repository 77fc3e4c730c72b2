// A device's byte stream: the send queue flushed as far as the socket takes
// it, and messages received across calls, a partial one kept in the device
// record until the rest arrives.
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "channel.h"
#include "msg_codec.h"

namespace pktfil {
namespace {

uint64_t Tsc() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#else
  return 0;
#endif
}

// Packets need both switches: with logMsgs set and logPkts zero, every other message type is still
// logged.
bool Logged(const PktfilMsg* m) {
  return Pktfil_g.logMsgs != 0 && (!IsPacketType(MsgType(m)) || Pktfil_g.logPkts != 0);
}

// The stream failed: the error is kept, requests fail, filters go.
void Fail(PktfilDevice* d, int32_t* slot, int err) {
  *slot = err != 0 ? err : ECONNRESET;
  // The error is stored before this call because completions run here may send again; with
  // sendError set, SendMsg turns them away instead of writing to the failed stream.
  PktfilChannelExceptionHandler(d);
}

// The next byte read is then taken as the first of a header, so this suits only a stream that is
// at a message boundary.
void ResetReceive(PktfilDevice* d) {
  PktfilFreeMsg(d->rxMsg);
  d->rxMsg = nullptr;
  d->rxHdrGot = d->rxMsgGot = 0;
}

// Reads into `to` until `want` bytes are there; false when the stream has no
// more now (EAGAIN) or failed (recorded).
bool ReadUpTo(PktfilDevice* d, uint8_t* to, uint32_t want, uint32_t* got) {
  // The count lives in the device record, so a read resumes where it stopped. With 16 wanted and
  // 10 received before EAGAIN, the next call asks for 6 bytes at to + 10.
  while (*got < want) {
    const ssize_t n = recv(d->sock, to + *got, want - *got, d->recvFlags);
    if (n > 0) {
      *got += uint32_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // A result of 0 is the peer's orderly close, which sets no errno, so ECONNRESET stands in for
    // it.
    Fail(d, &d->recvError, n == 0 ? ECONNRESET : errno);
    return false;
  }
  return true;
}

// The header's length, once it is whole: a buffer for the message, or the
// stream declared failed for a length no message can have.
bool StartBody(PktfilDevice* d) {
  uint32_t total;
  std::memcpy(&total, d->rxHdr + 4, sizeof total);
  // Checked before the length is used: a smaller total would let the header copy below run past
  // the block, and a larger one would let the peer choose the size of the allocation.
  if (total < kMsgHdrLen || total > kMaxReceivedMsg) {
    PktfilLog(1, "pktfil: device %d: refused a message of %u bytes\n", d->id, total);
    Fail(d, &d->recvError, EMSGSIZE);
    return false;
  }
  auto* m = static_cast<PktfilMsg*>(std::calloc(1, sizeof(PktfilMsg) + total));
  if (m == nullptr) {
    // While retryMs is positive, Pktfil_AddReadyReadFdset leaves the socket out, so select does
    // not spin on bytes that cannot be stored. rxHdrGot stays full and the next call comes
    // straight back here.
    d->retryMs = kAllocRetryMs;  // the header waits for the next call
    return false;
  }
  m->kind = PKTFIL_MSG_KIND;
  std::memcpy(m->bytes, d->rxHdr, kMsgHdrLen);
  d->rxMsg = m;
  // The header counts as received, so the body is read in behind it; a message that is only a
  // header is complete without another recv.
  d->rxMsgGot = kMsgHdrLen;
  return true;
}

}  // namespace

// Monotonic, so setting the wall clock disturbs no timeout. 5 s and 250000000 ns give 5250.
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void LogMsg(PktfilDevice* d, const char* direction, const PktfilMsg* m) {
  if (Pktfil_g.log == nullptr) return;
  const std::string text = std::string(direction) + DumpMsg(m, d->registrationId, Tsc());
  std::fwrite(text.data(), 1, text.size(), Pktfil_g.log);
  std::fflush(Pktfil_g.log);
}

// Sends from the head of the queue, which stays linked until its last byte is taken. If 60 of 100
// bytes go out, sentBytes is 60 and the next send offers the other 40, in this call or a later
// one.
void Flush(PktfilDevice* d) {
  pthread_mutex_lock(&d->queueMutex);
  while (PktfilMsg* head = d->queueHead) {
    if (d->sendError != 0 || d->sock < 0) break;
    const uint32_t total = MsgLength(head);
    const ssize_t n = send(d->sock, head->bytes + d->sentBytes, total - d->sentBytes, d->sendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      // errno is saved before another call can change it, and the lock is dropped before Fail,
      // which runs the host's callbacks.
      const int err = errno;
      pthread_mutex_unlock(&d->queueMutex);
      Fail(d, &d->sendError, err);
      return;
    }
    d->sentBytes += uint32_t(n);
    if (d->sentBytes < total) continue;
    PktfilPendingMsgUnlink(head, d);
    PktfilFreeMsg(head);
    // sentBytes belongs to whichever message is at the head, so it restarts with the next one.
    d->sentBytes = 0;
  }
  pthread_mutex_unlock(&d->queueMutex);
}

// Takes ownership of `m` on every path. PKTFIL_OK means queued, not sent: what the socket refuses
// waits for a later Flush.
Pktfil_Status SendMsg(PktfilDevice* d, PktfilMsg* m) {
  if (d->sendError != 0 || d->sock < 0) {
    PktfilFreeMsg(m);
    return PKTFIL_DISCONNECTED;
  }
  // Logged before it is queued, since Flush may send and free it.
  if (Logged(m)) LogMsg(d, "outgoing message:\n", m);
  PktfilPendingMsgAdd(m, d);
  Flush(d);
  return d->sendError != 0 ? PKTFIL_DISCONNECTED : PKTFIL_OK;
}

// Returns at most one message, which the caller then owns. Null can mean that more bytes are
// needed, memory is short, a malformed message was dropped or the stream failed; only recvError
// marks the last.
PktfilMsg* RecvMsg(PktfilDevice* d, bool dropPartial) {
  if (dropPartial) ResetReceive(d);
  if (d->recvError != 0 || d->sock < 0) return nullptr;
  if (d->rxMsg == nullptr) {
    if (!ReadUpTo(d, d->rxHdr, kMsgHdrLen, &d->rxHdrGot)) return nullptr;
    if (!StartBody(d)) return nullptr;
  }
  const uint32_t total = MsgLength(d->rxMsg);
  if (!ReadUpTo(d, d->rxMsg->bytes, total, &d->rxMsgGot)) return nullptr;
  PktfilMsg* m = d->rxMsg;
  // The receive state is cleared before the checks, so a message dropped below does not hold up
  // the one after it.
  d->rxMsg = nullptr;
  d->rxHdrGot = d->rxMsgGot = 0;
  if (Logged(m)) LogMsg(d, "incoming message:\n", m);
  // A packet is not put through CheckMsg; Deliver tests it with PktConsistent instead.
  if (MsgType(m) == PKTFIL_K2G_PACKET) return m;
  if (!CheckMsg(m)) {
    PktfilLog(1, "pktfil: device %d: dropped a malformed %s\n", d->id, MsgTypeName(MsgType(m)).c_str());
    PktfilFreeMsg(m);
    return nullptr;
  }
  return m;
}

}  // namespace pktfil

using namespace pktfil;

extern "C" {

void PktfilPendingMsgQueueInit(PktfilDevice* device) {
  device->queueHead = device->queueTail = nullptr;
  device->queueCount = 0;
}

void PktfilPendingMsgAdd(PktfilMsg* msg, PktfilDevice* device) {
  if (msg == nullptr) return;
  pthread_mutex_lock(&device->queueMutex);
  msg->next = nullptr;
  msg->prev = device->queueTail;
  if (device->queueTail != nullptr) device->queueTail->next = msg;
  else device->queueHead = msg;
  device->queueTail = msg;
  device->queueCount++;
  pthread_mutex_unlock(&device->queueMutex);
}

PktfilMsg* PktfilPendingMsgFirst(PktfilDevice* device) { return device->queueHead; }

int PktfilPendingMsgQueueEmpty(PktfilDevice* device) { return device->queueHead == nullptr ? 1 : 0; }

// Takes no lock itself, unlike PktfilPendingMsgAdd: Flush calls it with queueMutex already held.
// The message is not freed and passes to the caller.
void PktfilPendingMsgUnlink(PktfilMsg* msg, PktfilDevice* device) {
  if (msg->prev != nullptr) msg->prev->next = msg->next;
  else device->queueHead = msg->next;
  if (msg->next != nullptr) msg->next->prev = msg->prev;
  else device->queueTail = msg->prev;
  msg->next = msg->prev = nullptr;
  device->queueCount--;
}

}  // extern "C"
