// What the packet-filter library asks of the service for each filter: its
// context made and unmade, its state saved and restored, its ioctls
// answered and its configuration followed.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filter_callbacks.h"
#include "pktfiluser/filter_map.h"

namespace {

// A notice of the vendor's template ids: type word, payload length, then two
// 64-byte texts.
constexpr uint32_t kTemplateNotice = 2;
constexpr uint32_t kTemplatePayload = 128;
constexpr uint32_t kTemplateNoticeLen = 8 + kTemplatePayload;
constexpr uint32_t kIoctlWordsLen = 8;
constexpr uint32_t kTemplateIdAt = 8, kVendorIdAt = 72;

// Copies the four bytes out in host byte order, because p carries no alignment promise. The caller
// must have checked that at + 4 lies within the data.
uint32_t Word(const uint8_t* p, uint32_t at) {
  uint32_t w;
  std::memcpy(&w, p + at, sizeof w);
  return w;
}

// A missing or full list leaves the context out of both the list and the map, with its sequence
// still 0 from calloc. The counter is raised before it is stored, so the first listed context gets
// 1.
void List(PktfilUserFilter* c) {
  if (filterList == nullptr || filterListCount >= PKTFILUSER_LIST_MAX) return;
  filterList[filterListCount++] = c;
  if (fmap != nullptr) fmap->insertFilter(pktfiluser::KeyOf(c), c);
  c->sequence = ++filterCount;
}

// Fills the gap with the last entry, so the list stays dense but loses its order: removing A from
// [A, B, C] leaves [C, B]. Removing the last entry just clears its own slot.
void Unlist(PktfilUserFilter* c) {
  for (uint32_t i = 0; filterList != nullptr && i < filterListCount; ++i) {
    if (filterList[i] != c) continue;
    filterList[i] = filterList[--filterListCount];
    filterList[filterListCount] = nullptr;
    break;
  }
  // Runs whether or not the list held the context, since erasing an absent key does nothing.
  if (fmap != nullptr) fmap->removeFilter(pktfiluser::KeyOf(c));
}

// False when the notice is malformed and gets no reply.
bool ShowTemplateNotice(const uint8_t* p, uint32_t n) {
  // With 136 bytes present, the texts at 8 and 72 (64 bytes each) both end inside the payload.
  if (n < kTemplateNoticeLen) return false;
  if (Word(p, 4) != kTemplatePayload) {
    std::fprintf(stderr, "Pelix msg Payload len is incorrect.\n");
    return false;
  }
  // The .64 precision bounds the read, so a text that fills its field needs no terminating zero.
  std::printf("Notification: Vendor template id is %.64s\n", reinterpret_cast<const char*>(p + kTemplateIdAt));
  std::printf("Notification: Vendor provided template id is %.64s\n",
              reinterpret_cast<const char*>(p + kVendorIdAt));
  return true;
}

}  // namespace

