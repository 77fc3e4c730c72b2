// The two templates the firewall exports with (288 for IPv4 flows, 289 for
// IPv6), each configured from the profile's field selection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace talvor::ozn::firewall {
class TemplateParamsMsg;
}

namespace ozn::exporter::fw {

class CLumoIpfixPacket;
class CLumoIpfixRecord;

// The 23 selectable fields, by their index in the profile's selection.
enum IpfixField : int32_t {
  kFieldSrcAddress = 0,
  kFieldDstAddress,
  kFieldSrcPort,
  kFieldDstPort,
  kFieldProtocol,
  kFieldIcmpType,
  kFieldIcmpCode,
  kFieldFlowStart,
  kFieldFlowEnd,
  kFieldOctetDelta,
  kFieldPacketDelta,
  kFieldFirewallEvent,
  kFieldDirection,
  kFieldRuleId,
  kFieldSessionFlag,
  kFieldReportingRole,
  kFieldFlowId,
  kFieldAlgControlFlowId,
  kFieldAlgType,
  kFieldAlgFlowType,
  kFieldLatency,
  kFieldRetransmissions,
  kFieldVifId,
  kIpfixFieldCount
};

// The labels the command socket lists the fields under.
const char* IpfixFieldLabel(int32_t field);

enum IpfixTemplateType : uint32_t { kTemplateV4 = 1, kTemplateV6 = 2, kTemplateUnsupported = 3 };

class ILumoIpfixTemplate {
 public:
  virtual ~ILumoIpfixTemplate() = default;
  // Without a selection every field is on; with one, its 15 options pick
  // fields and the eight firewall-own fields 14-21 are always on.
  virtual void Configure(const talvor::ozn::firewall::TemplateParamsMsg* selection) = 0;
  virtual bool WriteTemplateFields(CLumoIpfixPacket& message) const = 0;
  virtual bool WriteDataRecord(CLumoIpfixPacket& message, int direction, const CLumoIpfixRecord& record) const = 0;

  uint32_t templateType() const { return templateType_; }
  uint32_t templateId() const { return templateId_; }
  uint32_t fieldCount() const { return fieldCount_; }
  uint32_t templateSize() const { return templateSize_; }
  uint32_t recordSize() const { return recordSize_; }
  uint32_t paddingLength() const { return paddingLength_; }
  const std::map<int32_t, uint8_t>& enabledFields() const { return enabledFields_; }
  bool IsEnabled(int32_t field) const;

  // Where this template's data set starts in the message being built.
  std::optional<uint32_t> dataSetHeader;

 protected:
  void ConfigureAs(const talvor::ozn::firewall::TemplateParamsMsg* selection, bool v6);
  bool WriteFields(CLumoIpfixPacket& message, bool v6) const;
  bool WriteRecord(CLumoIpfixPacket& message, int direction, const CLumoIpfixRecord& record, bool v6) const;

  std::map<int32_t, uint8_t> enabledFields_;
  std::vector<int32_t> writeOrder_;  // the enabled fields, in index order
  uint32_t templateType_ = kTemplateUnsupported;
  uint32_t templateId_ = 0;
  uint32_t fieldCount_ = 0;
  uint32_t templateSize_ = 0;
  uint32_t recordSize_ = 0;
  uint32_t paddingLength_ = 0;
};

class CLumoIpfixTemplateV4 : public ILumoIpfixTemplate {
 public:
  void Configure(const talvor::ozn::firewall::TemplateParamsMsg* selection) override;
  bool WriteTemplateFields(CLumoIpfixPacket& message) const override;
  bool WriteDataRecord(CLumoIpfixPacket& message, int direction, const CLumoIpfixRecord& record) const override;
};

class CLumoIpfixTemplateV6 : public ILumoIpfixTemplate {
 public:
  void Configure(const talvor::ozn::firewall::TemplateParamsMsg* selection) override;
  bool WriteTemplateFields(CLumoIpfixPacket& message) const override;
  bool WriteDataRecord(CLumoIpfixPacket& message, int direction, const CLumoIpfixRecord& record) const override;
};

}  // namespace ozn::exporter::fw
