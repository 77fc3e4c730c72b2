/*
 * Runs the L2 side of the kernel link: it opens a mapping session with the dataplane module, turns
 * the module's binary reports into store rows for the L2 table, and sends routing domain lists and
 * the global replication mode back. Messages enter at DataplanePktHandler, which checks them and
 * passes updates to ProcessDataplaneUpdate and the rest to DispatchInternalMessage. While a
 * session is syncing, reports collect in queues, and the Full Sync End handler in OnSessionControl
 * decides whether they are written as one full sync or keep waiting. Once syncing is over, a
 * report for a resolved switch is written at once as a delta. Session state, joined VNIs, routing
 * domains and queues are shared between threads under the process-wide recursive mutex, so helpers
 * that take no lock expect their caller to hold it.
 */
#include "agents/config/switching/l2_app.h"

#include <cstdlib>
#include <mutex>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/io_worker.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/xmalloc.h"
#include "agents/config/store/message_format.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
using Lock = std::lock_guard<std::recursive_mutex>;

const char* const L2App::GLOBAL_REPLICATION_RD_ID = "00000000-0000-0000-0000-000000000000";
// Zero until Start seeds it. Being static, the counter belongs to the class and not to one object,
// and OpenMappingSession raises it before each Open.
uint32_t L2App::_dpSessionID = 0;

namespace {

// Both halves set, if zero: the store keys a UUID by its two halves, and one
// without them has no key, so a put of the global domain's state would fail
// the whole transaction it is in.
std::string GlobalRdKey() {
  UuidMsg id;
  id.set_left(0);
  id.set_right(0);
  return id.SerializeAsString();
}

// Builds the row that stands for the logical switch itself: it has no property and no value. It
// goes ahead of the switch's property rows, and with an empty lsId it is the placeholder for a VNI
// whose switch is not known yet.
VelkDBUpdateMsg JoinRow(const std::string& lsId) {
  return VelkDBUpdateMsg(LOG_SWITCH_STATE, lsId, OPERATION_UPDATE, INVALID_PROPERTY, std::string());
}

// Rows of one counted item's entries: the removed ones first, then the added.
template <class Msg, class Convert>
void EntryRows(const uint8_t* item, uint32_t head, uint32_t size, uint32_t objectType, uint32_t property,
               const std::string& id, Convert&& convert, UpdateList& out) {
  // The item's length field counts its header, and the removed count sits in the last two bytes of
  // that header, so the added count has to be derived. For 8-byte entries, head 14, length 38 and
  // one removed entry, added is (38 - 14 - 8) / 8 = 2. The arithmetic is unsigned, so removed *
  // size must fit in len - head.
  const uint32_t len = VxlanGet16(item + 2);
  const uint32_t removed = VxlanGet16(item + head - 2);
  const uint32_t added = (len - head - removed * size) / size;
  for (uint32_t i = 0; i < removed + added; ++i) {
    Msg m;
    convert(item + head + i * size, &m);
    out.emplace_back(objectType, id, i < removed ? OPERATION_DELETE : OPERATION_UPDATE, property, m.SerializeAsString());
  }
}

std::string VtepText(const v::LogSwitchVtepEntryMsg& m) { return FormatProtoMessage(m, 0, 0); }

}  // namespace

// An empty config leaves the link path empty, and Start then creates no link. A config with
// content but without "hxklink.path" makes the property tree throw from this constructor.
L2App::L2App(const boost::property_tree::ptree& config, StateCache* stateCache, MsgDispatcher* dispatcher)
    : _configTable(stateCache->GetConfigTable()), _l2Table(stateCache->GetL2Table()), _dispatcher(dispatcher) {
  if (!config.empty()) _linkPath = config.get<std::string>("hxklink.path");
}

L2App::~L2App() = default;

void L2App::Start() {
  {
    Lock lock(GetGlobalMutex());
    // Seeding comes before the link is started, because a link that comes up opens a session at
    // once and takes the next id from this counter.
    _dpSessionID = GetSessionSeed();
  }
  if (!_linkPath.empty()) {
    // Here, not in the constructor: the handlers hold a counted reference,
    // which needs the whole object. Stop closes the link and breaks the cycle.
    boost::intrusive_ptr<L2App> self(this);
    // The link is stored before it is started: OnLinkStatusChange ignores a link other than _link,
    // so a link-up that arrived before this assignment would open no session.
    _link = CreateL2KernelLink(
        _linkPath, [self](const unsigned char* msg, int len) { self->DataplanePktHandler(msg, len); },
        [self](DataplaneLink* link, DataplaneLink::LinkStatus status) { self->OnLinkStatusChange(link, status); },
        LINK_BUFFER_SIZE);
  }
  if (_link) _link->Start();
  _stateCheckTimer.reset(new Timer(GetIoService(), &L2App::DataplaneStateCheckTimerCB, this));
  _stateCheckTimer->Start(STATE_CHECK_INTERVAL_US);
  if (_l2Table) _l2Table->RegisterDesiredStateObserver(this);
  if (_configTable) _configTable->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, this);
  if (_dispatcher) _dispatcher->RegisterComponent(L2APP, ComponentPtr(this));
}

