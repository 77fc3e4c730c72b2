// Security identifiers, times of day, intervals and range-to-prefix covers.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "lumofw/util.h"

extern "C" long bootsec2time(long secs) {
  struct sysinfo info {};
  sysinfo(&info);
  return long(time(nullptr)) - info.uptime + secs;
}

namespace LumoFirewall {

namespace {

std::vector<std::string> Split(const char* text, const char* seps) {
  std::vector<std::string> out;
  std::unique_ptr<char, void (*)(void*)> copy(strdup(text), free);
  if (!copy) return out;
  char* save = nullptr;
  for (char* t = strtok_r(copy.get(), seps, &save); t != nullptr; t = strtok_r(nullptr, seps, &save)) out.push_back(t);
  return out;
}

// Splits at every separator, keeping empty parts.
std::vector<std::string> Fields(const char* text, char sep) {
  std::vector<std::string> out(1);
  for (const char* p = text; *p; ++p) {
    if (*p == sep) out.emplace_back();
    else out.back() += *p;
  }
  return out;
}

bool Append(char* out, unsigned n, size_t* used, const char* field) {
  size_t len = strlen(field);
  if (*used + len + 1 > n) return false;
  memcpy(out + *used, field, len + 1);
  *used += len;
  return true;
}

}  // namespace

bool winsid_str2bin(const char* text, fwattr_sid* sid) {
  if (text == nullptr || sid == nullptr) return false;
  std::vector<std::string> t = Fields(text, '-');
  if (t.size() < 3 || strcasecmp(t[0].c_str(), "S") != 0 || t[1] != "1") return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long authority = strtoull(t[2].c_str(), &end, 10);
  if (errno != 0 || end == t[2].c_str() || *end != '\0' || authority > 0xFFFFFFFFFFFFull) return false;
  if (t.size() - 3 > FW_SID_MAX_SUB) return false;
  fwattr_sid out{};
  for (int i = 0; i < 6; ++i) out.u.win.authority[i] = uint8_t(authority >> (8 * (5 - i)));
  for (size_t i = 3; i < t.size(); ++i) {
    errno = 0;
    unsigned long v = strtoul(t[i].c_str(), &end, 10);
    if (errno != 0 || end == t[i].c_str() || *end != '\0') return false;
    out.u.win.sub[i - 3] = uint32_t(v);
  }
  out.kind = FW_SID_WINDOWS;
  out.count = uint8_t(t.size() - 3);
  *sid = out;
  return true;
}

bool winsid_bin2str(const fwattr_sid* sid, char* out, unsigned n) {
  if (sid == nullptr || out == nullptr || n == 0) return false;
  memset(out, 0, n);
  if (sid->kind != FW_SID_WINDOWS || sid->count > FW_SID_MAX_SUB) return false;
  unsigned long long authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid->u.win.authority[i];
  char field[32];
  size_t used = 0;
  snprintf(field, sizeof field, "S-1-%lld", authority);
  if (!Append(out, n, &used, field)) return false;
  for (unsigned i = 0; i < sid->count; ++i) {
    snprintf(field, sizeof field, "-%lu", (unsigned long)sid->u.win.sub[i]);
    if (!Append(out, n, &used, field)) return false;
  }
  return true;
}

bool linuxsid_str2bin(const char* text, fwattr_sid* sid) {
  if (text == nullptr || sid == nullptr || strncmp(text, "L-", 2) != 0 || strchr(text, ':') == nullptr) return false;
  fwattr_sid out{};
  if (!normalstr2linuxsid(out.u.lin.uuid, text + 2)) return false;
  out.kind = FW_SID_LINUX;
  out.count = FW_SID_LINUX_LENGTH;
  *sid = out;
  return true;
}

bool linuxsid_bin2str(const fwattr_sid* sid, char* out, unsigned n) {
  if (sid == nullptr || out == nullptr) return false;
  if (sid->kind != FW_SID_LINUX || sid->count != FW_SID_LINUX_LENGTH) return false;
  memset(out, 0, n);
  if (n < 50) return false;
  memcpy(out, "L-", 2);
  return linuxsid2normalstr(sid->u.lin.uuid, out + 2, n - 2);
}

bool sid_str2bin(const char* text, fwattr_sid* sid) {
  if (text == nullptr) return false;
  if (text[0] == 'S') return winsid_str2bin(text, sid);
  if (text[0] == 'L') return linuxsid_str2bin(text, sid);
  return false;
}

bool sid_bin2str(const fwattr_sid* sid, char* out, unsigned n) {
  if (sid == nullptr) return false;
  if (sid->kind == FW_SID_WINDOWS) return winsid_bin2str(sid, out, n);
  if (sid->kind == FW_SID_LINUX) return linuxsid_bin2str(sid, out, n);
  return false;
}

bool timeStrToSecs(const char* text, unsigned long* secs) {
  if (text == nullptr || secs == nullptr) return false;
  struct tm t {};
  if (strptime(text, "%H:%M", &t) == nullptr) return false;
  *secs = (unsigned long)t.tm_hour * 3600 + (unsigned long)t.tm_min * 60;
  return true;
}

std::string secstoTimeStr(unsigned long secs) {
  return std::to_string(secs / 3600) + ":" + std::to_string((secs % 3600) / 60);
}

const char* ConvertIntToDayStr(FWAttrDow day) {
  static const char* const kDays[] = {"SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"};
  return unsigned(day) <= 6 ? kDays[day] : "INVALID";
}

bool attrIvlToStr(const fwattr_intrv& interval, std::string& out) {
  out = secstoTimeStr(interval.start) + "," + secstoTimeStr(interval.end);
  if (interval.dow != FW_DOW_NONE) out += std::string(",") + ConvertIntToDayStr(FWAttrDow(interval.dow));
  return true;
}

bool strToAttrIvl(const char* text, fwattr_intrv& interval) {
  if (text == nullptr) return false;
  std::vector<std::string> t = Split(text, ",");
  if (t.size() < 2 || t.size() > 3) return false;
  unsigned long start = 0, end = 0;
  if (!timeStrToSecs(t[0].c_str(), &start) || !timeStrToSecs(t[1].c_str(), &end)) return false;
  uint32_t day = FW_DOW_NONE;
  if (t.size() == 3) day = uint32_t(std::stoi(t[2]));
  interval.start = start;
  interval.end = end;
  interval.dow = day;
  return true;
}

namespace {

// The largest aligned block starting at `start` that does not pass `end`.
unsigned BlockPrefix(uint64_t start, uint64_t end, unsigned bits) {
  unsigned prefix = bits;
  uint64_t block = 1;
  while (prefix > 0) {
    uint64_t twice = block << 1;
    if (twice == 0) {  // the whole 64-bit space
      if (start == 0 && end == UINT64_MAX) --prefix;
      break;
    }
    if ((start & (twice - 1)) != 0 || start + (twice - 1) > end || start + (twice - 1) < start) break;
    --prefix;
    block = twice;
  }
  return prefix;
}

}  // namespace

bool ipv4range2cidr(in_addr startA, in_addr endA, void* ctx, bool (*callback)(void*, in_addr, unsigned)) {
  uint64_t start = ntohl(startA.s_addr), end = ntohl(endA.s_addr);
  while (start <= end) {
    unsigned prefix = BlockPrefix(start, end, 32);
    uint64_t block = uint64_t(1) << (32 - prefix);
    in_addr net{htonl(uint32_t(start))};
    if (callback != nullptr && !callback(ctx, net, prefix)) return false;
    start += block;
    if (start > 0xFFFFFFFFull) break;
  }
  return true;
}

bool ipv6range2cidr(in6_addr startA, in6_addr endA, void* ctx, bool (*callback)(void*, in6_addr, unsigned)) {
  if (memcmp(startA.s6_addr, endA.s6_addr, 8) != 0) return false;
  uint64_t s, e;
  memcpy(&s, startA.s6_addr + 8, 8);
  memcpy(&e, endA.s6_addr + 8, 8);
  uint64_t start = be64toh(s), end = be64toh(e);
  while (start <= end) {
    unsigned prefix = BlockPrefix(start, end, 64);
    in6_addr net = startA;
    uint64_t low = htobe64(start);
    memcpy(net.s6_addr + 8, &low, 8);
    if (callback != nullptr && !callback(ctx, net, 64 + prefix)) return false;
    if (prefix == 0) break;
    uint64_t next = start + (uint64_t(1) << (64 - prefix));
    if (next < start) break;
    start = next;
  }
  return true;
}

}  // namespace LumoFirewall
