/*
 * Wraps the library's bson calls for building and reading documents. Each Append checks its
 * arguments, passes them to the library and folds the outcome into a result code; Done then
 * finishes the document so that its bytes can be sent or nested in another. A document sits behind
 * a shared pointer, so copying a BSON object gives a second handle on the same bytes. On the
 * reading side GetNext moves one cursor and the getters read whatever element it stands on, the
 * string-key versions going through the view-key ones. Constructors and InitWithData report
 * failure by throwing.
 */
#include "mpa/busclient/bson_document.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace OznMpa {

namespace {

// Guards the casts to int below, since the library takes its lengths as int: 2147483647 still
// passes, while 2147483648 would turn negative.
bool TooLong(size_t length) { return length > static_cast<size_t>(std::numeric_limits<int>::max()); }

// Handing the length on spares libbson a scan of the key.
int KeyLength(const std::string& key) { return TooLong(key.size()) ? -1 : static_cast<int>(key.size()); }

// The library object, the build of an open one and its count in one
// allocation.
std::shared_ptr<bson> MakeDocument(bool open) {
  // The empty constructor matters: with a defaulted one, make_shared would zero the whole builder
  // room for each document.
  struct Owned {
    // The build's room is left as it is: bson_init_in sets it up.
    Owned() {}
    // Runs when the last shared pointer goes, so no BSON method has to release the library object
    // itself.
    ~Owned() { bson_destroy(&document); }
    bson document;
    bson_builder_storage builder;
  };
  auto owned = std::make_shared<Owned>();
  bson* document = &owned->document;
  // With `open` false the document is not set up here, and the caller has to fill it before using
  // it, as InitWithData does with bson_copy.
  if (open && bson_init_in(document, &owned->builder) != BSON_OK) throw std::bad_alloc();
  // An aliasing pointer: it points at the document but keeps the whole Owned block alive, builder
  // room included.
  return std::shared_ptr<bson>(std::move(owned), document);
}

}  // namespace

BSON::BSON() : document_(MakeDocument(true)) {
  if (bson_data(document_.get()) == nullptr) throw std::bad_alloc();
}

BSON::BSON(const uint8_t* data) { InitWithData(data); }

// Replaces whatever the object held with a deep copy, so the caller may release `data` afterwards.
// Other BSON objects that shared the earlier document keep it.
void BSON::InitWithData(const uint8_t* data) {
  if (data == nullptr) throw std::invalid_argument("BSON::BSON(uint8_t *data) NULL data arg");
  bson view;
  // The view only borrows `data`; it serves to read the size and as the source of the copy.
  bson_init_finished_data(&view, data);
  if (bson_size(&view) <= 0) {
    throw std::invalid_argument("BSON::BSON(uint8_t *data) data arg is not properly formed bson.");
  }
  std::shared_ptr<bson> copy = MakeDocument(false);
  if (bson_copy(copy.get(), &view) != BSON_OK) throw std::bad_alloc();
  // Assigned last: a throw above leaves the earlier document in place, and `data` may even point
  // into that document, which lives until this line.
  document_ = copy;
}

