// Control-plane channels: named hxklink sockets to the configuration agent,
// two transmit queues drained by one transmit world, and a receive callback
// that hands each whole message to the owning module.
#include <arpa/inet.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "core_int.h"
#include "hxk/hxklink.h"

// A first-in, first-out list chained through the nodes' link field. When empty, head and tail are
// both null and count is 0; the channel's txLock guards all three.
struct ozn_CPQueue {
  ozn_CPMsgNode* head;
  ozn_CPMsgNode* tail;
  hxk_uint32 count;
};

// The channel itself comes from gHeap, while its message nodes and receive buffer belong to the
// heap the creator named. Both frees must keep to that split.
struct ozn_CPChannel {
  ozn_CPChannel* next;
  char name[33];
  hxk_Socket socket;
  hxk_WorldID txWorld;
  ozn_Spinlock txLock;
  // Applies to each queue separately: with a limit of 10, q1 and q2 can hold 10 messages each.
  hxk_uint32 limit;
  ozn_CPQueue q1;
  ozn_CPQueue q2;
  ozn_CPChannelTxOps txOps;
  hxk_uint8* rxBuf;
  // Size of rxBuf, which is kept between messages and replaced only when a longer one arrives. 0
  // forces a new allocation.
  hxk_uint32 rxCap;
  hxk_uint32 rxLen;
  ozn_CPChannelRxOps rxOps;
  hxk_HeapID heap;
};

