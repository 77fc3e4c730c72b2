// Full lists from the agent: ports, hxknics and switches it no longer names
// lose their configuration. Phase 1 notes them under kcpGlobalLock; phase 2
// acts on the notes without it.
#include "kcp_int.h"

namespace ozn::kcp {
namespace {

// Compares the module's records with a received list and removes the configuration of those the
// list does not name. Each handler collects notes, which copy just the port number or switch name,
// so no record pointer is used after the lock is dropped. Ports and hxknics are then handled with
// their portset acquired, switches by name through KCP_SetPSPropSyncCall. The switch handler ends
// with the properties of the all-switch scope.
struct Note {
  Note* next;
  hxk_uint32 port;
  char name[KCP_PORTSET_NAME_LEN];
};

bool Named(const KCPSyncList* list, const char* text, size_t width) {
  // Entries are fixed-width ids stored back to back, so id i starts at i * width. An empty list
  // names nothing, and each record is then treated as gone.
  for (const KCPSyncNode* n = list->nodes.head; n; n = n->next)
    for (hxk_uint16 i = 0; i < n->count; ++i)
      if (std::strncmp(reinterpret_cast<const char*>(n->entries + i * width), text, width) == 0) return true;
  return false;
}

void FreeNotes(KCPSList<Note>& notes) {
  for (Note *n = notes.head, *next; n; n = next) {
    next = n->next;
    KCP_Free(n);
  }
  notes = {};
}

// Appends a note; false (the notes dropped) when none can be had.
bool AddNote(KCPSList<Note>& notes, hxk_uint32 port, const char* name) {
  auto* n = static_cast<Note*>(KCP_Alloc(sizeof(Note)));
  if (n == nullptr) {
    // Dropping the earlier notes lets the caller return at once, with nothing deleted or cleared
    // for this list.
    FreeNotes(notes);
    return false;
  }
  n->port = port;
  if (name) CopyText(n->name, name, sizeof n->name);
  notes.Append(n);
  return true;
}

HXK_ReturnStatus KCPProcessPortListSyncList(KCPSyncList* list, KCPVif* vifs) {
  KCPSList<Note> notes;
  GlobalLock();
  // vifs is the sentinel of a circular list, so the walk ends on coming back to it, not on null.
  for (KCPVif* v = vifs->next; v != vifs; v = v->next) {
    if (Named(list, v->zvPortId, KCP_ID_LEN)) continue;
    KCP_LOG(3, "Non-existed port %u, to be blocked during portList full sync", v->portId);
    if (!AddNote(notes, v->portId, nullptr)) {
      GlobalUnlock();
      return HXK_NO_MEMORY;
    }
  }
  GlobalUnlock();
  for (Note* n = notes.head; n; n = n->next) {
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(n->port, 1, &ps);
    // The port may have gone since the global lock was dropped; it is logged and skipped, and the
    // result stays HXK_OK.
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to acquire portset lock for port %u : %s", n->port, hxk_StatusToString(st));
      continue;
    }
    KCP_DeletePort(n->port, 1);
    hxk_PortsetRelease(ps);
  }
  FreeNotes(notes);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus KCP_ProcessPortListSyncList(KCPSyncList* list) {
  HXK_ReturnStatus a = KCPProcessPortListSyncList(list, &kcpVIFList);
  // Runs even when the first list failed, so a shortage there does not hold up this one.
  HXK_ReturnStatus b = KCPProcessPortListSyncList(list, &kcpHXKVIFList);
  return a == HXK_OK && b == HXK_OK ? HXK_OK : HXK_FAILURE;
}

HXK_ReturnStatus KCP_ProcessHxknicListSyncList(KCPSyncList* list) {
  KCPSList<Note> notes;
  GlobalLock();
  for (KCPHxknic* h = kcpHxknicList.head; h; h = h->next) {
    if (Named(list, h->clientName, KCP_HXKNIC_NAME_LEN)) continue;
    KCP_LOG(3, "Non-existed hxknic %u, to be cleared during hxknicList full sync", h->portId);
    if (!AddNote(notes, h->portId, nullptr)) {
      GlobalUnlock();
      return HXK_NO_MEMORY;
    }
  }
  GlobalUnlock();
  for (Note* n = notes.head; n; n = n->next) {
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(n->port, 1, &ps);
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to acquire portset lock for hxknic %u : %s", n->port, hxk_StatusToString(st));
      continue;
    }
    KCPClearPort(n->port, 2, true);
    hxk_PortsetRelease(ps);
  }
  FreeNotes(notes);
  return HXK_OK;
}

HXK_ReturnStatus KCP_ProcessGNSListSyncList(KCPSyncList* list) {
  KCPSList<Note> notes;
  GlobalLock();
  for (KCPPortset* p = psList.head; p; p = p->next) {
    if (Named(list, p->gnsId, KCP_GNS_ID_LEN)) continue;
    KCP_LOG(3, "Non-existed gns %s, to be clear prop during gnsList full sync", p->gnsId);
    if (!AddNote(notes, 0, p->name)) {
      GlobalUnlock();
      return HXK_NO_MEMORY;
    }
  }
  GlobalUnlock();
  for (Note* n = notes.head; n; n = n->next) {
    for (hxk_uint16 key : kcpPSProps) {
      HXK_ReturnStatus st = KCP_SetPSPropSyncCall(n->name, KCP_GNSPropName(key), nullptr, 0, 2);
      // Each unnamed switch gets 7 clears, so two switches make 14. The first failure ends the
      // whole call, including the all-switch part below.
      if (st != HXK_OK) {
        FreeNotes(notes);
        return st;
      }
    }
  }
  FreeNotes(notes);
  // An empty id stands for the all-switch scope: while named, its
  // properties stay.
  bool global = false;
  for (const KCPSyncNode* n = list->nodes.head; n && !global; n = n->next)
    for (hxk_uint16 i = 0; i < n->count; ++i)
      if (n->entries[i * KCP_GNS_ID_LEN] == '\0') global = true;
  if (!global) {
    for (hxk_uint16 key : kcpGlobalPSProps) {
      // The lock is taken anew for each key, not held over the whole loop. A key that was not
      // remembered queues nothing.
      GlobalLock();
      KCP_SetAllPSPropWithCheck(KCP_GNSPropName(key), nullptr, 0, 2);
      GlobalUnlock();
    }
  }
  return HXK_OK;
}

}  // namespace ozn::kcp
