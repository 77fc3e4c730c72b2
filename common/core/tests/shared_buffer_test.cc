/*
 * Checks how two growable byte buffers manage storage, by comparing addresses, sizes and
 * capacities around each operation. Both are read through the common Buffer view, which has to
 * follow the storage whenever it moves, is swapped or is emptied. SharedBuffer holds its own copy
 * of the bytes, grows at the end and is reference counted; ArrayBuffer also keeps room in front,
 * so that bytes can be added at either end. Equal addresses before and after a call show that no
 * reallocation took place.
 */
#include "common/core/shared_buffer.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

namespace ozn {
namespace {

using Bytes = std::vector<unsigned char>;

// Reads through the Buffer base and not the concrete class, so a view left pointing at old storage
// shows up as wrong bytes.
Bytes Content(const Buffer& b) { return Bytes(b.begin(), b.end()); }

const unsigned char kHello[] = {'h', 'e', 'l', 'l', 'o'};

TEST(SharedBuffer, ConstructionCopiesExactly) {
  SharedBuffer empty;
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);

  // A length of 0 allocates nothing, even with a valid source pointer, and leaves data() null.
  SharedBuffer none(kHello, 0);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.capacity(), 0u);

  SharedBuffer hello(kHello, sizeof(kHello));
  EXPECT_NE(hello.data(), kHello);
  EXPECT_EQ(hello.capacity(), sizeof(kHello));
  EXPECT_EQ(Content(hello), Bytes(kHello, kHello + 5));

  Bytes v = {1, 2, 3};
  SharedBuffer from_vector(v);
  EXPECT_NE(from_vector.data(), v.data());
  EXPECT_EQ(from_vector.capacity(), 3u);
  EXPECT_EQ(Content(from_vector), v);

  // A copy owns its own storage.
  SharedBuffer copy(hello);
  EXPECT_NE(copy.data(), hello.data());
  EXPECT_EQ(Content(copy), Content(hello));
  SharedBuffer assigned;
  assigned = hello;
  EXPECT_NE(assigned.data(), hello.data());
  EXPECT_EQ(Content(assigned), Content(hello));
}

TEST(SharedBuffer, ReserveThenAppendBuildsAFrameInOneAllocation) {
  SharedBuffer frame(kHello, 2);
  const unsigned char* before = frame.data();
  // Room for the 2 bytes present, 22 of header and 100 of payload, 124 together. The later appends
  // therefore fit, and a pointer taken after this call stays valid through them.
  frame.reserve(24 + 100);
  EXPECT_EQ(frame.capacity(), 124u);
  EXPECT_NE(frame.data(), before);
  EXPECT_EQ(frame.size(), 2u);
  EXPECT_EQ(Content(frame), Bytes(kHello, kHello + 2));

  const unsigned char* storage = frame.data();
  unsigned char header[22] = {0xaa};
  unsigned char payload[100];
  std::memset(payload, 0x55, sizeof(payload));
  SharedBuffer& same = frame.append(header, sizeof(header)).append(static_cast<const void*>(payload), 100);
  EXPECT_EQ(&same, &frame);
  EXPECT_EQ(frame.data(), storage);
  EXPECT_EQ(frame.size(), 124u);
  // Index 2 is the first header byte, right after the two initial ones, and 123 is the last byte
  // of the payload.
  EXPECT_EQ(frame.data()[2], 0xaa);
  EXPECT_EQ(frame.data()[123], 0x55);

  frame.reserve(10);  // below the capacity: nothing happens
  EXPECT_EQ(frame.data(), storage);
  EXPECT_EQ(frame.capacity(), 124u);

  // An empty buffer's view follows its reserved storage too.
  SharedBuffer fresh;
  // Size 0 does not imply a null pointer: after a reserve the view shows the storage that the next
  // append will fill.
  fresh.reserve(8);
  const unsigned char* reserved = fresh.data();
  EXPECT_NE(reserved, nullptr);
  EXPECT_EQ(fresh.size(), 0u);
  fresh.append(kHello, 5);
  EXPECT_EQ(fresh.data(), reserved);
}