// Takes the app apart in the reverse direction: first the timer and the link, so that no new work
// arrives from them, then the observers and the dispatcher entry. The mutex is held in two
// separate stretches with the cancel and the close between them.
void L2App::Stop() {
  boost::shared_ptr<Timer> timer;
  {
    Lock lock(GetGlobalMutex());
    // Moving the timer out leaves the member null, so a DataplaneStateCheckTimerCB that looks for
    // it afterwards does not re-arm it.
    timer = std::move(_stateCheckTimer);
  }
  if (timer) timer->Cancel();
  // Outside the mutex: the link's status handler takes it under the link's lock.
  if (_link) _link->Close();
  Lock lock(GetGlobalMutex());
  if (_l2Table) _l2Table->UnregisterDesiredStateObserver(this);
  if (_configTable) _configTable->UnregisterDesiredStateObserver(this);
  if (_dispatcher) _dispatcher->UnregisterComponent(ComponentPtr(this));
  _dispatcher.reset();
  _link.reset();
}

// ---- sending ---------------------------------------------------------------------------

void L2App::SendMessage(uint8_t* msg) {
  // Takes ownership of msg: without a link it is freed here, otherwise it is handed to the link,
  // so a caller must not touch it after the call. This is why callers log a message before they
  // send it.
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: send a message to the dataplane", _name);
  // The counted copy keeps the link alive through Send even if Stop resets _link on another thread
  // in the meantime.
  DataplaneLinkPtr link;
  {
    Lock lock(GetGlobalMutex());
    link = _link;
  }
  if (!link) {
    std::free(msg);
    return;
  }
  link->Send(msg);
}

void L2App::SendStateQuery() {
  uint8_t* m = BuildStateQueryMsg();
  LogVxlanMessage(LEVEL_TRACE, m);
  SendMessage(m);
}

// The timer fires once per Start, so the callback arms it again after each query. The pointer is
// copied under the mutex because Stop may take the timer away at the same time.
void L2App::DataplaneStateCheckTimerCB() {
  SendStateQuery();
  boost::shared_ptr<Timer> timer;
  {
    Lock lock(GetGlobalMutex());
    timer = _stateCheckTimer;
  }
  if (timer) timer->Start(STATE_CHECK_INTERVAL_US);
}

// Starts a new session on link up or on an out-of-sync report. _dpState goes 0, then 1 for an Open
// sent, 2 once the module has acknowledged it and 3 after its full sync. Raising the id also
// retires the previous session: its late control messages no longer match and are dropped in
// OnSessionControl.
void L2App::OpenMappingSession() {
  Lock lock(GetGlobalMutex());
  _dpState = 0;
  uint8_t* open = BuildSessionCtrlMsg(VXLAN_SESSION_L2_MAPPING, VXLAN_SESSION_OPEN, ++_dpSessionID);
  LogVxlanMessage(LEVEL_INFO, open);
  // Before the Open is queued: the module's ACK may be read back before
  // SendMessage returns.
  _dpState = 1;
  SendMessage(open);
  uint8_t* cfg = BuildInitConfigMsg(_initCfg);
  LogVxlanMessage(LEVEL_DEBUG, cfg);
  SendMessage(cfg);
  // Routing domain lists go out here only when the store has already given desired state; before
  // that _rdMap may not be filled, and an empty list would clear what the module holds.
  if (_configTable && _configTable->HasDesiredState()) SendRoutingDomainLists();
}

// Sends the module one complete list of routing domain ids per switch. _switchIds gathers the
// switches found in _rdMap and is not pruned here, so a switch whose last routing domain has gone
// is still visited and gets an empty list.
void L2App::SendRoutingDomainLists() {
  Lock lock(GetGlobalMutex());
  for (const auto& [key, rd] : _rdMap) {
    if (rd.switchId == INVALID_SWITCH_ID) continue;
    bool listed = false;
    for (uint32_t s : _switchIds) listed = listed || s == rd.switchId;
    if (!listed) _switchIds.push_back(rd.switchId);
  }
  for (uint32_t s : _switchIds) {
    std::vector<UuidMsg> ids;
    for (const auto& [key, rd] : _rdMap)
      if (rd.switchId == s) ids.push_back(rd.id);
    // A list longer than one item holds goes in several messages; an empty
    // one still clears the module's list.
    size_t at = 0;
    // The body runs once even for zero ids, which produces the clearing message. As an example, if
    // an item held 100 ids, 250 would go out as 100, 100 and 50, with at moving from 0 to 100, 200
    // and 250.
    do {
      const size_t n = std::min(ids.size() - at, VXLAN_RD_LIST_MAX_IDS);
      uint8_t* m = BuildRdListMsg(s, ids.data() + at, n);
      LogVxlanMessage(LEVEL_INFO, m);
      SendMessage(m);
      at += n;
    } while (at < ids.size());
  }
}

// Adds or replaces the entry and sends nothing; the module learns of it from the next
// SendRoutingDomainLists.
void L2App::SetRoutingDomain(const std::string& key, const RoutingDomainInfo& info) {
  Lock lock(GetGlobalMutex());
  _rdMap[key] = info;
}

// The callback is run from OnSessionControl with the process-wide mutex held, so it must not wait
// for another thread that needs that mutex. It may take the mutex itself, which is recursive.
void L2App::SetFullSyncCallback(std::function<void()> callback) {
  Lock lock(GetGlobalMutex());
  _fullSyncCallback = std::move(callback);
}

// Does nothing as long as no switch id is found for the global overlay. It is called again at the
// end of a full sync and when an instance is added outside one, which gives the mode further
// chances to reach the module.
void L2App::SendGlobalReplicationMode() {
  uint32_t switchId = 0;
  if (!GetGlobalOverlaySwitchId(switchId)) return;
  uint8_t* m = BuildGlobalReplicationMsg(switchId, _globalReplicationMode);
  LogVxlanMessage(LEVEL_INFO, m);
  SendMessage(m);
}

