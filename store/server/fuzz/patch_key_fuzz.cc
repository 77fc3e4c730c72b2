// A patch's object is found from its value's key field alone
// (FieldOccurrences): for every value that decodes whole, the key field's
// occurrences must decode too and give the key the whole value gives.
// Input: a byte choosing the type (a string, integer or 64-bit key; one
// with nested messages), then the value's bytes.
#include <cstdint>
#include <memory>
#include <string>

#include "common/logging/logger.h"
#include "store/server/schema.h"
#include "store/server/write_requests.h"

namespace {

using namespace ozn::velkdb;

const Schema& FixtureSchema() {
  static const Schema* schema = [] {
    ozn::Logger::logLevel = ozn::OZN_FATAL;
    return new Schema(OZN_STORE_FIXTURE_SET, "talvor.ozn.storetest");
  }();
  return *schema;
}

constexpr const char* kTypes[] = {"talvor.ozn.storetest.SwitchMsg", "talvor.ozn.storetest.PortMsg",
                                  "talvor.ozn.storetest.PairMsg", "talvor.ozn.storetest.ShapeMsg"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Schema& schema = FixtureSchema();
  const char* type = kTypes[data[0] % 4];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::unique_ptr<google::protobuf::Message> whole = schema.NewMessage(type);
  const google::protobuf::FieldDescriptor* key = schema.GetKeyField(whole->GetDescriptor());
  std::string only;
  const bool formed = FieldOccurrences(bytes, key->number(), &only);
  if (!whole->ParseFromString(bytes)) return 0;
  if (!formed) __builtin_trap();
  std::unique_ptr<google::protobuf::Message> part = schema.NewMessage(type);
  if (!part->ParseFromString(only)) __builtin_trap();
  const bool has = whole->GetReflection()->HasField(*whole, key);
  if (has != part->GetReflection()->HasField(*part, key)) __builtin_trap();
  if (has && schema.GetObjectKey(*whole) != schema.GetObjectKey(*part)) __builtin_trap();
  return 0;
}
