/*
 * Runs the session with the dataplane module over the kernel link and moves state both ways.
 * Messages enter at DataplanePktHandler; VIF and uplink updates are unpacked, after any fragments
 * are joined, and end as runtime rows in the config table or as calls on the converter.
 * Desired-state rows go the other way, through the converter. VIF rows are held until the module
 * ends its full sync, and OnIpDiscoveryUpdate then merges them with the discovered bindings into
 * one full write. Handlers take the process-wide mutex, which is recursive, so they can call one
 * another while holding it.
 */
#include "agents/config/switching/config_app.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/netsvc/cif_config.h"
#include "agents/config/netsvc/ipfix_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/io_worker.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/xmalloc.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

// Static, and seeded again by each constructor. StartFullSyncWithDp raises it before use, so a
// seed of 700 makes the first session 701.
uint32_t ConfigApp::_dpSessionID = 0;

namespace {

// The copy belongs to the caller and is released with std::free, as ClearFragments does.
uint8_t* Copy(const uint8_t* msg, size_t len) {
  auto* copy = static_cast<uint8_t*>(XMalloc(len));
  std::memcpy(copy, msg, len);
  return copy;
}

// A kept message: its length field says what was kept (a header longer
// than the bytes received must not be believed later).
uint8_t* Keep(const uint8_t* msg, size_t len) {
  // JoinFragments has no other record of a fragment's size: it reads the length from bytes 2 and
  // 3, so they must match what was allocated here.
  uint8_t* copy = Copy(msg, len);
  KcpPut16(copy + 2, static_cast<uint16_t>(len));
  return copy;
}

// Carries no property, so it speaks for the VIF as a whole; MAC and binding rows name their
// property instead.
VelkDBUpdateMsg VifRow(const std::string& vifId, uint32_t operation) {
  return VelkDBUpdateMsg(VIF_STATE, vifId, operation, INVALID_PROPERTY, std::string());
}

// The first VIF record of a message's first element, or null.
const uint8_t* FirstVifRecord(const KcpMsgView& m, const uint8_t** elemOut) {
  const uint8_t* e = KcpFirstUpdateElement(m);
  if (e == nullptr || KcpGet16(e) != KCP_UPDATE_VIF) return nullptr;
  if (elemOut) *elemOut = e;
  // Records start after the element's one operation byte. Each keeps its own length in the 16-bit
  // field at offset 209, right after the type byte at 208.
  return KcpFirstRecord(e, 1, KCP_VIF_RECORD_HEADER, 209);
}

}  // namespace

ConfigApp::ConfigApp(StateCache* stateCache, MsgDispatcher* dispatcher, VelkdbClient* storeClient,
                     ozn::Corvane::Service* corvaneService, std::shared_ptr<ozn::upm::IUPMService> profileService,
                     ozn::AsioOznProvider* provider)
    : _configTable(stateCache->GetConfigTable()), _dispatcher(dispatcher) {
  _dpSessionID = GetSessionSeed();
  _ipDiscovery.reset(new IpDiscovery(_configTable.get(), this));
  _converter.reset(new MarrowPropConvertor(stateCache, this, corvaneService, std::move(profileService)));
  // Without a store client there is nothing to watch: the session state the
  // module hears then stays "down".
  if (storeClient) _healthMonitor.reset(new DaemonHealthMonitor(_converter.get(), storeClient, provider));
}

ConfigApp::~ConfigApp() {
  ClearFragments();
  FreeVifDiscBindingsRecords(_pendingIpDiscLists);
}

void ConfigApp::Start(const boost::property_tree::ptree& config) {
  _ipDiscovery->Start();
  const std::string path = config.get<std::string>("hxklink.path");
  // The handlers hold a counted reference to the app while the app holds the link. Stop breaks
  // that cycle when it resets _dpLink; an app that was started must be stopped, or it stays alive.
  boost::intrusive_ptr<ConfigApp> self(this);
  _dpLink = CreateKernelLink(
      path, [self](const unsigned char* msg, int len) { self->DataplanePktHandler(msg, len); },
      [self](DataplaneLink* link, DataplaneLink::LinkStatus status) { self->LinkStatusChangeCB(link, status); },
      LINK_BUFFER_SIZE);
  for (uint32_t type : {LOG_SWITCH_CONFIG, LOG_SWITCH_PORT_CONFIG, TRANSPORT_NODE_CONFIG, PORT_MIRROR_SESSION,
                        BRIDGE_CLUSTER_CONFIG}) {
    _configTable->RegisterDesiredStateObserver(type, this);
  }
  _dispatcher->RegisterComponent(CONFIGAPP, ComponentPtr(this));
  _dpLink->Start();
  _stateCheckTimer.reset(new Timer(GetIoService(), &ConfigApp::DataplaneStateCheckTimerCB, this));
  _stateCheckTimer->Start(STATE_CHECK_INTERVAL_US);
  _converter->Start(config);
  if (_healthMonitor) _healthMonitor->Start();
}