void L2App::WriteRuntime(const UpdateList& rows, bool fullSync) {
  if (_l2Table) _l2Table->UpdateRuntimeState(rows, fullSync);
}

// ---- receive and dispatch --------------------------------------------------------------

void L2App::DataplanePktHandler(const unsigned char* msg, int len) {
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: receive a message from kernel", _name);
  // The length is signed, so a negative value is turned into 0 before the comparison with the
  // header size; converted directly it would become a huge size_t and pass the check.
  const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  if (msg == nullptr || n < VXLAN_HDR_LEN) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: unknown vxlan msg %2", _name, 0).tag("errorCode:LCP00407");
    return;
  }
  const uint16_t type = VxlanMsgType(msg);
  // Rejects unknown types before the framing check, so they are reported by type and not as
  // malformed. A type accepted here may still have no case in DispatchInternalMessage, as with
  // VXLAN_MSG_INIT, and is then logged there as needing a handler.
  switch (type) {
    case VXLAN_MSG_INIT:
    case VXLAN_MSG_CONFIG:
    case VXLAN_MSG_VNI_MEMBERSHIP:
    case VXLAN_MSG_LINK_CHANGE:
    case VXLAN_MSG_UPDATE:
    case VXLAN_MSG_QUERY:
    case VXLAN_MSG_NOTIFICATION:
    case VXLAN_MSG_STATE_REPORT:
    case VXLAN_MSG_SESSION_CTRL:
    case VXLAN_MSG_INSTANCE_CHANGE:
      break;
    default:
      CFGAGENT_LOG(LEVEL_ERROR, "%1: unknown vxlan msg %2", _name, static_cast<unsigned>(type)).tag("errorCode:LCP00407");
      return;
  }
  // The handlers read fields at fixed places and walk elements: a message
  // whose framing does not hold is dropped before any of them sees it.
  if (const char* why = VxlanCheckMessage(msg, n)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: dropped malformed vxlan msg (type:%2, len %3): %4", _name,
                 static_cast<unsigned>(type), static_cast<unsigned long>(n), why)
        .tag("errorCode:LCP00407");
    return;
  }
  if (type == VXLAN_MSG_UPDATE) {
    LogVxlanMessage(LEVEL_INFO, msg, n);
    OnDataplaneUpdate(msg, n);
    return;
  }
  DispatchInternalMessage(msg, n);
}

// Membership and instance changes are dropped unless Ready() holds. Session control and state
// reports are handled regardless, since they are what moves a session forward or starts a new one,
// and waiting for readiness would block them.
void L2App::DispatchInternalMessage(const uint8_t* msg, size_t len) {
  const uint16_t type = VxlanMsgType(msg);
  switch (type) {
    case VXLAN_MSG_VNI_MEMBERSHIP:
      if (!Ready()) {
        CFGAGENT_LOG(LEVEL_DEBUG, "%1: not ready to receive internal vxlan VNI change message", _name);
        return;
      }
      LogVxlanMessage(LEVEL_INFO, msg, len);
      OnVniMembershipChange(msg, len);
      return;
    case VXLAN_MSG_QUERY:
      LogVxlanMessage(LEVEL_INFO, msg, len);
      OnDataplaneQuery(msg, len);
      return;
    case VXLAN_MSG_NOTIFICATION: return;
    case VXLAN_MSG_STATE_REPORT:
      LogVxlanMessage(LEVEL_TRACE, msg, len);
      OnDataplaneStateReport(msg, len);
      return;
    case VXLAN_MSG_SESSION_CTRL:
      LogVxlanMessage(LEVEL_INFO, msg, len);
      OnSessionControl(msg, len);
      return;
    case VXLAN_MSG_INSTANCE_CHANGE:
      if (!Ready()) {
        CFGAGENT_LOG(LEVEL_DEBUG, "%1: not ready to receive internal vxlan instance change message", _name);
        return;
      }
      LogVxlanMessage(LEVEL_INFO, msg, len);
      OnInstanceChange(msg, len);
      return;
    default:
      CFGAGENT_LOG(LEVEL_ERROR, "%1: internal vxlan message(type:%2) need handler", _name, static_cast<unsigned>(type))
          .tag("errorCode:LCP00407");
      return;
  }
}

void L2App::OnDataplaneUpdate(const uint8_t* msg, size_t len) {
  if (!Ready()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: not ready to receive internal vxlan update message", _name);
    return;
  }
  ProcessDataplaneUpdate(msg, len);
}

void L2App::OnLinkStatusChange(DataplaneLink* link, DataplaneLink::LinkStatus status) {
  Lock lock(GetGlobalMutex());
  // A callback for a link that is not the current one is ignored, and so is one that comes after
  // Stop has reset _link. The current link going down is only logged: the session state stays as
  // it was until the next link up opens a new session.
  if (link == nullptr || link != _link.get()) return;
  if (status == DataplaneLink::LINK_UP) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: hxklink up", _name);
    OpenMappingSession();
  } else {
    CFGAGENT_LOG(LEVEL_INFO, "%1: hxklink down", _name);
  }
}

// ---- session, instances, state reports -------------------------------------------------

