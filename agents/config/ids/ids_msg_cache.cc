/*
 * Turns batches of store rows into cached state plus a set of flag bits that say what kind of
 * thing changed. UpdateDesiredState takes the lock, resets on a full sync, and lets ApplyRows send
 * each row to the handler for its object type. A handler parses the row's protobuf payload and
 * then changes either a plain field here or the profile store. The bits add up over several
 * batches until ClearFlags is called, so one pass of the application can cover more than one
 * batch. The remaining methods mostly forward to the profile store.
 */
#include "agents/config/ids/ids_msg_cache.h"

#include "agents/config/ids/ids_log.h"
#include "agents/config/ids/ids_main.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_contextprofile.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_host.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_ids_signatures.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace CfgAgent {

namespace {

namespace v = talvor::ozn::velkdb;

// A context profile belongs to IDS only when its first attribute carries this key;
// HandleContextProfile skips the others.
constexpr const char* kIdsAttributeKey = "IDS";

}  // namespace

std::string UuidToString(uint64_t left, uint64_t right) { return UuidHalvesToString(left, right); }

IDSMsgCache::IDSMsgCache(std::mutex* cacheLock, IDSMain* app)
    : cacheLock_(cacheLock), profile_(new IDSProfile), app_(app) {}

void IDSMsgCache::UpdateDesiredState(const UpdateList& rows, bool fullSync) {
  IDS_LOG(LEVEL_INFO, "ids: IDSMsgCache::%1: Start to update idsMsgCache, fullSync: %2, msgs size: %3", __func__,
          fullSync, static_cast<unsigned long>(rows.size()));
  bool applied = false;
  uint32_t flags = 0;
  {
    std::lock_guard<std::mutex> lock(*cacheLock_);
    // The reset has to come before the rows: a host configuration row in the same batch then sets
    // the status again, while a batch without one leaves the host disabled.
    if (fullSync) clearCache();
    applied = ApplyRows(rows);
    // The flags are copied while the lock is held, because the decision below is made after its
    // release. The copy can also hold bits from earlier batches that have not been cleared yet.
    flags = flags_;
  }
  // Rows handled before the failing one keep their effect and their flag bits. The application is
  // not woken now, but the bits left over make the next batch that succeeds wake it.
  if (!applied) {
    IDS_LOG(LEVEL_ERROR, "ids: Failed to update idsMsgCache, prepare failure").tag("errorCode:IDSERR_UPDATE_CONFIG");
    return;
  }
  if (fullSync || flags != 0) {
    if (app_ != nullptr) app_->setHasUpdate();
  } else {
    IDS_LOG(LEVEL_INFO, "ids: IDSMsgCache::%1: No relevant config in update, do nothing", __func__);
  }
}

// Deletions of the host configuration first, then every row in order.
bool IDSMsgCache::ApplyRows(const UpdateList& rows) {
  // Taking deletions first lets an update in the same batch win whatever the row order. With A
  // stored and the rows "update A, delete A", the deletion disables the host and the update then
  // sets A's mode again; in plain order the host would end up disabled.
  for (const auto& row : rows) {
    if (row.objectType == v::DRAMM_CLUSTER_HOST_CONFIG && row.operation == OPERATION_DELETE) HandleHostConfig(row);
  }
  for (const auto& row : rows) {
    bool ok = true;
    switch (row.objectType) {
      case v::BARRIER:
        ok = HandleBarrier(row);
        break;
      case v::DRAMM_CLUSTER_HOST_CONFIG:
        // Deletions were already handled by the first loop and must not run again here, or they
        // would undo an update from this batch.
        if (row.operation == OPERATION_UPDATE) ok = HandleHostConfig(row);
        break;
      case v::CONTEXT_PROFILE:
        ok = HandleContextProfile(row);
        break;
      case v::GLOBAL_CONFIG:
        HandleGlobalConfig(row);
        break;
      case v::IDS_SIGNATURES:
        ok = HandleIdsSignatures(row);
        break;
      // A row of an unknown type is logged and passed over; ok stays true, so the rows after it
      // are still applied.
      default:
        IDS_LOG(LEVEL_ERROR, "ids: unexpected velkdb object type %1", row.objectType)
            .tag("errorCode:IDSERR_BAD_VELKDB_OBJECT");
    }
    if (!ok) return false;
  }
  return true;
}

