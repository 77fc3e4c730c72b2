// Rule clauses: the protocol, its matches, and the port checks.
#include <netdb.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "config_actions.h"
#include "lumofw/util.h"

namespace LumoFirewall {

namespace {

// Limits are 64-bit to match the casts in the checks below, where a negative number turns huge and
// fails the same comparison as one that is too large.
constexpr uint64_t kByteMax = 255, kEtherTypeMax = 65535, kPortMax = 65535, kTcpFlagsMax = 511;
constexpr size_t kMessageShort = 64;
constexpr FWStatus_t kStatusBadDscp = 60;

// Each lookup of the host's protocol database reads it from the start, so
// the names found are kept for the process; loads on several threads share them.
bool ProtocolLookup(const char* name, int* number) {
  // The lock is held through the host lookup as well, so threads wait for each other here. Names
  // not found are not kept and are looked up again each time.
  static std::mutex lock;
  static std::unordered_map<std::string, int> found;
  std::lock_guard<std::mutex> hold(lock);
  if (auto it = found.find(name); it != found.end()) {
    *number = it->second;
    return true;
  }
  protoent entry, *result = nullptr;
  char buffer[1024];
  // A name that is not found can return 0 with a null result, so both are tested. The entry points
  // into the local buffer; the number alone is copied out.
  if (getprotobyname_r(name, &entry, buffer, sizeof buffer, &result) != 0 || !result) return false;
  *number = found[name] = result->p_proto;
  return true;
}

}  // namespace

// Rules name the same few protocols: the last one found on this thread
// answers without the lock.
bool ProtocolNumber(const char* name, int* number) {
  thread_local char lastName[32] = "";
  thread_local int lastNumber = 0;
  // An empty lastName means nothing is remembered yet, and keeps an empty name from matching it.
  if (lastName[0] != 0 && strcmp(name, lastName) == 0) {
    *number = lastNumber;
    return true;
  }
  if (!ProtocolLookup(name, number)) return false;
  // Up to 31 characters fit with the terminator. A longer name is still answered, but leaves the
  // remembered pair as it was.
  if (strlen(name) < sizeof lastName) {
    strcpy(lastName, name);
    lastNumber = *number;
  }
  return true;
}

CLumoFWProtocol* ProtocolByName(const char* name, bool negate) {
  int number = 0;
  if (!ProtocolNumber(name, &number)) Fail(kStatusUnknownProtocol, kMessageShort, "unknown protocol (%s)", name);
  return new CLumoFWProtocol(true, uint16_t(number), true, negate);
}

CLumoFWProtocol* ProtocolByNumber(int64_t number, bool negate) {
  if (uint64_t(number) > kByteMax) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "ip protocol value overflows");
  return new CLumoFWProtocol(true, uint16_t(number), true, negate);
}

// The false passed as third argument sets this apart from the IP protocols above, which pass true;
// the same number means different things in the two cases.
CLumoFWProtocol* EtherTypeByNumber(int64_t number, bool negate) {
  if (uint64_t(number) > kEtherTypeMax) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "ether type value overflows");
  return new CLumoFWProtocol(true, uint16_t(number), false, negate);
}

uint16_t CheckedPort(int64_t number) {
  if (number < 0 || uint64_t(number) > kPortMax)
    Fail(kStatusInvalidPort, kMessageShort, "TCP/UDP port number (%d) is invalid", int32_t(number));
  return uint16_t(number);
}

// Both ends are checked before their order, so a bad number is reported by CheckedPort. Equal
// ports are refused as well: 80 to 80 is no range, and that refusal leaves the parse unreported.
void CheckPortRange(int32_t low, int32_t high) {
  CheckedPort(low);
  CheckedPort(high);
  if (low >= high) throw CEscaped(FW_STATUS_PARSING, "invalid port range");
}

CLumoFWProtocolSpecList* OneMatchList(CLumoFWProtocolSpec* match) {
  // Held while the list is allocated, so the match is freed if that throws.
  auto held = Own(match);
  auto list = std::make_unique<CLumoFWProtocolSpecList>(0);
  list->addSpec(held.release());
  return list.release();
}

CLumoFWProtocolSpec* DscpFromText(const char* text) {
  long value = 0;
  if (!Str2Long(text, 16, &value)) throw CEscaped(kStatusBadDscp, "bad dscp markings");
  return new CLumoFWProtocolSpecDSCP(uint8_t(value));
}

CLumoFWProtocolSpec* TcpOptions(const char* text, bool negate) {
  // The length leaves out the terminator: the options are passed as counted bytes.
  return new CLumoFWProtocolSpecTCPOptions(0, reinterpret_cast<const uint8_t*>(text), unsigned(strlen(text)), negate);
}

CLumoFWProtocolSpec* IcmpType(int64_t type, bool negate) {
  if (uint64_t(type) > kByteMax) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "icmp type overflows");
  return new CLumoFWProtocolSpecICMPType(0, uint8_t(type), negate);
}

CLumoFWProtocolSpec* IcmpTypeCode(int32_t type, int32_t code, bool negate) {
  // Type goes first, so it is the one named when both are out of range. A value of -1 becomes
  // 4294967295 and is refused.
  if (uint32_t(type) > kByteMax) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "icmp type overflows");
  if (uint32_t(code) > kByteMax) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "icmp code overflows");
  return new CLumoFWProtocolSpecICMPType(0, uint8_t(type), uint8_t(code), negate);
}

uint16_t TcpFlagNumber(int64_t number) {
  // 511 is 0x1FF, nine bits, so any combination of nine flags passes and 512 is refused.
  if (uint64_t(number) > kTcpFlagsMax) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "TCP flag value overflows");
  return uint16_t(number);
}

}  // namespace LumoFirewall