void L2App::OnSessionControl(const uint8_t* msg, size_t len) {
  // The length is checked in two steps so that an unsupported item type is reported as such even
  // when its item is short. The first 8 bytes are the message header and the item's type and
  // length.
  if (len < 8) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: invalid session control message length %2", _name, static_cast<unsigned long>(len))
        .tag("errorCode:LCP00407");
    return;
  }
  const uint16_t item = VxlanGet16(msg + 4);
  if (item != VXLAN_SESSION_L2_MAPPING) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: unsupported session control data type %2", _name, static_cast<unsigned>(item))
        .tag("errorCode:LCP00409");
    return;
  }
  // A whole message is 13 bytes: 4 of header, 4 of item header, 1 of control code and 4 of session
  // id. The item length counts its own header, hence 4 + 1 + 4 = 9.
  if (len < 13 || VxlanGet16(msg + 6) < 9) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: invalid session control message length %2", _name, static_cast<unsigned long>(len))
        .tag("errorCode:LCP00407");
    return;
  }
  const uint8_t control = msg[8];
  const uint32_t id = VxlanGet32(msg + 9);
  // Under the mutex: OpenMappingSession (which holds it) moves the id and
  // the state together, so an acknowledgement of the previous session can
  // never land on the new one.
  Lock lock(GetGlobalMutex());
  if (id != _dpSessionID) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: skip messages with sessionID %2, current sessionID %3", _name, id, _dpSessionID)
        .tag("errorCode:LCP00408");
    return;
  }
  if (control == VXLAN_SESSION_OPEN_ACK) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: get L2 mapping session control open ack message from dataplane", _name);
    _dpState = 2;
    // From the acknowledgement to Full Sync End the reports belong to one snapshot. They are
    // queued so that they can be written together and not as separate deltas.
    _queueDpUpdates = true;
    return;
  }
  if (control != VXLAN_SESSION_FULL_SYNC_END) return;
  CFGAGENT_LOG(LEVEL_INFO, "%1: get L2 mapping session control full sync end message from dataplane", _name);
  // The queues are processed only in the acknowledged state. A Full Sync End with the right id in
  // another state just ends queueing, so a repeated one does not write a second, nearly empty full
  // sync.
  if (_dpState == 2) {
    // Until the store has given desired state the reports wait for their
    // switches; after it (also when it came only as updates) they are the
    // new session's whole state.
    if (_configTable && !_configTable->HasDesiredState()) {
      // While this flag is set, ProcessRdVtepItem keeps queueing global VTEPs even though
      // _queueDpUpdates is already off. The global rows may go out alone only if no VNI rows,
      // queued domain rows or recorded local VTEPs are waiting; otherwise they stay queued with
      // the flag set, because a full sync written now would lack the others.
      _globalRDSyncPending = true;
      if (_queuedVniMsgs.empty() && _queuedRDVtepMsgs.empty() && _localRDVTEP.empty()) {
        CFGAGENT_LOG(LEVEL_INFO,
                     "%1: DP full sync done, no queued LS fib and regular RD (fib), write global RD fib to L2 runtime "
                     "statecache",
                     _name);
        UpdateList rows;
        rows.swap(_queuedGlobalRDMsgs);
        WriteRuntime(rows, true);
        _globalRDSyncPending = false;
      }
    } else {
      // VNI rows whose switch is still unknown stay in their queue and the others are joined with
      // the routing domain rows into a single full sync. The write happens even when rows is
      // empty, as an empty snapshot is also a valid state.
      UpdateList rows;
      TakeReadyQueuedVniMsgs(rows);
      rows.splice(rows.end(), _queuedRDVtepMsgs);
      rows.splice(rows.end(), _queuedGlobalRDMsgs);
      WriteRuntime(rows, true);
      _globalRDSyncPending = false;
      SyncRemoteRoutingState();
      if (_fullSyncCallback) _fullSyncCallback();
    }
    // Instances are merged before the replication mode and the global routing domain are sent, so
    // that both calls run against the new session's instance set.
    MergeQueuedInstances();
    SendGlobalReplicationMode();
    SyncGlobalRoutingDomain();
    _dpState = 3;
  }
  // Reached for any Full Sync End of the current session. From here on updates for resolved
  // switches go straight to the L2 table.
  _queueDpUpdates = false;
}

// Makes _instances equal to the set reported during the full sync, changing and logging only the
// differences. With {1, 2} current and {2, 3} queued, 1 is removed, 2 is left alone and 3 is
// inserted. An empty queue therefore removes all instances.
void L2App::MergeQueuedInstances() {
  for (auto it = _instances.begin(); it != _instances.end();) {
    if (_queuedInstances.count(*it) == 0) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Remove old instance %2", _name, *it);
      it = _instances.erase(it);
    } else {
      ++it;
    }
  }
  for (uint32_t id : _queuedInstances)
    if (_instances.insert(id).second) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Insert new instance %2", _name, id);
    }
  _queuedInstances.clear();
}

