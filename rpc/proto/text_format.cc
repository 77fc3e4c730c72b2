/*
 * Prints a protobuf message as text by walking it with reflection, so it needs no generated code
 * for the type. ToString and ToShortString go through Printer to PrintMessage, which sends set
 * fields to PrintField and then the leftovers to PrintUnknownFields; nested messages come back to
 * PrintMessage. Field options choose the special forms for addresses and decide what is redacted.
 * One Writer is passed down the whole walk and holds the output, the indentation and the choice
 * between lines and a single line.
 */
#include "rpc/proto/text_format.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include "common/core/credential_fields.h"

namespace google::protobuf {
namespace {

// Field options read by number, so that options of schemas this library
// does not link (the store's) are seen as well.
constexpr int kUint32AsOption = 10001;
constexpr int kUint64AsOption = 10002;
constexpr int kBytesAsOption = 10003;
constexpr int kRedactOption = 10004;
constexpr int kStoreRedactOption = 50006;

// The option values that switch a special form on. With another value, or without the option, the
// field prints in its plain form.
constexpr int64_t kUint32AsIpv4 = 2;
constexpr int64_t kUint64AsMacAddress = 2;
constexpr int64_t kBytesAsIpv6 = 2;
constexpr int64_t kRedactFull = 3;

// The option's value whether its extension is known to the process (parsed
// into the options message) or not (left among its unknown fields).
std::optional<int64_t> FieldOptionValue(const FieldDescriptor* field, int number) {
  // Both places are searched, known options first. For example, the store's option 50006 set to 3
  // is found as an unknown varint when no extension for it is linked in.
  const Message& options = field->options();
  const Reflection* reflection = options.GetReflection();
  std::vector<const FieldDescriptor*> set;
  reflection->ListFields(options, &set);
  for (const FieldDescriptor* option : set) {
    // The getters below work on singular fields only, so a repeated option has to be passed over.
    if (option->number() != number || option->is_repeated()) continue;
    switch (option->cpp_type()) {
      case FieldDescriptor::CPPTYPE_ENUM:
        return reflection->GetEnumValue(options, option);
      case FieldDescriptor::CPPTYPE_INT32:
        return reflection->GetInt32(options, option);
      case FieldDescriptor::CPPTYPE_UINT32:
        return reflection->GetUInt32(options, option);
      case FieldDescriptor::CPPTYPE_INT64:
        return reflection->GetInt64(options, option);
      case FieldDescriptor::CPPTYPE_UINT64:
        return static_cast<int64_t>(reflection->GetUInt64(options, option));
      default:
        // An option known under this number but of another type, such as a string, counts as not
        // set.
        return std::nullopt;
    }
  }
  const UnknownFieldSet& unknown = reflection->GetUnknownFields(options);
  // The last occurrence of a singular field wins.
  for (int i = unknown.field_count() - 1; i >= 0; --i) {
    const UnknownField& option = unknown.field(i);
    // Enums and integers are varints on the wire, so another wire type under the same number is
    // not a value this function can return.
    if (option.number() == number && option.type() == UnknownField::TYPE_VARINT) {
      return static_cast<int64_t>(option.varint());
    }
  }
  return std::nullopt;
}

// An option that is not set compares unequal to whatever value is asked for.
bool OptionIs(const FieldDescriptor* field, int number, int64_t value) {
  std::optional<int64_t> set = FieldOptionValue(field, number);
  return set && *set == value;
}

// One match out of three is enough: the two options cover marked fields, and the last check goes
// by the field's full name for those without a mark.
bool IsRedacted(const FieldDescriptor* field) {
  return OptionIs(field, kRedactOption, kRedactFull) ||
         OptionIs(field, kStoreRedactOption, kRedactFull) ||
         ozn::IsUnmarkedCredential(field->full_name());
}

bool IsUuidMessage(const Descriptor* type) {
  return type->full_name() == "talvor.ozn.UuidMsg" ||
         type->full_name() == "talvor.ozn.velkdb.UuidMsg";
}

// The two halves of a UUID message; nullopt when the type does not have the
// expected layout, and the message is then shown field by field.
std::optional<std::string> UuidText(const Message& uuid) {
  const Descriptor* type = uuid.GetDescriptor();
  // The halves are found by number, whatever their names. The type check must come before
  // GetUInt64, which is an error on a field of another type.
  const FieldDescriptor* left = type->FindFieldByNumber(1);
  const FieldDescriptor* right = type->FindFieldByNumber(2);
  if (left == nullptr || right == nullptr || left->is_repeated() || right->is_repeated() ||
      left->cpp_type() != FieldDescriptor::CPPTYPE_UINT64 ||
      right->cpp_type() != FieldDescriptor::CPPTYPE_UINT64) {
    return std::nullopt;
  }
  const Reflection* reflection = uuid.GetReflection();
  uint64_t l = reflection->GetUInt64(uuid, left);
  uint64_t r = reflection->GetUInt64(uuid, right);
  char text[40];
  // The left half gives 8, 4 and 4 digits, the right half 4 and 12, the latter in two pieces.
  // Halves 1 and 2 give 00000000-0000-0001-0000-000000000002: 36 characters, which fit the buffer
  // with the terminator.
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x",
                static_cast<unsigned>(l >> 32), static_cast<unsigned>((l >> 16) & 0xffff),
                static_cast<unsigned>(l & 0xffff), static_cast<unsigned>(r >> 48),
                static_cast<unsigned>((r >> 32) & 0xffff),
                static_cast<unsigned>(r & 0xffffffff));
  return std::string(text);
}

std::string CEscape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Read as unsigned, so that bytes from 0x80 up compare as large values and print as \200 to \377
  // instead of as negative numbers.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Three digits are written even for small values, so a digit that follows cannot be
          // taken as part of the escape: byte 1 and the character 7 give \0017. Five characters
          // hold the backslash, the digits and the terminator.
          char octal[5];
          std::snprintf(octal, sizeof octal, "\\%03o", c);
          out += octal;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Quoted(std::string_view bytes) {
  std::string out = CEscape(bytes);
  out.insert(out.begin(), '"');
  out.push_back('"');
  return out;
}

// Shortest of the two usual precisions that reads back to the same value.
std::string DoubleText(double value) {
  // Handled before the formatting because NaN is unequal to itself and would fail the read-back
  // test, and because printf may spell these values differently.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", DBL_DIG, value);
  // 0.1 reads back from 15 digits and stays 0.1. 1/3 does not, and is printed again with 17
  // digits, enough to identify a double.
  if (std::strtod(text, nullptr) != value) {
    std::snprintf(text, sizeof text, "%.*g", DBL_DIG + 2, value);
  }
  return text;
}

std::string FloatText(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", FLT_DIG, static_cast<double>(value));
  // The text must be read back as a float: 0.1 read as a double differs from 0.1f and would force
  // the long form. 1/3 as a float fails at 6 digits and becomes 0.333333343 at 9.
  if (std::strtof(text, nullptr) != value) {
    std::snprintf(text, sizeof text, "%.*g", FLT_DIG + 3, static_cast<double>(value));
  }
  return text;
}

std::string Ipv4Text(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff,
                (address >> 8) & 0xff, address & 0xff);
  return text;
}

