/*
 * Checks the text helpers: printf-style formatting, hex output, moving a string_ref to a copied
 * string, sizes with binary units, the program's own path and name, and errno texts. Most tests
 * compare with literal tables, since exact spacing, rounding and error codes are what callers see.
 * Size parsing is tested on its own and then through SizeTranslator, which turns parse errors into
 * missing values for property trees. Formatting and parsing are not exact inverses, because
 * formatted sizes are rounded and the parser takes whole numbers.
 */
#include "common/core/strings.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

namespace ozn {
namespace {

TEST(StringFormat, TextsAroundTheStackBufferComeOutWhole) {
  // The lengths lie on both sides of 1024 because the terminator needs a byte too: 1023 characters
  // fill such a buffer exactly and 1024 no longer fit.
  for (size_t len : {0u, 1u, 1023u, 1024u, 1025u, 4096u, 100000u}) {
    SCOPED_TRACE(len);
    std::string text(len, 'x');
    // A distinct last character exposes a cut or shifted end that a run of x would hide. back()
    // needs a non-empty string, hence the check.
    if (len > 0) text.back() = 'y';
    EXPECT_EQ(string_format("%s", text.c_str()), text);
    std::string prefix = "ab";
    EXPECT_EQ(string_append(prefix, "%s", text.c_str()), "ab" + text);
  }
  EXPECT_EQ(string_format("%d-%s-%.2f", 7, "x", 1.5), "7-x-1.50");
}

TEST(StringFormat, PrintfReplacesAppendKeeps) {
  std::string out = "old content";
  std::string& same = string_printf(out, "%d", 42);
  // Both functions return their first argument itself and not a copy, so calls can be chained.
  EXPECT_EQ(&same, &out);
  EXPECT_EQ(out, "42");
  EXPECT_EQ(&string_append(out, "+%s", "more"), &out);
  EXPECT_EQ(out, "42+more");
  // A long replacement also drops the old content.
  string_printf(out, "%s", std::string(3000, 'z').c_str());
  EXPECT_EQ(out, std::string(3000, 'z'));
}

TEST(StringFormat, UnrenderableFormatThrowsInsteadOfGrowingForever) {
  // A wide character the C locale cannot encode makes vsnprintf fail.
  const wchar_t text[] = {0x4e2d, 0};
  EXPECT_THROW(string_format("%ls", text), std::system_error);
}

TEST(HexDump, Layout) {
  EXPECT_EQ(hex_dump(nullptr, 0), "");

  // 17 bytes give one full row and one with a single byte. The last three of the first four values
  // are unprintable and appear as dots in the text column.
  std::vector<unsigned char> bytes(17);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>('A' + i);
  bytes[1] = 0x00;
  bytes[2] = 0x7f;
  bytes[3] = 0xff;
  const std::string expected =
      "0000   41 00 7f ff 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  A...EFGHIJKLMNOP\n"
      "0010   51" + std::string(15 * 3, ' ') + "  Q\n";
  EXPECT_EQ(hex_dump(bytes.data(), bytes.size()), expected);
  const std::string first_row = expected.substr(0, expected.find('\n') + 1);
  // 4 digits of offset, 3 spaces, 16 times 3 characters of hex, 1 space, 16 of text and the
  // newline. Short rows pad the missing hex by 3 characters a byte, so the text column stays
  // aligned.
  EXPECT_EQ(first_row.size(), 73u);
}

TEST(HexDump, OffsetsWidenPast0xffff) {
  std::vector<unsigned char> bytes(0x10000 + 3, 0x20);
  const std::string dump = hex_dump(bytes.data(), bytes.size());
  // The search starts before the final newline, so it finds the one that ends the row above.
  const std::string last = dump.substr(dump.rfind('\n', dump.size() - 2) + 1);
  EXPECT_EQ(last, "10000   20 20 20 " + std::string(13 * 3, ' ') + "    \n");
  // The row before the change of width still has four digits.
  EXPECT_NE(dump.find("\nfff0   "), std::string::npos);
}

TEST(HexString, BothOverloads) {
  struct Case {
    std::vector<unsigned char> bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0x0a, 0x1b, 0xff}, "0a1bff"},
      {{0x80, 0xff}, "80ff"},
      {{0x00, 0x01, 0x10}, "000110"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_string(c.bytes.data(), c.bytes.size()), c.text);
    // Elements of std::string may be signed, so 0x80 and above must not be sign-extended: the
    // result is 80ff and not a longer run of f.
    EXPECT_EQ(hex_string(std::string(c.bytes.begin(), c.bytes.end())), c.text);
  }
}

TEST(StringRef, RemapPointsIntoTheCopy) {
  const std::string from = "tcp://host:4096";
  const std::string to = from;
  boost::string_ref host(from.data() + 6, 4);
  boost::string_ref moved = remap(host, from, to);
  EXPECT_EQ(moved.data(), to.data() + 6);
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_EQ(to_string(moved), "host");

  boost::string_ref empty(from.data() + 3, 0);
  boost::string_ref remapped = remap(empty, from, to);
  // An empty reference loses its position: the result is null and not offset 3 in the copy.
  EXPECT_EQ(remapped.data(), nullptr);
  EXPECT_EQ(remapped.size(), 0u);
  EXPECT_EQ(to_string(remapped), "");
}

TEST(SizeFormat, Table) {
  // The unit is chosen before rounding, so 1048575, one byte short of a MiB, reads 1024.0 KiB. PiB
  // values are whole numbers, cut and not rounded: one and a half PiB reads 1 PiB.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {uint64_t{1} << 20, "1.0 MiB"},
      {uint64_t{10} << 30, "10.0 GiB"},
      {(uint64_t{3} << 40) + (uint64_t{1} << 39), "3.5 TiB"},
      {(uint64_t{1} << 50) + (uint64_t{1} << 49), "1 PiB"},
      {UINT64_MAX, "16383 PiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(units::size_format(c.bytes), c.text) << c.bytes;
  }
}

