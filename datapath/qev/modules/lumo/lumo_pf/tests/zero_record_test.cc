// The per-packet record clear: every byte of the record zero, whatever its
// size and alignment, and not one byte beside it touched.
#include <gtest/gtest.h>

#include <cstring>

#include "lumo_pf/pf_glue.h"

namespace lumo::testing {
namespace {

template <size_t N>
struct Sized {
  unsigned char b[N];
};

constexpr unsigned char kGuard = 0xAB;
constexpr size_t kSlack = 24;

template <typename T>
void ExpectCleared(const char* what) {
  for (size_t offset : {0u, 1u, 8u, 15u}) {
    alignas(16) unsigned char buf[kSlack + sizeof(T) + kSlack];
    memset(buf, kGuard, sizeof buf);
    unsigned char* at = buf + kSlack - offset;
    OZN_ZeroRecord(reinterpret_cast<T*>(at));
    for (size_t i = 0; i < sizeof buf; ++i) {
      bool inside = buf + i >= at && buf + i < at + sizeof(T);
      ASSERT_EQ(buf[i], inside ? 0 : kGuard) << what << ", offset " << offset << ", byte " << int(i - kSlack);
    }
  }
}

TEST(ZeroRecord, ClearsExactlyTheRecord) {
  ExpectCleared<Sized<1>>("1 byte");
  ExpectCleared<Sized<15>>("15 bytes");
  ExpectCleared<Sized<16>>("16 bytes");
  ExpectCleared<Sized<17>>("17 bytes");
  ExpectCleared<Sized<47>>("47 bytes");
  ExpectCleared<lumo_pkt_result>("the result record");
  ExpectCleared<pf_flow_action_params>("the action record");
}

}  // namespace
}  // namespace lumo::testing