void ConfigApp::Stop() {
  // Before the converter goes, and outside the process-wide mutex (a tick
  // holds the monitor's lock while the converter takes that mutex).
  if (_healthMonitor) _healthMonitor->ResetStub();
  // The link first, outside the process-wide mutex (its status handler
  // takes the mutex under the link's lock): its down report still finds the
  // converter, and its loops end.
  if (_dpLink) _dpLink->Close();
  // Carries the timer out of the locked block: its callback takes the same mutex, so the cancel
  // runs only after the mutex is released.
  boost::shared_ptr<Timer> timer;
  {
    Lock lock(GetGlobalMutex());
    if (_ipDiscovery) {
      _ipDiscovery->Stop();
      _ipDiscovery.reset();
    }
    FreeVifDiscBindingsRecords(_pendingIpDiscLists);
    _pendingVifConnections.clear();
    timer = std::move(_stateCheckTimer);
    if (_configTable) _configTable->UnregisterDesiredStateObserver(this);
    if (_dispatcher) _dispatcher->UnregisterComponent(ComponentPtr(this));
    if (_converter) {
      _converter->Stop();
      // Handlers that were waiting for the mutex test _converter and _ipDiscovery once they have
      // it, so what arrives late is dropped instead of reaching a stopped part.
      _converter.reset();
    }
    _dispatcher.reset();
    _configTable.reset();
    // The link's handlers hold this app: without the link the two go.
    _dpLink.reset();
  }
  if (timer) timer->Cancel();
}

IpfixApp* ConfigApp::GetIpfixApp() const { return _converter ? _converter->GetIpfixApp() : nullptr; }
CIFConfig* ConfigApp::GetCIFConfig() const { return _converter ? _converter->GetCIFConfig() : nullptr; }

// Leaves out as it was once the converter is gone, so pass an empty list to tell the two cases
// apart.
void ConfigApp::GetLocalLogicalPortSet(MarrowPropConvertor::PortList& out) const {
  if (_converter) out = _converter->GetPortList();
}

void ConfigApp::DumpUplinkCache(std::list<MarrowPropConvertor::UplinkEntry>& out) const {
  if (_converter) _converter->GetUplinkCache(out);
}

// Takes ownership of msg, which must come from the malloc family: without a link it is freed here,
// otherwise the link has it after Send. The pointer is copied under the mutex, so a concurrent
// Stop can reset _dpLink while this call keeps the link alive.
void ConfigApp::SendToDataplane(uint8_t* msg) {
  DataplaneLinkPtr link;
  {
    Lock lock(GetGlobalMutex());
    link = _dpLink;
  }
  if (!link) {
    std::free(msg);
    return;
  }
  link->Send(msg);
}

// ---- the session -------------------------------------------------------------------

void ConfigApp::ClearFragments() {
  for (uint8_t* f : _fragmentList) std::free(f);
  _fragmentList.clear();
  _droppingFragments = false;
}

// The caller holds the mutex. What the old session collected is thrown away, since the module
// reports its state afresh in the new one. _dpSessionState goes from 0, nothing sent, to 1, open
// sent; OnSessionControl moves it to 2 on the acknowledgement and to 3 at the end of the full
// sync. Raising the id makes control messages of the old session recognisable.
void ConfigApp::StartFullSyncWithDp() {
  _dpFullSyncDone = false;
  _ipDisFullSyncDone = false;
  _fullSyncUpdateList.clear();
  _pendingDeltaList.clear();
  FreeVifDiscBindingsRecords(_pendingIpDiscLists);
  _pendingVifConnections.clear();
  _pendingUplinks.clear();
  // A run of fragments the previous session left open would be joined
  // with the next session's: it goes.
  ClearFragments();
  if (_converter) _converter->ClearReportedPorts();
  CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: start FullSync with DP");
  _dpSessionState = 0;
  ++_dpSessionID;
  uint8_t* open = BuildKcpSessionOpen(_dpSessionID);
  // Logged before the send, because SendToDataplane gives the buffer away.
  LogKcpMessage(LEVEL_INFO, open);
  SendToDataplane(open);
  _dpSessionState = 1;
}

