// The Gets every list and record family shares. Results are sized for the
// family, never for what the module answered, and a reply that ends inside
// a record is refused rather than half-copied.
#include <cerrno>
#include <cstdlib>

#include "gnrhxk/gnrhxk_get.h"

namespace gnrhxk {
namespace {

// errno survives the frees that follow a failure.
int Fail(int error) {
  errno = error;
  return -1;
}

// The product is 32-bit, so a family's recordSize * maxEntries has to stay below 4 GiB.
uint32_t TransferLen(const ListShape& s) {
  return s.transferLen != 0 ? s.transferLen : s.recordSize * s.maxEntries;
}

// Whole records from the front of the reply, at most the family's maximum.
int Walk(const uint8_t* reply, uint32_t length, const ListShape& s, Convert convert, GnrhxkList* holder) {
  uint8_t* entries = static_cast<uint8_t*>(holder->entries);
  uint32_t taken = 0;
  // Reaching the maximum ends the walk with success and whatever follows is not looked at. Below
  // it, a remainder matters: 250 bytes of 100-byte records convert two, then fail on the last 50.
  while (length > 0 && taken < s.maxEntries) {
    if (length < s.recordSize) return Fail(EBADMSG);
    convert(reply, entries + size_t(taken) * s.entrySize);
    holder->count = int32_t(++taken);
    reply += s.recordSize;
    length -= s.recordSize;
  }
  return 0;
}

}  // namespace

int Send(const Command& c, void* out, uint32_t outLen, uint32_t* produced) {
  // A length of 0 goes with a null pointer in either direction, so the record never announces
  // bytes it has no buffer for.
  GnrIoctlData d{c.inLen, reinterpret_cast<uint64_t>(c.inLen != 0 ? c.in : nullptr), out != nullptr ? outLen : 0u,
                 reinterpret_cast<uint64_t>(out)};
  if (GnrhxkDeviceIoctl(c.device, c.number, &d) != 0) return -1;
  // The length is read back from the argument record, which went in holding the buffer's size.
  if (produced != nullptr) *produced = d.dataOutLen;
  return 0;
}

int FillList(const Command& c, const ListShape& s, Convert convert, GnrhxkList* holder) {
  const uint32_t transferLen = TransferLen(s);
  uint8_t* transfer = static_cast<uint8_t*>(std::malloc(transferLen));
  if (transfer == nullptr) return Fail(ENOMEM);
  uint32_t length = 0;
  int rc = Send(c, transfer, transferLen, &length);
  if (rc == 0) {
    holder->count = 0;
    // Zeroed because the converters rely on it: CopyTextAt writes no NUL of its own.
    holder->entries = std::calloc(s.maxEntries, s.entrySize);
    // The reported length is capped at the buffer's size, so the walk cannot run past the transfer
    // buffer.
    rc = holder->entries != nullptr ? Walk(transfer, length < transferLen ? length : transferLen, s, convert, holder)
                                    : Fail(ENOMEM);
  }
  const int error = errno;
  std::free(transfer);
  if (rc != 0) {
    // When Send failed, this is still the pointer the holder came in with, so the holder must
    // start zero.
    std::free(holder->entries);
    holder->entries = nullptr;
    holder->count = 0;
    return Fail(error);
  }
  return 0;
}

int GetList(const Command& c, const ListShape& s, Convert convert, GnrhxkList** result) {
  *result = static_cast<GnrhxkList*>(std::calloc(1, sizeof(GnrhxkList)));
  if (*result == nullptr) return Fail(ENOMEM);
  if (FillList(c, s, convert, *result) == 0) return 0;
  // FillList has already freed the array, leaving only the holder to free here.
  const int error = errno;
  std::free(*result);
  *result = nullptr;
  return Fail(error);
}

int GetRecord(const Command& c, uint32_t recordSize, uint32_t resultSize, Convert convert, void** result) {
  *result = nullptr;
  uint8_t* transfer = static_cast<uint8_t*>(std::malloc(recordSize));
  if (transfer == nullptr) return Fail(ENOMEM);
  uint32_t length = 0;
  if (Send(c, transfer, recordSize, &length) != 0) {
    const int error = errno;
    std::free(transfer);
    return Fail(error);
  }
  uint8_t* record = static_cast<uint8_t*>(std::calloc(1, resultSize));
  // The outcome is kept in a local so that all paths below share one free of the transfer buffer,
  // and errno is set after it.
  int error = 0;
  if (record == nullptr) {
    error = ENOMEM;
  } else if (length < recordSize) {
    std::free(record);
    error = EBADMSG;
  } else {
    convert(transfer, record);
    *result = record;
  }
  std::free(transfer);
  return error != 0 ? Fail(error) : 0;
}

}  // namespace gnrhxk
