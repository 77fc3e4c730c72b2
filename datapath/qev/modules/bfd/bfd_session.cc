// BFD module: sessions, the protocol (RFC 5880 asynchronous mode), the
// 100 ms tick and the receive world.
#include <endian.h>

#include <cstdio>
#include <cstring>

#include "bfd_int.h"
#include "ozn_hash_words.h"

namespace ozn::bfd {

// Keeps the sessions, runs the protocol on them and moves their packets. BFD_ReceivePacket copies
// arriving packets into a queue; RecvWorld takes them off, finds each one's session and feeds
// ProcessPacket. MainTimer visits all sessions every tick, times out silent ones and gathers the
// packets that are due, which SendBatch sends once the locks are released. Where both are needed,
// gTableLock is taken before a session's lock. Creating and deleting sessions relies on the caller
// holding the table's write lock.
Table* gTable;
hxk_Spinlock gTableLock;
hxk_Spinlock gRecvLock;
RecvNode* gRecvHead;
RecvNode* gRecvTail;
uint32_t gRandState;

namespace {

// Multiplying before dividing keeps the milliseconds that whole seconds would lose.
uint64_t NowMs() { return hxk_TimerMonotonicCounter() * 1000 / hxk_GetMonotonicCounterFrequency(); }

uint32_t Random() {
  gRandState = hxk_Rand(gRandState);
  return gRandState;
}

// Walks the whole table, so the caller must hold gTableLock.
bool DiscInUse(uint32_t disc) {
  uint64_t seen = 0;
  for (uint32_t i = 0; i < kBuckets && seen < gTable->total; ++i)
    for (BFD_Session* s = gTable->buckets[i].head; s; s = s->next, ++seen)
      if (s->proto.localDisc == disc) return true;
  return false;
}

// A discriminator the peer accepts (not 0) and no other session uses.
uint32_t DiscGen(uint64_t local, uint64_t remote) {
  uint32_t words[4] = {static_cast<uint32_t>(local), static_cast<uint32_t>(local >> 32),
                       static_cast<uint32_t>(remote), static_cast<uint32_t>(remote >> 32)};
  // The first try uses a fixed seed, so an address pair normally gets the same discriminator again
  // when its session is recreated; only 0 or a clash brings in a random seed.
  uint32_t disc = ozn_HashWords(words, 4, 0);
  while (disc == 0 || DiscInUse(disc)) disc = ozn_HashWords(words, 4, Random());
  return disc;
}

// The mask picks a bucket only because kBuckets is a power of two.
Table::Bucket& BucketOf(const Key& key) { return gTable->buckets[hxk_HashBytes(&key, sizeof key) & (kBuckets - 1)]; }

// The caller holds gTableLock, for reading or writing, and keeps it for as long as it relies on
// the result staying in the table.
BFD_Session* FindLocked(const Key& key) {
  for (BFD_Session* s = BucketOf(key).head; s; s = s->next)
    if (std::memcmp(&s->key, &key, sizeof key) == 0) return s;
  return nullptr;
}

bool Up(const Proto& p) { return p.state == BFD_STATE_UP; }

// The transmit interval before jitter; also what the session advertises as
// its desired minimum, so that the peer's detection time covers it.
uint32_t TxInterval(const Proto& p) {
  // With minTx 100 and a peer that accepts a packet every 1,500 ms, the result is 1,500. As
  // remoteMinRx is kept at 1,000 or more, no session sends faster than once a second before
  // jitter.
  uint32_t tx = p.minTx;
  if (!Up(p) && tx < kSlowTxMs) tx = kSlowTxMs;
  if (p.remoteMinRx > tx) tx = static_cast<uint32_t>(p.remoteMinRx);
  return tx;
}

// Takes 0 to 25 percent off the interval so that sessions do not fall into step: 1,000 ms becomes
// 750 to 1,000 ms after the last packet. The tick then rounds this up to its next run.
void SetNextTx(Proto& p) {
  uint32_t interval = TxInterval(p);
  p.nextTx = p.lastTx + interval - (Random() % 26) * interval / 100;
}

// An up session still counts as not forwarding while the peer reports diagnostic 5, 6 or 8.
// Changes in both directions count, so a session created up, whose forwarding starts at 0, has one
// flap after its first tick.
void CheckForwardingFlap(Proto& p) {
  uint8_t fwd = Up(p) && p.remoteDiag != 5 && p.remoteDiag != 6 && p.remoteDiag != 8;
  if (fwd != p.forwarding) p.flaps++;
  p.forwarding = fwd;
}

// Leaving for a down state forgets what the peer had negotiated and returns to the slow defaults.
// The peer's discriminator is dropped only on a time-out; after a down signalled by the peer it is
// still valid and goes on being echoed.
void SetState(Proto& p, uint32_t state, uint32_t diag) {
  if (p.state != state || p.diag != diag) {
    p.state = state;
    p.diag = diag;
    if (state == BFD_STATE_DOWN || state == BFD_STATE_ADMIN_DOWN) {
      p.remoteState = BFD_STATE_DOWN;
      p.remoteDiag = 0;
      p.remoteMinRx = kSlowTxMs;
      p.remoteFlags = 0;
      p.remoteMinTx = 0;
      if (diag == BFD_DIAG_DETECT_EXPIRED) p.remoteDisc = 0;
    }
  }
  CheckForwardingFlap(p);
}

// Offers the configured values to the peer. They are copied so that the peer's final puts into
// force exactly what was offered, even if the configuration has changed since. A nextTx of 0 makes
// the packet due at the next tick.
void Poll(Proto& p) {
  if (p.flags & (kPoll | kFinal)) return;
  p.pollMinTx = p.cfgMinTx;
  p.pollMinRx = p.cfgMinRx;
  p.nextTx = 0;
  p.flags |= kPoll;
}

// While up, only the change that cannot cause a false time-out applies at once: a shorter transmit
// interval or a longer receive interval. The other direction waits until the peer has answered a
// poll. Raising minRx from 1,000 to 3,000 takes effect now; lowering it back waits for the final.
void Configure(Proto& p, uint32_t minTx, uint32_t minRx, uint32_t mult) {
  if (mult < 3) mult = 3;
  p.mult = static_cast<uint8_t>(mult);
  bool poll = false;
  if (minTx < kMinTxMs) minTx = kMinTxMs;
  if (minTx != p.cfgMinTx) {
    p.cfgMinTx = minTx;
    if (!Up(p) || (!(p.flags & kPoll) && minTx < p.minTx)) p.minTx = minTx;
    poll = true;
  }
  if (minRx < kMinRxMs) minRx = kMinRxMs;
  if (minRx != p.cfgMinRx) {
    p.cfgMinRx = minRx;
    if (!Up(p) || (!(p.flags & kPoll) && p.minRx < minRx)) p.minRx = minRx;
    poll = true;
  }
  // States are ordered by their wire value, so this means init or up.
  if (poll && p.state > BFD_STATE_DOWN) Poll(p);
}

// The time-out comes first so that the poll check below sees the new state and does not start a
// poll on a session that just went down.
void Run(Proto& p, uint64_t now) {
  if (p.state > BFD_STATE_DOWN && now >= p.detectTime) SetState(p, BFD_STATE_DOWN, BFD_DIAG_DETECT_EXPIRED);
  CheckForwardingFlap(p);
  // Restarts a poll that was cut short or overtaken by a newer configuration; Poll does nothing
  // while one is still pending.
  if ((p.minTx != p.cfgMinTx || p.minRx != p.cfgMinRx) && p.state > BFD_STATE_DOWN) Poll(p);
}

uint32_t Get32(const uint8_t* b) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return be32toh(v);
}

void Put32(uint8_t* b, uint32_t v) {
  v = htobe32(v);
  std::memcpy(b, &v, 4);
}

// Accepts version 1 packets of exactly BFD_PACKET_LEN without authentication or the multipoint
// bit. Your-discriminator may be 0 only while the sender is down or admin down, since it may not
// have learned ours yet.
bool SanityCheck(const uint8_t* pkt) {
  uint32_t state = pkt[1] & 0xc0;
  return (pkt[0] >> 5) == 1 && pkt[3] == BFD_PACKET_LEN && pkt[2] != 0 && !(pkt[1] & 0x01) && !(pkt[1] & 0x04) &&
         Get32(pkt + 4) != 0 && (Get32(pkt + 8) != 0 || state == BFD_STATE_DOWN || state == BFD_STATE_ADMIN_DOWN);
}

// The caller holds the session's lock and reports a state change afterwards. Timers are updated
// before the state machine runs, so a packet that changes no state still extends the detection
// time.
void ProcessPacket(Proto& p, const uint8_t* pkt, uint64_t now) {
  if (!SanityCheck(pkt)) return;
  uint32_t yours = Get32(pkt + 8);
  if (yours != 0 && yours != p.localDisc) return;
  p.remoteDisc = Get32(pkt + 4);
  p.remoteState = pkt[1] & 0xc0;
  p.remoteFlags = pkt[1] & 0x3f;
  p.remoteDiag = pkt[0] & 0x1f;
  // The peer has accepted our offer, so the polled values come into force here and not when they
  // were configured.
  if ((p.remoteFlags & kFinal) && (p.flags & kPoll)) {
    p.flags &= ~kPoll;
    p.minTx = p.pollMinTx;
    p.minRx = p.pollMinRx;
  }
  // A packet may not carry both bits, so answering the peer takes precedence over our own poll. If
  // the values in force still differ from the configured ones, Run polls again once the final has
  // been sent.
  if (p.remoteFlags & kPoll) {
    p.flags &= ~kPoll;
    p.flags |= kFinal;
  }
  uint32_t reqRx = Get32(pkt + 16);
  // Microseconds on the wire, milliseconds here: 1,500,000 becomes 1,500, and everything up to
  // 1,000,999, including 0, becomes 1,000.
  uint64_t remoteMinRx = reqRx <= 1000999u ? kSlowTxMs : reqRx / 1000;
  if (remoteMinRx != p.remoteMinRx) {
    p.remoteMinRx = remoteMinRx;
    // A nextTx of 0 marks a poll due at once and must not be pushed back.
    if (p.nextTx) SetNextTx(p);
  }
  uint32_t desTx = Get32(pkt + 12);
  p.remoteMinTx = desTx <= 100999u ? kMinTxMs : desTx / 1000;
  uint64_t detect = p.remoteMinTx > p.minRx ? p.remoteMinTx : p.minRx;
  // The multiplier is the peer's, the interval the slower of what it sends and what we accept.
  // With 100 ms from the peer, a minRx of 1,000 and a multiplier of 3, the session expires 3,000
  // ms from now.
  p.detectTime = now + detect * pkt[2];
  if (p.state == BFD_STATE_ADMIN_DOWN) return;
  if (p.remoteState == BFD_STATE_ADMIN_DOWN) {
    if (p.state != BFD_STATE_DOWN) SetState(p, BFD_STATE_DOWN, BFD_DIAG_NEIGHBOR_DOWN);
    return;
  }
  // Two sessions that start down come up in three steps: the first sees down and goes to init, the
  // second sees init and goes up, the first sees up and follows. A down session ignores a peer
  // that still claims to be up, which forces that peer to notice the failure first.
  switch (p.state) {
    case BFD_STATE_DOWN:
      if (p.remoteState == BFD_STATE_DOWN)
        SetState(p, BFD_STATE_INIT, p.diag);
      else if (p.remoteState == BFD_STATE_INIT)
        SetState(p, BFD_STATE_UP, BFD_DIAG_NONE);
      break;
    case BFD_STATE_INIT:
      if (p.remoteState == BFD_STATE_INIT || p.remoteState == BFD_STATE_UP) SetState(p, BFD_STATE_UP, BFD_DIAG_NONE);
      break;
    case BFD_STATE_UP:
      if (p.remoteState == BFD_STATE_DOWN) SetState(p, BFD_STATE_DOWN, BFD_DIAG_NEIGHBOR_DOWN);
      break;
    default:
      break;
  }
}

// Callers hold the session's lock, so the callback must not call a BFD function that takes it.
// With stateSync set, the callback runs once even if old and new state are equal.
HXK_ReturnStatus HandleStatusChange(BFD_Session* s, uint32_t old) {
  if ((old == s->proto.state && !s->stateSync) || s->status == nullptr) return HXK_OK;
  BFD_LOG(5, "BFD [Changed session] session: %u, oldState: %d, newState: %d, stateSync: %d", s->proto.localDisc, old,
          s->proto.state, s->stateSync);
  s->stateSync = 0;
  hxk_ModulePushId(s->key.owner, reinterpret_cast<const void*>(s->status), nullptr);
  HXK_ReturnStatus st = s->status(old, s->proto.state, s->userData);
  hxk_ModulePopId();
  return st;
}

void HandleLatency(BFD_Session* s, const BFD_LatencyRecord& rec, uint64_t nowCycles) {
  uint64_t e = rec.echoedLocal, h = rec.holdUs;
  if (e != 0 && e != ~0ull) {
    // Time since our echoed stamp less the time the peer held it: 500 us elapsed and 200 held give
    // 300. Results that would be 0 or negative become 1, because 0 and all ones are markers,
    // passed through unchanged below.
    uint64_t diff = nowCycles >= e ? hxk_TimerUnsignedTCToUS(nowCycles - e) : 0;
    s->latencyUs = (nowCycles < e || h >= diff) ? 1 : diff - h;
  } else {
    s->latencyUs = e;
  }
  s->lastPeerTx = rec.peerTx;
  s->lastPeerTxArrival = (rec.peerTx == 0 || rec.peerTx == ~0ull) ? rec.peerTx : nowCycles;
}

// Builds the session's next packet, null when nothing is to be sent.
hxk_Pkt* AllocPacket(BFD_Session* s, uint64_t now) {
  Proto& p = s->proto;
  if ((p.flags & kPoll) && (p.flags & kFinal)) return nullptr;
  hxk_Pkt* pkt = nullptr;
  if (hxk_PktAlloc(s->encapLen + BFD_PACKET_LEN, &pkt) != HXK_OK) return nullptr;
  // The first encapLen bytes are left for the headers, which the session's transmit callback
  // writes.
  uint8_t* b = hxk_PktFrameMappedPointerGet(pkt) + s->encapLen;
  std::memset(b, 0, BFD_PACKET_LEN);
  b[0] = static_cast<uint8_t>(0x20 | (p.diag & 0x1f));
  b[1] = static_cast<uint8_t>(p.state | (p.flags & (kPoll | kFinal)));
  b[2] = p.mult;
  b[3] = BFD_PACKET_LEN;
  Put32(b + 4, p.localDisc);
  Put32(b + 8, p.remoteDisc);
  // During a poll the offered value is advertised, while our own detection time still runs on
  // minRx.
  uint32_t rx = (p.flags & kPoll) ? p.pollMinRx : p.minRx;
  Put32(b + 12, TxInterval(p) * 1000);
  Put32(b + 16, rx * 1000);
  // A final is sent once per poll received. Our own poll bit stays set, so each packet repeats it
  // until the peer answers.
  p.flags &= ~kFinal;
  p.lastTx = now;
  SetNextTx(p);
  hxk_ModulePushId(s->key.owner, reinterpret_cast<const void*>(s->tx), nullptr);
  hxk_PortID port = s->tx(pkt, s->userData);
  hxk_ModulePopId();
  s->txPackets++;
  // Port 0 means the callback has nowhere to send to. The timers and the packet count have moved
  // on already, so the next try waits for the normal interval.
  if (port == 0) {
    hxk_PktRelease(pkt);
    return nullptr;
  }
  hxk_PktSrcPortIDSet(pkt, port);
  return pkt;
}

// Hands over each run of neighbouring packets for one port in a single call; ports A, A, B make
// two calls. A portset stays held across runs that share it and is released before another is
// acquired, so at most one is held. Packets for a port that has gone are dropped.
void SendBatch(hxk_PktList* list) {
  hxk_Portset* held = nullptr;
  while (hxk_Pkt* first = hxk_PktListPopFirstPkt(list)) {
    hxk_PortID port = hxk_PktSrcPortIDGet(first);
    hxk_PktList group;
    hxk_PktListInit(&group);
    hxk_PktListAppendPkt(&group, first);
    while (hxk_Pkt* next = hxk_PktListGetFirstPkt(list)) {
      if (hxk_PktSrcPortIDGet(next) != port) break;
      hxk_PktListAppendPkt(&group, hxk_PktListPopFirstPkt(list));
    }
    hxk_Portset* ps = nullptr;
    if (hxk_PortsetFindByPortID(port, &ps) != HXK_OK) {
      hxk_PktListReleaseAllPkts(&group);
      continue;
    }
    if (ps != held) {
      if (held) hxk_PortsetRelease(held);
      held = nullptr;
      if (hxk_PortsetAcquireByPortID(port, 0, &held) != HXK_OK) {
        held = nullptr;
        hxk_PktListReleaseAllPkts(&group);
        continue;
      }
    }
    hxk_PortInput(port, &group);
  }
  if (held) hxk_PortsetRelease(held);
}

// The caller holds gTableLock, and fn must not unlink or free the session, since the walk reads
// its next pointer afterwards.
template <class Fn>
void ForEachSession(Fn fn) {
  uint64_t seen = 0;
  for (uint32_t i = 0; i < kBuckets && seen < gTable->total; ++i)
    for (BFD_Session* s = gTable->buckets[i].head; s; s = s->next, ++seen) fn(s);
}

// Runs in the receive world. Malformed packets are dropped before any lock is taken, and packets
// that match no session are dropped silently.
void ProcessNode(RecvNode* n) {
  if (!SanityCheck(n->pkt)) return;
  Key key{n->local, n->remote, n->owner, 0};
  hxk_SpinlockReadLock(gTableLock);
  if (BFD_Session* s = FindLocked(key)) {
    hxk_SpinlockLock(s->lock);
    uint32_t old = s->proto.state;
    ProcessPacket(s->proto, n->pkt, NowMs());
    HandleStatusChange(s, old);
    // A packet without a latency record resets the figures to 0, so old values do not pass for
    // current ones.
    if (n->flags & BFD_RX_FLAG_LATENCY)
      HandleLatency(s, n->latency, hxk_GetTimerCycles());
    else
      s->lastPeerTx = s->lastPeerTxArrival = s->latencyUs = 0;
    s->rxPackets++;
    hxk_SpinlockUnlock(s->lock);
  }
  hxk_SpinlockReadUnlock(gTableLock);
}

}  // namespace