void ConfigApp::LinkStatusChangeCB(DataplaneLink*, DataplaneLink::LinkStatus status) {
  Lock lock(GetGlobalMutex());
  if (status == DataplaneLink::LINK_UP) {
    CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: DP link status turns to UP");
    StartFullSyncWithDp();
    _dpLinkUp = true;
    // Every new session gets the desired state, however it came from the
    // store: a module restarted under us holds none of it.
    if (_configTable && _configTable->desiredSize() > 0 && _converter) {
      CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: Start full sync with DP after DP connection is up");
      _converter->HandleDataplaneFullSync(true);
    }
  } else if (status == DataplaneLink::LINK_DOWN) {
    CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: DP link status turns to DOWN");
    // The session fields and pending lists stay as they are; the next link up clears them in
    // StartFullSyncWithDp.
    _dpLinkUp = false;
    if (_converter) _converter->HandleDataplaneFullSync(false);
  }
}

void ConfigApp::DataplaneStateCheckTimerCB() {
  Lock lock(GetGlobalMutex());
  // Stop moves the timer out under this same mutex, so a tick that was waiting for it finds null
  // here and neither sends a query nor starts the timer again.
  if (!_stateCheckTimer) return;  // stopped
  uint8_t* query = BuildKcpDpStatusQuery();
  LogKcpMessage(LEVEL_DEBUG, query);
  SendToDataplane(query);
  _stateCheckTimer->Start(STATE_CHECK_INTERVAL_US);
}

// ---- intake -------------------------------------------------------------------------

void ConfigApp::DataplanePktHandler(const unsigned char* msg, int len) {
  // A negative length becomes 0. The handlers below get the view's length, not the raw one, and a
  // view of length 0 is refused.
  const KcpMsgView m(msg, len > 0 ? static_cast<size_t>(len) : 0);
  if (m.len == 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigApp: received unknown KCP msg %1", 0).tag("errorCode:LCP00506");
    return;
  }
  switch (m.type()) {
    case KCP_MSG_UPDATE:
      LogKcpMessage(LEVEL_INFO, m.msg, m.len);
      OnUpdate(m.msg, m.len);
      break;
    case KCP_MSG_NOTIFICATION: OnNotification(m.msg, m.len); break;
    case KCP_MSG_SESSION_CTRL:
      LogKcpMessage(LEVEL_INFO, m.msg, m.len);
      OnSessionControl(m.msg, m.len);
      break;
    case KCP_MSG_QUERY: break;
    default:
      CFGAGENT_LOG(LEVEL_ERROR, "ConfigApp: received unknown KCP msg %1", m.type()).tag("errorCode:LCP00506");
      break;
  }
}

void ConfigApp::OnSessionControl(const uint8_t* msg, size_t len) {
  const KcpMsgView m(msg, len);
  const uint8_t* e = KcpFirstElement(m);
  // Nine bytes are the least that will do: four of element header, the control byte at 4 and the
  // 32-bit session id at 5 to 8.
  if (e == nullptr || KcpGet16(e) != KCP_SESSION_CTRL_VIF || KcpGet16(e + 2) < 9) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigApp: unsupported session control data type %1", e ? KcpGet16(e) : 0u)
        .tag("errorCode:LCP00505");
    return;
  }
  const uint32_t id = KcpGet32(e + 5);
  Lock lock(GetGlobalMutex());
  if (id != _dpSessionID) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigApp: skipped messages with sessionID %1, current sessionID %2", id, _dpSessionID)
        .tag("errorCode:LCP00504");
    return;
  }
  const uint8_t control = e[4];
  if (control == KCP_SESSION_OPEN_ACK) {
    CFGAGENT_LOG(LEVEL_DEBUG, "ConfigApp: received session control open ack message from dataplane");
    _dpSessionState = 2;
  } else if (control == KCP_SESSION_FULL_SYNC_END) {
    CFGAGENT_LOG(LEVEL_DEBUG, "ConfigApp: received session control full sync end message from dataplane");
    _dpSessionState = 3;
    _dpFullSyncDone = true;
    // Both lists are swapped out, so updates that follow start from empty members and nothing is
    // handled twice. Bindings go before connections, because OnIpDiscoveryUpdate keeps binding
    // rows until the connection rows arrive to be merged with them.
    std::list<VifDiscBindingsRecord> lists;
    lists.swap(_pendingIpDiscLists);
    UpdateList connections;
    connections.swap(_pendingVifConnections);
    if (_ipDiscovery) {
      _ipDiscovery->ProcessIpDiscList(lists, true);
      _ipDiscovery->ProcessVifUpdate(connections, true);
    }
    // Released here whether or not IP discovery was there to read them.
    FreeVifDiscBindingsRecords(lists);
    std::list<MarrowPropConvertor::UplinkEntry> uplinks;
    uplinks.swap(_pendingUplinks);
    if (_converter) {
      _converter->SyncUplinks(uplinks);
      _converter->RemoveUnreportedPorts();
    }
  }
}

