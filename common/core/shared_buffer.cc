/*
 * Implements two byte buffers behind one view of a data pointer and a size. ArrayBuffer moves the
 * view inside a heap array it owns and replaces the array when one end runs out of room.
 * SharedBuffer keeps its bytes in a vector and must set the view again after each change, since
 * the vector may have moved. Pointers taken from either buffer therefore hold only until the next
 * call that can grow it.
 */
#include "common/core/shared_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace ozn {

ArrayBuffer::ArrayBuffer(size_t capacity, size_t headroom) {
  if (headroom > capacity) {
    throw std::length_error("ArrayBuffer: head room beyond capacity");
  }
  // With capacity 0 the head room is 0 as well, so all pointers stay null and headroom() is still
  // 0.
  if (capacity > 0) {
    storage_ = new uint8_t[capacity];
    capacity_ = capacity;
    data_ = storage_ + headroom;
  }
}

ArrayBuffer::~ArrayBuffer() { delete[] storage_; }

uint8_t* ArrayBuffer::push(size_t n) {
  const size_t head = headroom();
  if (head < n) {
    const size_t missing = n - head;
    if (missing > SIZE_MAX - capacity_) {
      throw std::length_error("ArrayBuffer::push");
    }
    const size_t new_capacity = capacity_ + missing;
    // Allocated before anything is changed: if new throws, the old array and view remain intact.
    uint8_t* fresh = new uint8_t[new_capacity];
    if (size_ > 0) {
      std::memcpy(fresh + n, data_, size_);
    }
    delete[] storage_;
    storage_ = fresh;
    capacity_ = new_capacity;
    // The view starts n bytes in, and the common step below moves it back to the start. With
    // capacity 16, head room 4 and 8 bytes of content, push(6) gives capacity 18, content at
    // offset 6, then a view of 14 bytes from offset 0; the tail room stays 4.
    data_ = fresh + n;
  }
  data_ -= n;
  size_ += n;
  return data_;
}

uint8_t* ArrayBuffer::put(size_t n) {
  const size_t tail = tailroom();
  if (tail < n) {
    const size_t shortfall = n - tail;
    // With capacity 16 and tail room 4, put(10) lacks 6 bytes but grows by 16, which keeps
    // repeated small appends cheap.
    const size_t growth = std::max(shortfall, capacity_);
    if (growth > SIZE_MAX - capacity_) {
      throw std::length_error("ArrayBuffer::put");
    }
    const size_t head = headroom();
    const size_t new_capacity = capacity_ + growth;
    uint8_t* fresh = new uint8_t[new_capacity];
    if (size_ > 0) {
      std::memcpy(fresh + head, data_, size_);
    }
    delete[] storage_;
    storage_ = fresh;
    capacity_ = new_capacity;
    data_ = fresh + head;
  }
  uint8_t* added = data_ + size_;
  size_ += n;
  return added;
}

SharedBuffer::SharedBuffer(const unsigned char* bytes, size_t n) : bytes_(bytes, bytes + n) {
  refresh();
}

SharedBuffer::SharedBuffer(const std::vector<unsigned char>& v) : bytes_(v) { refresh(); }

// The base view is default-built, not copied, because the other view points into the storage of
// the other buffer.
SharedBuffer::SharedBuffer(const SharedBuffer& other)
    : Buffer(), RefCounted<SharedBuffer, IRefCountable>(other), bytes_(other.bytes_) {
  refresh();
}

SharedBuffer& SharedBuffer::operator=(const SharedBuffer& other) {
  if (this != &other) {
    bytes_ = other.bytes_;
    refresh();
  }
  return *this;
}

SharedBuffer::~SharedBuffer() = default;

void SharedBuffer::reserve(size_t n) {
  bytes_.reserve(n);
  refresh();
}

void SharedBuffer::resize(size_t n) {
  bytes_.resize(n);
  refresh();
  // The vector may still hold storage at size 0, so refresh alone could leave a non-null pointer.
  if (n == 0) data_ = nullptr;
}

SharedBuffer& SharedBuffer::append(const unsigned char* bytes, size_t n) {
  if (n > 0) {
    bytes_.insert(bytes_.end(), bytes, bytes + n);
  }
  refresh();
  return *this;
}

SharedBuffer& SharedBuffer::append(const void* bytes, size_t n) {
  return append(static_cast<const unsigned char*>(bytes), n);
}

void SharedBuffer::clear() noexcept {
  bytes_.clear();
  data_ = nullptr;
  size_ = 0;
}

void SharedBuffer::swap(SharedBuffer& other) noexcept {
  bytes_.swap(other.bytes_);
  // Exchanging the vectors leaves both views pointing at storage that now belongs to the other
  // side, so both are set again.
  refresh();
  other.refresh();
  if (bytes_.empty()) data_ = nullptr;
  if (other.bytes_.empty()) other.data_ = nullptr;
}

void SharedBuffer::swap(std::vector<unsigned char>& v) noexcept {
  bytes_.swap(v);
  refresh();
  if (bytes_.empty()) data_ = nullptr;
}

uint8_t* SharedBuffer::push(size_t) { return nullptr; }

uint8_t* SharedBuffer::put(size_t) { return nullptr; }

// The view follows the storage, also an empty one that was reserved;
// clear, resize(0) and an emptying swap drop it instead.
void SharedBuffer::refresh() noexcept {
  data_ = bytes_.data();
  size_ = bytes_.size();
}

}  // namespace ozn
