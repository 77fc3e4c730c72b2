// Text forms of protobuf messages for log records: protobuf's text format,
// with redacted fields masked, address fields in their usual notation and
// UUID messages as one UUID string (see the field display options in
// talvor/ozn/core_field_options.proto).
#pragma once

#include <string>

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

namespace google::protobuf {

class TextFormatOzn {
 public:
  class Printer {
   public:
    Printer() = default;

    // Single-line mode ends each entry with a blank instead of a line feed,
    // opens blocks with " { " and does not indent.
    void SetSingleLineMode(bool single_line_mode) { single_line_mode_ = single_line_mode; }
    bool single_line_mode() const { return single_line_mode_; }

    // Both return false only when the text could not be written out.
    bool Print(const Message& message, io::ZeroCopyOutputStream* output) const;
    bool PrintToString(const Message& message, std::string* output) const;

   private:
    bool single_line_mode_ = false;
  };
};

}  // namespace google::protobuf

namespace ozn::proto {

// Multi-line form; `out` is replaced.
bool ToString(const google::protobuf::Message& message, std::string& out);
std::string ToString(const google::protobuf::Message& message);

// Single-line form without the trailing blank; `out` is replaced.
bool ToShortString(const google::protobuf::Message& message, std::string& out);
std::string ToShortString(const google::protobuf::Message& message);

}  // namespace ozn::proto