namespace ozn::core {
namespace {

[[maybe_unused]] constexpr hxk_uint32 kRecvBufferSize = 4096;
constexpr hxk_LockRank kLockRank = 32767;

// Channels in order of creation. The lock stays OZN_INVALID_LOCK until ChannelsInit succeeds,
// which is how ChannelsCleanup knows there is nothing to do.
struct Registry {
  ozn_CPChannel* head = nullptr;
  ozn_CPChannel* tail = nullptr;
  ozn_Spinlock lock = OZN_INVALID_LOCK;
} gRegistry;

// The link field has two uses: ozn_CPMsgAlloc keeps the heap in it, and once the node is queued it
// holds the next node.
ozn_CPMsgNode*& Next(ozn_CPMsgNode* n) { return *reinterpret_cast<ozn_CPMsgNode**>(&n->link); }

// Takes the channel out of the list without freeing it. A channel that is not in the list does no
// harm: the loop finds no match.
void Unlink(ozn_CPChannel* ch) {
  hxk_SpinlockLock(L(gRegistry.lock));
  ozn_CPChannel* prev = nullptr;
  for (ozn_CPChannel* c = gRegistry.head; c; prev = c, c = c->next) {
    if (c != ch) continue;
    if (prev) prev->next = c->next;
    else gRegistry.head = c->next;
    // Removing the last channel moves the tail back one; if it was also the only one, prev is null
    // and the list is empty again.
    if (gRegistry.tail == c) gRegistry.tail = prev;
    break;
  }
  ch->next = nullptr;
  hxk_SpinlockUnlock(L(gRegistry.lock));
}

// Which queue a message goes to: each of three channels sends its query
// type after whatever else is pending at the same wake.
bool SecondQueue(const ozn_CPChannel* ch, hxk_uint16 type) {
  // The type is compared in host byte order, so the caller converts it first. A channel with none
  // of these three names uses the second queue alone and so keeps plain posting order.
  if (std::strcmp(ch->name, "gnl2_hxklink") == 0) return type == 6;
  if (std::strcmp(ch->name, "kcp_hxklink") == 0) return type == 4;
  if (std::strcmp(ch->name, "ozn_gnrb_hxklink") == 0) return type == 5;
  return true;
}

// Sleeps until a message is queued, takes everything pending in one step under txLock, then
// checks, prepares and sends it without the lock, so posts are not held up by a slow socket.
void TxWorld(void* arg) {
  auto* ch = static_cast<ozn_CPChannel*>(arg);
  for (;;) {
    // A destroyed channel stops at once: what is still queued is lost.
    if (hxk_WorldIsDeathPending()) break;
    hxk_SpinlockLock(L(ch->txLock));
    bool dying = false;
    // The counts are tested again after each wakeup, since a post may wake this world after its
    // message has already gone out with an earlier batch. The code counts on holding txLock again
    // whenever the wait returns, also on death.
    while (ch->q1.count == 0 && ch->q2.count == 0) {
      HXK_ReturnStatus st = hxk_WorldWait(hxk_WorldGetOwnEvent(), L(ch->txLock), HXK_TIMEOUT_INFINITE,
                                          "wait for tx msg");
      if (st == HXK_DEATH_PENDING) {
        dying = true;
        break;
      }
    }
    if (dying) {
      hxk_SpinlockUnlock(L(ch->txLock));
      break;
    }
    // Detach both queues, the first in front.
    ozn_CPMsgNode* batch = ch->q1.head;
    // With A and B in the first queue and C in the second, the batch is A, B, C. If the second
    // queue is empty, its null head simply ends the chain.
    if (batch) Next(ch->q1.tail) = ch->q2.head;
    else batch = ch->q2.head;
    // Emptied under the same lock that detached the nodes, so no message is sent twice. The counts
    // restart at 0, which means a batch being sent no longer counts against the limit.
    ch->q1 = ozn_CPQueue{nullptr, nullptr, 0};
    ch->q2 = ozn_CPQueue{nullptr, nullptr, 0};
    hxk_SpinlockUnlock(L(ch->txLock));

    // Once set, the rest of the batch is freed without being sent.
    bool stop = false;
    while (batch) {
      ozn_CPMsgNode* node = batch;
      // The successor must be read now, because the node is freed at the end of this round.
      batch = Next(node);
      bool send = true;
      if (stop) {
        send = false;
      } else if (ch->txOps.check && !ch->txOps.check(node)) {
        CORE_FAIL(HXK_FAILURE, "Cp channel %s posting cp message precheck failed, drop the message. : %s",
                  ch->name, hxk_StatusToString(HXK_FAILURE));
        send = false;
      } else if (ch->txOps.preprocess) {
        HXK_ReturnStatus st = ch->txOps.preprocess(node);
        // Any status but HXK_OK drops the message, but only HXK_FAILURE is logged.
        if (st == HXK_FAILURE)
          CORE_FAIL(st, "Cp channel %s posting cp message preprocess failed, drop the message. : %s", ch->name,
                    hxk_StatusToString(st));
        send = st == HXK_OK;
      }
      if (send) {
        // What goes on the wire starts at the header, so the node's link and kind stay behind. The
        // header's length, in network byte order, decides how many bytes are sent and counts the
        // header itself.
        const hxk_uint8* p = reinterpret_cast<const hxk_uint8*>(&node->hdr);
        hxk_uint32 left = ntohs(node->hdr.length);
        // Carries on after a partial send: if 60 of 100 bytes are taken, the next call offers the
        // remaining 40.
        while (left > 0) {
          hxk_uint32 sent = 0;
          HXK_ReturnStatus st = hxk_SocketSendTo(ch->socket, 0, nullptr, p, left, &sent);
          if (st != HXK_OK) {
            CORE_FAIL(st, "Cp channel %s failed to send CP message: %d : %s", ch->name, static_cast<int>(left),
                      hxk_StatusToString(st));
            // Only death ends the batch. After any other error this message is given up and the
            // next one is tried.
            if (st == HXK_DEATH_PENDING) stop = true;
            break;
          }
          p += sent;
          left -= sent;
          if (sent == 0 && hxk_WorldIsDeathPending()) {
            stop = true;
            break;
          }
        }
      }
      // Sent, refused or failed, the node ends here; the check and preprocess callbacks must not
      // free it.
      Free(ch->heap, node);
    }
    if (stop) break;
  }
  // Leaving: whatever is still queued is lost.
  hxk_SpinlockLockIgnoreDeathPending(L(ch->txLock));
  // Counts only what was still queued; messages of a detached batch that were dropped after stop
  // are not included.
  int lost = 0;
  for (ozn_CPQueue* q : {&ch->q1, &ch->q2}) {
    for (ozn_CPMsgNode* n = q->head; n;) {
      ozn_CPMsgNode* next = Next(n);
      Free(ch->heap, n);
      n = next;
      ++lost;
    }
    *q = ozn_CPQueue{nullptr, nullptr, 0};
  }
  hxk_SpinlockUnlock(L(ch->txLock));
  CORE_FAIL(HXK_OK, "Cp channel %s tx world exited, %d pending msg lost : %s", ch->name, lost,
            hxk_StatusToString(HXK_OK));
  hxk_WorldExit(HXK_OK);
}

// Reads the header first to learn the full length, makes room for it, then reads the body behind
// it. The owner's process callback sees a message only when the received bytes match that length.
void Receive(hxk_Socket sock, hxk_uint64 readable, void* arg) {
  auto* ch = static_cast<ozn_CPChannel*>(arg);
  if (readable <= 3) {
    CORE_FAIL(HXK_FAILURE, "The message of cp channel %s is too short: %lu : %s", ch->name,
              static_cast<unsigned long>(readable), hxk_StatusToString(HXK_FAILURE));
    return;
  }
  ozn_CPMsgHdr hdr;
  hxk_uint32 got = 0;
  HXK_ReturnStatus st = hxk_SocketRecvFrom(sock, 0, nullptr, &hdr, sizeof hdr, &got);
  if (st != HXK_OK || got != sizeof hdr) {
    if (st == HXK_OK) st = HXK_FAILURE;
    CORE_FAIL(st, "Cp channel %s failed to receive control message header: %lu : %s", ch->name, 4ul,
              hxk_StatusToString(st));
    return;
  }
  // The length is sized as a signed 16-bit number: 32768 and up cannot be
  // allocated and the message is dropped.
  int total = static_cast<hxk_int16>(ntohs(hdr.length));
  if (total < 0) {
    // The old buffer stays in rxBuf, but a capacity of 0 makes the next acceptable message free
    // and replace it.
    ch->rxCap = 0;
    CORE_FAIL(HXK_NO_MEMORY, "Cp channel %s failed to allocate the control plane message buffer: %#x : %s", ch->name,
              static_cast<unsigned>(ntohs(hdr.length)), hxk_StatusToString(HXK_NO_MEMORY));
    return;
  }
  // A length below the header would have the header copied past the end of
  // the buffer: drop the message (the platform closes such a peer).
  if (total < static_cast<int>(sizeof hdr)) {
    CORE_FAIL(HXK_BAD_PARAM, "Cp channel %s message length below its header: %d : %s", ch->name, total,
              hxk_StatusToString(HXK_BAD_PARAM));
    return;
  }
  // A 100-byte buffer serves a 60-byte message as it is and is replaced for a 200-byte one.
  // Nothing in it needs saving, so it is freed before the new one is allocated.
  if (ch->rxBuf == nullptr || ch->rxCap < static_cast<hxk_uint32>(total)) {
    if (ch->rxBuf) Free(ch->heap, ch->rxBuf);
    ch->rxBuf = static_cast<hxk_uint8*>(Alloc(ch->heap, static_cast<size_t>(total)));
    if (ch->rxBuf == nullptr) {
      ch->rxCap = 0;
      CORE_FAIL(HXK_NO_MEMORY, "Cp channel %s failed to allocate the control plane message buffer: %#x : %s",
                ch->name, static_cast<unsigned>(total), hxk_StatusToString(HXK_NO_MEMORY));
      return;
    }
    ch->rxCap = static_cast<hxk_uint32>(total);
  }
  std::memcpy(ch->rxBuf, &hdr, sizeof hdr);
  ch->rxLen = sizeof hdr;
  // A message that is only a header skips this read and is already complete.
  if (readable > sizeof hdr && total > static_cast<int>(sizeof hdr)) {
    hxk_uint32 want = static_cast<hxk_uint32>(total) - sizeof hdr;
    got = 0;
    st = hxk_SocketRecvFrom(sock, 0, nullptr, ch->rxBuf + sizeof hdr, want, &got);
    if (st != HXK_OK) {
      CORE_FAIL(st, "Cp channel %s failed to receive control message body: %lu : %s", ch->name,
                static_cast<unsigned long>(want), hxk_StatusToString(st));
      ch->rxLen = 0;
      return;
    }
    ch->rxLen += got;
  }
  // A short message is dropped without a log line: with a length of 20 and 10 body bytes received,
  // rxLen is 14. The callback gets the shared buffer itself, which the next message overwrites, so
  // it must copy what it wants to keep.
  if (ch->rxLen == static_cast<hxk_uint32>(total)) ch->rxOps.process(reinterpret_cast<ozn_CPMsgHdr*>(ch->rxBuf));
  reinterpret_cast<ozn_CPMsgHdr*>(ch->rxBuf)->length = 0;
  ch->rxLen = 0;
}

}  // namespace

size_t ChannelAllocSize() { return hxk_SpinlockAllocSize(HXK_SPINLOCK) + 4256; }

// Has to succeed before the first ozn_CPCreateChannel, which takes this lock to look for the name.
HXK_ReturnStatus ChannelsInit() {
  gRegistry.head = gRegistry.tail = nullptr;
  HXK_ReturnStatus st = CreateSPLock("ozn.cpchannel.lock", kLockRank, &gRegistry.lock);
  if (st != HXK_OK)
    CORE_FAIL(st, "Failed to create cp channel list lock: ozn.cpchannel.lock : %s", hxk_StatusToString(st));
  return st;
}

void ChannelsCleanup() {
  if (gRegistry.lock == OZN_INVALID_LOCK) return;
  // Reads the head afresh each round and lets go of the lock before destroying, because
  // ozn_CPDestroyChannel takes the same lock to unlink. That unlinking is also what makes the loop
  // end.
  for (;;) {
    hxk_SpinlockLock(L(gRegistry.lock));
    ozn_CPChannel* ch = gRegistry.head;
    hxk_SpinlockUnlock(L(gRegistry.lock));
    if (ch == nullptr) break;
    CORE_FAIL(HXK_FAILURE, "Cp channel %s not properly released : %s", ch->name, hxk_StatusToString(HXK_FAILURE));
    ozn_CPDestroyChannel(ch);
  }
  DestroyLock(&gRegistry.lock);
}

}  // namespace ozn::core