void L2App::OnInstanceChange(const uint8_t* msg, size_t len) {
  // This message has no item header: the 4-byte instance id follows the 4-byte message header and
  // the add flag is byte 8, so 9 bytes are needed.
  if (len < 9) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: invalid instance change message length %2", _name,
                 static_cast<unsigned long>(len - VXLAN_HDR_LEN))
        .tag("errorCode:LCP00407");
    return;
  }
  const uint32_t id = VxlanGet32(msg + 4);
  const bool add = msg[8] == 1;
  Lock lock(GetGlobalMutex());
  const bool queued = _queueDpUpdates;
  // During a full sync changes go to the queued set, so that MergeQueuedInstances can compare it
  // with the old one at the end. The sends that follow an add are left out in that case, because
  // OnSessionControl makes them once after the merge.
  std::set<uint32_t>& set = queued ? _queuedInstances : _instances;
  if (add) {
    if (set.count(id)) {
      CFGAGENT_LOG(LEVEL_ERROR, queued ? "%1: queued gnl2 instance %2 already exit" : "%1: gnl2 instance %2 already exit",
                   _name, id)
          .tag("errorCode:LCP00407");
    }
    set.insert(id);
    CFGAGENT_LOG(LEVEL_INFO, queued ? "%1: Insert queued gnl2 instance %2" : "%1: Insert gnl2 instance %2", _name, id);
    if (!queued) {
      SendGlobalReplicationMode();
      SyncGlobalRoutingDomain();
    }
  } else if (set.erase(id) == 0) {
    CFGAGENT_LOG(LEVEL_ERROR, queued ? "%1: queued gnl2 instance %2 not exit" : "%1: gnl2 instance %2 not exit", _name, id)
        .tag("errorCode:LCP00407");
  } else {
    CFGAGENT_LOG(LEVEL_INFO, queued ? "%1: Remove queued gnl2 instance %2" : "%1: Remove gnl2 instance %2", _name, id);
  }
}

void L2App::OnDataplaneStateReport(const uint8_t* msg, size_t len) {
  // A message too short for an item header gives type 0 and is refused here together with the
  // unsupported types.
  const uint16_t item = len >= 8 ? VxlanGet16(msg + 4) : 0;
  if (item != VXLAN_STATE_OUT_OF_SYNC) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: unsupported state report data type %2", _name, static_cast<unsigned>(item))
        .tag("errorCode:LCP00407");
    return;
  }
  // The item length includes its 4-byte header, so a length of 5 leaves one payload byte, the flag
  // at msg[8]. With a length of 4 there is no flag to read.
  const uint16_t payload = VxlanGet16(msg + 6) - 4u;
  if (payload == 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: unsupported state report data length %2", _name, 0).tag("errorCode:LCP00407");
    return;
  }
  Lock lock(GetGlobalMutex());
  OnOutOfSyncReport(msg[8] != 0);
}

// The cure for being out of sync is a whole new session, in which the module reports its state
// afresh. A report that it is in sync needs no action.
void L2App::OnOutOfSyncReport(bool outOfSync) {
  if (!outOfSync) return;
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: get out-of-sync(%2) report from dataplane", _name, "True");
  OpenMappingSession();
}

// ---- VNI membership and updates --------------------------------------------------------

void L2App::RecordVniJoin(uint32_t vni, uint32_t switchId) {
  if (_joinedVnis.count(vni)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: Duplicate VNI Join message: %2", _name, vni);
    return;
  }
  // The switch UUID starts empty and is filled in by OnVniMembershipChange once the VNI is
  // resolved. A duplicate join returns above and keeps the first switch id and any UUID already
  // set.
  _joinedVnis[vni] = {switchId, std::string()};
  CFGAGENT_LOG(LEVEL_INFO, "%1: Add logical switch(VNI: %2, switchID: %3)", _name, vni, switchId);
}

void L2App::RecordVniLeave(uint32_t vni) {
  if (_joinedVnis.erase(vni) == 0) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: No-existing VNI Leave message: %2", _name, vni);
    return;
  }
  CFGAGENT_LOG(LEVEL_INFO, "%1: Remove logical switch(VNI: %2)", _name, vni);
}

void L2App::DropQueuedVniMsgs(uint32_t vni) {
  if (_queuedVniMsgs.erase(vni)) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: Remove VNI %2 from queued message list", _name, vni);
  }
}

// Appends by splicing, so the caller's list is empty afterwards and arrival order is kept within
// each VNI, with the join row ahead of the entries that depend on it.
void L2App::QueueVniMsgs(uint32_t vni, UpdateList& rows) {
  UpdateList& q = _queuedVniMsgs[vni];
  q.splice(q.end(), rows);
}

// Moves out the queues that can be written, one VNI as a whole or not at all. A single row without
// an object id holds back its whole VNI, since sending the rest would let later rows overtake it.
void L2App::TakeReadyQueuedVniMsgs(UpdateList& out) {
  for (auto it = _queuedVniMsgs.begin(); it != _queuedVniMsgs.end();) {
    bool ready = !it->second.empty();
    for (const VelkDBUpdateMsg& row : it->second) ready = ready && !row.objectId.empty();
    if (!ready) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: LSID is not ready for VNI %2", _name, it->first);
      ++it;
      continue;
    }
    out.splice(out.end(), it->second);
    it = _queuedVniMsgs.erase(it);
  }
}

