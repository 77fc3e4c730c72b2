/*
 * Renders protobuf messages as indented text through reflection, so it needs none of their
 * generated classes. FormatInto and FormatField call each other down the tree of nested messages,
 * one depth further each time, and FormatScalar prints the leaves. FormatInto looks at a message's
 * full type name first and hands address messages to FormatIpMessage or FormatMacMessage instead
 * of listing their fields. No state is kept between calls.
 */
#include "agents/config/store/message_format.h"

#include <arpa/inet.h>

#include <cstdio>
#include <limits>
#include <sstream>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace CfgAgent {

namespace pb = google::protobuf;

namespace {

// Compares full names, package included, so a message with the same short name in another package
// gets the generic rendering.
bool IsIpType(const std::string& name) {
  return name == "talvor.ozn.IpAddressMsg" || name == "talvor.ozn.velkdb.IpAddressMsg" ||
         name == "talvor.ozn.velkdb.IpPrefixMsg";
}

bool IsMacType(const std::string& name) {
  return name == "talvor.ozn.MacAddressMsg" || name == "talvor.ozn.velkdb.MacAddressMsg";
}

void AppendHexBytes(const std::string& bytes, std::ostream& out) {
  char pair[4];
  // The unsigned loop variable keeps a byte such as 0xff from being sign-extended and printed as
  // ffffffff. Each byte takes two digits, a space and the terminator, which fills pair exactly.
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x ", c);
    out << pair;
  }
}

// Reflection needs the getter that matches both the field's C++ type and whether it repeats; a
// wrong one is a fatal error in protobuf. The index counts only for repeated fields.
void FormatScalar(const pb::Message& msg, const pb::FieldDescriptor* field, int index, std::ostream& out) {
  const pb::Reflection* r = msg.GetReflection();
  const bool rep = field->is_repeated();
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      out << (rep ? r->GetRepeatedDouble(msg, field, index) : r->GetDouble(msg, field));
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      out << static_cast<double>(rep ? r->GetRepeatedFloat(msg, field, index) : r->GetFloat(msg, field));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      out << (rep ? r->GetRepeatedInt32(msg, field, index) : r->GetInt32(msg, field));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      out << (rep ? r->GetRepeatedInt64(msg, field, index) : r->GetInt64(msg, field));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      out << (rep ? r->GetRepeatedUInt32(msg, field, index) : r->GetUInt32(msg, field));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      out << (rep ? r->GetRepeatedUInt64(msg, field, index) : r->GetUInt64(msg, field));
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out << ((rep ? r->GetRepeatedBool(msg, field, index) : r->GetBool(msg, field)) ? "1" : "0");
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      out << (rep ? r->GetRepeatedEnum(msg, field, index) : r->GetEnum(msg, field))->name();
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may build the string in scratch and return a reference to it, so scratch has to
      // live as long as s.
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(msg, field, index, &scratch) : r->GetStringReference(msg, field, &scratch);
      // Text and bytes fields share one C++ type, so the declared type decides; raw bytes would
      // put unprintable characters into the log.
      if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
        AppendHexBytes(s, out);
      } else {
        out << s;
      }
      break;
    }
    // FormatField recurses into messages itself, so none reaches this case.
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
}

void FormatInto(const pb::Message& msg, uint32_t width, uint32_t depth, std::ostream& out);

void FormatField(const pb::Message& msg, const pb::FieldDescriptor* field, int index, uint32_t width, uint32_t depth,
                 std::ostream& out) {
  AppendIndent(width, depth, out);
  out << field->name();
  if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    const pb::Reflection* r = msg.GetReflection();
    const pb::Message& nested =
        field->is_repeated() ? r->GetRepeatedMessage(msg, field, index) : r->GetMessage(msg, field);
    out << " {\n";
    // The closing brace goes back to this field's own depth. With width 2 and depth 1 the braces'
    // lines start at column 2 and the nested fields at column 4.
    FormatInto(nested, width, depth + 1, out);
    AppendIndent(width, depth, out);
    out << "}\n";
    return;
  }
  out << ": ";
  FormatScalar(msg, field, index, out);
  out << "\n";
}

void FormatInto(const pb::Message& msg, uint32_t width, uint32_t depth, std::ostream& out) {
  const std::string& name = msg.GetDescriptor()->full_name();
  if (IsIpType(name)) {
    // The address text comes back as whole lines already indented for this depth, so it is written
    // as it is.
    out << FormatIpMessage(msg, name, width, depth);
    return;
  }
  if (IsMacType(name)) {
    out << FormatMacMessage(msg, name, width, depth);
    return;
  }
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields leaves out unset fields, and also fields without presence tracking that hold their
  // default value, so a missing line can mean zero.
  msg.GetReflection()->ListFields(msg, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->is_repeated()) {
      const int n = msg.GetReflection()->FieldSize(msg, field);
      for (int i = 0; i < n; ++i) FormatField(msg, field, i, width, depth, out);
    } else {
      FormatField(msg, field, 0, width, depth, out);
    }
  }
}

}  // namespace

