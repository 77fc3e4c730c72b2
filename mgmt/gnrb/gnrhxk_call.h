// What every libgnrb call shares: the request of the router device, its
// command on the device, and the checks that refuse a call before anything
// is sent.
#pragma once

#include <cerrno>
#include <initializer_list>

#include "gnrbmgmt/gnrhxk.h"
#include "gnrhxk/gnrhxk_get.h"

namespace gnrhxk {

using GnrRequest = Request<GNRHXK_REQUEST_LEN>;

// Request fields every family uses.
constexpr uint32_t kName = 0;       // instance, bridge or cluster
constexpr uint32_t kField64 = 64;   // first field after the name
constexpr uint32_t kLifName = 192;  // interface name of the LIF commands
constexpr uint32_t kNameLen = GNRHXK_NAME_LEN;

inline Command On(int number, GnrRequest& r) { return {GNRHXK_DEVICE_PATH, number, r.bytes, r.kSize}; }
inline Command Bare(int number) { return {GNRHXK_DEVICE_PATH, number, nullptr, 0}; }

// EINVAL when any of the pointers is null.
inline bool Missing(std::initializer_list<const void*> required) {
  for (const void* p : required) {
    if (p == nullptr) {
      errno = EINVAL;
      return true;
    }
  }
  return false;
}

// A Set, Add, Del or Reset: the request in, nothing out.
inline int Apply(int number, GnrRequest& r) { return Send(On(number, r), nullptr, 0); }

// A bridge command that goes to the process's sender when one is set.
int Queued(int number, GnrRequest& r);

// A command that may explain a rejection in the caller's 88-byte buffer.
inline int ApplyExplained(int number, GnrRequest& r, char* failure) {
  if (failure != nullptr) std::memset(failure, 0, GNRHXK_FAILURE_TEXT_LEN);
  return Send(On(number, r), failure, GNRHXK_FAILURE_TEXT_LEN);
}

// A result in the caller's buffer, in the module's layout. The module
// copies back only what it wrote, so the buffer starts zero: an empty answer
// must not read as the previous call's.
inline int IntoBuffer(const Command& c, void* buffer, uint32_t length, uint32_t* produced = nullptr) {
  std::memset(buffer, 0, length);
  return Send(c, buffer, length, produced);
}

// A 4-byte value out, stored only on success and when the module wrote it.
inline int ReadU32(const Command& c, uint32_t* value) {
  uint32_t v = 0, length = 0;
  if (Send(c, &v, sizeof v, &length) != 0) return -1;
  if (length < sizeof v) {
    errno = EBADMSG;
    return -1;
  }
  *value = v;
  return 0;
}

template <typename T>
int GetOne(const Command& c, Convert convert, T** result) {
  void* record = nullptr;
  const int rc = GetRecord(c, sizeof(T), sizeof(T), convert, &record);
  *result = static_cast<T*>(record);
  return rc;
}

template <typename T>
ListShape ShapeOf(uint32_t maxEntries) {
  return {sizeof(T), sizeof(T), maxEntries};
}

}  // namespace gnrhxk