// The pattern of all the overloads: an empty key is turned away before the library is called, and
// any failure the library reports becomes BSON_RESULT_REFUSED.
int BSON::Append(const std::string& key, int32_t value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  return bson_append_int(document_.get(), key.c_str(), value, KeyLength(key)) == BSON_OK ? BSON_RESULT_OK
                                                                          : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, int64_t value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  return bson_append_long(document_.get(), key.c_str(), value, KeyLength(key)) == BSON_OK ? BSON_RESULT_OK
                                                                           : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, double value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  return bson_append_double(document_.get(), key.c_str(), value, KeyLength(key)) == BSON_OK ? BSON_RESULT_OK
                                                                             : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, bool value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  return bson_append_bool(document_.get(), key.c_str(), value, KeyLength(key)) == BSON_OK ? BSON_RESULT_OK
                                                                           : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, const std::string& value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  // Checked before the cast to int below. The length comes from the string object, not from a
  // search for a terminating zero.
  if (TooLong(value.size())) return BSON_RESULT_REFUSED;
  return bson_append_string_n(document_.get(), key.c_str(), value.data(),
                              static_cast<int>(value.size()), KeyLength(key)) == BSON_OK
             ? BSON_RESULT_OK
             : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, const char* value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  // Has to come before strlen, which must not be given null.
  if (value == nullptr) return BSON_RESULT_NULL_VALUE;
  const size_t length = std::strlen(value);
  if (TooLong(length)) return BSON_RESULT_REFUSED;
  return bson_append_string_n(document_.get(), key.c_str(), value, static_cast<int>(length),
                              KeyLength(key)) == BSON_OK
             ? BSON_RESULT_OK
             : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, const uint8_t* data, size_t length) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  // Null is refused even with a length of 0, so an empty binary value needs a non-null pointer.
  if (data == nullptr) return BSON_RESULT_NULL_VALUE;
  if (TooLong(length)) return BSON_RESULT_REFUSED;
  return bson_append_binary(document_.get(), key.c_str(), kBsonBinaryGeneric, data,
                            static_cast<int>(length), KeyLength(key)) == BSON_OK
             ? BSON_RESULT_OK
             : BSON_RESULT_REFUSED;
}

// Nests a finished document. Its bytes are reached through a borrowed view, and one still open
// gives BSON_RESULT_NOT_FINISHED, so Done must have been called on it first.
int BSON::Append(const std::string& key, const BSON& document) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  if (!document.IsDone()) return BSON_RESULT_NOT_FINISHED;
  bson view;
  bson_init_data(&view, document.GetData());
  return bson_append_bson(document_.get(), key.c_str(), &view, KeyLength(key)) == BSON_OK ? BSON_RESULT_OK
                                                                          : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, const bson* document) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  // Tested before `finished` is read through the pointer.
  if (document == nullptr) return BSON_RESULT_NULL_VALUE;
  if (!document->finished) return BSON_RESULT_NOT_FINISHED;
  return bson_append_bson(document_.get(), key.c_str(), document, KeyLength(key)) == BSON_OK
             ? BSON_RESULT_OK
             : BSON_RESULT_REFUSED;
}

// Closes the document for good measure of its length and end; until then IsDone is false and the
// document cannot be nested in another.
int BSON::Done() {
  return bson_finish(document_.get()) == BSON_OK ? BSON_RESULT_OK : BSON_RESULT_REFUSED;
}

bool BSON::IsDone() const { return document_ && document_->finished; }

int BSON::GetSize() const { return bson_size(document_.get()); }

const uint8_t* BSON::GetData() const { return document_ ? bson_data(document_.get()) : nullptr; }

BsonIterator::BsonIterator(const uint8_t* data) { InitWithData(data); }

BsonIterator::BsonIterator(const uint8_t* data, size_t size) { InitWithData(data, size); }

// Keeps only the address of the bytes and no share in the document, so the BSON object has to stay
// alive while the iterator is used.
BsonIterator::BsonIterator(const BSON& document) { InitWithData(document.GetData()); }

void BsonIterator::InitWithData(const uint8_t* data) {
  if (data == nullptr) {
    throw std::invalid_argument("ctor BsonIterator::BsonIterator(const uint8_t *data)  NULL data arg.");
  }
  bson_iterator_from_buffer(&cursor_, data);
}

// For received bytes whose count is known: `size` goes to the library as a second bound beside the
// length the document states.
void BsonIterator::InitWithData(const uint8_t* data, size_t size) {
  if (data == nullptr) {
    throw std::invalid_argument("ctor BsonIterator::BsonIterator(const uint8_t *data)  NULL data arg.");
  }
  bson_iterator_from_buffer_n(&cursor_, data, size);
}

// Call it before the first getter and until it returns MPA_BSON_EOO. An unsupported kind is not
// the end: an array (0x04) gives MPA_BSON_UNSUPPORTED and the walk can go on behind it.
MpaBsonType BsonIterator::GetNext() { return MpaBsonTypeOf(bson_iterator_next(&cursor_)); }

std::string BsonIterator::GetKey() const { return std::string(GetKeyView()); }