// Packets are only collected under the locks and sent after gTableLock is released, so that the
// send path does not run inside it.
void MainTimer(void*) {
  uint64_t now = NowMs();
  hxk_PktList out;
  hxk_PktListInit(&out);
  hxk_SpinlockReadLock(gTableLock);
  ForEachSession([&](BFD_Session* s) {
    hxk_SpinlockLock(s->lock);
    Proto& p = s->proto;
    uint32_t old = p.state;
    Run(p, now);
    HandleStatusChange(s, old);
    // Once the detection time has passed, all ones marks the latency figures as stale, distinct
    // from 0 for none.
    if (s->lastPeerTxArrival != 0 && s->lastPeerTxArrival != ~0ull && now > p.detectTime)
      s->lastPeerTx = s->lastPeerTxArrival = s->latencyUs = ~0ull;
    // A final does not wait for the transmit timer: the peer's poll is answered at the next tick.
    if ((p.flags & kFinal) || now >= p.nextTx) {
      if (hxk_Pkt* pkt = AllocPacket(s, now)) hxk_PktListAppendPkt(&out, pkt);
    }
    hxk_SpinlockUnlock(s->lock);
  });
  hxk_SpinlockReadUnlock(gTableLock);
  SendBatch(&out);
}

// Holds gRecvLock except while waiting or working through a batch; both jumps to die happen with
// it held.
void RecvWorld(void*) {
  hxk_SpinlockLock(gRecvLock);
  for (;;) {
    while (gRecvHead == nullptr) {
      if (hxk_WorldWait(reinterpret_cast<hxk_WorldEventID>(&gRecvHead), gRecvLock, HXK_TIMEOUT_INFINITE,
                        "Wait for BFD packets") == HXK_DEATH_PENDING ||
          hxk_WorldIsDeathPending())
        goto die;
    }
    {
      // Takes the whole queue at once, so BFD_ReceivePacket can go on appending while this batch
      // is processed without the lock.
      RecvNode* batch = gRecvHead;
      gRecvHead = gRecvTail = nullptr;
      hxk_SpinlockUnlock(gRecvLock);
      while (batch) {
        RecvNode* n = batch;
        batch = n->next;
        ProcessNode(n);
        Free(n);
      }
      hxk_SpinlockLock(gRecvLock);
      if (hxk_WorldIsDeathPending()) goto die;
    }
  }
die:
  while (RecvNode* n = gRecvHead) {
    gRecvHead = n->next;
    Free(n);
  }
  gRecvTail = nullptr;
  hxk_SpinlockUnlock(gRecvLock);
}

