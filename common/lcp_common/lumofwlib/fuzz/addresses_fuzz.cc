// Address records as the module returns them and address texts as callers
// give them: the first byte picks the form, the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "lumofw/address.h"
#include "lumofw/exceptions.h"

using namespace LumoFirewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t form = data[0];
  ++data;
  --size;
  try {
    std::unique_ptr<CLumoFWAddress> a;
    if (form < 128) {
      unsigned used = 0;
      a.reset(CLumoFWAddressFactory::newFromMsgBuf(data, unsigned(size), &used));
    } else {
      const std::string text(reinterpret_cast<const char*>(data), size);
      a.reset(CLumoFWAddressFactory::newFromString(form % 6, text.c_str()));
    }
    if (a) {
      (void)a->toString();
      FWAddress_ out;
      unsigned written = 0;
      a->toMessage(&out, sizeof out, &written);
      (void)(*a < *a);
    }
  } catch (const CLumoFWException&) {
    // refused input
  }
  return 0;
}