bool IDSMsgCache::HandleBarrier(const VelkDBUpdateMsg& row) {
  IDS_LOG(LEVEL_TRACE, "ids: IDSMsgCache: get a barrier update");
  // A barrier can only be updated. Any other operation ends the batch and leaves the stored number
  // as it was.
  if (row.operation != OPERATION_UPDATE) {
    IDS_LOG(LEVEL_WARN, "ids: IDSMsgCache: unexpected barrier update type: %1", row.operation);
    return false;
  }
  v::BarrierMsg msg;
  if (!msg.ParseFromString(row.propertyValue)) {
    IDS_LOG(LEVEL_ERROR, "ids: Unable to parse the velkdb barrier").tag("errorCode:IDSERR_FAIL_PARSE_VELKDB");
    return false;
  }
  IDS_LOG(LEVEL_INFO, "ids: IDSMsgCache: Updating velkdb barrier: %1", msg.ShortDebugString());
  flags_ |= IDS_FLAG_BARRIER;
  barrierNumber_ = msg.desired_state_version();
  return true;
}

bool IDSMsgCache::HandleHostConfig(const VelkDBUpdateMsg& row) {
  IDS_LOG(LEVEL_TRACE, "ids: IDSMsgCache: got a dramm cluster host config update: op %1", row.operation);
  v::DrammClusterHostConfigMsg msg;
  if (!msg.ParseFromString(row.propertyValue)) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSMsgCache: Failed to parse host cfg message").tag("errorCode:IDSERR_INTERNAL");
    // An unreadable update ends the batch, whereas an unreadable deletion is dropped and the batch
    // goes on. The profile and signature handlers follow the same rule.
    return row.operation != OPERATION_UPDATE;
  }
  const std::string id = SerializedUuidToString(row.objectId);
  if (row.operation == OPERATION_DELETE) {
    // Only the configuration now in force can be deleted. If B has replaced A, a late deletion of
    // A does not match and must not disable the host.
    if (id == hostConfigId_) {
      IDS_LOG(LEVEL_INFO, "ids: IDSMsgCache: Deleting dramm host config, msgID: %1", id);
      flags_ |= IDS_FLAG_MODE;
      hostIdsStatus_ = IDS_STATUS_DISABLED;
      hostConfigId_.clear();
    } else {
      IDS_LOG(LEVEL_INFO, "ids: IDSMsgCache: Ignore deleting host cfg as ID mismatch stored ID: %1, recv msg ID: %2",
              hostConfigId_, id);
    }
  } else if (row.operation == OPERATION_UPDATE && msg.has_ids_mode()) {
    // The ID is taken over even when the mode is the same, so that a later deletion of this
    // configuration matches. The mode flag is raised only for a real change, so a repeated row
    // causes no work.
    hostConfigId_ = id;
    const auto mode = static_cast<uint32_t>(msg.ids_mode());
    if (mode != hostIdsStatus_) {
      flags_ |= IDS_FLAG_MODE;
      hostIdsStatus_ = mode;
    }
    IDS_LOG(LEVEL_INFO, "ids: IDSMsgCache: Update dramm host cfg, ids status: %1, ID: %2", hostIdsStatus_, id);
  }
  return true;
}

bool IDSMsgCache::HandleContextProfile(const VelkDBUpdateMsg& row) {
  v::ContextProfileMsg msg;
  if (!msg.ParseFromString(row.propertyValue)) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSMsgCache: Failed to parse IDS Context message").tag("errorCode:IDSERR_INTERNAL");
    return row.operation != OPERATION_UPDATE;
  }
  // This UUID text is the profile's key in the profile store and also the base name of its rule
  // and configuration files.
  const std::string name = UuidToString(msg.id().left(), msg.id().right());
  IDS_LOG(LEVEL_INFO, "ids: IDSMsgCache: got a context profile: %1, op: %2", name, row.operation);
  // Profiles of other kinds are expected in the store, so they are skipped without raising a flag
  // or ending the batch.
  if (msg.attribute_size() == 0 || msg.attribute(0).context_attribute_key() != kIdsAttributeKey) {
    IDS_LOG(LEVEL_WARN, "ids: discarding profile %1 as attr key is not IDS", name);
    return true;
  }
  // An IDS profile must have exactly one attribute with exactly one value, as only that value is
  // read below. Anything else ends the batch.
  if (msg.attribute_size() > 1 || msg.attribute(0).value_size() != 1) {
    IDS_LOG(LEVEL_WARN, "ids: discarding profile %1, attr size: %2", name, msg.attribute_size());
    return false;
  }
  flags_ |= IDS_FLAG_PROFILES;
  if (row.operation == OPERATION_UPDATE) {
    profile_->UpdateProfileAttr(name, msg.attribute(0).value(0).str_value());
  } else if (row.operation == OPERATION_DELETE) {
    profile_->DeleteProfile(name);
  }
  return true;
}