// Decides whether a message stands alone, extends a run of fragments or ends one. A message with
// KCP_UPDATE_MORE is kept, and the first one without it closes the run: with the bit set, set and
// clear, the list grows to 1, 2 and 3 entries, and ProcessUpdate then sees a single joined
// message.
void ConfigApp::OnUpdate(const uint8_t* msg, size_t len) {
  if (_dpSessionState < 2) return;  // the next session brings the module's state again
  if (_droppingFragments) {
    // The tail of a run that could not be joined.
    if ((msg[4] & KCP_UPDATE_MORE) == 0) _droppingFragments = false;
    return;
  }
  if (len >= 5 && (msg[4] & KCP_UPDATE_MORE) != 0) {
    _fragmentList.push_back(Keep(msg, len));
    // A run longer than the largest joinable one: a joined element holds at
    // most one binding per 34 bytes.
    if (_fragmentList.size() > MAX_JOINED_ELEMENT / KCP_DISC_BINDING + 1) {
      CFGAGENT_LOG(LEVEL_ERROR, "ConfigApp: dropped a run of %1 VIF fragments that cannot be joined",
                   static_cast<unsigned long>(_fragmentList.size()))
          .tag("errorCode:LCP00505");
      ClearFragments();
      // The fragment just dropped had the more bit, so the rest of its run will follow. Without
      // this flag that rest would start a new run with its front missing.
      _droppingFragments = true;
    }
    return;
  }
  if (_fragmentList.empty()) {
    ProcessUpdate(msg, len);
    return;
  }
  _fragmentList.push_back(Keep(msg, len));
  uint8_t* joined = JoinFragments(_fragmentList);
  // Taken before the clear, for the log line; the joined message is a buffer of its own and does
  // not need the fragments any longer.
  const size_t count = _fragmentList.size();
  ClearFragments();
  if (joined == nullptr) {
    CFGAGENT_LOG(LEVEL_ERROR, "ConfigApp: dropped a run of %1 VIF fragments that cannot be joined",
                 static_cast<unsigned long>(count))
        .tag("errorCode:LCP00505");
    return;
  }
  ProcessUpdate(joined, KcpGet16(joined + 2));
  std::free(joined);
}

// Builds a message of one element, one record and one property. The headers come from the first
// fragment, and the data of the first property in each fragment's first record is strung together
// in order of arrival. Null means that the first fragment has no such property or that the result
// would pass MAX_JOINED_ELEMENT. The caller frees the result.
uint8_t* ConfigApp::JoinFragments(const std::list<uint8_t*>& fragments) {
  if (fragments.empty()) return nullptr;
  const KcpMsgView first(fragments.front(), KcpGet16(fragments.front() + 2));
  const uint8_t* firstRecord = FirstVifRecord(first, nullptr);
  const uint8_t* firstProp =
      firstRecord ? KcpFirstProperty(firstRecord, KCP_VIF_RECORD_HEADER, 209) : nullptr;
  if (firstProp == nullptr) return nullptr;
  size_t p = 0;
  std::vector<std::pair<const uint8_t*, size_t>> parts;
  for (const uint8_t* f : fragments) {
    const KcpMsgView m(f, KcpGet16(f + 2));
    const uint8_t* r = FirstVifRecord(m, nullptr);
    const uint8_t* prop = r ? KcpFirstProperty(r, KCP_VIF_RECORD_HEADER, 209) : nullptr;
    if (prop == nullptr) continue;  // adds nothing
    const size_t data = KcpGet16(prop + 2) - 4u;
    parts.emplace_back(prop + 4, data);
    p += data;
    // p + 220 is the element length written below into a 16-bit field, so the limit is tested on
    // that sum and not on the data alone.
    if (p + 220 > MAX_JOINED_ELEMENT) return nullptr;
  }
  // Each length field counts from the start of its own part to the end of the message. With 68 and
  // 34 bytes of data p is 102, which gives 327 for the message, 322 for the element at byte 5, 317
  // for the record at byte 10 and 106 for the property at byte 221.
  const size_t total = p + 225;
  auto* joined = static_cast<uint8_t*>(XMalloc(total));
  std::memset(joined, 0, total);
  std::memcpy(joined, first.msg, 221);  // header, flags, element header, op, record header
  KcpPut16(joined + 2, static_cast<uint16_t>(total));
  // Clears the more bit copied from the first fragment: the joined message is complete.
  joined[4] = 0;
  KcpPut16(joined + 7, static_cast<uint16_t>(p + 220));
  KcpPut16(joined + 10 + 209, static_cast<uint16_t>(p + 215));
  KcpPutTlv(joined + 221, KcpGet16(firstProp), static_cast<uint16_t>(p + 4));
  size_t at = 225;
  for (const auto& [data, n] : parts) {
    std::memcpy(joined + at, data, n);
    at += n;
  }
  return joined;
}

