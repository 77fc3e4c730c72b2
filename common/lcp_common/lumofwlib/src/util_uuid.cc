// UUIDs in their three text forms, container names.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "lumofw/util.h"

namespace {

#define UUID_NORMAL_IN "%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx"
// A blank in the pattern matches any run of white space, none included, and each %2hhx takes at
// most two digits, so the blanks between bytes are optional when reading.
#define UUID_GCXF_IN "%2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx-%2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx"
#define UUID_NORMAL_OUT "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
#define UUID_GCXF_OUT "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x"
#define UUID_ARGS(u) u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]
#define UUID_REFS(u) \
  &u[0], &u[1], &u[2], &u[3], &u[4], &u[5], &u[6], &u[7], &u[8], &u[9], &u[10], &u[11], &u[12], &u[13], &u[14], &u[15]

// snprintf returns the length of the whole text without its NUL, so the test must be strict: a
// dashed UUID has 36 characters and needs n of at least 37.
int Fits(int written, unsigned n) { return written >= 0 && unsigned(written) < n; }

}  // namespace

extern "C" {

int normalstr2uuid(uint8_t* uuid, const char* text) {
  if (uuid == nullptr || text == nullptr) return 0;
  return sscanf(text, UUID_NORMAL_IN, UUID_REFS(uuid)) == 16;
}

int gcxfstr2uuid(uint8_t* uuid, const char* text) {
  if (uuid == nullptr || text == nullptr) return 0;
  return sscanf(text, UUID_GCXF_IN, UUID_REFS(uuid)) == 16;
}

int vnicstr2uuid(uint8_t* uuid, int* index, const char* text) {
  if (uuid == nullptr || index == nullptr || text == nullptr) return 0;
  // sscanf stores bytes before it knows whether the rest matches. The scratch array keeps the
  // caller's uuid and index unchanged unless one of the three patterns matched in full.
  uint8_t u[16];
  int i = 0;
  // Seventeen conversions are sixteen bytes and the index; %3d reads decimal, so ".012" gives 12.
  if (sscanf(text, UUID_NORMAL_IN ".%3d", UUID_REFS(u), &i) == 17 ||
      sscanf(text, UUID_GCXF_IN ":%3d", UUID_REFS(u), &i) == 17 ||
      sscanf(text, UUID_GCXF_IN ".%3d", UUID_REFS(u), &i) == 17) {
    memcpy(uuid, u, 16);
    *index = i;
    return 1;
  }
  return 0;
}

int uuid2normalstr(const uint8_t* uuid, char* out, unsigned n) {
  if (uuid == nullptr || out == nullptr) return 0;
  return Fits(snprintf(out, n, UUID_NORMAL_OUT, UUID_ARGS(uuid)), n);
}

int uuid2gcxfstr(const uint8_t* uuid, char* out, unsigned n) {
  if (uuid == nullptr || out == nullptr) return 0;
  return Fits(snprintf(out, n, UUID_GCXF_OUT, UUID_ARGS(uuid)), n);
}

int uuid2vnicstr(const uint8_t* uuid, int index, char* out, unsigned n) {
  if (uuid == nullptr || out == nullptr) return 0;
  return Fits(snprintf(out, n, UUID_NORMAL_OUT ".%03d", UUID_ARGS(uuid), index), n);
}

int gcxfstr2vnicstr(const char* text, int index, char* out, unsigned n) {
  uint8_t u[16];
  if (!gcxfstr2uuid(u, text)) return 0;
  return uuid2vnicstr(u, index, out, n);
}

int ParseUUIDString(const char* text, uint8_t* uuid, int* index, int* vnic) {
  if (text == nullptr || uuid == nullptr || index == nullptr || vnic == nullptr) return 0;
  *index = 0;
  *vnic = 0;
  int i = 0;
  // The indexed forms must be tried first: the plain patterns stop after the sixteenth byte and
  // would take the same text with its index ignored.
  if (vnicstr2uuid(uuid, &i, text)) {
    *index = i;
    *vnic = 1;
    return 1;
  }
  return gcxfstr2uuid(uuid, text) || normalstr2uuid(uuid, text);
}

int linuxsid2normalstr(const void* payload, char* out, unsigned n) {
  if (payload == nullptr || out == nullptr) return 0;
  const auto* u = static_cast<const uint8_t*>(payload);
  uint32_t number;
  // The number follows the sixteen UUID bytes, in host byte order; memcpy avoids assuming that the
  // payload is aligned.
  memcpy(&number, u + 16, 4);
  return Fits(snprintf(out, n, UUID_NORMAL_OUT ":%u", UUID_ARGS(u), number), n);
}

int normalstr2linuxsid(void* payload, const char* text) {
  if (payload == nullptr || text == nullptr) return 0;
  auto* u = static_cast<uint8_t*>(payload);
  unsigned number = 0;
  if (sscanf(text, UUID_NORMAL_IN ":%u", UUID_REFS(u), &number) != 17) return 0;
  memcpy(u + 16, &number, 4);
  return 1;
}

}  // extern "C"

namespace LumoFirewall {

bool normalizeContainerName(const char* name, char* out) {
  if (name == nullptr || out == nullptr) return false;
  // Names that fit pass unchanged, so only longer ones must hold an indexed UUID. out needs room
  // for FW_ADDRSET_NAME_MAX + 1 bytes.
  if (strlen(name) <= FW_ADDRSET_NAME_MAX) {
    Strncpy(out, name, FW_ADDRSET_NAME_MAX + 1);
    return true;
  }
  char kind = 't';
  if (strncasecmp(name, "ip-", 3) == 0) {
    kind = 'i';
    name += 3;
  } else if (strncasecmp(name, "mac-", 4) == 0) {
    kind = 'm';
    name += 4;
  }
  uint8_t u[16];
  int index = 0;
  // The index is held to 0 to 9, and out is not written on refusal. "ip-42 1f 3a 01 02 03 04 05-06
  // 07 08 09 0a 0b 0c 0d.003" becomes "421f3a0102030405060708090a0b0c0di03"; with ".012" it is
  // refused.
  if (!vnicstr2uuid(u, &index, name) || index < 0 || index > 9) return false;
  snprintf(out, FW_ADDRSET_NAME_MAX + 1, "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%c%02d",
           UUID_ARGS(u), kind, index);
  return true;
}

}  // namespace LumoFirewall