void L2App::OnVniMembershipChange(const uint8_t* msg, size_t len) {
  // The fields follow the message header directly: switch id at 4, VNI at 8 and the join flag at
  // 12, which makes 13 bytes.
  if (len < 13) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: invalid VNI Membership Change message length %2", _name,
                 static_cast<unsigned long>(len - VXLAN_HDR_LEN))
        .tag("errorCode:LCP00407");
    return;
  }
  const uint32_t switchId = VxlanGet32(msg + 4);
  const uint32_t vni = VxlanGet32(msg + 8);
  Lock lock(GetGlobalMutex());
  if (msg[12] == 1) {
    RecordVniJoin(vni, switchId);
    UuidMsg ls;
    // Without a known switch there is no key to store under, so a placeholder row is queued. It
    // has an empty object id, which makes TakeReadyQueuedVniMsgs leave this VNI where it is.
    if (!_configTable || !_configTable->FindLogicalSwitchByVni(vni, ls)) {
      UpdateList rows{JoinRow(std::string())};
      QueueVniMsgs(vni, rows);
      CFGAGENT_LOG(LEVEL_INFO, "%1: Insert VNI %2 join to queued message list", _name, vni);
      return;
    }
    const std::string lsId = ls.SerializeAsString();
    _joinedVnis[vni].second = lsId;
    CFGAGENT_LOG(LEVEL_INFO, "%1: Set logical switch UUID %2 for VNI %3 when VNI is joined", _name,
                 UuidMsgToString(ls), vni);
    // The switch is known, so its forwarding entries, MAC limit and routing domain VTEP are
    // handled at once, even during a full sync. Only the join row is held back in the queue then.
    SyncLogicalSwitchFib(vni, switchId, lsId);
    ConfigureMacLimit(vni, switchId, ls);
    UpdateRDVtepToL2Cache(vni);
    UpdateList rows{JoinRow(lsId)};
    if (_queueDpUpdates) {
      QueueVniMsgs(vni, rows);
      CFGAGENT_LOG(LEVEL_INFO, "%1: Insert VNI %2 join to queued message list", _name, vni);
    } else {
      WriteRuntime(rows, false);
    }
    return;
  }
  // Anything but 1 in the flag byte is a leave. The runtime state is removed before
  // RecordVniLeave, which erases the entry that holds the switch UUID needed as its key. Queued
  // rows go too, or they would bring back a switch that has left.
  auto it = _joinedVnis.find(vni);
  if (it != _joinedVnis.end() && !it->second.second.empty()) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: Delete runtime states when LS %2 is deleted", _name,
                 SerializedUuidToString(it->second.second));
    if (_l2Table) _l2Table->RemoveLocalForwardingTable(it->second.second);
  }
  RecordVniLeave(vni);
  DropQueuedVniMsgs(vni);
}

// Walks the items of one Update and gathers the rows that can be written now in a single batch, so
// a message causes at most one write. The mutex is held throughout, which keeps the queueing flag
// and the joined VNIs stable from the first item to the last. An unsupported item is skipped and
// the walk goes on.
void L2App::ProcessDataplaneUpdate(const uint8_t* msg, size_t len) {
  struct Lines {
    const char* receive;
    const char* ignore;
    const char* joinBefore;
    const char* joinFor;
    const char* queued;
  };
  Lock lock(GetGlobalMutex());
  UpdateList batch;
  for (const uint8_t* item = msg + VXLAN_HDR_LEN; item != nullptr && item < msg + len;
       item = VxlanNextElement(msg, item)) {
    const uint16_t type = VxlanGet16(item);
    uint32_t property = 0, size = 0;
    Lines lines{};
    switch (type) {
      case VXLAN_UPDATE_VM_IP:
      case VXLAN_UPDATE_VM_IPV6:
        property = L2_VM_IP;
        size = type == VXLAN_UPDATE_VM_IP ? VXLAN_VM_IP_ENTRY_LEN : VXLAN_VM_IPV6_ENTRY_LEN;
        lines = {type == VXLAN_UPDATE_VM_IP ? "%1: receive VM IP update" : "%1: receive VM IPv6 update",
                 "%1: ignore VM IP update due to no VNI join %1", "%1: insert VNI join before inserting VM IP update: %2",
                 "%1: insert VNI join for VM IP update: %2",
                 type == VXLAN_UPDATE_VM_IP ? "%1: Insert VNI %2 VM IP to queued message list"
                                            : "%1: Insert VNI %2 VM IPv6 to queued message list"};
        break;
      case VXLAN_UPDATE_VM_MAC:
        property = L2_VM_MAC, size = VXLAN_VM_MAC_ENTRY_LEN;
        lines = {"%1: receive VM MAC update", "%1: ignore VM MAC update due to no VNI join %1",
                 "%1: insert VNI join before inserting VM MAC update: %2", "%1: insert VNI join for VM MAC update: %2",
                 "%1: Insert VNI %2 VM MAC to queued message list"};
        break;
      case VXLAN_UPDATE_VTEP:
        property = L2_VTEP, size = VXLAN_VTEP_ENTRY_LEN;
        lines = {"%1: receive VTEP membership update", "%1: ignore VTEP membership update due to no VNI join %1",
                 "%1: insert VNI join before inserting VTEP update: %2",
                 "%1: insert VNI join for VTEP membership update: %2", "%1: Insert VNI %2 VTEP to queued message list"};
        break;
      case VXLAN_UPDATE_RD_VTEP:
        ProcessRdVtepItem(item, batch);
        continue;
      default:
        CFGAGENT_LOG(LEVEL_ERROR, "%1: unsupported update data type %2", _name, static_cast<unsigned>(type))
            .tag("errorCode:LCP00407");
        continue;
    }
    const uint32_t vni = VxlanGet32(item + 8);
    CFGAGENT_LOG(LEVEL_INFO, lines.receive, _name);
    // Entries for a VNI that has not joined are dropped and not queued: the module is expected to
    // report the join first, and there is no switch to hang them on.
    if (_joinedVnis.count(vni) == 0) {
      CFGAGENT_LOG(LEVEL_ERROR, lines.ignore, vni);
      continue;
    }
    UuidMsg ls;
    const bool known = _configTable && _configTable->FindLogicalSwitchByVni(vni, ls);
    const std::string id = known ? ls.SerializeAsString() : std::string();
    UpdateList rows;
    // Makes sure a join row precedes the entries. For an unknown switch it is needed only when the
    // VNI's queue does not exist yet, since an existing queue was started with one or already
    // holds earlier rows. For a known switch the L2 table is asked, and the row is added when it
    // holds no runtime properties for it.
    if (!known && _queuedVniMsgs.count(vni) == 0) {
      rows.push_back(JoinRow(id));
      CFGAGENT_LOG(LEVEL_INFO, lines.joinBefore, _name, vni);
    } else if (known) {
      std::list<std::string> values;
      if (!_l2Table || !_l2Table->QueryRuntimeProperties(id, INVALID_PROPERTY, values)) {
        rows.push_back(JoinRow(id));
        CFGAGENT_LOG(LEVEL_INFO, lines.joinFor, _name, vni);
      }
    }
    switch (type) {
      case VXLAN_UPDATE_VM_IP:
        EntryRows<v::LogSwitchIpEntryMsg>(item, 14, size, LOG_SWITCH_STATE, property, id, VmIpEntryToIpEntryMsg, rows);
        break;
      case VXLAN_UPDATE_VM_IPV6:
        EntryRows<v::LogSwitchIpEntryMsg>(item, 14, size, LOG_SWITCH_STATE, property, id, VmIpv6EntryToIpEntryMsg, rows);
        break;
      case VXLAN_UPDATE_VM_MAC:
        EntryRows<v::LogSwitchMacEntryMsg>(item, 14, size, LOG_SWITCH_STATE, property, id, VmMacEntryToMacEntryMsg,
                                           rows);
        break;
      // This is the VTEP item: types without a property were already skipped by the first switch.
      default:
        EntryRows<v::LogSwitchVtepEntryMsg>(item, 14, size, LOG_SWITCH_STATE, property, id, VtepEntryToVtepEntryMsg,
                                            rows);
        break;
    }
    // An unknown switch is queued even outside a full sync, because its rows have an empty object
    // id and cannot be stored.
    if (!known || _queueDpUpdates) {
      QueueVniMsgs(vni, rows);
      CFGAGENT_LOG(LEVEL_INFO, lines.queued, _name, vni);
    } else {
      batch.splice(batch.end(), rows);
    }
  }
  if (!batch.empty()) WriteRuntime(batch, false);
}

