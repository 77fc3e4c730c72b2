// Throughput of the digests and the per-block cost of AES-128.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/core/cipher.h"
#include "common/core/digest.h"

namespace {

// Fixed pattern, so runs stay comparable: 7, 38, 69 and so on modulo 256. Since 31 is odd, the
// bytes repeat only after 256 positions.
std::vector<unsigned char> Data(size_t n) {
  std::vector<unsigned char> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(i * 31 + 7);
  return d;
}

void BM_Md5(benchmark::State& state) {
  auto data = Data(size_t(state.range(0)));
  unsigned char out[16];
  for (auto _ : state) {
    // MD5_Final wipes the context, so each round needs its own MD5_Init, and that cost is part of
    // the result.
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, data.data(), data.size());
    MD5_Final(out, &ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// At 64 bytes the padding adds a second block, which makes the small size look slower per byte.
BENCHMARK(BM_Md5)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Sha1(benchmark::State& state) {
  auto data = Data(size_t(state.range(0)));
  unsigned char out[20];
  for (auto _ : state) {
    ozn::SHA1 sha;
    sha.input(data.data(), int32_t(data.size()));
    benchmark::DoNotOptimize(sha.digest(out));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Aes128Block(benchmark::State& state) {
  auto key = Data(16);
  ozn::aes128 k;
  ozn::aes128_schedule(&k, key.data());
  uint8_t block[16] = {};
  for (auto _ : state) {
    // Encrypting in place makes each block's input the previous output, so the rounds form a
    // dependent chain and cannot overlap.
    ozn::aes128_encrypt(&k, block, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16);
}
BENCHMARK(BM_Aes128Block);

void BM_Aes128Schedule(benchmark::State& state) {
  auto key = Data(16);
  ozn::aes128 k;
  for (auto _ : state) {
    ozn::aes128_schedule(&k, key.data());
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_Aes128Schedule);

}  // namespace