std::string MacText(uint64_t mac) {
  char text[18];
  // The top 16 bits of the value are not looked at; six two-digit octets and five colons fill 17
  // of the 18 characters.
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x",
                static_cast<unsigned>((mac >> 40) & 0xff), static_cast<unsigned>((mac >> 32) & 0xff),
                static_cast<unsigned>((mac >> 24) & 0xff), static_cast<unsigned>((mac >> 16) & 0xff),
                static_cast<unsigned>((mac >> 8) & 0xff), static_cast<unsigned>(mac & 0xff));
  return text;
}

std::string Ipv6Text(std::string_view bytes) {
  // The length has to be checked first, as inet_ntop reads 16 bytes whatever the string holds.
  if (bytes.size() != 16) return "<INVALID> " + Quoted(bytes);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes.data(), text, sizeof text) == nullptr) {
    return "<INVALID> " + Quoted(bytes);
  }
  return text;
}

// Keeps the layout rules in one place, so the printing functions need no knowledge of the mode. It
// appends to the caller's string by reference, which must outlive it.
class Writer {
 public:
  Writer(std::string& out, bool single_line) : out_(out), single_line_(single_line) {}

  void Write(std::string_view text) {
    if (text.empty()) return;
    // Indentation is added with the first piece of a line, two spaces per level, so a name, its
    // colon and its value can be written separately. Empty text returns earlier and leaves the
    // line unstarted.
    if (at_line_start_ && !single_line_) out_.append(2 * indent_, ' ');
    at_line_start_ = false;
    out_ += text;
  }
  void EndEntry() {
    if (single_line_) {
      out_ += ' ';
    } else {
      out_ += '\n';
      at_line_start_ = true;
    }
  }
  void OpenBlock(std::string_view name) {
    Write(name);
    // The single-line form brings its own space after the brace, so EndEntry is skipped there. The
    // level goes up after the header line, which keeps the header at its parent's indentation.
    Write(single_line_ ? " { " : " {");
    if (!single_line_) EndEntry();
    ++indent_;
  }
  void CloseBlock() {
    // Lowered before the brace is written, so that the brace lines up with the header. Calls must
    // pair with OpenBlock.
    --indent_;
    Write("}");
    EndEntry();
  }

