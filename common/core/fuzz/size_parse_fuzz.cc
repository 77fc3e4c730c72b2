// Sizes as configuration gives them: any text is refused or read, and what
// is read prints back to a text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/core/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const uint64_t bytes = ozn::units::size_parse(text, ec);
  if (ec) return 0;
  const ozn::units::SizeTranslator translator;
  const boost::optional<std::string> printed = translator.put_value(bytes);
  if (!printed) std::abort();
  boost::system::error_code again;
  if (ozn::units::size_parse(*printed, again) != bytes || again) std::abort();
  return 0;
}
