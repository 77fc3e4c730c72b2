#include "mpa/busclient/bson_document.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace OznMpa {

namespace {

constexpr MpaBsonType kTypeTable[] = {
    MPA_BSON_EOO,          // 0x00 end of document
    MPA_BSON_DOUBLE,       // 0x01
    MPA_BSON_STRING,       // 0x02
    MPA_BSON_OBJECT,       // 0x03
    MPA_BSON_UNSUPPORTED,  // 0x04 array
    MPA_BSON_BINARY,       // 0x05
    MPA_BSON_UNSUPPORTED,  // 0x06 undefined
    MPA_BSON_UNSUPPORTED,  // 0x07 ObjectId
    MPA_BSON_BOOL,         // 0x08
    MPA_BSON_UNSUPPORTED,  // 0x09 UTC datetime
    MPA_BSON_UNSUPPORTED,  // 0x0A null
    MPA_BSON_UNSUPPORTED,  // 0x0B regular expression
    MPA_BSON_UNSUPPORTED,  // 0x0C DB pointer
    MPA_BSON_UNSUPPORTED,  // 0x0D code
    MPA_BSON_UNSUPPORTED,  // 0x0E symbol
    MPA_BSON_UNSUPPORTED,  // 0x0F code with scope
    MPA_BSON_INT,          // 0x10
    MPA_BSON_UNSUPPORTED,  // 0x11 timestamp
    MPA_BSON_LONG,         // 0x12
};

bool TooLong(size_t length) { return length > static_cast<size_t>(std::numeric_limits<int>::max()); }

}  // namespace

MpaBsonType MpaBsonTypeOf(int typeByte) {
  if (typeByte < 0 || typeByte >= static_cast<int>(std::size(kTypeTable))) {
    return MPA_BSON_UNSUPPORTED;
  }
  return kTypeTable[typeByte];
}

void BSON::Deleter::operator()(bson* b) const {
  bson_destroy(b);
  delete b;
}

BSON::BSON() : document_(new bson(), Deleter()) {
  bson_init(document_.get());
  if (bson_data(document_.get()) == nullptr) throw std::bad_alloc();
}

BSON::BSON(const uint8_t* data) { InitWithData(data); }

void BSON::InitWithData(const uint8_t* data) {
  if (data == nullptr) throw std::invalid_argument("BSON::BSON(uint8_t *data) NULL data arg");
  bson view;
  bson_init_finished_data(&view, data);
  if (bson_size(&view) <= 0) {
    throw std::invalid_argument("BSON::BSON(uint8_t *data) data arg is not properly formed bson.");
  }
  std::shared_ptr<bson> copy(new bson(), Deleter());
  if (bson_copy(copy.get(), &view) != BSON_OK) throw std::bad_alloc();
  document_ = copy;
}

int BSON::Append(const std::string& key, int32_t value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  return bson_append_int(document_.get(), key.c_str(), value) == BSON_OK ? BSON_RESULT_OK
                                                                          : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, int64_t value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  return bson_append_long(document_.get(), key.c_str(), value) == BSON_OK ? BSON_RESULT_OK
                                                                           : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, double value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  return bson_append_double(document_.get(), key.c_str(), value) == BSON_OK ? BSON_RESULT_OK
                                                                             : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, bool value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  return bson_append_bool(document_.get(), key.c_str(), value) == BSON_OK ? BSON_RESULT_OK
                                                                           : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, const std::string& value) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  if (TooLong(value.size())) return BSON_RESULT_REFUSED;
  return bson_append_string_n(document_.get(), key.c_str(), value.data(),
                              static_cast<int>(value.size())) == BSON_OK
             ? BSON_RESULT_OK
             : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, const uint8_t* data, size_t length) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  if (data == nullptr) return BSON_RESULT_NULL_VALUE;
  if (TooLong(length)) return BSON_RESULT_REFUSED;
  return bson_append_binary(document_.get(), key.c_str(), kBsonBinaryGeneric, data,
                            static_cast<int>(length)) == BSON_OK
             ? BSON_RESULT_OK
             : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, const BSON& document) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  if (!document.IsDone()) return BSON_RESULT_NOT_FINISHED;
  bson view;
  bson_init_data(&view, document.GetData());
  return bson_append_bson(document_.get(), key.c_str(), &view) == BSON_OK ? BSON_RESULT_OK
                                                                          : BSON_RESULT_REFUSED;
}

