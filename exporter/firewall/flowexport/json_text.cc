/*
 * Builds JSON by appending to one string, with open_ and afterKey_ deciding where commas go. The
 * caller must pair the Begin and End calls and follow each Key with one value, since nesting is
 * not checked.
 */
#include <cstdio>

#include "flowexport/json_text.h"

// Runs before each value and name is written. A value right after its key takes no comma; for a
// second member the comma comes before its name, because Key itself goes through String.
void JsonText::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!open_.empty()) {
    if (open_.back()) text_ += ',';
    open_.back() = true;
  }
}

JsonText& JsonText::BeginObject() {
  Separate();
  text_ += '{';
  open_.push_back(false);
  return *this;
}

JsonText& JsonText::EndObject() {
  text_ += '}';
  if (!open_.empty()) open_.pop_back();
  return *this;
}

JsonText& JsonText::BeginArray() {
  Separate();
  text_ += '[';
  open_.push_back(false);
  return *this;
}

JsonText& JsonText::EndArray() {
  text_ += ']';
  if (!open_.empty()) open_.pop_back();
  return *this;
}

JsonText& JsonText::Key(std::string_view name) {
  String(name);
  text_ += ':';
  afterKey_ = true;
  return *this;
}

JsonText& JsonText::String(std::string_view value) {
  Separate();
  text_ += '"';
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and taken for control
  // characters.
  for (const unsigned char c : value) {
    switch (c) {
      case '"': text_ += "\\\""; break;
      case '\\': text_ += "\\\\"; break;
      case '\n': text_ += "\\n"; break;
      case '\r': text_ += "\\r"; break;
      case '\t': text_ += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
          text_ += escaped;
        } else {
          text_ += char(c);
        }
    }
  }
  text_ += '"';
  return *this;
}

JsonText& JsonText::Int(int64_t value) {
  Separate();
  text_ += std::to_string(value);
  return *this;
}

JsonText& JsonText::Uint(uint64_t value) {
  Separate();
  text_ += std::to_string(value);
  return *this;
}