TEST(SizeParse, Table) {
  using boost::system::errc::errc_t;
  // Units ignore case and text after a known unit is ignored. With an unknown unit the number read
  // so far is still returned: "1.5 GiB" stops at the dot and gives 1 with EILSEQ. The upper rows
  // of the limit are exact: 16384 PiB is 2^14 * 2^50 = 2^64, one more than fits.
  struct Case {
    const char* text;
    uint64_t value;
    int error;  // 0 for success
  } cases[] = {
      {"4096", 4096, 0},
      {"  4096", 4096, 0},
      {"+7", 7, 0},
      {"4 KiB", 4096, 0},
      {"4kib", 4096, 0},
      {"4 KIBx", 4096, 0},
      {"4 b", 4, 0},
      {"10 MiB", 10485760, 0},
      {"3 gib", uint64_t{3} << 30, 0},
      {"2 TiB", uint64_t{2} << 40, 0},
      {"5 PIB", uint64_t{5} << 50, 0},
      {"4 kB", 4, EILSEQ},
      {"1.5 GiB", 1, EILSEQ},
      {"", 0, EINVAL},
      {"abc", 0, EINVAL},
      {"KiB", 0, EINVAL},
      // A sign or a value beyond 64 bits is refused instead of wrapped.
      {"-1", 0, EINVAL},
      {" -4 KiB", 0, EINVAL},
      {"18446744073709551615", UINT64_MAX, 0},
      {"18446744073709551616", 0, ERANGE},
      {"99999999999999999999999 b", 0, ERANGE},
      {"16383 PiB", uint64_t{16383} << 50, 0},
      {"16384 PiB", 0, ERANGE},
      {"17179869184 GiB", 0, ERANGE},
      {"16777215 TiB", uint64_t{16777215} << 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    boost::system::error_code ec;
    EXPECT_EQ(units::size_parse(c.text, ec), c.value);
    EXPECT_EQ(ec.value(), c.error);
    // The category is compared for failures alone, because a fresh error_code holds 0 in a
    // different category.
    if (c.error != 0) {
      EXPECT_EQ(ec.category(), boost::system::generic_category());
    }
  }
}

TEST(SizeParse, SuccessLeavesThePreviousErrorInPlace) {
  boost::system::error_code ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
  // A successful parse does not reset ec, so a caller who tests ec afterwards has to clear it
  // first.
  EXPECT_EQ(units::size_parse("2 KiB", ec), 2048u);
  EXPECT_EQ(ec, boost::system::errc::io_error);
}

TEST(SizeTranslator, ReadsAndWritesPropertyTrees) {
  units::SizeTranslator tr;
  EXPECT_FALSE(tr.get_value(""));
  // The parser returns 4 along with its error here; the translator drops such partial values.
  EXPECT_FALSE(tr.get_value("4 kB"));
  EXPECT_FALSE(tr.get_value("-1"));
  EXPECT_EQ(tr.get_value("10mib"), boost::optional<uint64_t>(10485760));
  // Written as a plain byte count, which reads back exactly, unlike a rounded text with a unit.
  EXPECT_EQ(tr.put_value(10485760), boost::optional<std::string>("10485760"));

  std::istringstream json(R"({"a": "10 MiB", "b": "10mib", "c": "10485760", "d": "1.5 GiB"})");
  boost::property_tree::ptree pt;
  boost::property_tree::read_json(json, pt);
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_EQ(pt.get<uint64_t>(key, tr), 10485760u) << key;
  }
  EXPECT_FALSE(pt.get_optional<uint64_t>("d", tr));
  // An unreadable size gives the default, just as a missing key would.
  EXPECT_EQ(pt.get<uint64_t>("d", 7u, tr), 7u);

  pt.put("e", uint64_t{4096}, tr);
  EXPECT_EQ(pt.get<std::string>("e"), "4096");
}

TEST(Process, PathAndNameOfThisProgram) {
  const boost::filesystem::path& path = current_process_path();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path, boost::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(current_process_name(), path.stem().string());
  // Ties the test to the name of its executable, so renaming the build target breaks this line.
  EXPECT_EQ(current_process_name(), "common_core_tests");

  // One object, whichever thread asks first.
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      // Each thread writes its own element of a vector that does not change size, so no lock is
      // needed; the joins come before the reads.
      seen[i] = (i % 2 == 0) ? static_cast<const void*>(&current_process_path())
                             : static_cast<const void*>(&current_process_name());
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], (i % 2 == 0) ? static_cast<const void*>(&path)
                                    : static_cast<const void*>(&current_process_name()));
  }
}

TEST(ErrnoException, Format) {
  // Error 0 adds no suffix, so the text stays as given.
  EXPECT_EQ(errno_exception::format(0, "open"), "open");
  EXPECT_EQ(errno_exception::format(ENOENT, "open"), std::string("open: ") + std::strerror(ENOENT));
  errno_exception e(EACCES, "bind /run/x");
  EXPECT_EQ(e.error(), EACCES);
  EXPECT_EQ(std::string(e.what()), std::string("bind /run/x: ") + std::strerror(EACCES));
}

TEST(TerminatingNewHandlerDeathTest, EndsTheProcess) {
  // The threadsafe style runs the test program anew for the death test instead of going on in a
  // forked copy, which matters in a program whose tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(terminating_new_handler(), "");
}

}  // namespace
}  // namespace ozn