// Writes the count at offset 0 and the entries from offset 8 on, BFD_DUMP_ENTRY_LEN bytes apart.
// Integers are in host order. The buffer comes zeroed from Alloc, so bytes not written here read
// as 0.
void DumpSessions(uint8_t* buf) {
  uint16_t count = 0;
  hxk_SpinlockReadLock(gTableLock);
  ForEachSession([&](BFD_Session* s) {
    hxk_SpinlockLock(s->lock);
    uint8_t* e = buf + 8 + size_t{count} * BFD_DUMP_ENTRY_LEN;
    char local[32] = {}, remote[32] = {};
    if (s->addrText) {
      s->addrText(local, remote, s->userData);
      // Ends both texts even if the callback filled all 32 bytes.
      local[31] = remote[31] = '\0';
    } else {
      std::snprintf(local, sizeof local, "%lu", static_cast<unsigned long>(s->key.local));
      std::snprintf(remote, sizeof remote, "%lu", static_cast<unsigned long>(s->key.remote));
    }
    std::memcpy(e, local, 32);
    std::memcpy(e + 32, remote, 32);
    std::memcpy(e + 64, &s->rxPackets, 8);
    std::memcpy(e + 72, &s->txPackets, 8);
    std::memcpy(e + 80, &s->proto.state, 4);
    std::memcpy(e + 84, &s->proto.diag, 4);
    std::memcpy(e + 88, &s->proto.localDisc, 4);
    std::memcpy(e + 92, &s->proto.remoteDisc, 4);
    std::memcpy(e + 96, s->name, 32);
    e[128] = '\0';
    // Offset 129 is unaligned, so the value has to be copied bytewise and not stored through a
    // pointer.
    std::memcpy(e + 129, &s->proto.flaps, 8);
    count++;
    hxk_SpinlockUnlock(s->lock);
  });
  hxk_SpinlockReadUnlock(gTableLock);
  std::memcpy(buf, &count, 2);
}

}  // namespace ozn::bfd