// Handles one routing domain VTEP item by one of three routes: the global domain, a local VTEP
// while no routing domain is known, or a local VTEP fanned out to the routing domains on its
// switch. Removals come before additions so that a replacement ends with the new VTEP.
void L2App::ProcessRdVtepItem(const uint8_t* item, UpdateList& batch) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: receive Routing Domain VTEP membership update", _name);
  const uint32_t switchId = VxlanGet32(item + 20);
  const bool global = item[24] != 0;
  std::list<v::LogSwitchVtepEntryMsg> removed, added;
  ParseRdVtepItem(item, removed, added);
  UpdateList rows;
  auto rdRow = [](const std::string& key, uint32_t op, const std::string& value) {
    // An empty value yields the row for the domain itself, and a filled one the row for its VTEP.
    // Additions push both, the domain first.
    return VelkDBUpdateMsg(ROUTING_DOMAIN_VTEP, key, op, value.empty() ? INVALID_PROPERTY : L2_VTEP, value);
  };
  if (global) {
    const std::string key = GlobalRdKey();
    for (const auto& vt : removed) {
      rows.push_back(rdRow(key, OPERATION_DELETE, vt.SerializeAsString()));
      CFGAGENT_LOG(LEVEL_INFO, "%1: del global routing domain vtep %2", _name, VtepText(vt));
    }
    for (const auto& vt : added) {
      rows.push_back(rdRow(key, OPERATION_UPDATE, std::string()));
      rows.push_back(rdRow(key, OPERATION_UPDATE, vt.SerializeAsString()));
      CFGAGENT_LOG(LEVEL_INFO, "%1: add global routing domain vtep %2", _name, VtepText(vt));
    }
    if (_queueDpUpdates) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1: Insert global routing domain local VTEP to queued message list", _name);
      _queuedGlobalRDMsgs.splice(_queuedGlobalRDMsgs.end(), rows);
    } else if (_globalRDSyncPending) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: L2 runtime statecache full sync not done, queue global routing domain update",
                   _name);
      _queuedGlobalRDMsgs.splice(_queuedGlobalRDMsgs.end(), rows);
    } else {
      batch.splice(batch.end(), rows);
    }
    return;
  }
  // With no routing domain there is no key to write under, so the VTEP is just remembered by
  // switch id. A remembered VTEP also keeps OnSessionControl from writing the global rows early.
  if (_rdMap.empty()) {
    if (!removed.empty()) {
      _localRDVTEP.erase(switchId);
      CFGAGENT_LOG(LEVEL_INFO, "%1: record deleted local routing domain VTEP %2, switchID %3", _name,
                   VtepText(removed.front()), switchId);
    }
    if (!added.empty()) {
      _localRDVTEP[switchId] = added.front().SerializeAsString();
      CFGAGENT_LOG(LEVEL_INFO, "%1: record added local routing domain VTEP %2, switchID %3", _name,
                   VtepText(added.front()), switchId);
    }
    return;
  }
  if (!removed.empty()) {
    const std::string gone = removed.front().SerializeAsString();
    for (const auto& [key, rd] : _rdMap) {
      // The delete rows depend on a recorded VTEP, so a removal for a switch with none recorded
      // writes nothing. The record is erased after the loop because the loop tests it for each
      // domain.
      if (rd.switchId != switchId || _localRDVTEP.count(switchId) == 0) continue;
      rows.push_back(rdRow(key, OPERATION_DELETE, gone));
      CFGAGENT_LOG(LEVEL_INFO, "%1-DR-ARP: delRDVTEP %2, switchID %3, RDMap switchID %4", _name,
                   VtepText(removed.front()), switchId, rd.switchId);
    }
    _localRDVTEP.erase(switchId);
    CFGAGENT_LOG(LEVEL_INFO, "%1, delete local routing domain VTEP %2, switchID %3", _name, VtepText(removed.front()),
                 switchId);
  }
  if (!added.empty()) {
    const std::string now = added.front().SerializeAsString();
    auto old = _localRDVTEP.find(switchId);
    // A different recorded VTEP must be deleted from each domain before the new one is added, or
    // both would remain. If A is recorded and B is added, the rows are delete A, domain, B. If the
    // same item also removed A, the record is already gone and replace is false, so A is not
    // deleted twice.
    const bool replace = old != _localRDVTEP.end() && old->second != now;
    const std::string before = replace ? old->second : std::string();
    if (replace) {
      CFGAGENT_LOG(LEVEL_INFO, "%1-DR-ARP: _localRDVTEP replaces, addRDVTEP %2, switchID %3", _name,
                   VtepText(added.front()), switchId);
    }
    for (const auto& [key, rd] : _rdMap) {
      if (rd.switchId != switchId) continue;
      if (replace) {
        rows.push_back(rdRow(key, OPERATION_DELETE, before));
        CFGAGENT_LOG(LEVEL_INFO, "%1-DR-ARP: delVTEP, updateMsg(DELETE), switchID %2", _name, switchId);
      }
      rows.push_back(rdRow(key, OPERATION_UPDATE, std::string()));
      rows.push_back(rdRow(key, OPERATION_UPDATE, now));
      CFGAGENT_LOG(LEVEL_INFO, "DR-ARP: updateMsg(OPERATION_UPDATE), %1, switchID %2", _name, switchId);
    }
    _localRDVTEP[switchId] = now;
    CFGAGENT_LOG(LEVEL_INFO, "%1: add local routing domain VTEP %2, switchID %3", _name, VtepText(added.front()),
                 switchId);
  }
  if (_queueDpUpdates) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1: Insert routing domain local VTEP to queued message list", _name);
    _queuedRDVtepMsgs.splice(_queuedRDVtepMsgs.end(), rows);
  } else {
    batch.splice(batch.end(), rows);
  }
}

