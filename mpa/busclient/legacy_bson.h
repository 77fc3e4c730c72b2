// The document calls the message bus was written against (a `bson` object
// built by appends and finished, and a `bson_iterator` cursor over finished
// bytes), kept as one small adapter over the current libbson. Everything
// stays in namespace OznMpa, so no name meets libbson's own.
//
// A document is open after bson_init and takes appends until bson_finish;
// a finished one is a view of bytes (bson_init_finished_data), bytes it owns
// (bson_copy) or its own finished build. Calls return BSON_OK or BSON_ERROR.
// An iterator walks the elements of finished bytes in place and never reads
// past the document's stated length, nor past `size` where one is given; a
// corrupt element ends the walk as the end of the document does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace OznMpa {

enum : int { BSON_OK = 0, BSON_ERROR = -1 };

// Element type bytes as they stand in a document.
enum bson_type : int {
  BSON_EOO = 0x00,
  BSON_DOUBLE = 0x01,
  BSON_STRING = 0x02,
  BSON_OBJECT = 0x03,
  BSON_ARRAY = 0x04,
  BSON_BINDATA = 0x05,
  BSON_UNDEFINED = 0x06,
  BSON_OID = 0x07,
  BSON_BOOL = 0x08,
  BSON_DATE = 0x09,
  BSON_NULL = 0x0A,
  BSON_REGEX = 0x0B,
  BSON_DBREF = 0x0C,
  BSON_CODE = 0x0D,
  BSON_SYMBOL = 0x0E,
  BSON_CODEWSCOPE = 0x0F,
  BSON_INT = 0x10,
  BSON_TIMESTAMP = 0x11,
  BSON_LONG = 0x12,
};

inline constexpr uint8_t kBsonBinaryGeneric = 0x00;

struct bson {
  void* builder = nullptr;       // the open (or finished) build
  uint8_t* owned = nullptr;      // bytes of a copy
  const uint8_t* bytes = nullptr;  // finished bytes, whoever holds them
  bool finished = false;
  int err = 0;                   // non-zero after a failed append
};

// Lives wherever its user puts it (inline in a BsonIterator, so a walk
// allocates nothing); `cursor` holds the library's own iterator, whose size
// and alignment legacy_bson.cc checks against it.
struct bson_iterator {
  alignas(128) unsigned char cursor[128];
  bool valid = false;  // a document to walk was given
  int type = BSON_EOO;
  // The current element's key, taken once per step.
  const char* key = "";
  size_t keyLength = 0;
};

int bson_init(bson* b);
// Room for the library's own build object inside the allocation of whoever
// holds the document; aligned inside, so it needs no aligned allocation.
struct bson_builder_storage {
  unsigned char bytes[2 * 128];
};
// As bson_init, the build kept in `storage`, which must outlive `b` and not
// move.
int bson_init_in(bson* b, bson_builder_storage* storage);
// A finished view of `data` (which must outlive it); its length is read
// from the bytes.
int bson_init_data(bson* b, const uint8_t* data);
int bson_init_finished_data(bson* b, const uint8_t* data);
// A finished copy of `in`'s bytes that `out` owns.
int bson_copy(bson* out, const bson* in);
void bson_destroy(bson* b);
int bson_finish(bson* b);
// The document's length in bytes (its leading 32-bit count once finished).
int bson_size(const bson* b);
const uint8_t* bson_data(const bson* b);

// `keyLength` is the key's length, or -1 to take it up to its zero byte.
int bson_append_int(bson* b, const char* key, int32_t value, int keyLength = -1);
int bson_append_long(bson* b, const char* key, int64_t value, int keyLength = -1);
int bson_append_double(bson* b, const char* key, double value, int keyLength = -1);
int bson_append_bool(bson* b, const char* key, bool value, int keyLength = -1);
int bson_append_string_n(bson* b, const char* key, const char* value, int length, int keyLength = -1);
int bson_append_binary(bson* b, const char* key, uint8_t subtype, const uint8_t* data, int length,
                       int keyLength = -1);
// `sub` must be finished.
int bson_append_bson(bson* b, const char* key, const bson* sub, int keyLength = -1);

bson_iterator* bson_iterator_create();
void bson_iterator_dispose(bson_iterator* it);
// Before the first element of the document at `data`, bounded by its own
// length; bson_iterator_from_buffer_n also by `size` (a document whose own
// length is not `size` yields no element).
void bson_iterator_from_buffer(bson_iterator* it, const uint8_t* data);
void bson_iterator_from_buffer_n(bson_iterator* it, const uint8_t* data, size_t size);
// The next element's type byte, or BSON_EOO at the end or at a corrupt one.
int bson_iterator_next(bson_iterator* it);
inline int bson_iterator_type(const bson_iterator* it) { return it->type; }
inline const char* bson_iterator_key(const bson_iterator* it) { return it->key; }
// The key and, in `length`, its length, without scanning it.
inline const char* bson_iterator_key_n(const bson_iterator* it, size_t* length) {
  *length = it->keyLength;
  return it->key;
}
int32_t bson_iterator_int(const bson_iterator* it);
int64_t bson_iterator_long(const bson_iterator* it);
double bson_iterator_double(const bson_iterator* it);
bool bson_iterator_bool(const bson_iterator* it);
const char* bson_iterator_string(const bson_iterator* it);
// A finished view of the embedded document inside the parent's bytes.
void bson_iterator_subobject(const bson_iterator* it, bson* sub);
const uint8_t* bson_iterator_bin_data(const bson_iterator* it);
uint32_t bson_iterator_bin_len(const bson_iterator* it);
// Both at once; null and 0 unless the element is binary.
void bson_iterator_bin(const bson_iterator* it, const uint8_t** data, uint32_t* length);

}  // namespace OznMpa
