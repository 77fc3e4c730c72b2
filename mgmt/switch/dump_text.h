// The dump's text and how one property is written into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace switchdump {

// What travels through the walk: the text (always terminated), whether the
// switch's mirror entities have their long form, and the switch id to dump
// alone (or null).
struct DumpContext {
  char* text = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  bool bigEntities = false;
  const char* filter = nullptr;
};

constexpr size_t kInitialCapacity = 4096;

// Appends a piece of at most 4095 characters, doubling the text when it must;
// a piece that finds no room is dropped.
void DumpAppend(DumpContext* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// "CONFIG RUNTIME VOLATILE POLICY " as far as set.
std::string PropTypeText(uint32_t type);
// "\t\t\tpropType = ...\n"
void TypeLine(DumpContext* c, uint32_t type);

// One property: its key's own form, else text or hex bytes.
void FormatProperty(DumpContext* c, const char* key, const uint8_t* value, uint32_t len, uint32_t type);
// The plain form any value has.
void FormatPlain(DumpContext* c, const char* key, const uint8_t* value, uint32_t len, uint32_t type);
void SortFormatters();
// The keys with a form of their own, in table order.
size_t FormatterCount();
const char* FormatterKey(size_t i);

}  // namespace switchdump