using namespace ozn::bfd;

void BFD_GlobalWriteLock(void) { hxk_SpinlockWriteLock(gTableLock); }
void BFD_GlobalWriteUnlock(void) { hxk_SpinlockWriteUnlock(gTableLock); }
void BFD_GlobalReadLock(void) { hxk_SpinlockReadLock(gTableLock); }
void BFD_GlobalReadUnlock(void) { hxk_SpinlockReadUnlock(gTableLock); }
void BFD_GlobalIsWriteLockedAssert(void) {}

// Needs the table's write lock, which the caller takes with BFD_GlobalWriteLock: the limit, the
// duplicate check and the insertion must be one step.
HXK_ReturnStatus BFD_CreateSession(const BFD_SessionConfig* c, BFD_Session** out) {
  if (c == nullptr || out == nullptr || c->encapLen == 0 || c->tx == nullptr || c->name[0] == '\0' ||
      c->rxInterval < 300 || c->rxInterval > 60000)
    return HXK_BAD_PARAM;
  if (gTable->total >= BFD_MAX_SESSIONS) return HXK_LIMIT_EXCEEDED;
  Key key{c->local, c->remote, c->owner, 0};
  if (FindLocked(key)) return HXK_EXISTS;
  auto* s = static_cast<BFD_Session*>(Alloc(sizeof(BFD_Session)));
  if (s == nullptr) return HXK_NO_MEMORY;
  uint64_t now = NowMs();
  Proto& p = s->proto;
  // With startUp the session begins up without a handshake and falls back to down if no packet
  // arrives within the detection time set below.
  p.state = p.remoteState = c->startUp ? BFD_STATE_UP : BFD_STATE_DOWN;
  p.flags = kPoll;
  p.minTx = p.cfgMinTx = p.pollMinTx = kMinTxMs;
  // Floored as a reconfiguration is: the peer never sends faster than 1 s.
  uint32_t rx = c->rxInterval < kMinRxMs ? kMinRxMs : c->rxInterval;
  p.minRx = p.cfgMinRx = p.pollMinRx = rx;
  p.mult = static_cast<uint8_t>(c->multiplier);
  // An interval of 60,000 ms with a multiplier of 50 gives 3,000,000 ms, or 50 minutes; the first
  // accepted packet replaces this with the peer's multiplier.
  p.detectTime = now + uint64_t{rx} * p.mult;
  p.lastTx = now;
  p.nextTx = now + kMinTxMs;
  p.remoteMinRx = kSlowTxMs;
  p.remoteMinTx = kMinTxMs;
  p.localDisc = DiscGen(c->local, c->remote);
  s->key = key;
  s->tx = c->tx;
  s->status = c->status;
  s->addrText = c->addrText;
  s->userData = c->userData;
  s->encapLen = c->encapLen;
  std::memcpy(s->name, c->name, sizeof s->name);
  s->name[sizeof s->name - 1] = '\0';
  // Made before the session is linked, so a failure needs no more than freeing it.
  HXK_ReturnStatus st = CreateLock("BFD Session Lock", 2, HXK_SPINLOCK, &s->lock);
  if (st != HXK_OK) {
    Free(s);
    return st;
  }
  auto& b = gTable->buckets[hxk_HashBytes(&key, sizeof key) & (kBuckets - 1)];
  s->prev = b.tail;
  if (b.tail)
    b.tail->next = s;
  else
    b.head = s;
  b.tail = s;
  b.count++;
  gTable->total++;
  const auto* l = reinterpret_cast<const uint8_t*>(&c->local);
  const auto* r = reinterpret_cast<const uint8_t*>(&c->remote);
  BFD_LOG(3, "BFD [Inserted session] disc: %d, local: %u.%u.%u.%u, remote: %u.%u.%u.%u", p.localDisc, l[0], l[1],
          l[2], l[3], r[0], r[1], r[2], r[3]);
  // Each session holds a use count on the module, given back by BFD_DeleteSession.
  hxk_ModuleIncUseCount(gModuleID);
  *out = s;
  return HXK_OK;
}