std::string PBOpTypeToString(uint32_t op) {
  // The position is the operation's number, so 7 gives SET; a name inserted in the middle would
  // relabel all those after it.
  static const char* const names[] = {"INVALID", "SELECT",    "EQUALS", "CONTAINS_ONE", "CONTAINS_ALL",
                                      "IS_PRESENT", "NOT_EQUALS", "SET",    "CLEAR",        "INSERT",
                                      "APPEND",  "REMOVE",    "UPDATE"};
  if (op < sizeof names / sizeof names[0]) return names[op];
  return "UNKNOWN (Put more into PBOpTypeToString)";
}

void AppendIndent(uint32_t width, uint32_t depth, std::ostream& out) {
  // Multiplied in 64 bits because 65536 x 65536 would wrap to 0 in 32; here the product exceeds
  // the limit and nothing is written.
  const uint64_t n = static_cast<uint64_t>(width) * depth;
  if (n > std::numeric_limits<uint32_t>::max()) return;
  for (uint64_t i = 0; i < n; ++i) out.put(' ');
}

std::string FormatProtoMessage(const pb::Message& msg, uint32_t width, uint32_t depth) {
  std::ostringstream out;
  FormatInto(msg, width, depth, out);
  return out.str();
}

// Fields are looked up by name, and one that the type lacks or the message leaves unset is
// skipped. With none set the result is empty.
std::string FormatIpMessage(const pb::Message& msg, const std::string& typeName, uint32_t width, uint32_t depth) {
  if (!IsIpType(typeName)) return "";
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  std::ostringstream out;
  if (typeName == "talvor.ozn.velkdb.IpPrefixMsg") {
    const pb::FieldDescriptor* length = d->FindFieldByName("prefix_length");
    if (length != nullptr && r->HasField(msg, length)) {
      AppendIndent(width, depth, out);
      out << "prefix_length: " << r->GetUInt32(msg, length) << "\n";
    }
  }
  const pb::FieldDescriptor* v4 = d->FindFieldByName("ipv4");
  if (v4 != nullptr && r->HasField(msg, v4)) {
    const uint32_t a = r->GetUInt32(msg, v4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    AppendIndent(width, depth, out);
    out << "ipv4: " << text << "\n";
  }
  const pb::FieldDescriptor* v6 = d->FindFieldByName("ipv6");
  if (v6 != nullptr && r->HasField(msg, v6)) {
    std::string scratch;
    const std::string& bytes = r->GetStringReference(msg, v6, &scratch);
    AppendIndent(width, depth, out);
    out << "ipv6: ";
    char text[INET6_ADDRSTRLEN];
    // inet_ntop reads 16 bytes whatever the string holds, so the length is tested first to keep it
    // from reading past the end.
    if (bytes.size() == 16 && ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) != nullptr) {
      out << text;
    } else {
      AppendHexBytes(bytes, out);  // not an address: its bytes as they are
    }
    out << "\n";
  }
  return out.str();
}

std::string FormatMacMessage(const pb::Message& msg, const std::string& typeName, uint32_t width, uint32_t depth) {
  if (!IsMacType(typeName)) return "";
  const pb::FieldDescriptor* mac = msg.GetDescriptor()->FindFieldByName("mac");
  const pb::Reflection* r = msg.GetReflection();
  if (mac == nullptr || !r->HasField(msg, mac)) return "";
  const uint64_t v = r->GetUInt64(msg, mac);
  char text[18];
  // Six pairs and five colons make 17 characters plus the terminator. For 0xa1b2c3d4e5f6 the shift
  // by 40 leaves a1, and the masks drop bits 48 and up. The casts are needed because the format
  // expects unsigned int, not a 64-bit value.
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>((v >> 40) & 0xff),
                static_cast<unsigned>((v >> 32) & 0xff), static_cast<unsigned>((v >> 24) & 0xff),
                static_cast<unsigned>((v >> 16) & 0xff), static_cast<unsigned>((v >> 8) & 0xff),
                static_cast<unsigned>(v & 0xff));
  std::ostringstream out;
  AppendIndent(width, depth, out);
  out << "mac: " << text << "\n";
  return out.str();
}

}  // namespace CfgAgent
