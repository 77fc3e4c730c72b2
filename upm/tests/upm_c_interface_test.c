/* The profile library seen from C: updates are encoded by hand in the wire
 * format and fed through the C interface; the callback checks the records. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "upm/upm.h"

static int failures = 0;
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

/* A growing byte buffer with the few wire-format writers we need. */
typedef struct {
  uint8_t data[512];
  size_t len;
} Bytes;

static void Varint(Bytes* b, uint64_t v) {
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    b->data[b->len++] = byte | (v ? 0x80 : 0);
  } while (v);
}
static void Tag(Bytes* b, uint32_t field, uint32_t wire) { Varint(b, ((uint64_t)field << 3) | wire); }
static void Fixed64(Bytes* b, uint32_t field, uint64_t v) {
  int i;
  Tag(b, field, 1);
  for (i = 0; i < 8; ++i) b->data[b->len++] = (uint8_t)(v >> (8 * i));
}
static void Field(Bytes* b, uint32_t field, const Bytes* inner) {
  Tag(b, field, 2);
  Varint(b, inner->len);
  memcpy(b->data + b->len, inner->data, inner->len);
  b->len += inner->len;
}
static void Uint(Bytes* b, uint32_t field, uint64_t v) {
  Tag(b, field, 0);
  Varint(b, v);
}

static void Text(Bytes* b, uint32_t field, const char* text) {
  size_t len = strlen(text);
  Tag(b, field, 2);
  Varint(b, len);
  memcpy(b->data + b->len, text, len);
  b->len += len;
}

static Bytes Uuid(uint64_t n) {
  Bytes b = {{0}, 0};
  Fixed64(&b, 1, 0x1000 + n);
  Fixed64(&b, 2, n);
  return b;
}

/* An object whose field 1 is its UuidMsg id. */
static Bytes WithId(uint64_t n) {
  Bytes b = {{0}, 0};
  Bytes id = Uuid(n);
  Field(&b, 1, &id);
  return b;
}

/* A MonitorUpdateMsg: object type, wrapper with self.op, the value and,
 * for deletions, the same body as the old one. */
static Bytes MonitorUpdate(uint32_t type, const Bytes* value, int clear) {
  Bytes op = {{0}, 0}, self = {{0}, 0}, b = {{0}, 0};
  Uint(&op, 1, clear ? 8 : 7);
  Field(&self, 5001, &op);
  Uint(&b, 1, type);
  Field(&b, 2, &self);
  Field(&b, 3, value);
  if (clear) Field(&b, 4, value);
  return b;
}

static Bytes Profile(uint64_t n, uint64_t port) {
  Bytes b = WithId(n), applied = {{0}, 0}, uuid = Uuid(port);
  Uint(&b, 2, 1); /* IPFIX_SWITCH */
  Uint(&b, 5, 3);
  Field(&applied, 5, &uuid); /* logical_switch_port */
  Field(&b, 6, &applied);
  return b;
}

/* A container of type CONTAINER and an IPFIX profile applied to it. */
static Bytes GroupContainer(uint64_t n) {
  Bytes b = WithId(n);
  Uint(&b, 8, 1);
  return b;
}
static Bytes ContainerProfile(uint64_t n, uint64_t container) {
  Bytes b = WithId(n), applied = {{0}, 0}, uuid = Uuid(container);
  Uint(&b, 2, 1);
  Field(&applied, 1, &uuid);
  Field(&b, 6, &applied);
  return b;
}

static struct {
  int calls;
  uint32_t count;
  int full_sync;
  uint32_t entity_type;
  uint32_t id_len;
  uint8_t id[64];
  uint32_t old_num, new_num;
  int new_null;
  int old_has_applied_to;
} seen;