// Needs the table's write lock, as creation does. The session is freed here, so the caller's
// pointer is invalid after HXK_OK.
HXK_ReturnStatus BFD_DeleteSession(BFD_Session* s) {
  if (s == nullptr) return HXK_BAD_PARAM;
  if (FindLocked(s->key) != s) return HXK_NOT_FOUND;
  auto& b = gTable->buckets[hxk_HashBytes(&s->key, sizeof s->key) & (kBuckets - 1)];
  (s->prev ? s->prev->next : b.head) = s->next;
  (s->next ? s->next->prev : b.tail) = s->prev;
  b.count--;
  gTable->total--;
  const auto* l = reinterpret_cast<const uint8_t*>(&s->key.local);
  const auto* r = reinterpret_cast<const uint8_t*>(&s->key.remote);
  BFD_LOG(3, "BFD [Removed session] local: %u.%u.%u.%u, remote: %u.%u.%u.%u", l[0], l[1], l[2], l[3], r[0], r[1],
          r[2], r[3]);
  // The session can no longer be found through the table; taking its lock once waits for a caller
  // that is still inside it through its own pointer.
  hxk_SpinlockLock(s->lock);
  hxk_SpinlockUnlock(s->lock);
  hxk_SpinlockDestroy(s->lock);
  Free(s);
  hxk_ModuleDecUseCount(gModuleID);
  return HXK_OK;
}

