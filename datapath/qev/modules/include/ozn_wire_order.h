// Multi-byte fields of wire headers. A field holds its bytes as they travel
// (most significant first) and is read and written only through these
// types, so a header struct has byte alignment, lies over any buffer offset
// and never hands out a value in the wrong byte order.
//
//   Get / Set    the value in host order
//   Raw / SetRaw the bytes as a native word, network order kept: for
//                addresses the datapath keeps as they travel and for
//                compares with such values
//
// The header structs of ozn_wire_eth.h, ozn_wire_ip.h and ozn_wire_tunnel.h
// are laid over frame bytes with OZN_HdrAt; their sizes are asserted, and a
// caller checks that the bytes it lays one over are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(__BYTE_ORDER__) || (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__ && __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__)
#error "wire headers need to know the host's byte order"
#endif

constexpr uint16_t OZN_NetOrder16(uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap16(v);
#else
  return v;
#endif
}
constexpr uint32_t OZN_NetOrder32(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(v);
#else
  return v;
#endif
}
constexpr uint64_t OZN_NetOrder64(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}

struct __attribute__((packed)) OZN_Be16 {
  uint8_t b[2];

  uint16_t Raw() const {
    uint16_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  void SetRaw(uint16_t v) { std::memcpy(b, &v, sizeof v); }
  uint16_t Get() const { return OZN_NetOrder16(Raw()); }
  void Set(uint16_t v) { SetRaw(OZN_NetOrder16(v)); }
};

struct __attribute__((packed)) OZN_Be32 {
  uint8_t b[4];

  uint32_t Raw() const {
    uint32_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  void SetRaw(uint32_t v) { std::memcpy(b, &v, sizeof v); }
  uint32_t Get() const { return OZN_NetOrder32(Raw()); }
  void Set(uint32_t v) { SetRaw(OZN_NetOrder32(v)); }
};

struct __attribute__((packed)) OZN_Be64 {
  uint8_t b[8];

  uint64_t Raw() const {
    uint64_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  void SetRaw(uint64_t v) { std::memcpy(b, &v, sizeof v); }
  uint64_t Get() const { return OZN_NetOrder64(Raw()); }
  void Set(uint64_t v) { SetRaw(OZN_NetOrder64(v)); }
};

static_assert(sizeof(OZN_Be16) == 2 && alignof(OZN_Be16) == 1);
static_assert(sizeof(OZN_Be32) == 4 && alignof(OZN_Be32) == 1);
static_assert(sizeof(OZN_Be64) == 8 && alignof(OZN_Be64) == 1);

// A 24-bit field (a VNI): three bytes, most significant first.
struct __attribute__((packed)) OZN_Be24 {
  uint8_t b[3];

  uint32_t Get() const { return uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2]; }
  void Set(uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 16);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v);
  }
};
static_assert(sizeof(OZN_Be24) == 3 && alignof(OZN_Be24) == 1);

// The header of type T at `off` bytes into a frame or header buffer.
template <class T>
inline T* OZN_HdrAt(uint8_t* p, size_t off = 0) {
  static_assert(alignof(T) == 1, "wire headers are byte aligned");
  return reinterpret_cast<T*>(p + off);
}
template <class T>
inline const T* OZN_HdrAt(const uint8_t* p, size_t off = 0) {
  static_assert(alignof(T) == 1, "wire headers are byte aligned");
  return reinterpret_cast<const T*>(p + off);
}
