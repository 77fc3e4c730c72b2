// Patches of one rule as clients send them, applied as a transaction's run
// of patches (PatchRun: one decode, list index, marked removals) and one by
// one (decode, patch, encode each time): both must stop at the same patch
// with the same status, or end with the same bytes. Input: chunks of a
// length byte and that many bytes; the first is the stored rule, then each
// patch is a value chunk and an operation chunk.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/logger.h"
#include "store/server/patch.h"
#include "store/server/schema.h"

namespace {

using namespace ozn::velkdb;

constexpr char kRule[] = "talvor.ozn.readtest.RuleMsg";
constexpr char kRuleOp[] = "talvor.ozn.readtest.RuleOpMsg";

const Schema& RuleSchema() {
  static const Schema* schema = [] {
    ozn::Logger::logLevel = ozn::OZN_FATAL;
    return new Schema(OZN_STORE_READ_SET, "talvor.ozn.readtest");
  }();
  return *schema;
}

std::vector<std::string> Chunks(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < size) {
    const size_t n = data[at++];
    const size_t take = n < size - at ? n : size - at;
    out.emplace_back(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }
  return out;
}

// Where a way of applying stopped (the patch index, or the count when all
// applied), why, and the bytes it ended with.
struct End {
  size_t at = 0;
  std::string why;
  std::string body;
};

bool Empty(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  return fields.empty() && m.GetReflection()->GetUnknownFields(m).empty();
}

// The patch's value and operation message, or why they do not decode.
bool Decode(const std::vector<std::string>& chunks, size_t k, std::unique_ptr<Message>& value,
            std::unique_ptr<Message>& op) {
  value = RuleSchema().ParseMessage(kRule, chunks[1 + 2 * k]);
  op = RuleSchema().ParseMessage(kRuleOp, chunks[2 + 2 * k]);
  return value && op;
}

End OneByOne(const std::vector<std::string>& chunks, size_t patches) {
  End end;
  end.body = chunks[0];
  for (; end.at < patches; ++end.at) {
    auto object = RuleSchema().ParseMessage(kRule, end.body);
    if (end.at > 0 && end.body.empty()) {
      end.why = "no body";
      return end;
    }
    std::unique_ptr<Message> value, op;
    if (!object || !Decode(chunks, end.at, value, op)) {
      end.why = "undecodable";
      return end;
    }
    Status status = ApplyOpMsg(RuleSchema(), *op, value.get(), object.get(), nullptr, nullptr);
    if (!status.ok()) {
      end.why = status.message;
      return end;
    }
    end.body = object->SerializeAsString();
  }
  return end;
}

End AsRun(const std::vector<std::string>& chunks, size_t patches) {
  End end;
  auto object = RuleSchema().ParseMessage(kRule, chunks[0]);
  if (!object) {
    end.why = "undecodable";
    return end;
  }
  PatchRun run(RuleSchema(), object.get());
  for (; end.at < patches; ++end.at) {
    if (end.at > 0 && Empty(*object)) {
      end.why = "no body";
      return end;
    }
    std::unique_ptr<Message> value, op;
    if (!Decode(chunks, end.at, value, op)) {
      end.why = "undecodable";
      return end;
    }
    Status status = run.Apply(*op, value.get());
    if (!status.ok()) {
      end.why = status.message;
      return end;
    }
  }
  run.Settle();
  end.body = object->SerializeAsString();
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> chunks = Chunks(data, size);
  if (chunks.size() < 3) return 0;
  const size_t patches = (chunks.size() - 1) / 2;
  End one = OneByOne(chunks, patches);
  End run = AsRun(chunks, patches);
  if (one.at != run.at || one.why != run.why) std::abort();
  if (one.why.empty() && one.body != run.body) std::abort();
  return 0;
}
