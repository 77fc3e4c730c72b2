// Text helpers of the common runtime: printf-style formatting into strings,
// hex renderings, string views, byte sizes and the process's own identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <boost/utility/string_ref.hpp>

namespace ozn {

// All three throw std::system_error when the C library cannot render the
// format at all (an encoding error or a text beyond INT_MAX).
std::string string_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string& string_printf(std::string& out, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
std::string& string_append(std::string& out, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Rows of 16 bytes: offset, hex pairs, printable characters.
std::string hex_dump(const unsigned char* data, size_t len);
std::string hex_string(const unsigned char* data, size_t len);
std::string hex_string(const std::string& bytes);

// Re-points a view into `from` at the same offset in `to`; used by classes
// that copy a string together with views into it. No bounds are checked.
boost::string_ref remap(const boost::string_ref& view, const std::string& from,
                        const std::string& to);
std::string to_string(const boost::string_ref& view);

namespace units {

// "512 B", "1.5 KiB", ... "3 PiB": binary multiples, one decimal place.
std::string size_format(uint64_t bytes);

// Reads "<number>[ ]<unit>" with the units b, kib, mib, gib, tib, pib in any
// case. On failure sets `ec` (EINVAL: nothing readable or a negative number;
// EILSEQ: unknown unit, the unscaled number is returned; ERANGE: the value
// does not fit 64 bits, 0 is returned); on success `ec` is left untouched.
uint64_t size_parse(const std::string& text, boost::system::error_code& ec);

// Property-tree translator for sizes in configuration.
struct SizeTranslator {
  typedef std::string internal_type;
  typedef uint64_t external_type;

  boost::optional<uint64_t> get_value(const std::string& text) const;
  boost::optional<std::string> put_value(const uint64_t& bytes) const;
};

}  // namespace units

namespace detail {
boost::filesystem::path current_process_exe_path();
}  // namespace detail

// Computed once for the life of the process.
const boost::filesystem::path& current_process_path();
const std::string& current_process_name();

class errno_exception : public std::runtime_error {
 public:
  errno_exception(int err, const std::string& what)
      : std::runtime_error(format(err, what)), err_(err) {}

  int error() const noexcept { return err_; }

  // `what` alone when err is 0, else "what: <system text for err>".
  static std::string format(int err, const std::string& what);

 private:
  int err_;
};

// Installed with std::set_new_handler: a failed allocation ends the process.
[[noreturn]] void terminating_new_handler();

}  // namespace ozn