TEST(SharedBuffer, AppendGrowth) {
  SharedBuffer b(kHello, 5);
  b.append(kHello, 3);  // short by 3: 5 + max(5, 3)
  // Capacity grows by the larger of the current size and the bytes added, not by the shortfall.
  // Here 8 of 10 bytes are in use, so the next 5 do not fit either.
  EXPECT_EQ(b.capacity(), 10u);
  b.append(kHello, 5);  // short by 3 again: 8 + max(8, 5)
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(Content(b), Bytes({'h', 'e', 'l', 'l', 'o', 'h', 'e', 'l', 'h', 'e', 'l', 'l', 'o'}));

  SharedBuffer big(kHello, 2);
  Bytes many(50, 7);
  big.append(many.data(), many.size());  // 2 + max(2, 50)
  EXPECT_EQ(big.capacity(), 52u);

  SharedBuffer empty;
  // Appending nothing to an empty buffer does not allocate.
  empty.append(kHello, 0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(SharedBuffer, ResizeAndClearKeepStorage) {
  SharedBuffer b(kHello, 5);
  b.resize(8);
  EXPECT_EQ(Content(b), Bytes({'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
  EXPECT_EQ(b.capacity(), 10u);  // 5 + max(5, 3)
  b.resize(2);
  EXPECT_EQ(Content(b), Bytes({'h', 'e'}));
  EXPECT_EQ(b.capacity(), 10u);

  // The view turns null at size 0 while the storage stays, so capacity() and not data() tells
  // whether memory is held.
  b.resize(0);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 10u);

  b.resize(4);  // reused storage is zero-filled again
  EXPECT_EQ(Content(b), Bytes(4, 0));
  b.clear();
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 10u);

  // The size is refused before anything changes, and the buffer keeps its state.
  EXPECT_THROW(b.resize(SIZE_MAX), std::length_error);
  EXPECT_EQ(b.size(), 0u);
}

TEST(SharedBuffer, SwapRefreshesBothViews) {
  SharedBuffer a(kHello, 5);
  SharedBuffer b(kHello, 2);
  const unsigned char* a_storage = a.data();
  const unsigned char* b_storage = b.data();
  // Storage changes hands without copying bytes, so pointers taken earlier stay valid but now
  // belong to the other buffer.
  a.swap(b);
  EXPECT_EQ(a.data(), b_storage);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.data(), a_storage);
  EXPECT_EQ(b.size(), 5u);

  SharedBuffer empty;
  a.swap(empty);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(empty.data(), b_storage);

  Bytes v = {9, 8, 7};
  const unsigned char* v_storage = v.data();
  // The buffer takes over the vector's storage and the vector gets the buffer's, here the five
  // bytes that came from a.
  b.swap(v);
  EXPECT_EQ(b.data(), v_storage);
  EXPECT_EQ(Content(b), Bytes({9, 8, 7}));
  EXPECT_EQ(v, Bytes(kHello, kHello + 5));
}

TEST(SharedBuffer, PushAndPutAreRefused) {
  SharedBuffer b(kHello, 5);
  const unsigned char* storage = b.data();
  // SharedBuffer answers null and stays unchanged, even when called through Buffer. Code that
  // holds just a Buffer has to check the result before writing to it.
  EXPECT_EQ(b.push(3), nullptr);
  EXPECT_EQ(b.put(3), nullptr);
  Buffer& as_buffer = b;
  EXPECT_EQ(as_buffer.put(1), nullptr);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.size(), 5u);
}

TEST(SharedBuffer, HandedAroundByIntrusivePointer) {
  boost::intrusive_ptr<SharedBuffer> first(new SharedBuffer(kHello, 5));
  boost::intrusive_ptr<const SharedBuffer> reader = first;
  // Built from the raw pointer, which works because the count lives in the object. After the two
  // resets the const pointer holds the last reference and frees the buffer.
  boost::intrusive_ptr<IRefCountable> opaque(first.get());
  first.reset();
  opaque.reset();
  EXPECT_EQ(Content(*reader), Bytes(kHello, kHello + 5));
  // The sanitizer build reports a leak or double free if the count is off.
}

TEST(ArrayBuffer, PutGrowsAtLeastDoubling) {
  ArrayBuffer empty;
  uint8_t* p = empty.put(6);
  EXPECT_EQ(empty.capacity(), 6u);
  EXPECT_EQ(p, empty.data());
  EXPECT_EQ(empty.size(), 6u);

  // Capacity 8 with 2 bytes of headroom leaves 6 for the tail; the 4 and 2 bytes put next use them
  // up.
  ArrayBuffer b(8, 2);
  std::memcpy(b.put(4), "abcd", 4);
  const uint8_t* storage = b.data();
  EXPECT_EQ(b.tailroom(), 2u);
  std::memcpy(b.put(2), "ef", 2);  // fits: nothing moves
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.tailroom(), 0u);

  uint8_t* added = b.put(1);  // short by 1: doubles to 16
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(b.headroom(), 2u);
  EXPECT_EQ(added, b.data() + 6);
  *added = 'g';
  EXPECT_EQ(Content(b), Bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g'}));

  // 47 bytes with 7 free are short by 40. Growth adds the larger of capacity and shortfall: 16 +
  // 40 = 56.
  b.put(b.tailroom() + 40);  // short by more than the capacity
  EXPECT_EQ(b.capacity(), 16u + 40u);
  EXPECT_EQ(b.headroom(), 2u);
  EXPECT_EQ(b.data()[6], 'g');
}

TEST(ArrayBuffer, PushUsesHeadRoomThenGrowsByTheShortfall) {
  ArrayBuffer b(10, 4);
  std::memcpy(b.put(3), "xyz", 3);
  const uint8_t* storage = b.data();
  uint8_t* front = b.push(2);  // fits: no byte moves
  EXPECT_EQ(front, storage - 2);
  EXPECT_EQ(b.headroom(), 2u);
  std::memcpy(front, "uv", 2);

  // Two bytes of headroom remain for a push of 5. Unlike put, push grows by exactly the missing 3,
  // from 10 to 13, and leaves the tailroom at 3.
  const size_t tail_before = b.tailroom();
  front = b.push(5);  // short by 3
  EXPECT_EQ(b.headroom(), 0u);
  EXPECT_EQ(b.capacity(), 13u);
  EXPECT_EQ(b.tailroom(), tail_before);
  EXPECT_EQ(front, b.data());
  std::memcpy(front, "01234", 5);
  EXPECT_EQ(Content(b), Bytes({'0', '1', '2', '3', '4', 'u', 'v', 'x', 'y', 'z'}));

  ArrayBuffer none;
  none.push(3);
  EXPECT_EQ(none.capacity(), 3u);
  EXPECT_EQ(none.size(), 3u);
}

TEST(ArrayBuffer, RefusesSizesThatWouldWrap) {
  ArrayBuffer b(16, 0);
  b.put(4);
  // Adding SIZE_MAX to the current size would wrap round to a small number. The throw comes before
  // any change, as the next checks show.
  EXPECT_THROW(b.put(SIZE_MAX), std::length_error);
  EXPECT_THROW(b.push(SIZE_MAX), std::length_error);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.capacity(), 16u);
  // The headroom may not exceed the capacity it is taken from.
  EXPECT_THROW(ArrayBuffer(4, 5), std::length_error);
}

}  // namespace
}  // namespace ozn
