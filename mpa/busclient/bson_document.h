// `BSON` builds one document field by field and hands out its finished
// bytes; `BsonIterator` walks received bytes element by element. Both own
// their library objects; failures are small result codes, construction
// failures exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "mpa/busclient/legacy_bson.h"
#include "mpa/busclient/mpa_exception.h"

namespace OznMpa {

// The element kinds the message bus tells apart.
enum MpaBsonType : int {
  MPA_BSON_EOO = 0,
  MPA_BSON_UNSUPPORTED = 1,
  MPA_BSON_INT = 2,
  MPA_BSON_LONG = 3,
  MPA_BSON_DOUBLE = 4,
  MPA_BSON_BOOL = 5,
  MPA_BSON_BINARY = 6,
  MPA_BSON_STRING = 7,
  MPA_BSON_OBJECT = 8,
};

namespace detail {
inline constexpr MpaBsonType kTypeTable[] = {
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
}  // namespace detail

// From an element type byte; anything outside 0 to 0x12 is unsupported.
inline MpaBsonType MpaBsonTypeOf(int typeByte) {
  if (typeByte < 0 || typeByte >= static_cast<int>(std::size(detail::kTypeTable))) {
    return MPA_BSON_UNSUPPORTED;
  }
  return detail::kTypeTable[typeByte];
}

enum BsonResult : int {
  BSON_RESULT_OK = 0,
  BSON_RESULT_REFUSED = -1,
  BSON_RESULT_NULL_VALUE = -2,
  BSON_RESULT_EMPTY_KEY = -1130,
  BSON_RESULT_WRONG_TYPE = -1131,
  BSON_RESULT_NOT_FINISHED = -1132,
};

class BsonException : public MpaException {
 public:
  explicit BsonException(const char* message) : text_(message) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

class BSON {
 public:
  // An open document; std::bad_alloc when none can be made.
  BSON();
  // A finished copy of the bytes (std::invalid_argument on null or a
  // length of 0 or less).
  explicit BSON(const uint8_t* data);
  virtual ~BSON() = default;

  void InitWithData(const uint8_t* data);

  virtual int Append(const std::string& key, int32_t value);
  virtual int Append(const std::string& key, int64_t value);
  virtual int Append(const std::string& key, double value);
  virtual int Append(const std::string& key, bool value);
  virtual int Append(const std::string& key, const std::string& value);
  virtual int Append(const std::string& key, const uint8_t* data, size_t length);
  virtual int Append(const std::string& key, const BSON& document);
  virtual int Append(const std::string& key, const bson* document);
  // Keeps literals away from the bool overload; the text is not copied
  // first. BSON_RESULT_NULL_VALUE for null.
  int Append(const std::string& key, const char* value);
  virtual int Done();
  virtual bool IsDone() const;
  virtual int GetSize() const;
  virtual const uint8_t* GetData() const;
  // The library object, for the calls that take one.
  const bson* Raw() const { return document_.get(); }

 private:
  std::shared_ptr<bson> document_;
};

class BsonIterator {
 public:
  // Over a document's bytes, which must outlive the iterator; bounded by the
  // document's own length, and by `size` where given.
  explicit BsonIterator(const uint8_t* data);
  BsonIterator(const uint8_t* data, size_t size);
  explicit BsonIterator(const BSON& document);

  void InitWithData(const uint8_t* data);
  void InitWithData(const uint8_t* data, size_t size);

  MpaBsonType GetNext();
  MpaBsonType GetType() const { return MpaBsonTypeOf(bson_iterator_type(&cursor_)); }
  // The raw type byte of the current element, for log lines.
  int GetTypeByte() const { return bson_iterator_type(&cursor_); }
  std::string GetKey() const;
  // The key in the document's bytes, valid as long as they are.
  std::string_view GetKeyView() const { return std::string_view(cursor_.key, cursor_.keyLength); }

  int GetKeyValue(std::string& key, int32_t& value) const;
  int GetKeyValue(std::string& key, int64_t& value) const;
  int GetKeyValue(std::string& key, double& value) const;
  int GetKeyValue(std::string& key, bool& value) const;
  int GetKeyValue(std::string& key, const char*& value) const;
  // A view of the embedded document inside the parent's bytes.
  int GetKeyValue(std::string& key, bson* value) const;
  int GetKeyValue(std::string& key, const uint8_t*& data, uint32_t& length) const;
  // A deep copy of the embedded document.
  int GetKeyValue(std::string& key, BSON& value) const;

  // As above, the key a view into the document's bytes rather than a copy.
  int GetKeyValue(std::string_view& key, int32_t& value) const;
  int GetKeyValue(std::string_view& key, int64_t& value) const;
  int GetKeyValue(std::string_view& key, double& value) const;
  int GetKeyValue(std::string_view& key, bool& value) const;
  int GetKeyValue(std::string_view& key, const char*& value) const;
  int GetKeyValue(std::string_view& key, bson* value) const;
  int GetKeyValue(std::string_view& key, const uint8_t*& data, uint32_t& length) const;

 private:
  bson_iterator cursor_;
};

}  // namespace OznMpa