static void Observer(uint32_t count, UPM_ProfileUpdate** records, bool full_sync) {
  ++seen.calls;
  seen.count = count;
  seen.full_sync = full_sync;
  if (count == 0) {
    CHECK(records == NULL);
    return;
  }
  seen.entity_type = records[0]->entity_type;
  seen.id_len = records[0]->id_len;
  memcpy(seen.id, records[0]->id, records[0]->id_len + (records[0]->entity_type == 3 ? 1 : 0));
  seen.old_num = records[0]->old_profile_num;
  seen.new_num = records[0]->new_profile_num;
  seen.new_null = records[0]->new_profiles == NULL;
  seen.old_has_applied_to = 0;
  if (records[0]->old_profile_num > 0) {
    /* applied_to is field 6, tag byte 0x32; the profile is small enough to scan. */
    uint32_t i;
    for (i = 0; i < records[0]->old_profiles[0].len; ++i) {
      if (records[0]->old_profiles[0].data[i] == 0x32) seen.old_has_applied_to = 1;
    }
  }
}

static void Feed(void* upm, const Bytes* updates, int count, bool full_sync) {
  UPM_Buffer buffers[8];
  int i;
  for (i = 0; i < count; ++i) {
    buffers[i].data = updates[i].data;
    buffers[i].len = (uint32_t)updates[i].len;
  }
  UPM_OnVelkdbMsgUpdate(upm, count, buffers, full_sync);
}

int main(void) {
  const uint32_t ipfix = 1;
  void* upm = UPM_CreateRawUPMService();
  Bytes port, profile, updates[2];
  Bytes expected_id = Uuid(1);
  CHECK(upm != NULL);
  CHECK(UPM_AddProfileMonitor(upm, 1, 1, &ipfix, Observer));
  CHECK(UPM_AddProfileMonitor(upm, 1, 0, &ipfix, Observer)); /* registers nothing */

  /* A full synchronisation with nothing: one call with (0, NULL, true). */
  Feed(upm, NULL, 0, true);
  CHECK(seen.calls == 1 && seen.count == 0 && seen.full_sync);

  /* A port and a profile applied to it: one record, the 18-byte UuidMsg id. */
  port = WithId(1);
  profile = Profile(100, 1);
  updates[0] = MonitorUpdate(2, &port, 0);
  updates[1] = MonitorUpdate(105, &profile, 0);
  Feed(upm, updates, 2, false);
  CHECK(seen.calls == 2 && seen.count == 1 && !seen.full_sync);
  CHECK(seen.entity_type == 1);
  CHECK(seen.id_len == 18 && expected_id.len == 18 && memcmp(seen.id, expected_id.data, 18) == 0);
  CHECK(seen.old_num == 0 && seen.new_num == 1);

  /* The profile goes: old 1 without applied_to, new 0 and no array. */
  updates[0] = MonitorUpdate(105, &profile, 1);
  Feed(upm, updates, 1, false);
  CHECK(seen.calls == 3 && seen.count == 1);
  CHECK(seen.old_num == 1 && seen.new_num == 0 && seen.new_null && !seen.old_has_applied_to);

  UPM_DestroyRawUPMService(upm);

  /* A VM in a container with a profile: its id is the text, zero-terminated,
   * and id_len leaves the zero out. */
  upm = UPM_CreateRawUPMService();
  CHECK(UPM_AddProfileMonitor(upm, 3, 1, &ipfix, Observer));
  {
    Bytes vm = {{0}, 0}, uuid = Uuid(10), container = GroupContainer(10), on_container = ContainerProfile(101, 10);
    Bytes batch[3];
    Text(&vm, 1, "vm-7");
    Field(&vm, 2, &uuid);
    batch[0] = MonitorUpdate(31, &container, 0);
    batch[1] = MonitorUpdate(131, &vm, 0);
    batch[2] = MonitorUpdate(105, &on_container, 0);
    seen.calls = 0;
    Feed(upm, batch, 3, false);
    CHECK(seen.calls == 1 && seen.count == 1 && seen.entity_type == 3);
    CHECK(seen.id_len == 4 && memcmp(seen.id, "vm-7", 5) == 0);
  }
  UPM_DestroyRawUPMService(upm);

  /* An instance that never had a callback is still destroyed. */
  UPM_DestroyRawUPMService(UPM_CreateRawUPMService());
  UPM_OnVelkdbMsgUpdate(NULL, 0, NULL, false);
  CHECK(!UPM_AddProfileMonitor(NULL, 1, 1, &ipfix, Observer));

  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("upm C interface: all checks passed\n");
  return 0;
}
