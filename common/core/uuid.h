// 128-bit identifier value with its canonical 8-4-4-4-12 text form. The
// bytes are kept in text order, so copies and comparisons are plain.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace ozn {

class UUID {
 public:
  UUID() noexcept : words_{0, 0, 0, 0} {}
  UUID(const UUID& other) noexcept = default;
  UUID& operator=(const UUID& other) noexcept = default;

  // -1, 0 or 1, ordering as the lower-case text forms do.
  int compare_3way(const UUID& other) const noexcept;

  // 36 lower-case characters.
  std::string string() const;

  // out[0] holds bytes 0..7, out[1] bytes 8..15, each big-endian.
  void integers(uint64_t* out) const noexcept;
  bool from_integers(const uint64_t* in) noexcept;

  // Exactly 36 characters, hex digits in either case, hyphens at 8, 13, 18
  // and 23. On failure the value becomes all zero and false is returned.
  bool from_string(const char* text) noexcept;

  // Value of a hex digit character; anything else is a caller's bug and
  // ends the process.
  static int hexit_value(int ch);

 private:
  uint32_t words_[4];  // each in network byte order
};

std::ostream& operator<<(std::ostream& os, const UUID& uuid);

}  // namespace ozn