// ---- desired batches ---------------------------------------------------------------------

void L2App::CancelVtepUpdatePairs(UpdateList& rows) const {
  // The first row of a possible pair, with its VTEP already parsed so that it need not be parsed
  // again when the second one turns up.
  struct Seen {
    UpdateList::iterator row;
    v::LogSwitchVtepEntryMsg vtep;
  };
  // Pairs are looked up by object id and IPv4 address, and the full address and segment id are
  // compared afterwards. Iterators into the list can be kept here because erasing from a std::list
  // leaves those of other rows valid.
  std::map<std::pair<std::string, uint32_t>, Seen> seen;
  for (auto it = rows.begin(); it != rows.end();) {
    if ((it->objectType != LOG_SWITCH_FIB && it->objectType != ROUTING_DOMAIN_FIB) || it->propertyType != L2_VTEP) {
      ++it;
      continue;
    }
    v::LogSwitchVtepEntryMsg vtep;
    vtep.ParseFromString(it->propertyValue);
    const auto key = std::make_pair(it->objectId, vtep.vtep_ip().ipv4());
    auto found = seen.find(key);
    if (found == seen.end()) {
      seen.emplace(key, Seen{it, std::move(vtep)});
      ++it;
      continue;
    }
    // Copied before the erase, which destroys the map's entry. Forgetting the key also means that
    // rows pair up two by two: a third row with the same key starts a new pair.
    Seen earlier = found->second;
    seen.erase(found);
    const bool same = earlier.vtep.vtep_ip().SerializeAsString() == vtep.vtep_ip().SerializeAsString() &&
                      earlier.vtep.segment_id().SerializeAsString() == vtep.segment_id().SerializeAsString();
    if (!same) {
      ++it;
      continue;
    }
    const uint32_t before = earlier.row->operation, now = it->operation;
    // A delete followed by an update of the same VTEP leaves it in place, so the delete is dropped
    // and the update kept. This avoids taking down an entry just to put it back.
    if (before == OPERATION_DELETE && now == OPERATION_UPDATE) {
      rows.erase(earlier.row);
      ++it;
    } else if (before == OPERATION_UPDATE && now == OPERATION_DELETE) {
      CFGAGENT_LOG(LEVEL_ERROR,
                   "%1: Invalid VTEP updates order found, update op %2, VTEP msg %3, update op %4, VTEP msg %5", _name,
                   before, VtepText(earlier.vtep), now, VtepText(vtep))
          .tag("errorCode:LCP00407");
      // In the opposite order the later delete is dropped and the update stays, so the VTEP
      // survives. Two rows with the same operation are logged below and both kept.
      it = rows.erase(it);
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: Invalid VTEP updates found, update op %2, VTEP msg %3, update op %4, VTEP msg %5",
                   _name, before, VtepText(earlier.vtep), now, VtepText(vtep))
          .tag("errorCode:LCP00407");
      ++it;
    }
  }
}

}  // namespace CfgAgent
