// The router module's messages to the agent: full-synchronisation requests
// and DAD Status Reports, each the first record of an UPDATE. They arrive
// on the link's receive thread, without the agent lock.
#include "agents/config/router/l3_app_dispatch_kernel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "agents/config/cli/cli_util.h"
#include "agents/config/router/gnr_dump.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

// Bytes of a NUL-ended text field that may fill its field.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // The length constructor takes exactly the bytes strnlen counted, so 64 characters without a NUL
  // give a 64-character string and nothing past the field is read.
  return std::string(field, strnlen(field, N));
}

}  // namespace

KernelRecord ReadKernelRecord(const uint8_t* message, size_t length) {
  KernelRecord out;
  // The header must be complete before its length field is read; a shorter message returns with
  // kind NONE.
  if (length < GNR_HEADER_LEN) return out;
  // The smaller of the two lengths bounds all that follows: 200 bytes received with a length field
  // of 153 give an end of 153.
  const size_t end = std::min<size_t>(length, GetTlvLength(message));
  // Room for the message header and the record's own header, needed before the record's type and
  // length are read.
  if (end < 2 * GNR_HEADER_LEN) return out;
  const uint8_t* record = message + GNR_HEADER_LEN;
  out.type = GetTlvType(record);
  // Stays 0 for a type that is not decoded here, which then returns OTHER without its length being
  // checked.
  size_t needed = 0;
  if (out.type == GNR_REC_INSTANCE_REPORT) needed = sizeof(GnrInstanceReportRecord);
  if (out.type == GNR_REC_DAD_STATUS_REPORT) needed = sizeof(GnrDadStatusReportRecord);
  if (needed == 0) {
    out.kind = KernelRecord::OTHER;
    return out;
  }
  const size_t recordLength = GetTlvLength(record);
  // With 4-byte headers, a 149-byte DAD report needs an end of at least 153. A record longer than
  // its struct passes, and the extra bytes are ignored.
  if (recordLength < needed || GNR_HEADER_LEN + recordLength > end) {
    out.kind = KernelRecord::TOO_SHORT;
    return out;
  }
  if (out.type == GNR_REC_INSTANCE_REPORT) {
    out.kind = KernelRecord::INSTANCE_REPORT;
    // Points into the received message, so it is valid only as long as that buffer, and its
    // integers are still big-endian.
    out.instanceReport = reinterpret_cast<const GnrInstanceReportRecord*>(record);
  } else {
    out.kind = KernelRecord::DAD_STATUS_REPORT;
    out.dadReport = reinterpret_cast<const GnrDadStatusReportRecord*>(record);
  }
  return out;
}

void L3App::DataplanePktHandler(const unsigned char* message, int length) {
  if (length < GNR_HEADER_LEN) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: short message from kernel, len %2", appName, length).tag("errorCode:LCP00703");
    return;
  }
  const uint16_t type = GetTlvType(message);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: receive a message from kernel type %2, len %3", appName, type, length);
  switch (type) {
    case GNR_MSG_UPDATE:
      DumpGnrMessage(message, static_cast<size_t>(length));
      HandleKernelMessage(message, static_cast<size_t>(length));
      break;
    case GNR_MSG_INIT:
    case GNR_MSG_CONFIGURE:
    case GNR_MSG_LINK_CHANGE:
    case GNR_MSG_QUERY:
    case GNR_MSG_FLUSH:
    case GNR_MSG_ERROR: break;
    default: CFGAGENT_LOG(LEVEL_ERROR, "%1: unknown gnr msg %2", appName, type).tag("errorCode:LCP00901");
  }
}

void L3App::HandleKernelMessage(const uint8_t* message, size_t length) {
  const KernelRecord record = ReadKernelRecord(message, length);
  switch (record.kind) {
    case KernelRecord::INSTANCE_REPORT:
      // Any other change, such as a join or a leave, only reaches the debug line below.
      if (record.instanceReport->change == GNR_CHANGE_FULL_SYNC)
        HandleKernelFullSyncRequest(ntohl(record.instanceReport->gnrId));
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: Handle gnrb msg type %2, sub type %3", appName, GNR_MSG_UPDATE,
                   GNR_REC_INSTANCE_REPORT);
      break;
    // ReadKernelRecord has checked that all 149 bytes are present; the handler takes no length and
    // relies on that.
    case KernelRecord::DAD_STATUS_REPORT: HandleDadStatusReport(reinterpret_cast<const uint8_t*>(record.dadReport)); break;
    case KernelRecord::TOO_SHORT:
      CFGAGENT_LOG(LEVEL_ERROR, "%1: short record of type %2 from kernel, message len %3", appName, record.type,
                   length)
          .tag("errorCode:LCP00703");
      break;
    // NONE and OTHER are dropped without a log line.
    default: break;
  }
}

void L3App::HandleDadStatusReport(const uint8_t* bytes) {
  const auto& report = *reinterpret_cast<const GnrDadStatusReportRecord*>(bytes);
  const std::string lifName = FieldText(report.lifName);
  const std::string version = FieldText(report.version);
  CFGAGENT_LOG(LEVEL_INFO, "%1:Got the report. lifName: %2, version: %3, status: %4", appName, lifName, version,
               report.status);
  if (version.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "Empty version").tag("errorCode:LCP00703");
    return;
  }
  // The LIF name is the port's UUID in text form; its two halves become the id under which the
  // state is cached.
  UUIDType<UuidMsg> id;
  if (!StringToUuid(lifName, id)) {
    CFGAGENT_LOG(LEVEL_ERROR, "LS UUID invalid %1", lifName).tag("errorCode:LCP00703");
    return;
  }
  UuidMsg portId;
  portId.set_left(id.left);
  portId.set_right(id.right);
  // The dispatcher's DAD steps use the same cache under this lock.
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  // The cache gets the report from its LIF name on, without the record header. This comes first
  // because the conversion below is given only the port id, not the report.
  handlers->UpdateDadStateCache(portId, 1, bytes + GNR_HEADER_LEN);
  v3::LogRouterPortDadStateMsg state;
  handlers->GNRDadStatusUpdateTLV2PB(portId, state);
  CFGAGENT_LOG(LEVEL_DEBUG, "DadStatusMsg : %1", state.DebugString());
  // A state left without an id is not written to the store. The lock is still held during the
  // write.
  if (state.has_id()) velkdbClient->PutObject(state);
}

}  // namespace CfgAgent
