/*
 * Offers a small BSON interface of builders, finished views and iterators on top of libbson. A
 * bson is either open, with a libbson build behind it that appends go to, or finished, with
 * `bytes` pointing at a complete document that is borrowed, owned or still held by the build.
 * bson_finish turns the first into the second, and bson_destroy releases what either holds. An
 * iterator keeps libbson's cursor inside its own storage and must be stepped before a value is
 * read. Many functions share their name with the library's, so the leading :: decides which one is
 * called.
 */
#include "mpa/busclient/legacy_bson.h"

#include <bson/bson.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace OznMpa {

// The cursor is built inside the iterator's byte array, so a libbson whose type outgrows it must
// fail to compile rather than overrun it.
static_assert(sizeof(bson_iter_t) <= sizeof(bson_iterator::cursor));
static_assert(alignof(bson_iter_t) <= alignof(bson_iterator));
// The extra alignment's worth of bytes lets bson_init_in move the start forward to an aligned
// address and still fit.
static_assert(sizeof(bson_t) + alignof(bson_t) <= sizeof(bson_builder_storage::bytes));

namespace {

// The cursor is created by placement new in raw bytes; launder is what makes reaching it through a
// cast pointer valid.
bson_iter_t* Cursor(bson_iterator* it) { return std::launder(reinterpret_cast<bson_iter_t*>(it->cursor)); }
const bson_iter_t* Cursor(const bson_iterator* it) {
  return std::launder(reinterpret_cast<const bson_iter_t*>(it->cursor));
}

bson_t* Builder(const bson* b) { return static_cast<bson_t*>(b->builder); }

int32_t StatedLength(const uint8_t* data) {
  int32_t length = 0;
  std::memcpy(&length, data, sizeof length);
  return static_cast<int32_t>(BSON_UINT32_FROM_LE(static_cast<uint32_t>(length)));
}

// The open build appends go to, or null (and err set) when there is none.
bson_t* Open(bson* b) {
  if (b == nullptr) return nullptr;
  if (b->finished || b->builder == nullptr) {
    // An append after bson_finish is refused, as `bytes` already points into the finished build.
    b->err = 1;
    return nullptr;
  }
  return Builder(b);
}

// A failure stays recorded in err: a later append that succeeds does not clear it.
int Result(bson* b, bool ok) {
  if (ok) return BSON_OK;
  b->err = 1;
  return BSON_ERROR;
}

}  // namespace

// The old content of `b` is overwritten, not freed, so a bson in use must go through bson_destroy
// first.
int bson_init(bson* b) {
  *b = bson{};
  b->builder = ::bson_new();
  return b->builder != nullptr ? BSON_OK : BSON_ERROR;
}

// Avoids the heap for the build itself. `b` then points into `storage`, which must stay in place
// until bson_destroy has run.
int bson_init_in(bson* b, bson_builder_storage* storage) {
  *b = bson{};
  void* at = storage->bytes;
  size_t room = sizeof storage->bytes;
  if (std::align(alignof(bson_t), sizeof(bson_t), at, room) == nullptr) return BSON_ERROR;
  // A build in place is not freed by bson_destroy, only what it grew into.
  bson_t* build = new (at) bson_t;
  ::bson_init(build);
  b->builder = build;
  return BSON_OK;
}

int bson_init_data(bson* b, const uint8_t* data) { return bson_init_finished_data(b, data); }

// Borrows the bytes: nothing is copied or checked, bson_destroy leaves them alone, and they must
// outlive `b`.
int bson_init_finished_data(bson* b, const uint8_t* data) {
  *b = bson{};
  b->bytes = data;
  b->finished = true;
  return BSON_OK;
}

// `out` is reset before `in` is read, so the two must be different objects. An open build can be
// copied too; the copy is a finished document with its own memory.
int bson_copy(bson* out, const bson* in) {
  *out = bson{};
  const int size = bson_size(in);
  const uint8_t* data = bson_data(in);
  if (size <= 0 || data == nullptr) return BSON_ERROR;
  out->owned = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (out->owned == nullptr) return BSON_ERROR;
  std::memcpy(out->owned, data, static_cast<size_t>(size));
  out->bytes = out->owned;
  out->finished = true;
  return BSON_OK;
}

