/*
 * Compares two dotted version texts by peeling one part at a time off the front of each and
 * stopping at the first pair that differs.
 */
#include "store/client/version.h"

#include <algorithm>
#include <cctype>

namespace ozn::velkdb {

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string_view NextPart(std::string_view& rest) {
  size_t dot = rest.find('.');
  std::string_view part = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  return part;
}

int ComparePart(std::string_view a, std::string_view b) {
  if (AllDigits(a) && AllDigits(b)) {
    // Without leading zeros, length alone ranks numbers of different size: "10" beats "9", and
    // "007" equals "7". Nothing is parsed into an integer, so a long run of digits cannot
    // overflow. A part of zeros alone becomes empty.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  // The empty text (no answer) sorts before every version.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  while (!a.empty() || !b.empty()) {
    std::string_view pa = NextPart(a);
    std::string_view pb = NextPart(b);
    if (pa.empty()) pa = "0";
    if (pb.empty()) pb = "0";
    if (int c = ComparePart(pa, pb)) return c;
  }
  return 0;
}

}  // namespace ozn::velkdb
