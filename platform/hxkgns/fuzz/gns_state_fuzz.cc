// The switch-state bytes user space reads back: any input is refused or
// read whole, and what is read serialises to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gns/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hxk::gns::State state;
  std::string error;
  if (!hxk::gns::Deserialize({data, size}, &state, &error)) return 0;
  std::vector<uint8_t> again = hxk::gns::Serialize(state);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