// Frees the build and the owned copy but not borrowed bytes. The reset at the end makes a second
// call do nothing.
void bson_destroy(bson* b) {
  if (b == nullptr) return;
  if (b->builder != nullptr) ::bson_destroy(Builder(b));
  std::free(b->owned);
  *b = bson{};
}

int bson_finish(bson* b) {
  if (b->finished) return BSON_OK;
  if (b->builder == nullptr) return BSON_ERROR;
  // The bytes remain the build's memory, so the build is kept until bson_destroy. libbson holds
  // its document complete after each append, so no closing step is needed.
  b->bytes = ::bson_get_data(Builder(b));
  b->finished = true;
  return BSON_OK;
}

int bson_size(const bson* b) {
  if (b == nullptr) return 0;
  // A finished document gives the length from its own first four bytes, an open one the build's
  // running length.
  if (b->finished && b->bytes != nullptr) return StatedLength(b->bytes);
  if (b->builder != nullptr) return static_cast<int>(Builder(b)->len);
  return 0;
}

const uint8_t* bson_data(const bson* b) {
  if (b == nullptr) return nullptr;
  if (b->bytes != nullptr) return b->bytes;
  return b->builder != nullptr ? ::bson_get_data(Builder(b)) : nullptr;
}

// A keyLength of -1 lets libbson measure the key up to its zero byte; the same holds for the other
// appends.
int bson_append_int(bson* b, const char* key, int32_t value, int keyLength) {
  bson_t* doc = Open(b);
  return doc != nullptr ? Result(b, ::bson_append_int32(doc, key, keyLength, value)) : BSON_ERROR;
}

int bson_append_long(bson* b, const char* key, int64_t value, int keyLength) {
  bson_t* doc = Open(b);
  return doc != nullptr ? Result(b, ::bson_append_int64(doc, key, keyLength, value)) : BSON_ERROR;
}

int bson_append_double(bson* b, const char* key, double value, int keyLength) {
  bson_t* doc = Open(b);
  return doc != nullptr ? Result(b, ::bson_append_double(doc, key, keyLength, value)) : BSON_ERROR;
}

int bson_append_bool(bson* b, const char* key, bool value, int keyLength) {
  bson_t* doc = Open(b);
  return doc != nullptr ? Result(b, ::bson_append_bool(doc, key, keyLength, value)) : BSON_ERROR;
}

int bson_append_string_n(bson* b, const char* key, const char* value, int length, int keyLength) {
  bson_t* doc = Open(b);
  // libbson would take a negative length as a request to measure the string itself, so it is
  // refused here.
  if (doc == nullptr || length < 0) return BSON_ERROR;
  return Result(b, ::bson_append_utf8(doc, key, keyLength, value, length));
}

int bson_append_binary(bson* b, const char* key, uint8_t subtype, const uint8_t* data, int length,
                       int keyLength) {
  bson_t* doc = Open(b);
  // Tested before the cast below, which would turn -1 into 4294967295.
  if (doc == nullptr || length < 0) return BSON_ERROR;
  return Result(b, ::bson_append_binary(doc, key, keyLength, static_cast<bson_subtype_t>(subtype), data,
                                        static_cast<uint32_t>(length)));
}

int bson_append_bson(bson* b, const char* key, const bson* sub, int keyLength) {
  bson_t* doc = Open(b);
  // An open document is not accepted, since it could still grow after being embedded.
  if (doc == nullptr || sub == nullptr || !sub->finished) return BSON_ERROR;
  const int size = bson_size(sub);
  bson_t view;
  // Five bytes, a length and the final zero, make the smallest document. The view only wraps the
  // bytes; the append copies them into the parent.
  if (size < 5 || !::bson_init_static(&view, bson_data(sub), static_cast<size_t>(size))) {
    return Result(b, false);
  }
  return Result(b, ::bson_append_document(doc, key, keyLength, &view));
}

bson_iterator* bson_iterator_create() { return new bson_iterator(); }

void bson_iterator_dispose(bson_iterator* it) { delete it; }