void IDSMsgCache::HandleGlobalConfig(const VelkDBUpdateMsg& row) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSMsgCache: got a global config message");
  v::GlobalConfigMsg msg;
  if (!msg.ParseFromString(row.propertyValue)) {
    IDS_LOG(LEVEL_ERROR, "ids: Failed to parse Global Config message").tag("errorCode:IDSERR_INTERNAL");
    return;
  }
  if (!msg.has_ids_global_config()) {
    IDS_LOG(LEVEL_TRACE, "ids: IDSMsgCache: ids global config absent from message");
    return;
  }
  // Field presence is tested so that a message without the switch keeps the last known value and
  // does not read as "off".
  if (!msg.ids_global_config().has_global_idsevents_mode_enabled()) {
    IDS_LOG(LEVEL_WARN, "ids: IDSMsgCache: ids global cfg does not contain toggle info");
    return;
  }
  syslogToggle_ = msg.ids_global_config().global_idsevents_mode_enabled();
  IDS_LOG(LEVEL_INFO, "ids: IDSMsgCache: syslog toggle value: %1", syslogToggle_);
  flags_ |= IDS_FLAG_SYSLOG;
}

bool IDSMsgCache::HandleIdsSignatures(const VelkDBUpdateMsg& row) {
  IDS_LOG(LEVEL_INFO, "ids: IDSMsgCache: Got an IDS Signature msg, op: %1", row.operation);
  v::IdsSignaturesMsg msg;
  if (!msg.ParseFromString(row.propertyValue)) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSMsgCache: Failed to parse IDS Signature message").tag("errorCode:IDSERR_INTERNAL");
    return row.operation != OPERATION_UPDATE;
  }
  flags_ |= IDS_FLAG_SIGNATURES;
  // The profile store reports here how many profiles it rebuilt or deleted. The profile flag is
  // added only when that is not zero, so signatures that arrive before any profile raise the
  // signature flag alone.
  uint32_t count = 0;
  if (row.operation == OPERATION_DELETE) {
    // Profiles go together with the signatures, see IDSProfile::ClearSignatures.
    profile_->ClearSignatures(count);
    if (count != 0) flags_ |= IDS_FLAG_PROFILES;
    return true;
  }
  if (row.operation != OPERATION_UPDATE) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSMsgCache: Unknown op: %1 in IDS Sign msg", row.operation)
        .tag("errorCode:IDSERR_INTERNAL");
    return true;
  }
  if (msg.has_signature_file()) {
    const std::string text = DecompressSignatureFile(msg.signature_file());
    // Empty text is how DecompressSignatureFile reports a failure, so the signatures already held
    // are kept and the batch ends.
    if (text.empty()) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSMsgCache: Error while decompressing sig file").tag("errorCode:IDSERR_INTERNAL");
      return false;
    }
    profile_->UpdateSignatureMap(text, count);
    if (count != 0) flags_ |= IDS_FLAG_PROFILES;
  }
  // The classification text is independent of the signature file: a message may carry either one,
  // both or neither.
  if (msg.has_classification_config_file()) profile_->SetClassificationConfig(msg.classification_config_file());
  return true;
}

bool IDSMsgCache::initialize(const std::string& confDir, const std::string& ruleDir, const std::string& sigDumpDir) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSMsgCache::%1: Entry confDir %2, ruleDir %3, sigDumpDir: %4", __func__, confDir,
          ruleDir, sigDumpDir);
  std::lock_guard<std::mutex> lock(*cacheLock_);
  profile_->Initialize(ruleDir, confDir, sigDumpDir);
  return true;
}

// Replaces the agent's view of the tenants with the given table. It has to happen before
// saveProfiles, which works out its operations against that view.
bool IDSMsgCache::synchronize(const TenantTable& tenants) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSMsgCache::%1: Invoked", __func__);
  profile_->Synchronize(tenants);
  return true;
}

bool IDSMsgCache::persist() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSMsgCache::%1: Invoked", __func__);
  profile_->Persist();
  return true;
}

// Resets the host status and the tenant table and raises the resync flag. Signatures, profiles,
// the syslog switch and the barrier number survive.
void IDSMsgCache::clearCache() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSMsgCache::%1: Invoked", __func__);
  flags_ |= IDS_FLAG_RESYNC;
  hostIdsStatus_ = IDS_STATUS_DISABLED;
  profile_->ClearCache();
}

// False means that some profile got no tenant id; the operations for the others are in ops all the
// same.
bool IDSMsgCache::saveProfiles(TenantOps& ops) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSMsgCache::%1: Invoked", __func__);
  return profile_->Finalize(ops);
}

void IDSMsgCache::listProfiles(std::set<std::string>& names) const {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSMsgCache::%1: Invoked", __func__);
  profile_->ListTenantNames(names);
}

bool IDSMsgCache::dumpSignatures() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSMsgCache::%1: Invoked", __func__);
  profile_->DumpSignatures();
  return true;
}

bool IDSMsgCache::dumpProfile(const std::string& name) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSMsgCache::%1: Invoked", __func__);
  profile_->DumpProfile(name);
  return true;
}

}  // namespace CfgAgent
