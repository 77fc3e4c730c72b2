// Property blocks: the values a port is added with, serialised as the host
// takes them (gns/state.h SerializeProps).
#include <cstdlib>
#include <cstring>
#include <new>

#include "gns/gns_public.h"
#include "gns/state.h"

// Keeps a list of keyed property values in memory from the caller's allocator and turns it into
// bytes and back. Alloc builds the block in place and stores the matching release function in it;
// Update and Deserialize fill it, and Serialize copies it out. Free must end it, because the
// values themselves sit on the ordinary heap, out of the release function's reach.
struct MarrowDataBlock {
  void (*release)(void*);
  std::vector<hxk::gns::Prop> props;
};

extern "C" {

HXK_ReturnStatus MarrowData_Alloc(MarrowDataBlock** out, void* (*allocate)(size_t), void (*release)(void*)) {
  if (out == nullptr || allocate == nullptr || release == nullptr) return HXK_BAD_PARAM;
  void* room = allocate(sizeof(MarrowDataBlock));
  if (room == nullptr) return HXK_NO_MEMORY;
  *out = new (room) MarrowDataBlock{release, {}};
  return HXK_OK;
}

HXK_ReturnStatus MarrowData_Update(MarrowDataBlock* block, const char* key, const void* value, uint32_t length,
                                   uint32_t type) {
  // A null value passes with length 0 and stores an empty value under the key.
  if (block == nullptr || key == nullptr || *key == '\0' || (value == nullptr && length != 0)) return HXK_BAD_PARAM;
  const auto* v = static_cast<const uint8_t*>(value);
  // Replacing in place keeps the key's position: updating a, b, then a again leaves a, b, with a's
  // new value and type.
  for (auto& p : block->props)
    if (p.key == key) {
      p = {key, type, std::vector<uint8_t>(v, v + length)};
      return HXK_OK;
    }
  block->props.push_back({key, type, std::vector<uint8_t>(v, v + length)});
  return HXK_OK;
}

HXK_ReturnStatus MarrowData_Serialize(MarrowDataBlock* block, void** buffer, uint32_t* length, uint32_t version) {
  if (block == nullptr || buffer == nullptr || length == nullptr) return HXK_BAD_PARAM;
  if (version != MARROW_VERSION_65 && version != MARROW_VERSION_100) return HXK_NOT_SUPPORTED;
  const std::vector<uint8_t> bytes = hxk::gns::SerializeProps(block->props);
  void* copy = std::malloc(bytes.size());
  if (copy == nullptr) return HXK_NO_MEMORY;
  std::memcpy(copy, bytes.data(), bytes.size());
  *buffer = copy;
  *length = static_cast<uint32_t>(bytes.size());
  return HXK_OK;
}

HXK_ReturnStatus MarrowData_Deserialize(MarrowDataBlock* block, const void* buffer, uint32_t length) {
  if (block == nullptr || (buffer == nullptr && length != 0)) return HXK_BAD_PARAM;
  // Parsed into a separate list, so refused bytes leave the block's earlier values as they were.
  std::vector<hxk::gns::Prop> props;
  if (!hxk::gns::DeserializeFilledProps({static_cast<const uint8_t*>(buffer), length}, &props)) return HXK_BAD_PARAM;
  block->props = std::move(props);
  return HXK_OK;
}

HXK_ReturnStatus MarrowData_Free(MarrowDataBlock* block) {
  if (block == nullptr) return HXK_BAD_PARAM;
  // Read before the destructor runs, since the pointer lives inside the block being destroyed.
  void (*release)(void*) = block->release;
  block->~MarrowDataBlock();
  release(block);
  return HXK_OK;
}

}  // extern "C"