// A VIF element is read twice, first for the converter's ports and then for the state rows.
void ConfigApp::ProcessUpdate(const uint8_t* msg, size_t len) {
  const KcpMsgView m(msg, len);
  for (const uint8_t* e = KcpFirstUpdateElement(m); e != nullptr; e = KcpNextElement(m, e)) {
    if (KcpGet16(e) == KCP_UPDATE_VIF) {
      ForwardVifPortRecords(e);
      OnVifUpdate(e);
    } else {
      OnUplinkUpdate(e);
    }
  }
}

void ConfigApp::ForwardVifPortRecords(const uint8_t* elem) {
  if (KcpGet16(elem + 2) < 5) return;
  const uint32_t op = elem[4] == KCP_OP_DELETE ? KCP_OP_DELETE : KCP_OP_UPDATE;
  std::list<VifPortRecord> records;
  for (const uint8_t* r = KcpFirstRecord(elem, 1, KCP_VIF_RECORD_HEADER, 209); r != nullptr;
       r = KcpNextRecord(elem, r, KCP_VIF_RECORD_HEADER, 209)) {
    VifPortRecord record{KcpText(r, KCP_ID_LEN), KcpText(r + 48, KCP_ID_LEN), KcpText(r + 96, KCP_SWITCH_ID_LEN),
                         KcpText(r + 160, KCP_ID_LEN), r[208]};
    const uint8_t* first = KcpFirstProperty(r, KCP_VIF_RECORD_HEADER, 209);
    // Two cases reach the converter: a delete without properties, which means the VIF itself is
    // gone, and a record whose status says connected. Other status values and bare updates add
    // nothing.
    if (first == nullptr && op == KCP_OP_DELETE) records.push_back(record);
    for (const uint8_t* p = first; p != nullptr; p = KcpNextProperty(r, p, 209)) {
      if (KcpGet16(p) == KCP_VIF_PROP_STATUS && KcpGet16(p + 2) >= 5 && p[4] == KCP_VIF_CONNECT) {
        records.push_back(record);
      }
    }
  }
  Lock lock(GetGlobalMutex());
  if (!_converter) return;
  for (const VifPortRecord& r : records) _converter->HandlePortConnection(r, op, _dpFullSyncDone);
}

