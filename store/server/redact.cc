/*
 * Makes one-line text of a message with its marked fields masked. Both RedactedText forms work on
 * a message of their own, a copy or a fresh parse, because Mask edits in place. Mask walks down
 * through the set fields and goes no deeper at a redacted one.
 */
#include "store/server/redact.h"

#include <memory>

#include "common/core/credential_fields.h"
#include "store/server/schema.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace opt = talvor::ozn::velkdb;

namespace {

// The schema's option, and the credentials it leaves unmarked: the same list
// as the RPC printer's.
bool Redacted(const pb::FieldDescriptor* field) {
  const int mode = field->options().GetExtension(opt::redact);
  return mode == opt::REDACT_PART || mode == opt::REDACT_FULL || IsUnmarkedCredential(field->full_name());
}

// True when anything was masked.
bool Mask(pb::Message* message) {
  bool masked = false;
  const pb::Reflection* r = message->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(*message, &fields);
  // The list was taken before the loop, so clearing a field does not disturb the walk. Unset
  // fields are not in it and show no marker.
  for (const pb::FieldDescriptor* f : fields) {
    if (Redacted(f)) {
      masked = true;
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
        // Numbers, flags and submessages cannot hold the marker text. Bytes fields count as
        // strings here.
        r->ClearField(message, f);
      } else if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(*message, f); ++i) r->SetRepeatedString(message, f, i, "<redacted>");
      } else {
        r->SetString(message, f, "<redacted>");
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(*message, f); ++i) masked |= Mask(r->MutableRepeatedMessage(message, f, i));
      } else {
        masked |= Mask(r->MutableMessage(message, f));
      }
    }
  }
  return masked;
}

}  // namespace

std::string RedactedText(const pb::Message& message) {
  std::unique_ptr<pb::Message> copy(message.New());
  copy->CopyFrom(message);
  Mask(copy.get());
  return copy->ShortDebugString();
}

std::string RedactedText(const Schema& schema, const std::string& type, std::string_view body) {
  auto message = schema.NewMessage(type);
  // An unknown type gives the same text as a body that does not parse.
  if (!message || !message->ParseFromArray(body.data(), static_cast<int>(body.size()))) return "<unparsable>";
  Mask(message.get());
  return message->ShortDebugString();
}

}  // namespace ozn::velkdb
