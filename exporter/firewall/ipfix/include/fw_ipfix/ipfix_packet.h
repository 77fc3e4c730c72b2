// One IPFIX message being built in its fixed 1452-byte buffer: a template
// set, or data sets of the two templates. Full messages throw
// LumoFirewall::CIpfixPacketFullException and keep what they hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "fw_ipfix/ipfix_wire.h"

namespace ozn::exporter::fw {

class ILumoIpfixTemplate;
class CLumoIpfixRecord;

class CLumoIpfixPacket {
 public:
  // The templates are the profile's; the message does not own them.
  CLumoIpfixPacket(ILumoIpfixTemplate* v4, ILumoIpfixTemplate* v6);
  virtual ~CLumoIpfixPacket() = default;
  CLumoIpfixPacket(const CLumoIpfixPacket&) = delete;
  CLumoIpfixPacket& operator=(const CLumoIpfixPacket&) = delete;

  void Reset();
  void AddTemplateSet(uint32_t domain);
  void AddRecord(int32_t templateKey, int direction, const CLumoIpfixRecord& record, uint32_t domain);
  // Whether AddRecord would find room for a record of `templateKey`; an
  // unknown key counts as fitting so AddRecord reports it. Lets a sender
  // fill messages without an exception per message.
  bool HasRoomFor(int32_t templateKey) const;

  uint8_t* buffer() { return buffer_.get(); }
  const uint8_t* buffer() const { return buffer_.get(); }
  uint32_t length() const { return cursor_; }
  // The header in host order, as it stands while the message is built.
  const IpfixMessageHeader& header() const { return *reinterpret_cast<const IpfixMessageHeader*>(buffer_.get()); }

  // The templates' writers; room is checked by AddTemplateSet and AddRecord.
  void PutFieldSpecifier(uint16_t element, uint16_t length, bool enterprise, uint32_t enterpriseNumber);
  void PutU8(uint8_t value) { buffer_[cursor_++] = value; }
  void PutU16(uint16_t value) { PutBytes(&value, sizeof value); }
  void PutU32(uint32_t value) { PutBytes(&value, sizeof value); }
  void PutU64(uint64_t value) { PutBytes(&value, sizeof value); }
  void PutBytes(const void* bytes, uint32_t count) {
    std::memcpy(buffer_.get() + cursor_, bytes, count);
    cursor_ += count;
  }

 private:
  IpfixMessageHeader& Header() { return *reinterpret_cast<IpfixMessageHeader*>(buffer_.get()); }
  uint32_t Free() const { return kIpfixMessageMax - cursor_; }
  void PutSetHeader(uint16_t id);
  void SetSetLength(uint32_t at);

  std::map<int32_t, ILumoIpfixTemplate*> templates_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t cursor_ = 0;
};

}  // namespace ozn::exporter::fw