// Turns each record into rows for the config table, and into connections and binding lists for IP
// discovery. Rows are gathered locally while the element is read; where they go is decided once at
// the end, under the mutex, by how far the full sync has come.
void ConfigApp::OnVifUpdate(const uint8_t* elem) {
  if (KcpGet16(elem + 2) < 5) return;
  const uint8_t opByte = elem[4];
  UpdateList rows;
  for (const uint8_t* r = KcpFirstRecord(elem, 1, KCP_VIF_RECORD_HEADER, 209); r != nullptr;
       r = KcpNextRecord(elem, r, KCP_VIF_RECORD_HEADER, 209)) {
    const std::string vifId = KcpText(r, KCP_ID_LEN);
    if (r[208] == KCP_VIF_TYPE_CONTAINER) {
      CFGAGENT_LOG(LEVEL_DEBUG, "ConfigApp: ignore VIF type KCP_VIF_TYPE_CONTAINER");
      continue;
    }
    if (vifId.compare(0, 13, "corvaneHxknic") == 0) {
      CFGAGENT_LOG(LEVEL_DEBUG, "ConfigApp: ignore VIF type CORVANE_HXKNIC");
      continue;
    }
    const uint8_t* first = KcpFirstProperty(r, KCP_VIF_RECORD_HEADER, 209);
    // A delete without properties removes the whole VIF. One that has properties concerns just
    // those, as the MAC row below shows by taking its operation from the same byte.
    if (first == nullptr && opByte == KCP_OP_DELETE) {
      rows.push_back(VifRow(vifId, OPERATION_DELETE));
      Lock lock(GetGlobalMutex());
      if (_converter) _converter->DeletePortFromValtrySyncQueue(KcpText(r + 48, KCP_ID_LEN));
      CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: delete VIF %1", vifId);
    }
    CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: update VIF %1", vifId);
    uint8_t status = 0;
    v::VifStateMsg macs;
    std::list<std::string> bindings;
    for (const uint8_t* p = first; p != nullptr; p = KcpNextProperty(r, p, 209)) {
      const uint16_t type = KcpGet16(p), plen = KcpGet16(p + 2);
      if (type == KCP_VIF_PROP_STATUS && plen >= 5) {
        status = p[4];
      } else if (type == KCP_VIF_PROP_MAC) {
        // plen includes the 4-byte header, so a property of 16 holds two addresses, at i = 0 and
        // 6. The first byte ends up highest: 02 00 00 00 00 05 becomes 0x020000000005. A tail
        // shorter than six bytes is ignored.
        for (size_t i = 0; i + 6 <= plen - 4u; i += 6) {
          uint64_t mac = 0;
          for (int b = 0; b < 6; ++b) mac = (mac << 8) | p[4 + i + b];
          macs.add_vif_mac()->set_mac(mac);
        }
      } else if (type == KCP_VIF_PROP_DISC_BINDINGS) {
        // Copied whole, with its 4-byte header; p may point into the joined buffer that OnUpdate
        // frees as soon as processing returns.
        bindings.emplace_back(reinterpret_cast<const char*>(p), plen);
      }
    }
    if (status == KCP_VIF_CONNECT) {
      rows.push_back(VifRow(vifId, OPERATION_UPDATE));
      Lock lock(GetGlobalMutex());
      _pendingVifConnections.push_back(VifRow(vifId, OPERATION_UPDATE));
    }
    if (macs.vif_mac_size() > 0) {
      macs.set_id(vifId);
      rows.emplace_back(VIF_STATE, vifId, opByte == KCP_OP_DELETE ? OPERATION_DELETE : OPERATION_UPDATE, VIF_MAC,
                        macs.SerializeAsString());
    }
    if (!bindings.empty()) {
      Lock lock(GetGlobalMutex());
      _pendingIpDiscLists.push_back(VifDiscBindingsRecord{vifId, std::move(bindings), opByte});
    }
  }
  Lock lock(GetGlobalMutex());
  // Rows take one of three ways. Before the module's sync end they join the full list, while
  // bindings and connections stay pending for OnSessionControl. Between that point and the IP
  // discovery merge they wait in _pendingDeltaList, so that the full write cannot land on top of
  // newer rows. After the merge they are written at once.
  if (!_dpFullSyncDone) {
    _fullSyncUpdateList.insert(_fullSyncUpdateList.end(), rows.begin(), rows.end());
    return;
  }
  if (!_ipDisFullSyncDone) {
    _pendingDeltaList.insert(_pendingDeltaList.end(), rows.begin(), rows.end());
  } else {
    if (_configTable) _configTable->UpdateRuntimeState(rows, false);
    CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: write to ConfigCache on VIF update (delta update)");
  }
  if (!_pendingIpDiscLists.empty()) {
    std::list<VifDiscBindingsRecord> lists;
    lists.swap(_pendingIpDiscLists);
    if (_ipDiscovery) _ipDiscovery->ProcessIpDiscList(lists, false);
    FreeVifDiscBindingsRecords(lists);
  }
  if (!_pendingVifConnections.empty()) {
    UpdateList connections;
    connections.swap(_pendingVifConnections);
    if (_ipDiscovery) _ipDiscovery->ProcessVifUpdate(connections, false);
  }
}

void ConfigApp::OnUplinkUpdate(const uint8_t* elem) {
  const size_t elemLen = KcpGet16(elem + 2);
  if (elemLen < 5) return;
  const uint32_t op = elem[4] == KCP_OP_DELETE ? 2 : 1;
  // Records have a fixed size and follow the 4-byte header and the operation byte. A last piece
  // shorter than KCP_UPLINK_RECORD is not read.
  for (size_t at = 5; at + KCP_UPLINK_RECORD <= elemLen; at += KCP_UPLINK_RECORD) {
    const uint8_t* u = elem + at;
    MarrowPropConvertor::UplinkEntry entry{KcpText(u, KCP_ID_LEN), KcpText(u + 48, KCP_SWITCH_ID_LEN),
                                           KcpText(u + 112, KCP_UPLINK_CLIENT_LEN),
                                           KcpText(u + 132, KCP_UPLINK_ALIAS_LEN)};
    Lock lock(GetGlobalMutex());
    if (!_dpFullSyncDone) {
      _pendingUplinks.push_back(entry);
    } else if (_converter) {
      _converter->HandleUplinkUpdate(entry, op);
    }
  }
}

