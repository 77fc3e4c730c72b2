/*
 * Joins two links: requests read from the local socket become injections on the kernel channel,
 * and reports from that channel go back up the socket as protobuf messages.
 * ProcessTraceflowRequest resolves the source port to a host switch through the config table,
 * builds the injection, passes it to SendToDataplane and reports the outcome with
 * SendRequestStatus. In the other direction DataplanePktHandler checks a report's length before
 * HandleKernelMessage converts and sends it. The link-down flag starts set, so injections are
 * refused until the kernel link reports itself up.
 */
#include "agents/config/netsvc/traceflow_app.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/lcp/lcp_dp.pb.h"
#include "talvor/ozn/traceflow/traceflow.pb.h"

namespace CfgAgent {

namespace tf = talvor::ozn::traceflow;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

std::string UuidText(uint64_t left, uint64_t right) { return UuidHalvesToString(left, right); }

// Three characters per byte, so 0xa5 becomes "a5 " with its trailing space and the reserve is
// exact. Iterating as unsigned char keeps bytes from 0x80 up from turning into negative indexes.
std::string HexDump(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// A config with children must contain hxklink.path, since get without a default throws when the
// key is absent. The kernel link's callbacks capture this, so the application must outlive them.
TraceflowApp::TraceflowApp(const boost::property_tree::ptree& config, StateCache* stateCache)
    : localPath_(TfUdsLink::kDefaultPath) {
  std::string channel;
  if (!config.empty()) {
    channel = config.get<std::string>("hxklink.path");
    localPath_ = config.get<std::string>("locallink.path", TfUdsLink::kDefaultPath);
  }
  configTable_ = stateCache->GetConfigTable();
  auto* link = new DataplaneHxklink(
      channel, [this](const unsigned char* msg, int len) { DataplanePktHandler(msg, len); },
      [this](DataplaneLink* link, DataplaneLink::LinkStatus status) { OnLinkStatusChange(link, status); },
      DataplaneLink::HealthCheck(), LINK_BUFFER_SIZE);
  // A request's round waits for its injection: no hop through the link's
  // transmit loop.
  link->SetCallerSends(true);
  kernelLink_.reset(link);
}

TraceflowApp::~TraceflowApp() = default;

void TraceflowApp::Start() {
  CFGAGENT_LOG(LEVEL_INFO, "%1: Start", name_);
  // The local link exists before the kernel link's receive loop can hand
  // on a report, and its handler is set before it listens, so no early
  // request is lost.
  localLink_ = std::make_shared<TfUdsLink>(localPath_);
  localLink_->SetRequestHandler([this](const tf::TraceflowMsg& msg) { ProcessTraceflowRequest(msg); });
  kernelLink_->Start();
  localLink_->Start();
}

// The local link goes first because its Stop joins the thread that runs requests, so no request is
// still using the kernel link when it closes. A report arriving in between finds no active
// connection and is logged and dropped. The pointer is null if Start never ran.
void TraceflowApp::Stop() {
  CFGAGENT_LOG(LEVEL_INFO, "%1: Stop", name_);
  if (localLink_) localLink_->Stop();
  kernelLink_->Close();
}

// A status from a link other than the current one is ignored, and states other than up and down
// leave the flag as it was. The flag is atomic because SendToDataplane reads it without the mutex.
void TraceflowApp::OnLinkStatusChange(DataplaneLink* link, DataplaneLink::LinkStatus status) {
  Lock lock(GetGlobalMutex());
  if (link != kernelLink_.get()) return;
  if (status == DataplaneLink::LINK_UP) {
    kernelLinkDown_ = 0;
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: hxklink up", name_);
  } else if (status == DataplaneLink::LINK_DOWN) {
    kernelLinkDown_ = 1;
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: hxklink down", name_);
  }
}

// ---- requests ----------------------------------------------------------------------------

void TraceflowApp::ProcessTraceflowRequest(const tf::TraceflowMsg& msg) {
  if (!msg.has_packet_out()) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: observation does not exist", name_);
    return;
  }
  const tf::TraceflowPacketOutRequestMsg& req = msg.packet_out();
  if (!req.has_src_port()) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: observation request has no source port", name_);
    return;
  }
  const talvor::ozn::UuidMsg& port = req.src_port();
  if (!port.has_left() || !port.has_right()) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: observation request source port has no value", name_);
    return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: request port UUID %2", name_, UuidText(port.left(), port.right()));
  // A request without a round still gets its status, carrying an empty UUID. The port is looked up
  // before the packet is examined, so an unknown port is answered with SRC_PORT_NOT_FOUND even
  // when the packet is absent too.
  const talvor::ozn::UuidMsg round = req.has_round_id() ? req.round_id() : talvor::ozn::UuidMsg();
  uint8_t hostSwitch[TF_UUID_LEN];
  if (!FindHostSwitchUuid(port, hostSwitch)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: observation request find switch uuid fail", name_);
    SendRequestStatus(round, tf::TraceflowPacketOutRequestStatusMsg::SRC_PORT_NOT_FOUND);
    return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: request MARROW UUID %2", name_,
               UuidText(TfUuidHalf(hostSwitch), TfUuidHalf(hostSwitch + 8)));
  if (!req.has_packet()) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: observation request has no packet", name_);
    return;
  }
  const std::string& packet = req.packet();
  // A packet of exactly TF_MAX_PACKET_LEN bytes still passes.
  if (packet.size() > TF_MAX_PACKET_LEN) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: observation request packet length = %2 exceedmaximum length", name_,
                 static_cast<unsigned long>(packet.size()));
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, "%1: request packet length %2", name_, static_cast<unsigned long>(packet.size()));
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: request packet %2", name_, HexDump(packet));
  uint8_t* inject = BuildTfInjectRequest(hostSwitch, port.left(), port.right(), packet);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: send request to dataplane", name_);
  const bool sent = SendToDataplane(inject);
  // The status reflects only the handover to the kernel link; what happens to the packet
  // afterwards arrives separately as reports.
  SendRequestStatus(round, sent ? tf::TraceflowPacketOutRequestStatusMsg::SUCCESS_DELIVERED
                                : tf::TraceflowPacketOutRequestStatusMsg::CONNECTION_ERROR);
}

