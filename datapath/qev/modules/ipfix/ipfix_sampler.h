// The sampling decision of a port: one packet in N below a rate of 100
// (in 1/100000), else a 1024-bit map with about rate * 1024 / 100000 bits
// set, spread evenly, walked by a rotating index per hook.
#pragma once

#include <cstdint>

namespace ozn::ipfix {

enum SamplerHook : uint32_t { kHookInput = 0, kHookOutput = 1, kHookUplinkInput = 2, kHookUplinkOutput = 3 };

struct Sampler {
  uint32_t period = 0;  // N; 0: the map decides
  uint8_t map[128] = {};
  uint32_t index[4] = {};
};

// False for a rate outside 1-100000; the sampler is left as it was.
bool SamplerProgram(Sampler* s, uint32_t rate);

// The decision for the next packet on one hook. The index is updated
// without a lock: a lost update only shifts the phase.
inline bool SamplerTake(Sampler* s, SamplerHook hook) {
  uint32_t i = s->index[hook];
  bool take;
  if (s->period > 0) {
    take = i == 0;
    s->index[hook] = i + 1 >= s->period ? 0 : i + 1;
  } else {
    take = (s->map[i >> 3] >> (i & 7)) & 1;
    s->index[hook] = (i + 1) & 1023;
  }
  return take;
}

}  // namespace ozn::ipfix
