/*
 * Formats text, renders and parses byte data and sizes, and finds the path of the running program.
 * The three printf-style functions share string_vappend, which does the formatting and throws on
 * failure. size_parse does the reading for SizeTranslator, which turns its error codes into an
 * empty optional for the property tree.
 */
#include "common/core/strings.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

namespace ozn {

namespace {

// Short texts stay on the stack; longer ones cost exactly one heap buffer
// when the C library reports the needed length.
void string_vappend(std::string& out, const char* fmt, va_list args) {
  char stack_buf[1024];
  // vsnprintf uses up the list it is given, so each attempt works on a copy and args stays fresh
  // for a second pass.
  va_list attempt;
  va_copy(attempt, args);
  int result = vsnprintf(stack_buf, sizeof(stack_buf), fmt, attempt);
  va_end(attempt);
  // A result of 1024 or more means the text was cut, since one byte goes to the terminator: 1023
  // characters still fit.
  if (result >= 0 && result < static_cast<int>(sizeof(stack_buf))) {
    out.append(stack_buf, static_cast<size_t>(result));
    return;
  }
  // A negative result is an encoding error or a text beyond INT_MAX; a
  // bigger buffer cannot cure either, so growing would never end.
  if (result < 0) {
    throw std::system_error(errno != 0 ? errno : EINVAL, std::generic_category(),
                            "string_format");
  }
  for (;;) {
    // One byte more than the reported length, for the terminator; without it the last character
    // would be lost and the loop would run again.
    size_t size = static_cast<size_t>(result) + 1;
    std::unique_ptr<char[]> heap_buf(new char[size]);
    va_copy(attempt, args);
    result = vsnprintf(heap_buf.get(), size, fmt, attempt);
    va_end(attempt);
    if (result < 0) {
      throw std::system_error(errno != 0 ? errno : EINVAL, std::generic_category(),
                              "string_format");
    }
    if (static_cast<size_t>(result) < size) {
      out.append(heap_buf.get(), static_cast<size_t>(result));
      return;
    }
  }
}

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string string_format(const char* fmt, ...) {
  std::string out;
  va_list args;
  va_start(args, fmt);
  try {
    string_vappend(out, fmt, args);
  } catch (...) {
    // va_end must also run when formatting or allocation throws, so the exception is caught and
    // passed on.
    va_end(args);
    throw;
  }
  va_end(args);
  return out;
}

std::string& string_printf(std::string& out, const char* fmt, ...) {
  // Cleared before formatting, so the arguments must not point into out; they would read as
  // changed text.
  out.clear();
  va_list args;
  va_start(args, fmt);
  try {
    string_vappend(out, fmt, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return out;
}

// The new text is complete in a separate buffer before out is touched, so out is unchanged if
// formatting fails.
std::string& string_append(std::string& out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  try {
    string_vappend(out, fmt, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return out;
}

std::string hex_dump(const unsigned char* data, size_t len) {
  std::string out;
  for (size_t i = 0; i < len; i += 16) {
    string_append(out, "%04x   ", static_cast<unsigned>(i & 0xffffffffu));
    for (size_t j = 0; j < 16; ++j) {
      if (i + j < len) {
        string_append(out, "%02x ", data[i + j]);
      } else {
        // Three blanks stand for a missing hex pair, which keeps the text column of a short last
        // row aligned.
        out.append("   ");
      }
    }
    out.push_back(' ');
    for (size_t j = 0; j < 16 && i + j < len; ++j) {
      unsigned char c = data[i + j];
      // A byte that is not printable in the current locale becomes a dot, so each byte takes one
      // column.
      out.push_back(std::isprint(c) ? static_cast<char>(c) : '.');
    }
    out.push_back('\n');
  }
  return out;
}

std::string hex_string(const unsigned char* data, size_t len) {
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    // The high half comes first: 0xa9 gives 'a' and then '9'.
    out.push_back(kHexDigits[data[i] >> 4]);
    out.push_back(kHexDigits[data[i] & 0x0f]);
  }
  return out;
}

std::string hex_string(const std::string& bytes) {
  return hex_string(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

boost::string_ref remap(const boost::string_ref& view, const std::string& from,
                        const std::string& to) {
  // An empty view may carry a null pointer, from which no offset can be taken. Otherwise a view of
  // "value" in "key=value" has offset 4 and lands 4 bytes into `to`.
  if (view.empty()) {
    return boost::string_ref();
  }
  const size_t offset = static_cast<size_t>(view.data() - from.data());
  return boost::string_ref(to.data() + offset, view.size());
}

std::string to_string(const boost::string_ref& view) {
  return std::string(view.begin(), view.end());
}

namespace units {

std::string size_format(uint64_t bytes) {
  const uintmax_t b = bytes;
  if (b < (uintmax_t{1} << 10)) return string_format("%ju B", b);
  // 1536 bytes give "1.5 KiB". The unit is chosen before rounding, so 1048575 bytes show as
  // "1024.0 KiB".
  if (b < (uintmax_t{1} << 20)) return string_format("%.1f KiB", static_cast<double>(b) / 0x1p10);
  if (b < (uintmax_t{1} << 30)) return string_format("%.1f MiB", static_cast<double>(b) / 0x1p20);
  if (b < (uintmax_t{1} << 40)) return string_format("%.1f GiB", static_cast<double>(b) / 0x1p30);
  if (b < (uintmax_t{1} << 50)) return string_format("%.1f TiB", static_cast<double>(b) / 0x1p40);
  // The shift drops the fraction; the largest input shows as "16383 PiB".
  return string_format("%ju PiB", b >> 50);
}

uint64_t size_parse(const std::string& text, boost::system::error_code& ec) {
  using boost::system::errc::make_error_code;
  if (text.empty()) {
    ec = make_error_code(boost::system::errc::invalid_argument);
    return 0;
  }
  // The grammar is that of sscanf("%ju %3s"), read by hand so that a sign or
  // an overlong number is refused instead of silently wrapping.
  const char* p = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) {
    ec = make_error_code(boost::system::errc::invalid_argument);
    return 0;
  }
  uint64_t number = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Checked before multiplying, as the product could wrap unnoticed. After 1844674407370955161 a
    // digit 5 just reaches UINT64_MAX and passes, while a digit 6 is refused.
    if (number > (UINT64_MAX - digit) / 10) {
      ec = make_error_code(boost::system::errc::result_out_of_range);
      return 0;
    }
    number = number * 10 + digit;
  }
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  std::string unit;
  // At most three characters are taken and what follows is ignored, so "5 mibs" reads as 5 MiB.
  while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p)) && unit.size() < 3) {
    unit.push_back(*p++);
  }
  if (unit.empty()) {
    return number;
  }
  static const char* const kUnits[] = {"b", "kib", "mib", "gib", "tib", "pib"};
  for (unsigned i = 0; i < sizeof(kUnits) / sizeof(kUnits[0]); ++i) {
    if (boost::algorithm::iequals(unit, kUnits[i])) {
      // The position in the table gives the power of 1024: "10 kib" has index 1, shift 10 and
      // result 10240. For pib the shift is 50, so 16383 is the largest number that passes.
      const unsigned shift = 10 * i;
      if (number > (UINT64_MAX >> shift)) {
        ec = make_error_code(boost::system::errc::result_out_of_range);
        return 0;
      }
      return number << shift;
    }
  }
  ec = make_error_code(boost::system::errc::illegal_byte_sequence);
  return number;
}

boost::optional<uint64_t> SizeTranslator::get_value(const std::string& text) const {
  if (text.empty()) {
    return boost::none;
  }
  // size_parse leaves the code alone on success, so a fresh one is needed to tell success from
  // failure.
  boost::system::error_code ec;
  const uint64_t bytes = size_parse(text, ec);
  if (ec) {
    return boost::none;
  }
  return bytes;
}

boost::optional<std::string> SizeTranslator::put_value(const uint64_t& bytes) const {
  // A plain byte count has no unit and reads back through get_value as the same number.
  return string_format("%ju", static_cast<uintmax_t>(bytes));
}

}  // namespace units

namespace detail {

boost::filesystem::path current_process_exe_path() {
  // The first link that exists wins; the names cover the proc layouts of Linux and the BSDs.
  // Without any of them the path is empty.
  static const char* const kLinks[] = {"/proc/self/exe", "/proc/curproc/file",
                                       "/proc/curproc/exe"};
  for (const char* link : kLinks) {
    if (boost::filesystem::exists(link)) {
      return boost::filesystem::read_symlink(link);
    }
  }
  return boost::filesystem::path();
}

}  // namespace detail

const boost::filesystem::path& current_process_path() {
  static const boost::filesystem::path path = detail::current_process_exe_path();
  return path;
}

const std::string& current_process_name() {
  // stem drops the last extension only, so a program file "server-1.2" gets the name "server-1".
  static const std::string name = detail::current_process_exe_path().stem().string();
  return name;
}

std::string errno_exception::format(int err, const std::string& what) {
  if (err == 0) {
    return what;
  }
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof(buf));
  return string_format("%s: %s", what.c_str(), text);
}

// A new-handler that returned would make operator new try again; terminating ends that loop.
void terminating_new_handler() { std::terminate(); }

}  // namespace ozn