HXK_ReturnStatus BFD_ConfigSession(BFD_Session* s, const BFD_SessionParams* params) {
  if (s == nullptr || params == nullptr || params->rxInterval < 300 || params->rxInterval > 60000)
    return HXK_BAD_PARAM;
  hxk_SpinlockLock(s->lock);
  BFD_LOG(5, "BFD [Modified session] disc: %x, new minRx: %u, new multiplier: %u", s->proto.localDisc,
          params->rxInterval, params->multiplier);
  uint32_t old = s->proto.state;
  // Passing the current minTx leaves the transmit side as it is. Configure does not change the
  // state, so the call below reports only a pending stateSync.
  Configure(s->proto, s->proto.minTx, params->rxInterval, params->multiplier);
  HXK_ReturnStatus st = HandleStatusChange(s, old);
  hxk_SpinlockUnlock(s->lock);
  return st;
}

HXK_ReturnStatus BFD_GetSessionStatus(BFD_Session* s, BFD_SessionStatus* out) {
  if (s == nullptr || out == nullptr) return HXK_BAD_PARAM;
  hxk_SpinlockLock(s->lock);
  const Proto& p = s->proto;
  *out = {};
  out->state = p.state;
  out->remoteState = p.remoteState;
  out->diag = p.diag;
  out->remoteDiag = p.remoteDiag;
  out->forwarding = p.forwarding;
  out->multiplier = p.mult;
  out->txInterval = TxInterval(p);
  // The interval on which the detection time is based, the slower of both sides.
  out->rxInterval = static_cast<uint32_t>(p.remoteMinTx > p.minRx ? p.remoteMinTx : p.minRx);
  // Our own minimum alone; txInterval above also takes in what the peer accepts.
  out->effMinTx = !Up(p) && p.minTx < kSlowTxMs ? kSlowTxMs : p.minTx;
  out->localDisc = p.localDisc;
  out->remoteDisc = p.remoteDisc;
  out->latencyUs = s->latencyUs;
  hxk_SpinlockUnlock(s->lock);
  return HXK_OK;
}

