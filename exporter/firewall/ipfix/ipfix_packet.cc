// Building one message: room is checked before anything is written, so a
// full message holds only whole sets and records.
#include "fw_ipfix/ipfix_packet.h"

#include <arpa/inet.h>

#include <cstring>

#include "fw_ipfix/ipfix_template.h"
#include "lumofw/exceptions.h"

namespace ozn::exporter::fw {

namespace {
// Assembles one IPFIX message in a fixed buffer: the message header, then a template set or data
// sets. Reset starts an empty message, AddTemplateSet and AddRecord append at cursor_, and the
// lengths are patched after each addition, so the message can be sent at any point between calls.
// Message header fields stay in host byte order until sending. The position of the open data set
// is kept in the template objects, so packets sharing templates must not be filled at the same
// time.
constexpr uint32_t kHeaderSize = sizeof(IpfixMessageHeader);
constexpr uint32_t kSetHeaderSize = sizeof(IpfixSetHeader);
constexpr uint32_t kTemplateHeaderSize = sizeof(IpfixTemplateHeader);
}  // namespace

CLumoIpfixPacket::CLumoIpfixPacket(ILumoIpfixTemplate* v4, ILumoIpfixTemplate* v6)
    : buffer_(new uint8_t[kIpfixMessageMax]) {
  templates_[kTemplateV4] = v4;
  templates_[kTemplateV6] = v6;
  Reset();
}

void CLumoIpfixPacket::Reset() {
  std::memset(buffer_.get(), 0, kHeaderSize);
  Header().version = kIpfixVersion;
  Header().length = kHeaderSize;
  cursor_ = kHeaderSize;
  for (auto& [key, t] : templates_)
    if (t != nullptr) t->dataSetHeader.reset();
}

void CLumoIpfixPacket::PutSetHeader(uint16_t id) {
  IpfixSetHeader h{htons(id), 0};
  PutBytes(&h, sizeof h);
}

// The length runs from the set's own header to the cursor: a header at 16 and a cursor at 84 give
// 68.
void CLumoIpfixPacket::SetSetLength(uint32_t at) {
  const uint16_t length = htons(uint16_t(cursor_ - at));
  std::memcpy(buffer_.get() + at + offsetof(IpfixSetHeader, length), &length, sizeof length);
}

void CLumoIpfixPacket::AddTemplateSet(uint32_t domain) {
  uint32_t need = kSetHeaderSize;
  // A missing template is still counted with its header, so the estimate can be above what gets
  // written but not below.
  for (auto& [key, t] : templates_) need += kTemplateHeaderSize + (t != nullptr ? t->templateSize() : 0);
  if (need > Free()) {
    Header().domain = domain;
    Header().length = uint16_t(cursor_);
    throw LumoFirewall::CIpfixPacketFullException();
  }
  const uint32_t set = cursor_;
  PutSetHeader(kIpfixTemplateSetId);
  for (auto& [key, t] : templates_) {
    if (t == nullptr) continue;
    IpfixTemplateHeader h{htons(uint16_t(t->templateId())), htons(uint16_t(t->fieldCount()))};
    PutBytes(&h, sizeof h);
    t->WriteTemplateFields(*this);
  }
  SetSetLength(set);
  Header().domain = domain;
  Header().length = uint16_t(cursor_);
}

bool CLumoIpfixPacket::HasRoomFor(int32_t templateKey) const {
  auto it = templates_.find(templateKey);
  // An unknown template gets a yes, as starting a new message would not help; AddRecord then
  // throws for it.
  if (it == templates_.end() || it->second == nullptr) return true;
  const ILumoIpfixTemplate& t = *it->second;
  return t.recordSize() + (t.dataSetHeader ? 0 : kSetHeaderSize) <= Free();
}

void CLumoIpfixPacket::AddRecord(int32_t templateKey, int direction, const CLumoIpfixRecord& record,
                                 uint32_t domain) {
  auto it = templates_.find(templateKey);
  if (it == templates_.end() || it->second == nullptr)
    throw LumoFirewall::CUnknownIpfixTemplateTypeException(templateKey);
  ILumoIpfixTemplate& t = *it->second;
  const uint32_t need = t.recordSize() + (t.dataSetHeader ? 0 : kSetHeaderSize);
  if (need > Free()) throw LumoFirewall::CIpfixPacketFullException();
  if (!t.dataSetHeader) {
    // A record of the other template closed that one's set: this message
    // then carries a second set of it, which collectors read as well.
    for (auto& [key, other] : templates_)
      if (other != nullptr && other != &t) other->dataSetHeader.reset();
    // Later records of this template join the set opened here and need only their own size, until
    // a record of the other template or Reset closes it.
    t.dataSetHeader = cursor_;
    PutSetHeader(uint16_t(t.templateId()));
  }
  t.WriteDataRecord(*this, direction, record);
  // Counts the data records of this message; the sender reads the count and puts the collector's
  // sequence number in its place.
  Header().sequence += 1;
  Header().domain = domain;
  Header().length = uint16_t(cursor_);
  SetSetLength(*t.dataSetHeader);
}

void CLumoIpfixPacket::PutFieldSpecifier(uint16_t element, uint16_t length, bool enterprise,
                                         uint32_t enterpriseNumber) {
  IpfixFieldSpecifier f{htons(enterprise ? uint16_t(element | kIpfixEnterpriseBit) : element), htons(length)};
  PutBytes(&f, sizeof f);
  // The enterprise number follows the specifier only when the enterprise bit is set, since that
  // bit tells a reader to expect it.
  if (enterprise) PutU32(htonl(enterpriseNumber));
}

}  // namespace ozn::exporter::fw
