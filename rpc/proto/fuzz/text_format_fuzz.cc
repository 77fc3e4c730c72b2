// The message printer over any wire bytes: the first byte picks the message
// type, the rest is parsed into it (unknown fields included) and printed in
// both forms. The one-line text must stay within a fixed multiple of the
// input; a printer that grows with the square of the nesting would not.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.pb.h>

#include "rpc/proto/text_format.h"
#include "talvor/ozn/core_types.pb.h"
#include "talvor/ozn/messaging/applproxyinfo.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"

namespace {

std::unique_ptr<google::protobuf::Message> NewMessage(uint8_t selector) {
  switch (selector % 4) {
    case 0: return std::make_unique<google::protobuf::FileDescriptorProto>();
    case 1: return std::make_unique<talvor::ozn::messaging::ApplProxyInfoMsg>();
    case 2: return std::make_unique<talvor::ozn::velkdb::KelnopCollectorMsg>();
    default: return std::make_unique<talvor::ozn::UuidMsg>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::unique_ptr<google::protobuf::Message> message = NewMessage(data[0]);
  if (!message->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  const std::string text = ozn::proto::ToString(*message);
  const std::string short_text = ozn::proto::ToShortString(*message);
  if (short_text.size() > 32 * size + 64) std::abort();
  if (text.empty() != short_text.empty()) std::abort();
  return 0;
}