using namespace ozn::core;

extern "C" {

// totalLength covers header and body; 16 bytes are added for the node's own fields. Returns null
// when the heap is exhausted, and leaves kind and header for the caller to fill in.
ozn_CPMsgNode* ozn_CPMsgAlloc(hxk_HeapID heap, hxk_uint32 totalLength) {
  auto* n = static_cast<ozn_CPMsgNode*>(Alloc(heap, static_cast<size_t>(totalLength) + 16));
  if (n) n->link = heap;  // so that a post can free a node it cannot queue
  return n;
}

void ozn_CPMsgFree(hxk_HeapID heap, ozn_CPMsgNode* node) {
  if (node) Free(heap, node);
}

// Enters the channel in the list first, which reserves the name, then makes the socket, the lock
// and the transmit world. Each step runs only if the one before succeeded, and one block at the
// end undoes whatever was done.
HXK_ReturnStatus ozn_CPCreateChannel(const ozn_CPChannelInfo* info, ozn_CPChannel** out) {
  if (info == nullptr || info->name == nullptr || info->txOps == nullptr || info->rxOps == nullptr ||
      info->rxOps->process == nullptr || out == nullptr) {
    CORE_FAIL(HXK_BAD_PARAM, "Invalid parameter to create : %s", hxk_StatusToString(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  hxk_SpinlockLock(L(gRegistry.lock));
  for (ozn_CPChannel* c = gRegistry.head; c; c = c->next) {
    // Compares as many characters as are stored, so two names that differ only after the 32nd
    // count as the same.
    if (std::strncmp(c->name, info->name, 32) == 0) {
      hxk_SpinlockUnlock(L(gRegistry.lock));
      CORE_FAIL(HXK_FAILURE, "Hxklink channel %s already exists : %s", info->name, hxk_StatusToString(HXK_FAILURE));
      return HXK_FAILURE;
    }
  }
  // The links, queues and receive buffer are not set below, so this relies on Alloc returning
  // zeroed memory.
  auto* ch = static_cast<ozn_CPChannel*>(Alloc(gHeap, sizeof(ozn_CPChannel)));
  if (ch == nullptr) {
    hxk_SpinlockUnlock(L(gRegistry.lock));
    CORE_FAIL(HXK_NO_MEMORY, "Hxk_HeapAlloc failed for cp channel : %s", hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  std::snprintf(ch->name, 33, "%.32s", info->name);
  // Marked invalid before any step can fail, because the failure path hands this lock to
  // DestroyLock even if it was never created.
  ch->txLock = OZN_INVALID_LOCK;
  if (gRegistry.tail) gRegistry.tail->next = ch;
  else gRegistry.head = ch;
  gRegistry.tail = ch;
  hxk_SpinlockUnlock(L(gRegistry.lock));

  HXK_ReturnStatus st = hxk_SocketCreate(HXK_AF_HXKLINK, HXK_SOCK_DGRAM, 0, &ch->socket);
  if (st != HXK_OK) {
    ch->socket = nullptr;
    CORE_FAIL(st, "Cp channel %s failed to create socket for cp channel: %s : %s", ch->name, ch->name,
              hxk_StatusToString(st));
  }
  if (st == HXK_OK) {
    // Layout of the bind address: length, family, up to 31 bytes of name from offset 2, the
    // receive callback at 40 and its argument at 48. The argument is how Receive finds its
    // channel.
    hxk_uint8 addr[HXK_HXKLINK_ADDR_LEN] = {};
    addr[0] = HXK_HXKLINK_ADDR_LEN;
    addr[1] = HXK_AF_HXKLINK;
    std::memcpy(addr + 2, ch->name, std::min<size_t>(std::strlen(ch->name), 31));
    hxk_HxklinkRecvFn cb = Receive;
    void* arg = ch;
    std::memcpy(addr + 40, &cb, 8);
    std::memcpy(addr + 48, &arg, 8);
    st = hxk_SocketBind(ch->socket, addr, sizeof addr);
    if (st != HXK_OK)
      CORE_FAIL(st, "Cp channel %s failed to bind socket for cp channel: %s : %s", ch->name, ch->name,
                hxk_StatusToString(st));
  }
  if (st == HXK_OK) {
    st = CreateSPLock("lock-ozn.cp.tx", kLockRank, &ch->txLock);
    if (st != HXK_OK)
      CORE_FAIL(st, "Cp channel %s failed to create cp tx spinlock: %s : %s", ch->name, ch->name,
                hxk_StatusToString(st));
  }
  if (st == HXK_OK) {
    // Everything TxWorld reads must be in place before the world is created, since it may run at
    // once. The callback tables are copied, so the caller need not keep its own.
    ch->limit = info->queueLimit;
    ch->txOps = *info->txOps;
    ch->rxOps = *info->rxOps;
    ch->heap = info->heap;
    hxk_WorldCreateProps wp{};
    std::snprintf(wp.name.string, sizeof wp.name.string, "ozn.cp.tx");
    wp.moduleID = gModuleID;
    wp.startFunc = TxWorld;
    wp.data = ch;
    wp.heapID = gHeap;
    st = hxk_WorldCreate(&wp, &ch->txWorld);
    if (st != HXK_OK) {
      ch->txWorld = HXK_INVALID_WORLD_ID;
      CORE_FAIL(st, "Cp channel %s failed to create cp tx world: %s : %s", ch->name, ch->name,
                hxk_StatusToString(st));
      DestroyLock(&ch->txLock);
    }
  }
  // The socket is closed before the channel is freed because its callback holds a pointer to the
  // channel.
  if (st != HXK_OK) {
    if (ch->socket) hxk_SocketClose(ch->socket);
    DestroyLock(&ch->txLock);
    Unlink(ch);
    Free(gHeap, ch);
    *out = nullptr;
    return st;
  }
  *out = ch;
  return HXK_OK;
}

// Takes over the node whatever the result, so the caller must not touch or free it afterwards,
// even on an error.
HXK_ReturnStatus ozn_CPPostMsg(ozn_CPChannel* channel, ozn_CPMsgNode* node) {
  if (channel == nullptr || node == nullptr) {
    // The post owns the node in every case; without a channel the node goes
    // back to the heap it came from.
    if (node != nullptr && node->link != nullptr) Free(static_cast<hxk_HeapID>(node->link), node);
    CORE_FAIL(HXK_BAD_PARAM, "Called with invalid parameter : %s", hxk_StatusToString(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  if (node->kind > OZN_CP_MSG_TASK) {
    // Saved for the log line, since the node is gone by then.
    hxk_uint32 kind = node->kind;
    Free(channel->heap, node);
    CORE_FAIL(HXK_BAD_PARAM, "Post invalid message type: %x : %s", kind, hxk_StatusToString(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  ozn_CPQueue* q = SecondQueue(channel, ntohs(node->hdr.type)) ? &channel->q2 : &channel->q1;
  hxk_SpinlockLock(L(channel->txLock));
  // With a limit of 2 the third waiting message is refused; a limit of 0 refuses every message.
  if (q->count >= channel->limit) {
    hxk_SpinlockUnlock(L(channel->txLock));
    Free(channel->heap, node);
    CORE_FAIL(HXK_LIMIT_EXCEEDED, "Cp channel %s, tx msg exceeds the limit: %u : %s", channel->name, channel->limit,
              hxk_StatusToString(HXK_LIMIT_EXCEEDED));
    return HXK_LIMIT_EXCEEDED;
  }
  // Overwrites the heap that ozn_CPMsgAlloc left in link. From here on the node is freed to the
  // channel's heap, so it must have been allocated from that one.
  Next(node) = nullptr;
  if (q->tail) Next(q->tail) = node;
  else q->head = node;
  q->tail = node;
  q->count++;
  hxk_SpinlockUnlock(L(channel->txLock));
  // A failed wakeup does not take the message back: it stays queued, and the caller must not post
  // it again.
  HXK_ReturnStatus st = hxk_WorldForceWakeup(channel->txWorld);
  if (st != HXK_OK)
    CORE_FAIL(st, "Cp channel %s failed to wakeup tx world: %#x : %s", channel->name, channel->txWorld,
              hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus ozn_CPProbe(ozn_CPChannel* channel) {
  if (channel == nullptr) return HXK_BAD_PARAM;
  hxk_uint32 sent = 0;
  // Sends zero bytes, so the channel pointer only fills the buffer argument; the socket's status
  // is the answer.
  return hxk_SocketSendTo(channel->socket, 0, nullptr, channel, 0, &sent);
}

// Stops the parts that use the channel before freeing it: first the transmit world, then the
// socket. The caller must make sure that nobody posts to the channel any more.
HXK_ReturnStatus ozn_CPDestroyChannel(ozn_CPChannel* channel) {
  if (channel == nullptr) {
    CORE_FAIL(HXK_BAD_PARAM, "Invalid cp channel : %s", hxk_StatusToString(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  Unlink(channel);
  if (channel->txWorld != HXK_INVALID_WORLD_ID && hxk_WorldDestroy(channel->txWorld) == HXK_OK) {
    HXK_ReturnStatus st;
    // An interrupted wait is repeated, because the world uses the channel's lock, queues and heap
    // until it exits.
    do {
      st = hxk_WorldWaitForDeath(channel->txWorld);
    } while (st == HXK_DEATH_PENDING || st == HXK_WAIT_INTERRUPTED);
  }
  // The socket goes first: its callback may still be using the buffer.
  hxk_SocketClose(channel->socket);
  if (channel->rxBuf) Free(channel->heap, channel->rxBuf);
  DestroyLock(&channel->txLock);
  Free(gHeap, channel);
  return HXK_OK;
}

}  // extern "C"