// The size comes from the document itself, so `data` must really hold that many bytes. Where the
// received size is known, bson_iterator_from_buffer_n checks one against the other.
void bson_iterator_from_buffer(bson_iterator* it, const uint8_t* data) {
  const int32_t length = data != nullptr ? StatedLength(data) : 0;
  bson_iterator_from_buffer_n(it, data, length > 0 ? static_cast<size_t>(length) : 0);
}

// Leaves the iterator before the first element, with type BSON_EOO until bson_iterator_next is
// called. The data is not copied and must outlive the iterator.
void bson_iterator_from_buffer_n(bson_iterator* it, const uint8_t* data, size_t size) {
  it->type = BSON_EOO;
  it->key = "";
  it->keyLength = 0;
  // The library checks the stated length against size and the final zero
  // byte.
  bson_iter_t* cursor = new (it->cursor) bson_iter_t();
  it->valid = data != nullptr && size >= 5 && ::bson_iter_init_from_data(cursor, data, size);
}

int bson_iterator_next(bson_iterator* it) {
  // The end of the document and a malformed element look the same to the caller. Clearing `valid`
  // keeps later calls at the end without touching the cursor again.
  if (!it->valid || !::bson_iter_next(Cursor(it))) {
    it->valid = false;
    it->type = BSON_EOO;
    it->key = "";
    it->keyLength = 0;
    return BSON_EOO;
  }
  // A step that succeeded has checked the element: its type, key and the
  // scalar values are read in place instead of through a call each. The
  // value starts (d1) right after the key's zero byte.
  const bson_iter_t* cursor = Cursor(it);
  // Passed on unchanged, so the BSON_ constants tested below must have the library's numbers.
  it->type = static_cast<int>(::bson_iter_type_unsafe(cursor));
  it->key = ::bson_iter_key_unsafe(cursor);
  // Both are offsets into the document: for a first key "app_id" at offset 5 the value starts at
  // 12, and 12 - 5 - 1 gives 6.
  it->keyLength = cursor->d1 - cursor->key - 1;
  return it->type;
}

// The library's unsafe getter does not look at the type, so it is tested first. A 0 can thus mean
// either the value or a mismatch; the type tells them apart. The other scalar getters follow the
// same pattern.
int32_t bson_iterator_int(const bson_iterator* it) {
  return it->type == BSON_INT ? ::bson_iter_int32_unsafe(Cursor(it)) : 0;
}

int64_t bson_iterator_long(const bson_iterator* it) {
  return it->type == BSON_LONG ? ::bson_iter_int64_unsafe(Cursor(it)) : 0;
}

double bson_iterator_double(const bson_iterator* it) {
  return it->type == BSON_DOUBLE ? ::bson_iter_double_unsafe(Cursor(it)) : 0.0;
}

bool bson_iterator_bool(const bson_iterator* it) {
  return it->type == BSON_BOOL && ::bson_iter_bool_unsafe(Cursor(it));
}

// Points into the document, or is null when the element is not a string.
const char* bson_iterator_string(const bson_iterator* it) {
  size_t length = 0;
  return it->type == BSON_STRING ? ::bson_iter_utf8_unsafe(Cursor(it), &length) : nullptr;
}

void bson_iterator_subobject(const bson_iterator* it, bson* sub) {
  *sub = bson{};
  // `sub` is then left empty, with size 0 and null data. Otherwise it is a view into the parent's
  // bytes and owns nothing.
  if (it->type != BSON_OBJECT) return;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  ::bson_iter_document(Cursor(it), &length, &data);
  bson_init_finished_data(sub, data);
}

void bson_iterator_bin(const bson_iterator* it, const uint8_t** data, uint32_t* length) {
  *data = nullptr;
  *length = 0;
  // The outputs are cleared before this test, so a mismatch yields null and 0 rather than what the
  // caller had there.
  if (it->type != BSON_BINDATA) return;
  bson_subtype_t subtype;
  ::bson_iter_binary(Cursor(it), &subtype, length, data);
}

const uint8_t* bson_iterator_bin_data(const bson_iterator* it) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bson_iterator_bin(it, &data, &length);
  return data;
}

uint32_t bson_iterator_bin_len(const bson_iterator* it) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bson_iterator_bin(it, &data, &length);
  return length;
}

}  // namespace OznMpa