// Only sets the flag. The callback comes later from the next tick, packet or reconfiguration,
// outside this call.
HXK_ReturnStatus BFD_SyncSessionState(BFD_Session* s) {
  if (s == nullptr) return HXK_BAD_PARAM;
  hxk_SpinlockLock(s->lock);
  s->stateSync = 1;
  hxk_SpinlockUnlock(s->lock);
  return HXK_OK;
}

HXK_ReturnStatus BFD_IncSessionRxTraffic(BFD_Session* s) { return s ? HXK_OK : HXK_BAD_PARAM; }

// Reads without the session's lock, so the value may not match an arrival time read separately. It
// is the peer's own stamp; 0 means none, all ones stale.
HXK_ReturnStatus BFD_GetSessionLastReceivedTxTimeCycle(BFD_Session* s, uint64_t* out) {
  if (s == nullptr || out == nullptr) return HXK_BAD_PARAM;
  *out = __atomic_load_n(&s->lastPeerTx, __ATOMIC_RELAXED);
  return HXK_OK;
}

HXK_ReturnStatus BFD_GetSessionLastReceivedRxTimeCycle(BFD_Session* s, uint64_t* out) {
  if (s == nullptr || out == nullptr) return HXK_BAD_PARAM;
  *out = __atomic_load_n(&s->lastPeerTxArrival, __ATOMIC_RELAXED);
  return HXK_OK;
}