 private:
  std::string& out_;
  bool single_line_;
  int indent_ = 0;
  bool at_line_start_ = true;
};

void PrintMessage(const Message& message, Writer& writer);

std::string FieldName(const Message& message, const FieldDescriptor* field) {
  if (field->is_extension()) {
    // Message-set members are named after their type.
    if (message.GetDescriptor()->options().message_set_wire_format() &&
        field->type() == FieldDescriptor::TYPE_MESSAGE && field->is_optional() &&
        field->extension_scope() == field->message_type()) {
      return "[" + field->message_type()->full_name() + "]";
    }
    return "[" + field->full_name() + "]";
  }
  // The field of a group carries the lower-case name; the type keeps the spelling of the schema,
  // as in Grp.
  if (field->type() == FieldDescriptor::TYPE_GROUP) return field->message_type()->name();
  return field->name();
}

// One scalar value; index is -1 for a singular field.
std::string ScalarText(const Message& message, const Reflection* reflection,
                       const FieldDescriptor* field, int index) {
  const bool repeated = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(repeated ? reflection->GetRepeatedInt32(message, field, index)
                                     : reflection->GetInt32(message, field));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(repeated ? reflection->GetRepeatedInt64(message, field, index)
                                     : reflection->GetInt64(message, field));
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t value = repeated ? reflection->GetRepeatedUInt32(message, field, index)
                                : reflection->GetUInt32(message, field);
      // The option belongs to the field, so in a repeated field it applies to every entry.
      if (OptionIs(field, kUint32AsOption, kUint32AsIpv4)) return Ipv4Text(value);
      return std::to_string(value);
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t value = repeated ? reflection->GetRepeatedUInt64(message, field, index)
                                : reflection->GetUInt64(message, field);
      if (OptionIs(field, kUint64AsOption, kUint64AsMacAddress)) return MacText(value);
      return std::to_string(value);
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return DoubleText(repeated ? reflection->GetRepeatedDouble(message, field, index)
                                 : reflection->GetDouble(message, field));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return FloatText(repeated ? reflection->GetRepeatedFloat(message, field, index)
                                : reflection->GetFloat(message, field));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (repeated ? reflection->GetRepeatedBool(message, field, index)
                       : reflection->GetBool(message, field))
                 ? "true"
                 : "false";
    case FieldDescriptor::CPPTYPE_ENUM: {
      int number = repeated ? reflection->GetRepeatedEnumValue(message, field, index)
                            : reflection->GetEnumValue(message, field);
      // A number without a name in the enum is printed as the number.
      const EnumValueDescriptor* value = field->enum_type()->FindValueByNumber(number);
      return value != nullptr ? value->name() : std::to_string(number);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // The returned reference may point into scratch, so scratch has to live until the text is
      // built. Strings and bytes both arrive here.
      std::string scratch;
      const std::string& value =
          repeated ? reflection->GetRepeatedStringReference(message, field, index, &scratch)
                   : reflection->GetStringReference(message, field, &scratch);
      if (OptionIs(field, kBytesAsOption, kBytesAsIpv6)) return Ipv6Text(value);
      return Quoted(value);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return std::string();
}

void PrintField(const Message& message, const Reflection* reflection,
                const FieldDescriptor* field, Writer& writer) {
  const std::string name = FieldName(message, field);
  const bool redacted = IsRedacted(field);
  // ListFields reports a singular field only when it is set, hence exactly one round for it.
  const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
  for (int i = 0; i < count; ++i) {
    const int index = field->is_repeated() ? i : -1;
    // Checked before a value is read, and before the message branch, so a redacted submessage is
    // hidden as a whole.
    if (redacted) {
      writer.Write(name);
      writer.Write(": <REDACTED>");
      writer.EndEntry();
      continue;
    }
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const Message& sub = index >= 0 ? reflection->GetRepeatedMessage(message, field, index)
                                      : reflection->GetMessage(message, field);
      writer.OpenBlock(name);
      std::optional<std::string> uuid;
      // A type with a UUID name but another layout leaves uuid empty and is printed field by field
      // like other messages.
      if (IsUuidMessage(field->message_type())) uuid = UuidText(sub);
      if (uuid) {
        writer.Write(*uuid);
        writer.EndEntry();
      } else {
        PrintMessage(sub, writer);
      }
      writer.CloseBlock();
      continue;
    }
    writer.Write(name);
    writer.Write(": ");
    writer.Write(ScalarText(message, reflection, field, index));
    writer.EndEntry();
  }
}

