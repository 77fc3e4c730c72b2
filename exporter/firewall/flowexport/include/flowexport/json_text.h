// A compact JSON text built member by member, in the order written: the
// dump files and the command socket read the objects as they are laid out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonText {
 public:
  JsonText& BeginObject();
  JsonText& EndObject();
  JsonText& BeginArray();
  JsonText& EndArray();
  // The name of the next member of the open object.
  JsonText& Key(std::string_view name);
  JsonText& String(std::string_view value);
  JsonText& Int(int64_t value);
  JsonText& Uint(uint64_t value);

  const std::string& text() const { return text_; }

 private:
  void Separate();

  std::string text_;
  // One entry per open object or array: whether it holds a value yet.
  std::vector<bool> open_;
  bool afterKey_ = false;
};
