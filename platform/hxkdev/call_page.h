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

// The bytes at the argument, as the client found them when it posted the
// call: the host serves copies that fall inside them from here instead of
// reaching the client's memory. Copies out land here too, and the client
// applies them to its memory when the call returns.
constexpr uint32_t kArgBytesMax = 2048;
// What a call posts of an argument whose command does not encode its size.
constexpr uint32_t kArgBytesDefault = 256;
// Copies out the page keeps at once; the host writes the rest through.
constexpr uint32_t kArgWritesMax = 8;

enum ArgFlags : uint32_t {
  kArgWritable = 1,  // the client found the argument's bytes writable
};

struct ArgWrite {
  uint32_t offset;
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
  // Client: how many bytes at arg are in argBytes (0: none) and ArgFlags.
  uint32_t argLength;
  uint32_t argFlags;
  // Host: the copies out the client is to apply, in the order made.
  uint32_t argWriteCount;
  uint32_t reserved;
  ArgWrite argWrites[kArgWritesMax];
  uint8_t argBytes[kArgBytesMax];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the page is shared between processes");
constexpr size_t kCallPageSize = 4096;
static_assert(sizeof(CallPage) <= kCallPageSize);

enum class Woke { kReady, kSocket, kError };

// Waits until `state` (null: none) holds `want` or the socket has bytes (or
// its end). Looks for a while, then marks `asleep` (once, `*flagged` telling
// whether this end's mark is out) and waits in poll.
Woke AwaitCall(int fd, const std::atomic<uint32_t>* state, uint32_t want, std::atomic<uint32_t>* asleep,
               bool* flagged);

}  // namespace hxk::dev::wire