// Sixteen digit pairs and fifteen separators make 47 characters. Pair 7 starts at offset 21, so
// the dash is expected at offset 23 and a space after the other pairs. "50" gives 5 << 4 | 0 =
// 0x50. On failure out may already hold the leading bytes.
bool TraceflowApp::ParseHostSwitchId(const std::string& text, uint8_t (&out)[TF_UUID_LEN]) {
  constexpr size_t kTextLen = 47;
  if (text.size() != kTextLen) return false;
  for (size_t pair = 0; pair < TF_UUID_LEN; ++pair) {
    const size_t at = pair * 3;
    const int hi = HexDigit(text[at]), lo = HexDigit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    // The last pair starts at offset 45 and has no separator; testing one at offset 47 would
    // reject every well-formed identifier.
    if (pair + 1 < TF_UUID_LEN) {
      const char separator = pair == 7 ? '-' : ' ';
      if (text[at + 2] != separator) return false;
    }
    out[pair] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool TraceflowApp::FindHostSwitchUuid(const talvor::ozn::UuidMsg& port, uint8_t (&result)[TF_UUID_LEN]) {
  Lock lock(GetGlobalMutex());
  std::memset(result, 0, sizeof result);
  const std::string key = SerializeUuid(port.left(), port.right());
  std::string hostSwitch;
  if (!configTable_ || !configTable_->GetHostSwitchOfLogicalPort(key, hostSwitch)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: find zvport %2 fail", name_, UuidText(port.left(), port.right()));
    return false;
  }
  // Parsing goes into a scratch array because ParseHostSwitchId can fail halfway; this way the
  // result stays all zero whenever false is returned.
  uint8_t parsed[TF_UUID_LEN];
  if (!ParseHostSwitchId(hostSwitch, parsed)) return false;
  std::memcpy(result, parsed, sizeof result);
  return true;
}

// The round UUID is echoed so that the requester can match the status to its request. A failed
// send is logged and not retried.
void TraceflowApp::SendRequestStatus(const talvor::ozn::UuidMsg& roundId, int status) {
  talvor::ozn::lcp::LcpDpMsg msg;
  tf::TraceflowPacketOutRequestStatusMsg* st = msg.mutable_traceflow_update()->mutable_status();
  st->mutable_round_id()->CopyFrom(roundId);
  st->set_request_status(static_cast<tf::TraceflowPacketOutRequestStatusMsg::TraceflowRequestStatusType>(status));
  if (!localLink_ || !localLink_->Send(&msg)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: failed to send status to nodeopsd", name_).tag("errorCode:LCP01007");
  }
}

// The message must come from the malloc family, because a link that is down has it released here
// with std::free; the caller must not touch it afterwards. Its type is read for the log before the
// link can take it over.
bool TraceflowApp::SendToDataplane(uint8_t* msg) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: send a message to the dataplane, type %2", name_, TfMsgTypeOf(msg));
  if (kernelLinkDown_.load() != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "Traceflow hxklink is down.").tag("errorCode:LCP01006");
    std::free(msg);
    return false;
  }
  return kernelLink_->Send(msg);
}

// ---- reports -----------------------------------------------------------------------------

void TraceflowApp::DataplanePktHandler(const unsigned char* msg, int len) {
  // A negative length counts as zero, since a direct cast to size_t would make it huge and let it
  // pass the size checks. The header must be complete before the type is read from it.
  const size_t received = len > 0 ? static_cast<size_t>(len) : 0;
  if (msg == nullptr || received < sizeof(TfMsgHeader)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: kernel message of %2 bytes has no header", name_, len).tag("errorCode:LCP01003");
    return;
  }
  const uint16_t type = TfMsgTypeOf(msg);
  CFGAGENT_LOG(LEVEL_INFO, "%1: receive a message from kernel, type: %2", name_, type);
  // A record size of zero marks an unknown type and has to be caught first: no length is below
  // zero, so the next check would let it through. Reports longer than their record are accepted.
  const size_t record = TfReportRecordSize(type);
  if (record == 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: unknown traceflow message type %2", name_, type).tag("errorCode:LCP01005");
    return;
  }
  // The builder reads the whole record of the type.
  if (received < record) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: traceflow message type %2 of %3 bytes is shorter than its record of %4", name_,
                 type, static_cast<unsigned long>(received), static_cast<unsigned long>(record))
        .tag("errorCode:LCP01002");
    return;
  }
  HandleKernelMessage(msg);
}

void TraceflowApp::HandleKernelMessage(const uint8_t* msg) {
  talvor::ozn::lcp::LcpDpMsg out;
  if (!BuildObservation(msg, &out)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: failed to build TraceflowApp message", name_);
    return;
  }
  if (!localLink_ || !localLink_->Send(&out)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: failed to send update to controller", name_).tag("errorCode:LCP01007");
  }
}

}  // namespace CfgAgent
