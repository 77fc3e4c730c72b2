#include "exporter/verticals/l3/l3_text.h"

#include <arpa/inet.h>

#include <bit>
#include <cstring>
#include <vector>

#include "talvor/ozn/core_types.pb.h"

namespace ozn::exporter::l3 {

namespace {

constexpr char kFieldSeparator = ';';
constexpr char kFilterSeparator = '=';
constexpr std::string_view kFilterKey = "network";
constexpr size_t kUuidTextLen = 36;
constexpr size_t kHyphenAt[] = {8, 13, 18, 23};

std::vector<std::string> SplitKeepingEmpty(const std::string& text, char separator) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    if (at == std::string::npos) {
      fields.push_back(text.substr(from));
      return fields;
    }
    fields.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next white-space separated field of `line` from `at`; empty at the end.
std::string_view NextField(std::string_view line, size_t& at) {
  while (at < line.size() && IsBlank(line[at])) ++at;
  const size_t begin = at;
  while (at < line.size() && !IsBlank(line[at])) ++at;
  return line.substr(begin, at - begin);
}

}  // namespace

RouteTarget SplitRouteTarget(const std::string& id) {
  RouteTarget target;
  const std::vector<std::string> fields = SplitKeepingEmpty(id, kFieldSeparator);
  target.router = fields[0];
  if (fields.size() < 2) return target;
  const std::vector<std::string> filter = SplitKeepingEmpty(fields[1], kFilterSeparator);
  if (filter.size() == 2 && filter[0] == kFilterKey) target.network = filter[1];
  return target;
}

bool UuidMsgFromString(std::string_view text, talvor::ozn::UuidMsg* out) {
  if (text.size() != kUuidTextLen) return false;
  uint64_t half[2] = {0, 0};
  int nibbles = 0;
  size_t hyphen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphen < std::size(kHyphenAt) && i == kHyphenAt[hyphen]) {
      if (text[i] != '-') return false;
      ++hyphen;
      continue;
    }
    const int v = HexValue(text[i]);
    if (v < 0) return false;
    uint64_t& h = half[nibbles / 16];
    h = h << 4 | uint64_t(v);
    ++nibbles;
  }
  out->set_left(half[0]);
  out->set_right(half[1]);
  return true;
}

std::string Ipv4Text(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string Ipv4NetworkText(uint32_t dest, uint32_t mask) {
  return Ipv4Text(dest) + "/" + std::to_string(std::popcount(mask));
}

std::string Ipv6Text(const uint8_t (&address)[16]) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, address, text, sizeof text) == nullptr) return {};
  return text;
}

void ForEachArpLine(std::string_view text,
                    const std::function<void(ArpLine kind, std::string_view ip, std::string_view mac)>& line) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  if (text.empty()) return;
  size_t from = 0;
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view one = text.substr(from, end - from);
    size_t at = 0;
    const std::string_view ip = NextField(one, at);
    const std::string_view mac = NextField(one, at);
    if (ip.empty()) {
      line(ArpLine::kNoAddress, {}, {});
    } else if (mac.empty()) {
      line(ArpLine::kNoMac, ip, {});
    } else {
      line(ArpLine::kEntry, ip, mac);
    }
    if (end == text.size()) break;
    from = end + 1;
    // A text that ends in its newline has no line after it.
    if (from == text.size()) break;
  }
}

}  // namespace ozn::exporter::l3