namespace pktfiluser {

// Makes the context that the library hands back as priv in later callbacks. A filter without a
// name is refused, and on either error *priv is left untouched.
Pktfil_Status CreateFilter(PktfilFilter* filter, void** priv, PktfilDevice* device) {
  auto* c = static_cast<PktfilUserFilter*>(std::calloc(1, sizeof(PktfilUserFilter)));
  if (c == nullptr) return PKTFIL_ERROR;
  Pktfil_GetName(filter, c->name, sizeof c->name);
  if (c->name[0] == '\0') {
    std::free(c);
    return PKTFIL_ERROR;
  }
  c->tag = PKTFILUSER_TAG;
  c->filter = filter;
  c->device = device;
  *priv = c;
  // Comes before List, so the endpoint type, UUID and vNIC index have been asked for before
  // another thread can find the context by key.
  UpdateFilterConfiguration(c);
  List(c);
  return PKTFIL_OK;
}

// Unlists before freeing, so neither the list nor the map is left holding a pointer to released
// memory.
Pktfil_Status DestroyFilter(void* priv) {
  auto* c = static_cast<PktfilUserFilter*>(priv);
  Unlist(c);
  std::free(c);
  return PKTFIL_OK;
}

// Announces that there is nothing to save. SaveState accepts that same length of 0 and writes
// nothing.
Pktfil_Status SavedStateLength(void*, uint32_t* length) {
  *length = 0;
  return PKTFIL_OK;
}

// On input *length is the room in the buffer and on return the bytes written. Room for 1 to 16
// bytes is an error, since the state is never cut short.
Pktfil_Status SaveState(void* priv, void* buffer, uint32_t* length) {
  if (*length == 0) return PKTFIL_OK;
  if (*length < PKTFILUSER_STATE_LEN) return PKTFIL_ERROR;
  std::memcpy(buffer, static_cast<PktfilUserFilter*>(priv)->state, PKTFILUSER_STATE_LEN);
  *length = PKTFILUSER_STATE_LEN;
  return PKTFIL_OK;
}

// Takes the block only at its exact size, so state is replaced whole or not at all.
Pktfil_Status RestoreState(void* priv, const void* data, uint32_t length) {
  if (length != PKTFILUSER_STATE_LEN) return PKTFIL_ERROR;
  std::memcpy(static_cast<PktfilUserFilter*>(priv)->state, data, PKTFILUSER_STATE_LEN);
  return PKTFIL_OK;
}

// Answers a request with its own bytes, upper-cased unless the first byte is zero. Requests too
// short for the two leading words are ignored, which also guarantees that reply[0] exists.
void FilterIoctl(void* priv, uint16_t msgId, const void* data, uint32_t length, PktfilDevice* device) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (length < kIoctlWordsLen) return;
  if (Word(p, 0) == kTemplateNotice && !ShowTemplateNotice(p, length)) return;
  // Message id 0 gets no answer, but the test comes late enough that a template notice sent with
  // it is still printed.
  if (msgId == 0) return;
  // The request's bytes are the library's: the answer is a copy.
  std::vector<uint8_t> reply(p, p + length);
  // Only the first byte decides: "abc" goes back as "ABC", while a request starting with a zero
  // byte goes back unchanged. The bytes are unsigned, which keeps every value within what toupper
  // accepts.
  if (reply[0] != 0)
    for (uint8_t& b : reply) b = uint8_t(std::toupper(b));
  Pktfil_SendFilterIoctlReply(static_cast<PktfilUserFilter*>(priv)->filter, msgId, reply.data(), reply.size(),
                              device);
}

// Unlike FilterIoctl, sends the request back as it came, with no check of length or id.
void SlowPathIoctl(uint16_t msgId, const void* data, uint32_t length, PktfilDevice* device) {
  Pktfil_SendSlowPathIoctlReply(msgId, data, length, device);
}

void ConfigChanged(void* priv) { UpdateFilterConfiguration(static_cast<PktfilUserFilter*>(priv)); }

// Each DestroyFilter shortens the list by one and moves the last entry into slot 0, so slot 0 is
// the right one to take until the count reaches 0. Stepping an index forward would skip the moved
// entries.
void DropContexts() {
  while (filterList != nullptr && filterListCount > 0) DestroyFilter(filterList[0]);
}

}  // namespace pktfiluser

extern "C" {

FilterMap* fmap = nullptr;
// While this is null, List adds nothing and LookupFilter finds nothing. The first filterListCount
// entries are the ones in use.
PktfilUserFilter** filterList = nullptr;
uint32_t filterListCount = 0;
// Not lowered when a filter goes, so a sequence number is not given out twice.
uint64_t filterCount = 0;

// Scans the list for the first context matching both values. The comparison stops at the field's
// 128 bytes, so a UUID that fills the field is still compared within bounds.
PktfilUserFilter* LookupFilter(const char* uuid, uint32_t vnicIndex) {
  for (uint32_t i = 0; filterList != nullptr && i < filterListCount; ++i) {
    PktfilUserFilter* c = filterList[i];
    if (c->vnicIndex == vnicIndex && std::strncmp(c->vmUuid, uuid, PKTFILUSER_UUID_LEN) == 0) return c;
  }
  return nullptr;
}

// What a getter refuses stays as it was; a vNIC index for an endpoint that
// is no vNIC is none.
void UpdateFilterConfiguration(PktfilUserFilter* c) {
  uint32_t type = 0;
  if (Pktfil_GetEndPointType(c->filter, &type) == PKTFIL_OK) c->endpointType = type;
  // The getter writes to a local buffer, so a refused call cannot disturb the UUID already in the
  // context.
  char uuid[PKTFILUSER_UUID_LEN];
  const Pktfil_Status st = Pktfil_GetDrammUuid(c->filter, uuid, sizeof uuid);
  if (st == PKTFIL_OK || st == PKTFIL_BUFFER_TOO_SMALL) std::memcpy(c->vmUuid, uuid, sizeof uuid);
  uint32_t vnic = PKTFILUSER_NO_VNIC;
  const Pktfil_Status vs = Pktfil_GetVnicIndex(c->filter, &vnic);
  if (vs == PKTFIL_OK || vs == PKTFIL_NOT_SUPPORTED) c->vnicIndex = vnic;
}

}  // extern "C"
