// Table-driven checks of generated messages, by full type name, through the
// generated pool: wire round trips and what absent enumeration fields read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace ozn::schema_testing {

// A fresh instance of the generated message `full_name`; fails the test
// (returning nullptr) when no loaded library registers it.
std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& full_name);

// `hex` parsed (partially: required fields may be missing) as `full_name`
// and encoded again, as spaced lower-case hex; "parse failed" when it does
// not parse.
std::string Reencoded(const std::string& full_name, std::string_view hex);

// The bytes of a message filled by `fill`.
template <typename M>
std::string Encode(std::function<void(M&)> fill) {
  M m;
  fill(m);
  return m.SerializeAsString();
}

struct Golden {
  const char* name;
  std::function<std::string()> encode;
  const char* hex;  // spaced lower-case hex
};

// For each row: `encode` gives exactly `hex`.
void ExpectGoldens(const std::vector<Golden>& rows);

struct AbsentEnumRead {
  const char* message;  // full name
  const char* field;
  int number;           // what the absent field reads
};

// For each row: the field of an empty message is absent and reads `number`.
void ExpectAbsentEnumReads(const std::vector<AbsentEnumRead>& rows);

struct Reparse {
  const char* message;  // full name
  const char* in;       // hex
  const char* out;      // hex written after parsing `in`
  const char* absent;   // a field that must read as absent after the parse, or null
};

// For each row: `in` parsed and written again gives `out` (unknown numbers
// and fields kept, after the known ones), and `absent` stays unset.
void ExpectReparsed(const std::vector<Reparse>& rows);

}  // namespace ozn::schema_testing