// Unknown length-delimited fields that read as fields are shown as blocks up
// to this depth, as bytes below it: each level parses its bytes again and
// indents every line below it, so an unbounded depth costs stack and time
// and text in the square of the input.
constexpr int kMaxUnknownDepth = 8;

void PrintUnknownFields(const UnknownFieldSet& fields, Writer& writer, int depth) {
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& field = fields.field(i);
    const std::string number = std::to_string(field.number());
    char hex[24];
    switch (field.type()) {
      case UnknownField::TYPE_VARINT:
        writer.Write(number + ": " + std::to_string(field.varint()));
        writer.EndEntry();
        break;
      case UnknownField::TYPE_FIXED32:
        std::snprintf(hex, sizeof hex, "0x%08" PRIx32, field.fixed32());
        writer.Write(number + ": " + hex);
        writer.EndEntry();
        break;
      case UnknownField::TYPE_FIXED64:
        std::snprintf(hex, sizeof hex, "0x%016" PRIx64, field.fixed64());
        writer.Write(number + ": " + hex);
        writer.EndEntry();
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED: {
        // Shown as a block when the bytes read as fields, else as a string.
        UnknownFieldSet embedded;
        // Empty bytes would parse as a set without fields, so they are excluded to print as "".
        // The depth test comes first and saves the parse once the bound is reached. Bytes 08 01
        // parse and print as a block holding 1: 1.
        if (depth < kMaxUnknownDepth && !field.length_delimited().empty() &&
            embedded.ParseFromString(field.length_delimited())) {
          writer.OpenBlock(number);
          PrintUnknownFields(embedded, writer, depth + 1);
          writer.CloseBlock();
        } else {
          writer.Write(number + ": " + Quoted(field.length_delimited()));
          writer.EndEntry();
        }
        break;
      }
      case UnknownField::TYPE_GROUP:
        writer.OpenBlock(number);
        // A group was already parsed with its parent, so there is nothing to try here, but it
        // counts as a level for the length-delimited fields inside it.
        PrintUnknownFields(field.group(), writer, depth + 1);
        writer.CloseBlock();
        break;
    }
  }
}

void PrintMessage(const Message& message, Writer& writer) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Listed in field-number order, extensions included.
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) PrintField(message, reflection, field, writer);
  // The depth starts at 0 for each known message, however deep that message itself lies.
  PrintUnknownFields(reflection->GetUnknownFields(message), writer, 0);
}

}  // namespace

bool TextFormatOzn::Printer::PrintToString(const Message& message, std::string* output) const {
  // Old content is dropped, so the result holds this message alone.
  output->clear();
  Writer writer(*output, single_line_mode_);
  PrintMessage(message, writer);
  return true;
}

bool TextFormatOzn::Printer::Print(const Message& message,
                                   io::ZeroCopyOutputStream* output) const {
  // The text is completed in memory first and then copied into whatever buffers the stream offers.
  // On failure the earlier buffers have already been filled.
  std::string text;
  PrintToString(message, &text);
  size_t written = 0;
  while (written < text.size()) {
    void* buffer = nullptr;
    int size = 0;
    if (!output->Next(&buffer, &size)) return false;
    // A stream may hand out an empty buffer without being at its end, so the loop asks again.
    if (size <= 0) continue;
    size_t chunk = std::min(static_cast<size_t>(size), text.size() - written);
    std::memcpy(buffer, text.data() + written, chunk);
    written += chunk;
    // Returns the unused tail, which otherwise would count as written. Nine bytes into buffers of
    // eight are copied as 8 and 1, and then 7 are given back.
    if (chunk < static_cast<size_t>(size)) {
      output->BackUp(size - static_cast<int>(chunk));
    }
  }
  return true;
}

}  // namespace google::protobuf

namespace ozn::proto {

bool ToString(const google::protobuf::Message& message, std::string& out) {
  google::protobuf::TextFormatOzn::Printer printer;
  return printer.PrintToString(message, &out);
}

std::string ToString(const google::protobuf::Message& message) {
  std::string out;
  ToString(message, out);
  return out;
}

bool ToShortString(const google::protobuf::Message& message, std::string& out) {
  google::protobuf::TextFormatOzn::Printer printer;
  printer.SetSingleLineMode(true);
  bool ok = printer.PrintToString(message, &out);
  // In single-line mode every entry ends with a space, including the last. The empty check is
  // needed because a message without fields gives no text, and back() requires a character.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return ok;
}

std::string ToShortString(const google::protobuf::Message& message) {
  std::string out;
  ToShortString(message, out);
  return out;
}

}  // namespace ozn::proto
