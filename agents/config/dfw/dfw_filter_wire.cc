#include "agents/config/dfw/dfw_filter_wire.h"

#include <cstring>

namespace CfgAgent {

namespace {

// The module writes at most 99 characters of a name.
constexpr size_t kNameMax = 99;

template <size_t N>
std::string Name(const char (&field)[N]) {
  std::string text = FieldText(field);
  if (text.size() > kNameMax) text.resize(kNameMax);
  return text;
}

}  // namespace

FilterNotice ParseFilterNotice(const unsigned char* message, size_t length) {
  FilterNotice notice;
  if (message == nullptr || length < sizeof(FilterNotification::type)) return notice;
  notice.type = static_cast<uint16_t>(message[0] << 8 | message[1]);
  if (notice.type != kFilterCreatedNotice) {
    notice.kind = FilterNotice::Kind::kUnknownType;
    return notice;
  }
  // The record is read at fixed offsets: a shorter one is not a notice.
  if (length < sizeof(FilterNotification)) return notice;
  FilterNotification record;
  std::memcpy(&record, message, sizeof record);
  notice.kind = FilterNotice::Kind::kFilter;
  notice.agentName = Name(record.agentName);
  notice.filterName = Name(record.filterName);
  notice.vifId = FieldText(record.vifId);
  return notice;
}

FilterEntry FilterEntryOf(const KernelFilterInfo& info) {
  FilterEntry entry;
  entry.filterName = FieldText(info.filterName);
  entry.agentName = FieldText(info.agentName);
  entry.vmUuid = FieldText(info.vmUuid);
  entry.vnicIndex = info.vnicIndex;
  entry.switchPortId = info.switchPortId;
  entry.vifId = FieldText(info.vifId);
  entry.lspId = FieldText(info.lspId);
  return entry;
}

}  // namespace CfgAgent
