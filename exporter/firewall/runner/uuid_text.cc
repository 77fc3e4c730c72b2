/*
 * Turns a UUID held as two 64-bit halves into hyphenated text and back. Writing is left to the
 * UUID class, while reading walks the text once, up to two digits per byte and a hyphen between
 * groups. ReadPair advances the shared position by reference, and the outputs are assigned after
 * the last group, so a refused text leaves them as they were.
 */
#include "fwrunner/uuid_text.h"

#include "common/core/uuid.h"

namespace ozn::exporter::firewall {
namespace {

constexpr int kPairs = 16;
// Byte pairs per hyphen-separated group of the text form.
constexpr int kGroupPairs[] = {4, 2, 2, 2, 6};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pair of at most two digits at `at`; -1 when there is no digit.
int ReadPair(const std::string& text, size_t& at) {
  int value = -1;
  for (int digits = 0; digits < 2 && at < text.size(); ++digits) {
    const int v = HexValue(text[at]);
    if (v < 0) break;
    value = (value < 0 ? 0 : value << 4) | v;
    ++at;
  }
  return value;
}

}  // namespace

std::string UuidToText(uint64_t left, uint64_t right) {
  const uint64_t halves[2] = {left, right};
  UUID uuid;
  uuid.from_integers(halves);
  return uuid.string();
}

bool UuidFromText(const std::string& text, uint64_t& left, uint64_t& right) {
  uint8_t bytes[kPairs];
  size_t at = 0;
  int n = 0;
  for (size_t group = 0; group < std::size(kGroupPairs); ++group) {
    if (group > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (int p = 0; p < kGroupPairs[group]; ++p) {
      const int value = ReadPair(text, at);
      if (value < 0) return false;
      bytes[n++] = uint8_t(value);
    }
  }
  uint64_t halves[2] = {0, 0};
  // The first byte ends up highest: 01 23 45 67 89 ab cd ef becomes 0x0123456789abcdef.
  for (int i = 0; i < kPairs; ++i) halves[i / 8] = (halves[i / 8] << 8) | bytes[i];
  left = halves[0];
  right = halves[1];
  return true;
}

}  // namespace ozn::exporter::firewall
