// How the VSMARROW_ operations reach the property store: the alias resolved
// to the switch id, one value read (and freed with the store's own call), or
// written or cleared, at the level the key lives on.
#pragma once

#include <cstdint>
#include <cstring>

#include "gns/gns_public.h"
#include "switchmgmt/vsmarrow.h"

namespace switchmgmt {

enum class Level { kPort, kHost, kGlobal };

// A switch id as the store takes it.
struct SwitchId {
  char id[64] = {};
};
HXK_ReturnStatus Resolve(const char* alias, SwitchId* out);
// A caller's switch id, cut to 63 characters.
SwitchId Given(const char* switchId);

// fn(switch id) once the alias is resolved; else the alias's status.
template <class Fn>
HXK_ReturnStatus WithAlias(const char* alias, Fn fn) {
  SwitchId sw;
  HXK_ReturnStatus st = Resolve(alias, &sw);
  return st == HXK_OK ? HXK_ReturnStatus(fn(sw)) : st;
}

// A value read from the store; freed unless handed to the caller.
class Value {
 public:
  Value() = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { MARROWHXK_DataFree(data_); }
  const uint8_t* data() const { return static_cast<const uint8_t*>(data_); }
  uint8_t* data() { return static_cast<uint8_t*>(data_); }
  uint32_t size() const { return len_; }
  // The first `n` bytes as a record, when the value has at least that many.
  template <class T>
  bool Get(T* out) const {
    if (len_ < sizeof(T)) return false;
    std::memcpy(out, data_, sizeof(T));
    return true;
  }
  // Whether the value is `text` with its terminating zero.
  bool Is(const char* text) const { return len_ == std::strlen(text) + 1 && std::memcmp(data_, text, len_) == 0; }
  void* Release() {
    void* p = data_;
    data_ = nullptr;
    return p;
  }
  void** slot() { return &data_; }
  uint32_t* length() { return &len_; }

 private:
  void* data_ = nullptr;
  uint32_t len_ = 0;
};

// portId only for the port level.
HXK_ReturnStatus Read(Level level, const SwitchId& sw, const char* portId, const char* key, Value* value);
HXK_ReturnStatus Write(Level level, const SwitchId& sw, const char* portId, const char* key, const void* value,
                       uint32_t length, uint32_t type);
HXK_ReturnStatus WriteText(Level level, const SwitchId& sw, const char* portId, const char* key, const char* text);
HXK_ReturnStatus Erase(Level level, const SwitchId& sw, const char* portId, const char* key);

// A port added to the switch with the values a new port starts from (a
// trunk's VLAN for an uplink's port).
HXK_ReturnStatus AddWithDefaults(const SwitchId& sw, const char* portId, uint32_t connectId, bool trunk);

// For keys whose absence is no failure.
inline HXK_ReturnStatus AbsentIsOk(HXK_ReturnStatus st) { return st == HXK_NOT_FOUND ? HXK_ReturnStatus(HXK_OK) : st; }

}  // namespace switchmgmt
