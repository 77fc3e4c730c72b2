// The page through which the ioctls of a remote open pass without a frame
// each way: a socket message costs a sleep and a wake-up in each direction.
// The host makes one page per open and hands it over with kOpened. Only the
// process that connected maps it (its children do not inherit it), so the
// host reaches that process's memory for these calls; the socket still
// carries what a call asks of the client (copies by request, mappings),
// polls, wake-ups, and a doorbell for an end that waits asleep in poll.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hxk::dev::wire {

enum CallState : uint32_t {
  kCallIdle = 0,
  kCallPosted = 1,    // client: cmd and arg are set
  kCallAnswered = 2,  // host: status and result are set
};

// The bytes at the argument, and at buffers it points to, as the client
// found them when it posted the call: the host serves copies that fall
// inside them from here instead of reaching the client's memory. Copies out
// land here too, and the client applies them to its memory when the call
// returns.
constexpr uint32_t kArgBytesMax = 3328;
// What a call posts of an argument whose command does not encode its size.
constexpr uint32_t kArgBytesDefault = 256;
// Ranges posted at once: the argument first, then the buffers it points to.
constexpr uint32_t kArgRegionsMax = 4;
// Copies out the page keeps at once; the host writes the rest through.
constexpr uint32_t kArgWritesMax = 8;

enum ArgFlags : uint32_t {
  kArgWritable = 1,  // the client found the range's bytes writable
};

struct ArgRegion {
  uint64_t address;  // in the client
  uint32_t offset;   // of its bytes in argBytes
  uint32_t length;
  uint32_t flags;  // ArgFlags
  uint32_t reserved;
};

struct ArgWrite {
  uint32_t region;
  uint32_t offset;  // in the region
  uint32_t length;
};

// A buffer the last call of a command reached through a pointer in its
// argument's bytes: the client posts the buffer at the pointer the next
// call carries there.
struct ArgHint {
  uint32_t pointerAt;  // offset of the 8-byte address in the argument
  uint32_t length;
};

struct CallPage {
  std::atomic<uint32_t> state;
  // Set by an end before it waits in poll; the other end, finding it set,
  // takes it and sends a doorbell frame.
  std::atomic<uint32_t> hostAsleep;
  std::atomic<uint32_t> clientAsleep;
  uint32_t cmd;
  uint64_t arg;
  uint32_t status;
  int32_t result;
  uint32_t regionCount;    // client; region 0, when there, is at arg
  uint32_t argWriteCount;  // host: the copies out the client is to apply
  uint32_t hintCount;      // host: what the client may post next time
  uint32_t reserved;
  ArgRegion regions[kArgRegionsMax];
  ArgWrite argWrites[kArgWritesMax];
  ArgHint hints[kArgRegionsMax - 1];
  uint8_t argBytes[kArgBytesMax];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the page is shared between processes");
constexpr size_t kCallPageSize = 4096;
static_assert(sizeof(CallPage) <= kCallPageSize);

// The ranges a client posted on `page`, read once into `out` (room for
// kArgRegionsMax) and kept to the page's bytes: the first that is empty or
// reaches past them ends the list. Returns how many.
uint32_t TakeRegions(const CallPage* page, ArgRegion* out);

enum class Woke { kReady, kSocket, kError };

// Waits until `state` (null: none) holds `want` or the socket has bytes (or
// its end). Looks for a while, then marks `asleep` (once, `*flagged` telling
// whether this end's mark is out) and waits in poll.
Woke AwaitCall(int fd, const std::atomic<uint32_t>* state, uint32_t want, std::atomic<uint32_t>* asleep,
               bool* flagged);

}  // namespace hxk::dev::wire
