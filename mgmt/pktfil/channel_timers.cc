// Message ids, the requests that wait for replies, and the tick that ages
// them and keeps the stream alive with an echo every five seconds.
#include <algorithm>
#include <cstring>

#include "channel.h"

namespace pktfil {
namespace {

// Zero can mark a free entry because NextMsgId never hands out id 0.
bool InUse(const PktfilPending& e) { return e.replyType != 0 && e.msgId != 0; }

void SendEcho(PktfilDevice* d, uint64_t now) {
  // Counter and time advance even if no message can be made, so a shortage of memory costs one
  // echo and is not retried on every tick.
  d->echoCounter++;
  d->lastEchoMs = now;
  PktfilMsg* m = PktfilCreateMsg(d, PKTFIL_G2K_ECHO_REQUEST, 2, PKFT_MSGID, 0u, PKFT_DATA, 4u);
  if (m == nullptr) return;
  const uint16_t id = NextMsgId(d);
  std::memcpy(m->value[PKFT_MSGID - PKFT_FIRST], &id, sizeof id);
  std::memcpy(m->value[PKFT_DATA - PKFT_FIRST], &d->echoCounter, sizeof d->echoCounter);
  // Slot 0 is kept for the echo; AllocPending starts at 1. An unanswered older echo is
  // overwritten, and its late reply then matches nothing.
  d->pending[0] = PktfilPending{};
  d->pending[0].replyType = PKTFIL_K2G_ECHO_REPLY;
  d->pending[0].msgId = id;
  d->pending[0].msLeft = kEchoTimeoutMs;
  SendMsg(d, m);
}

}  // namespace

// Skips 0 and every id still waiting for a reply, so a reply cannot match two requests. After
// 65535, with id 1 still pending, the next id is 2.
uint16_t NextMsgId(PktfilDevice* d) {
  uint16_t id = d->lastMsgId;
  for (;;) {
    id = uint16_t(id + 1);
    if (id == 0) continue;
    bool held = false;
    for (uint32_t i = 0; i < PKTFIL_PENDING_MAX && !held; ++i) held = InUse(d->pending[i]) && d->pending[i].msgId == id;
    if (!held) break;
  }
  d->lastMsgId = id;
  return id;
}

// The entry is returned unmarked: the caller must set replyType and msgId before the next call, or
// the same slot is handed out again.
PktfilPending* AllocPending(PktfilDevice* d) {
  for (uint32_t i = 1; i < PKTFIL_PENDING_MAX; ++i) {
    PktfilPending& e = d->pending[i];
    if (e.replyType != 0 || e.msgId != 0) continue;
    d->pendingInUse = std::max(d->pendingInUse, i + 1);
    return &e;
  }
  return nullptr;
}

PktfilPending* MatchPending(PktfilDevice* d, uint32_t replyType, uint16_t msgId) {
  for (uint32_t i = 0; i < d->pendingInUse && i < PKTFIL_PENDING_MAX; ++i) {
    PktfilPending& e = d->pending[i];
    if (InUse(e) && e.replyType == replyType && e.msgId == msgId) return &e;
  }
  return nullptr;
}

void ReleasePending(PktfilDevice* d, PktfilPending* e) {
  *e = PktfilPending{};
  const uint32_t at = uint32_t(e - d->pending);
  // pendingInUse is one past the highest used slot and bounds MatchPending's search. At 5,
  // releasing slot 2 leaves it alone; releasing slot 4 rescans, and gives 2 if slot 1 is the
  // highest left.
  if (at + 1 < d->pendingInUse) return;
  uint32_t top = 1;
  for (uint32_t i = 1; i < PKTFIL_PENDING_MAX; ++i)
    if (InUse(d->pending[i])) top = i + 1;
  d->pendingInUse = top;
}

// Echo entries have no callback and end silently. For a filter's request the filter must still be
// live, as its priv is read here.
void CompletePending(PktfilPending* e, const void* data, uint32_t length, Pktfil_Status status) {
  if (e->replyType != PKTFIL_K2G_IOCTL_REPLY) return;
  if (e->filter != nullptr) {
    if (e->filterDone != nullptr) e->filterDone(e->filter->priv, e->userData, data, length, status);
  } else if (e->slowPathDone != nullptr) {
    e->slowPathDone(e->userData, data, length, status);
  }
}

// Entries with no more than `ms` left are ended with `status`. 300 left becomes 200 after 100 ms,
// and a further 250 ms ends it. The exception handler passes INT32_MAX, which no msLeft exceeds,
// to end them all.
void AgePending(PktfilDevice* d, int64_t ms, Pktfil_Status status) {
  for (uint32_t i = 0; i < PKTFIL_PENDING_MAX; ++i) {
    PktfilPending& e = d->pending[i];
    if (e.msgId == 0) continue;
    if (e.msLeft > ms) {
      e.msLeft = int32_t(e.msLeft - ms);
      continue;
    }
    // Released before the call: a completion may send a new request.
    PktfilPending done = e;
    ReleasePending(d, &e);
    CompletePending(&done, nullptr, 0, status);
  }
}

void Tick(PktfilDevice* d) {
  const uint64_t now = NowMs();
  // The first tick only sets the starting point; there is no earlier time to measure from.
  if (d->firstTick || now <= d->lastTickMs) {
    d->firstTick = 0;
    d->lastTickMs = now;
    return;
  }
  const int64_t elapsed = int64_t(now - d->lastTickMs);
  d->lastTickMs = now;
  AgePending(d, elapsed, PKTFIL_TIMED_OUT);
  // Sent after the ageing, so a new echo is not charged for time that passed before it existed.
  if (now - d->lastEchoMs >= uint64_t(kEchoIntervalMs)) SendEcho(d, now);
  d->retryMs = int32_t(std::max<int64_t>(0, d->retryMs - elapsed));
}

}  // namespace pktfil

using namespace pktfil;

extern "C" {

Pktfil_Status Pktfil_GetTimeoutMS(int proposedMs, PktfilDevice* device, int* out) {
  if (!Initialized() || device == nullptr || out == nullptr) return PKTFIL_BAD_PARAM;
  int64_t best = proposedMs;
  for (uint32_t i = 0; i < PKTFIL_PENDING_MAX; ++i)
    if (device->pending[i].msgId != 0) best = std::min<int64_t>(best, device->pending[i].msLeft);
  const uint64_t since = NowMs() - device->lastEchoMs;
  // The subtraction is unsigned, so an overdue echo is caught first and gives 0. With a 5000 ms
  // interval, a proposal of 10000, a request with 1200 left and an echo sent 4500 ms ago, the
  // answer is 500.
  best = std::min<int64_t>(best, since >= uint64_t(kEchoIntervalMs) ? 0 : int64_t(kEchoIntervalMs - since));
  if (device->retryMs > 0) best = std::min<int64_t>(best, device->retryMs);
  *out = int(best);
  return PKTFIL_OK;
}

}  // extern "C"