void ConfigApp::OnNotification(const uint8_t* msg, size_t len) {
  const KcpMsgView m(msg, len);
  for (const uint8_t* e = KcpFirstElement(m); e != nullptr; e = KcpNextElement(m, e)) {
    const uint16_t type = KcpGet16(e), elen = KcpGet16(e + 2);
    const size_t data = elen - 4u;
    switch (type) {
      case KCP_NOTIFY_DP_STATUS: {
        LogKcpMessage(LEVEL_DEBUG, m.msg, m.len);
        // Only the value 1 restarts the session. The order is the same as on link up: the new open
        // goes out first, then the converter is told to start its full sync.
        if (data < 1 || e[4] != 1) break;
        Lock lock(GetGlobalMutex());
        CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: re-init control plane due to DP out of sync");
        StartFullSyncWithDp();
        if (_converter) _converter->HandleDataplaneFullSync(true);
        break;
      }
      case KCP_NOTIFY_PORT_PROP_OUT_OF_SYNC: {
        LogKcpMessage(LEVEL_INFO, m.msg, m.len);
        Lock lock(GetGlobalMutex());
        // Reads no more than the element holds, so an id sent shorter than its full field is
        // accepted.
        if (_converter) _converter->SetPortOutOfSync(KcpText(e + 4, std::min(data, KCP_ID_LEN)));
        break;
      }
      case KCP_NOTIFY_HXKNIC_PROP_OUT_OF_SYNC: {
        LogKcpMessage(LEVEL_INFO, m.msg, m.len);
        Lock lock(GetGlobalMutex());
        if (_converter) _converter->SetHxknicResync(KcpText(e + 4, std::min(data, KCP_HXKNIC_NAME_LEN)));
        break;
      }
      case KCP_NOTIFY_PORT_CONTAINER_FULL_SYNC: {
        LogKcpMessage(LEVEL_INFO, m.msg, m.len);
        // Here the id must have its full length, since the 16-bit number behind it is found by
        // offset.
        if (data < KCP_ID_LEN + 2) break;
        Lock lock(GetGlobalMutex());
        if (_converter) _converter->AddPortToValtrySyncQueue(KcpText(e + 4, KCP_ID_LEN), KcpGet16(e + 4 + KCP_ID_LEN));
        break;
      }
      default: break;
    }
  }
}

// ---- merging the module's full sync ---------------------------------------------------

void ConfigApp::OnIpDiscoveryUpdate(const UpdateList& rows, bool vifConnectionUpdate) {
  CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: IpDiscovery update ready, vifConnectionUpdate : %1, upds size : %2",
               vifConnectionUpdate, static_cast<unsigned long>(rows.size()));
  Lock lock(GetGlobalMutex());
  if (!vifConnectionUpdate) {
    for (const VelkDBUpdateMsg& row : rows) _ipDiscoveryRows[row.objectId] = row;
    return;
  }
  for (const VelkDBUpdateMsg& row : rows) {
    auto held = _ipDiscoveryRows.find(row.objectId);
    if (held == _ipDiscoveryRows.end()) {
      _fullSyncUpdateList.push_back(row);
      continue;
    }
    // The connection row's bindings come first and the kept ones are appended without a check for
    // repeats: one and two give three. The partial parse accepts a message whose required fields
    // are unset.
    v::VifStateMsg merged, other;
    merged.ParsePartialFromString(row.propertyValue);
    other.ParsePartialFromString(held->second.propertyValue);
    for (const auto& b : other.discovered_binding()) *merged.add_discovered_binding() = b;
    _fullSyncUpdateList.emplace_back(VIF_STATE, row.objectId, OPERATION_UPDATE, VIF_IP_DISCOVEREDBINDING,
                                     merged.SerializeAsString());
    // Erased so that the loop below adds only the VIFs no connection row covered, and none of them
    // twice.
    _ipDiscoveryRows.erase(held);
  }
  for (auto& [id, row] : _ipDiscoveryRows) _fullSyncUpdateList.push_back(row);
  _ipDiscoveryRows.clear();
  CFGAGENT_LOG(LEVEL_DEBUG, "ConfigApp: _fullSyncUpdateList size : %1 before updating config state cache",
               static_cast<unsigned long>(_fullSyncUpdateList.size()));
  if (_configTable) _configTable->UpdateRuntimeState(_fullSyncUpdateList, true);
  CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: finished write to ConfigCache on IP Discovery ready (FullSync)");
  if (!_pendingDeltaList.empty()) {
    if (_configTable) _configTable->UpdateRuntimeState(_pendingDeltaList, false);
    CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: finished write to ConfigCache on VIF update (delta update)");
    _pendingDeltaList.clear();
  }
  // Set last: from here on OnVifUpdate writes its rows directly, so the queue of held deltas has
  // to be written and empty by then.
  _ipDisFullSyncDone = true;
  CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: _ipDisFullSyncDone set to true");
}

// ---- desired state -----------------------------------------------------------------------

