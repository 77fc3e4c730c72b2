// Text forms of stored objects for log lines: fields marked with the redact
// option, and the credentials the schema leaves unmarked (the printer's list,
// common/core/credential_fields.h), show "<redacted>" (strings and bytes) or
// are left out (other kinds).
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace ozn::velkdb {

class Schema;

std::string RedactedText(const google::protobuf::Message& message);
// The body parsed as `type`; "<unparsable>" when it does not parse.
std::string RedactedText(const Schema& schema, const std::string& type, std::string_view body);

}  // namespace ozn::velkdb
