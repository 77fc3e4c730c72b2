/*
 * Turns a rate into either a period or a bitmap for SamplerTake, where a non-zero period takes
 * precedence; the positions of all hooks restart at zero.
 */
#include "ipfix_sampler.h"

#include <cstring>

namespace ozn::ipfix {

bool SamplerProgram(Sampler* s, uint32_t rate) {
  if (rate < 1 || rate > 100000) return false;
  std::memset(s->map, 0, sizeof s->map);
  std::memset(s->index, 0, sizeof s->index);
  if (rate <= 99) {
    s->period = 100000 / rate;
    return true;
  }
  s->period = 0;
  // (rate * 175921861) >> 34 is rate * 1024 / 100000, rounded down.
  uint32_t bits = static_cast<uint32_t>((uint64_t{rate} * 175921861u) >> 34);
  s->map[0] = 1;
  uint32_t remaining = bits - 1;
  // Rate 1000 gives 10 bits and a gap of 101, so the next bits are 102, 204 and so on up to 918.
  uint32_t gap = 1024 / bits - 1;
  uint32_t k = 0;
  for (uint32_t j = 1; j < 1024 && remaining > 0; ++j) {
    bool set;
    if (remaining >= 1024 - j) {
      set = true;
    } else {
      ++k;
      set = k > gap;
    }
    if (set) {
      s->map[j >> 3] |= static_cast<uint8_t>(1u << (j & 7));
      --remaining;
      k = 0;
    }
  }
  return true;
}

}  // namespace ozn::ipfix
