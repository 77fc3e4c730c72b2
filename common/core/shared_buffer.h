// Byte buffers of the common runtime: a view that can grow at both ends,
// its heap-array form, and the reference-counted buffer the network and RPC
// layers read into, build frames in and hand between handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/core/ref_counted.h"

namespace ozn {

class Buffer {
 public:
  virtual ~Buffer() = default;

  // Room for n more bytes in front of / after the content, uninitialised;
  // push returns the new start, put the first of the added bytes.
  virtual uint8_t* push(size_t n) = 0;
  virtual uint8_t* put(size_t n) = 0;

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  uint8_t* begin() noexcept { return data_; }
  uint8_t* end() noexcept { return data_ + size_; }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size_; }

 protected:
  Buffer() noexcept = default;
  Buffer(const Buffer&) noexcept = default;
  Buffer& operator=(const Buffer&) noexcept = default;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One heap array with head and tail room around the content. Growing at the
// front adds exactly the missing head room; growing at the back at least
// doubles the array.
class ArrayBuffer : public Buffer {
 public:
  ArrayBuffer() noexcept = default;
  // An empty content with `headroom` bytes in front of it; throws
  // std::length_error when headroom exceeds capacity.
  explicit ArrayBuffer(size_t capacity, size_t headroom = 0);
  ArrayBuffer(const ArrayBuffer&) = delete;
  ArrayBuffer& operator=(const ArrayBuffer&) = delete;
  ~ArrayBuffer() override;

  // Both throw std::length_error when the array would exceed SIZE_MAX.
  uint8_t* push(size_t n) override;
  uint8_t* put(size_t n) override;

  size_t capacity() const noexcept { return capacity_; }
  size_t headroom() const noexcept { return static_cast<size_t>(data_ - storage_); }
  size_t tailroom() const noexcept { return capacity_ - size_ - headroom(); }

 private:
  uint8_t* storage_ = nullptr;
  size_t capacity_ = 0;
};

class SharedBuffer : public Buffer, public RefCounted<SharedBuffer, IRefCountable> {
 public:
  SharedBuffer() noexcept = default;
  SharedBuffer(const unsigned char* bytes, size_t n);
  explicit SharedBuffer(const std::vector<unsigned char>& v);
  SharedBuffer(const SharedBuffer& other);
  SharedBuffer& operator=(const SharedBuffer& other);
  ~SharedBuffer() override;

  // Allocates exactly n bytes when the capacity is below n.
  void reserve(size_t n);
  // Growing appends zero bytes; shrinking keeps the capacity.
  void resize(size_t n);
  SharedBuffer& append(const unsigned char* bytes, size_t n);
  SharedBuffer& append(const void* bytes, size_t n);
  // Length 0, storage kept for reuse.
  void clear() noexcept;
  void swap(SharedBuffer& other) noexcept;
  void swap(std::vector<unsigned char>& v) noexcept;

  // The storage is one vector; growing in place at either end is not offered.
  uint8_t* push(size_t n) override;
  uint8_t* put(size_t n) override;

  size_t capacity() const noexcept { return bytes_.capacity(); }

 private:
  void refresh() noexcept;

  std::vector<unsigned char> bytes_;
};

}  // namespace ozn