// The pattern of the view-key getters: the type is compared first, so on a mismatch neither `key`
// nor `value` is touched. Nothing is converted, so an element of type 0x10 read into an int64_t
// gives BSON_RESULT_WRONG_TYPE.
int BsonIterator::GetKeyValue(std::string_view& key, int32_t& value) const {
  if (GetType() != MPA_BSON_INT) return BSON_RESULT_WRONG_TYPE;
  key = GetKeyView();
  value = bson_iterator_int(&cursor_);
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string_view& key, int64_t& value) const {
  if (GetType() != MPA_BSON_LONG) return BSON_RESULT_WRONG_TYPE;
  key = GetKeyView();
  value = bson_iterator_long(&cursor_);
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string_view& key, double& value) const {
  if (GetType() != MPA_BSON_DOUBLE) return BSON_RESULT_WRONG_TYPE;
  key = GetKeyView();
  value = bson_iterator_double(&cursor_);
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string_view& key, bool& value) const {
  if (GetType() != MPA_BSON_BOOL) return BSON_RESULT_WRONG_TYPE;
  key = GetKeyView();
  value = bson_iterator_bool(&cursor_);
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string_view& key, const char*& value) const {
  if (GetType() != MPA_BSON_STRING) return BSON_RESULT_WRONG_TYPE;
  key = GetKeyView();
  // Points into the document's bytes; the caller must not free it or use it after they are gone.
  value = bson_iterator_string(&cursor_);
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string_view& key, bson* value) const {
  if (GetType() != MPA_BSON_OBJECT) return BSON_RESULT_WRONG_TYPE;
  key = GetKeyView();
  bson_iterator_subobject(&cursor_, value);
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string_view& key, const uint8_t*& data, uint32_t& length) const {
  if (GetType() != MPA_BSON_BINARY) return BSON_RESULT_WRONG_TYPE;
  key = GetKeyView();
  // Both outputs are set together, `data` pointing into the document and not at a copy.
  bson_iterator_bin(&cursor_, &data, &length);
  return BSON_RESULT_OK;
}

namespace {

// The copying getters: the view getter, then the key assigned on success.
template <typename... Values>
int WithKeyCopy(const BsonIterator& it, std::string& key, Values&... values) {
  // A string_view argument selects the view-key overloads, which keeps this from calling the
  // string-key getters that call it. On failure the caller's key keeps its old text.
  std::string_view view;
  const int result = it.GetKeyValue(view, values...);
  if (result == BSON_RESULT_OK) key.assign(view);
  return result;
}

}  // namespace

int BsonIterator::GetKeyValue(std::string& key, int32_t& value) const {
  return WithKeyCopy(*this, key, value);
}

int BsonIterator::GetKeyValue(std::string& key, int64_t& value) const {
  return WithKeyCopy(*this, key, value);
}

int BsonIterator::GetKeyValue(std::string& key, double& value) const {
  return WithKeyCopy(*this, key, value);
}

int BsonIterator::GetKeyValue(std::string& key, bool& value) const {
  return WithKeyCopy(*this, key, value);
}

int BsonIterator::GetKeyValue(std::string& key, const char*& value) const {
  return WithKeyCopy(*this, key, value);
}

int BsonIterator::GetKeyValue(std::string& key, bson* value) const {
  return WithKeyCopy(*this, key, value);
}

int BsonIterator::GetKeyValue(std::string& key, const uint8_t*& data, uint32_t& length) const {
  return WithKeyCopy(*this, key, data, length);
}

// Does not go through WithKeyCopy, as no view-key overload takes a BSON.
int BsonIterator::GetKeyValue(std::string& key, BSON& value) const {
  if (GetType() != MPA_BSON_OBJECT) return BSON_RESULT_WRONG_TYPE;
  bson view;
  bson_iterator_subobject(&cursor_, &view);
  key.assign(bson_iterator_key(&cursor_));
  // Copies the embedded bytes, so `value` may outlive the parent document. A failed copy arrives
  // as an exception from InitWithData, not as a result code.
  value.InitWithData(bson_data(&view));
  return BSON_RESULT_OK;
}

}  // namespace OznMpa