void ConfigApp::ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) {
  if (!_converter) return;
  std::list<std::string> ports, switches;
  std::set<std::string> portSet, switchSet;
  // Held in an optional so that it can end right after the loop, ahead of the unblock and
  // full-sync calls, and not only when the method returns.
  std::optional<MarrowPropConvertor::MirrorBatch> mirrorBatch(std::in_place, *_converter);
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.propertyValue.empty()) {
      CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: received desired config update (Empty Value), id %1 object type %2",
                   SerializedUuidToString(row.objectId), ObjTypeToString(row.objectType));
      // A row without a value concerns the object as a whole and adds nothing to the unblock
      // lists.
      _converter->HandleEntityUpdate(row.objectType, row.objectId, row.operation);
      continue;
    }
    CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: received desired config update, id %1 type %2 property type %3 (%4)",
                 SerializedUuidToString(row.objectId), ObjTypeToString(row.objectType),
                 PropertyTypeToString(row.propertyType), row.operation == OPERATION_UPDATE ? "Update" : "Delete");
    _converter->HandlePropertyUpdate(row.objectType, row.objectId, row.operation, row.propertyType,
                                     row.propertyValue);
    if (row.objectType == LOG_SWITCH_PORT_CONFIG && row.propertyType == LSP_ADMIN_STATE_UP) {
      // The set drops repeats and the list keeps the order of first sight: rows for LS_VNI and
      // LS_VLAN of one switch give a single entry.
      if (portSet.insert(row.objectId).second) ports.push_back(row.objectId);
    } else if (row.objectType == LOG_SWITCH_CONFIG &&
               (row.propertyType == LS_VNI || row.propertyType == LS_VLAN || row.propertyType == LS_ADMIN_STATE_UP ||
                row.propertyType == LS_VLAN_TRUNK)) {
      if (switchSet.insert(row.objectId).second) switches.push_back(row.objectId);
    }
  }
  mirrorBatch.reset();  // each mirror table the rows changed, once
  _converter->SendUnblockUpdates(ports, switches);
  // A run of deltas starts at most one dataplane sync. If the store's full sync came while the
  // link was down, the flag is left false; the first delta with the link up starts the sync and
  // sets it, and later deltas leave it at that. The next full sync from the store clears the flag
  // again.
  if (!fullSync) {
    if (_dpLinkUp && !_dpResyncRequested) {
      CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: Start full sync with DP after host reboot");
      _converter->HandleDataplaneFullSync(true);
      _dpResyncRequested = true;
    }
    return;
  }
  _dpResyncRequested = false;
  if (!_dpLinkUp) return;
  if (rows.empty()) {
    CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: No updates from velkdb during host reboot");
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, "ConfigApp: Start full sync with DP after sync with velkdb");
  _converter->HandleDataplaneFullSync(true);
  _dpResyncRequested = true;
}

// Sorts the rows by the part that consumes them. A full sync is passed on even with an empty list,
// because that tells the receiver the store holds nothing of the kind; a delta without matching
// rows is skipped.
void ConfigApp::UpdateDesiredState(const UpdateList& rows, bool fullSync) {
  UpdateList daVifs, nodes, spans, sessions, globals;
  for (const VelkDBUpdateMsg& row : rows) {
    switch (row.objectType) {
      case DA_VIF: daVifs.push_back(row); break;
      case TRANSPORT_NODE_CONFIG: nodes.push_back(row); break;
      case CONFIG_SPAN: spans.push_back(row); break;
      case VUR_SESSION: sessions.push_back(row); break;
      case GLOBAL_CONFIG: globals.push_back(row); break;
      default: break;
    }
  }
  // Counted references taken under the mutex keep both parts alive through the calls made without
  // it, even if Stop resets the members in the meantime.
  boost::intrusive_ptr<IpDiscovery> ipDiscovery;
  boost::intrusive_ptr<MarrowPropConvertor> converter;
  {
    Lock lock(GetGlobalMutex());
    ipDiscovery = _ipDiscovery;
    converter = _converter;
  }
  if (ipDiscovery && (fullSync || !daVifs.empty())) ipDiscovery->UpdateDesiredState(daVifs, fullSync);
  if (!converter) return;
  if (fullSync || !nodes.empty()) converter->UpdateCifConfig(nodes, fullSync);
  if (fullSync || !spans.empty()) converter->UpdateCifConfig(spans, fullSync);
  if (fullSync || !sessions.empty()) converter->HandleVurSessionUpdate(sessions, fullSync);
  if (fullSync || !globals.empty()) {
    // Unlike the calls above, this one is made with the mutex held.
    Lock lock(GetGlobalMutex());
    converter->HandleGlobalConfigRows(globals, fullSync);
  }
}

}  // namespace CfgAgent