HXK_ReturnStatus BFD_ClearLatencyData(BFD_Session* s) {
  if (s == nullptr) return HXK_BAD_PARAM;
  hxk_SpinlockLock(s->lock);
  s->lastPeerTx = s->lastPeerTxArrival = s->latencyUs = 0;
  hxk_SpinlockUnlock(s->lock);
  return HXK_OK;
}

// Copies what it needs and leaves the packets to the caller. All packets in the list share the
// given addresses and latency record. One that is too short to copy is skipped; running out of
// memory ends the loop, but nodes built so far are still queued.
HXK_ReturnStatus BFD_ReceivePacket(hxk_PktList* list, uint32_t offset, uint64_t local, uint64_t remote,
                                   const BFD_LatencyRecord* latency, uint32_t flags, uint32_t owner) {
  RecvNode *head = nullptr, *tail = nullptr;
  HXK_ReturnStatus copy = HXK_OK;
  hxk_PktListIter it{};
  if (list) hxk_PktListIterStart(list, &it);
  for (; list && !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    auto* n = static_cast<RecvNode*>(Alloc(sizeof(RecvNode)));
    if (n == nullptr) break;
    copy = hxk_PktCopyBytesOut(n->pkt, BFD_PACKET_LEN, offset, pkt);
    if (copy != HXK_OK) {
      Free(n);
      continue;
    }
    n->local = local;
    n->remote = remote;
    n->owner = owner;
    if (latency) {
      n->flags = flags | BFD_RX_FLAG_LATENCY;
      // The record arrives in network order and is converted once here.
      n->latency = {be64toh(latency->peerTx), be64toh(latency->echoedLocal), be64toh(latency->holdUs)};
    }
    (tail ? tail->next : head) = n;
    tail = n;
  }
  if (head == nullptr) return copy;
  // The private chain is spliced on in one step, in arrival order. Waking under the lock means
  // RecvWorld cannot miss it between finding the queue empty and going to sleep.
  hxk_SpinlockLock(gRecvLock);
  (gRecvTail ? gRecvTail->next : gRecvHead) = head;
  gRecvTail = tail;
  HXK_ReturnStatus st = hxk_WorldWakeup(reinterpret_cast<hxk_WorldEventID>(&gRecvHead));
  hxk_SpinlockUnlock(gRecvLock);
  return st;
}