int BSON::Append(const std::string& key, const bson* document) {
  if (key.empty()) return BSON_RESULT_EMPTY_KEY;
  if (document == nullptr) return BSON_RESULT_NULL_VALUE;
  if (!document->finished) return BSON_RESULT_NOT_FINISHED;
  return bson_append_bson(document_.get(), key.c_str(), document) == BSON_OK
             ? BSON_RESULT_OK
             : BSON_RESULT_REFUSED;
}

int BSON::Done() {
  return bson_finish(document_.get()) == BSON_OK ? BSON_RESULT_OK : BSON_RESULT_REFUSED;
}

bool BSON::IsDone() const { return document_ && document_->finished; }

int BSON::GetSize() const { return bson_size(document_.get()); }

const uint8_t* BSON::GetData() const { return document_ ? bson_data(document_.get()) : nullptr; }

BsonIterator::BsonIterator(const uint8_t* data) { InitWithData(data); }

BsonIterator::BsonIterator(const uint8_t* data, size_t size) { InitWithData(data, size); }

BsonIterator::BsonIterator(const BSON& document) { InitWithData(document.GetData()); }

void BsonIterator::InitWithData(const uint8_t* data) {
  if (data == nullptr) {
    throw std::invalid_argument("ctor BsonIterator::BsonIterator(const uint8_t *data)  NULL data arg.");
  }
  cursor_.reset(bson_iterator_create(), Deleter());
  bson_iterator_from_buffer(cursor_.get(), data);
}

void BsonIterator::InitWithData(const uint8_t* data, size_t size) {
  if (data == nullptr) {
    throw std::invalid_argument("ctor BsonIterator::BsonIterator(const uint8_t *data)  NULL data arg.");
  }
  cursor_.reset(bson_iterator_create(), Deleter());
  bson_iterator_from_buffer_n(cursor_.get(), data, size);
}

MpaBsonType BsonIterator::GetNext() { return MpaBsonTypeOf(bson_iterator_next(cursor_.get())); }

MpaBsonType BsonIterator::GetType() const { return MpaBsonTypeOf(bson_iterator_type(cursor_.get())); }

int BsonIterator::GetTypeByte() const { return bson_iterator_type(cursor_.get()); }

std::string BsonIterator::GetKey() const { return bson_iterator_key(cursor_.get()); }

int BsonIterator::GetKeyValue(std::string& key, int32_t& value) const {
  if (GetType() != MPA_BSON_INT) return BSON_RESULT_WRONG_TYPE;
  key.assign(bson_iterator_key(cursor_.get()));
  value = bson_iterator_int(cursor_.get());
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string& key, int64_t& value) const {
  if (GetType() != MPA_BSON_LONG) return BSON_RESULT_WRONG_TYPE;
  key.assign(bson_iterator_key(cursor_.get()));
  value = bson_iterator_long(cursor_.get());
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string& key, double& value) const {
  if (GetType() != MPA_BSON_DOUBLE) return BSON_RESULT_WRONG_TYPE;
  key.assign(bson_iterator_key(cursor_.get()));
  value = bson_iterator_double(cursor_.get());
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string& key, bool& value) const {
  if (GetType() != MPA_BSON_BOOL) return BSON_RESULT_WRONG_TYPE;
  key.assign(bson_iterator_key(cursor_.get()));
  value = bson_iterator_bool(cursor_.get());
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string& key, const char*& value) const {
  if (GetType() != MPA_BSON_STRING) return BSON_RESULT_WRONG_TYPE;
  key.assign(bson_iterator_key(cursor_.get()));
  value = bson_iterator_string(cursor_.get());
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string& key, bson* value) const {
  if (GetType() != MPA_BSON_OBJECT) return BSON_RESULT_WRONG_TYPE;
  key.assign(bson_iterator_key(cursor_.get()));
  bson_iterator_subobject(cursor_.get(), value);
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string& key, const uint8_t*& data, uint32_t& length) const {
  if (GetType() != MPA_BSON_BINARY) return BSON_RESULT_WRONG_TYPE;
  key.assign(bson_iterator_key(cursor_.get()));
  data = bson_iterator_bin_data(cursor_.get());
  length = bson_iterator_bin_len(cursor_.get());
  return BSON_RESULT_OK;
}

int BsonIterator::GetKeyValue(std::string& key, BSON& value) const {
  if (GetType() != MPA_BSON_OBJECT) return BSON_RESULT_WRONG_TYPE;
  bson view;
  bson_iterator_subobject(cursor_.get(), &view);
  key.assign(bson_iterator_key(cursor_.get()));
  value.InitWithData(bson_data(&view));
  return BSON_RESULT_OK;
}

}  // namespace OznMpa
