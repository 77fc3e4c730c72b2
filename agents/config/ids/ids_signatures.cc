/*
 * Turns signature text into keyed containers. References are split at commas, and a token counts
 * only if it holds exactly two numbers. The signature list goes through the JSON reader, and each
 * rule text is decoded and filed under its (id, revision). The functions keep no state between
 * calls.
 */
#include "agents/config/ids/ids_signatures.h"

#include <cctype>
#include <cstdlib>

#include "agents/config/ids/ids_json.h"
#include "agents/config/ids/ids_log.h"

namespace CfgAgent {

namespace {

// Value of a base64 character; -1 outside the alphabet.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The numbers of one reference token, each optionally followed by one ":".
size_t ReadNumbers(const std::string& token, long long (&out)[3]) {
  size_t count = 0;
  const char* at = token.c_str();
  while (*at != '\0') {
    char* end = nullptr;
    const long long value = std::strtoll(at, &end, 10);
    if (end == at) break;
    // Counting goes on past the array's three places, so "1:2:3:4" gives 4 and the caller can tell
    // it from a pair.
    if (count < 3) out[count] = value;
    ++count;
    at = end;
    if (*at == ':') ++at;
  }
  return count;
}

}  // namespace

std::string DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int value = Base64Value(c);
    if (value < 0) break;
    // Old bits fall off the top of the unsigned word; only the low `held` bits still matter. "YWI"
    // brings 18 bits: two bytes go out and the last two bits are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

SigKeySet ParseSignatureRefs(const std::string& text) {
  SigKeySet refs;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    // Without this, npos + 1 would wrap to 0 and the loop would start over; with it, `start` ends
    // one past the size.
    if (comma == std::string::npos) comma = text.size();
    long long numbers[3] = {0, 0, 0};
    if (ReadNumbers(text.substr(start, comma - start), numbers) == 2) {
      refs.emplace(static_cast<uint32_t>(numbers[0]), static_cast<uint32_t>(numbers[1]));
    }
    start = comma + 1;
  }
  return refs;
}

bool ParseSignatureList(const std::string& text, SignatureMap& out) {
  JsonPtr list = ParseJsonContainer(text);
  if (!list || list->type != JSON_ARRAY) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSProfile::Invalid JSON signature list received").tag("errorCode:IDSERR_INTERNAL");
    return false;
  }
  IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Total sigs in input json str: %2", "UpdateSignatureMap",
          static_cast<unsigned long>(list->array.n));
  for (size_t i = 0; i < list->array.n; ++i) {
    const struct json* element = list->array.elems[i];
    if (element->type != JSON_OBJECT) continue;
    const struct json* sid = JsonMember(element, "sid", JSON_INTEGER);
    const struct json* rev = JsonMember(element, "rev", JSON_INTEGER);
    const struct json* signature = JsonMember(element, "signature", JSON_STRING);
    // Entries stored by earlier rounds stay in `out`.
    if (sid == nullptr || rev == nullptr || signature == nullptr) return false;
    const auto id = static_cast<uint32_t>(sid->integer);
    const auto revision = static_cast<uint32_t>(rev->integer);
    if (id == 0 || revision == 0) {
      IDS_LOG(LEVEL_DEBUG, "ids: IDSProfile::%1: Unable to parse sign: %2", "UpdateSignatureMap", JsonText(element));
      continue;
    }
    // A key listed twice keeps its last text.
    out[{id, revision}] = DecodeBase64(json_string(signature));
  }
  return true;
}

}  // namespace CfgAgent
