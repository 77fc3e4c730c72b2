// Reading and writing the saved overlay state's byte forms (layouts in
// gnl2_staterec.h).
#include "gnl2_staterec.h"

void GNL2_StateWriteVTEP(uint8_t* p, const GNL2_SavedVTEP& v) {
  std::memcpy(p, &v.ip, 4);
  std::memcpy(p + 4, v.mac, 6);
  GNL2_PutU32(p + 10, v.label);
  std::memcpy(p + 14, &v.segmentID, 4);
  GNL2_PutU32(p + 18, v.encapType);
  for (int i = 0; i < 6; ++i) GNL2_PutU32(p + 22 + 4 * i, v.bfd[i]);
}

void GNL2_StateReadVTEP(const uint8_t* p, GNL2_SavedVTEP* v) {
  std::memcpy(&v->ip, p, 4);
  std::memcpy(v->mac, p + 4, 6);
  v->label = GNL2_GetU32(p + 10);
  std::memcpy(&v->segmentID, p + 14, 4);
  v->encapType = GNL2_GetU32(p + 18);
  for (int i = 0; i < 6; ++i) v->bfd[i] = GNL2_GetU32(p + 22 + 4 * i);
}

bool GNL2_StateNextSection(GNL2_StateCursor* c, GNL2_StateSection* out) {
  if (c->left < GNL2_SECTION_HDR) return false;
  const uint32_t len = GNL2_GetU32(c->p + 20);
  if (len > c->left - GNL2_SECTION_HDR) return false;
  out->type = GNL2_GetU32(c->p);
  out->key = c->p + 4;
  out->payload = {c->p + GNL2_SECTION_HDR, len};
  out->size = GNL2_SECTION_HDR + len;
  c->p += out->size;
  c->left -= out->size;
  return true;
}

bool GNL2_StateNextSub(GNL2_StateCursor* c, GNL2_StateSub* out) {
  if (c->left < GNL2_SUB_HDR) return false;
  const uint32_t len = GNL2_GetU32(c->p + 4);
  if (len > c->left - GNL2_SUB_HDR) return false;
  out->subtype = GNL2_GetU32(c->p);
  out->data = c->p + GNL2_SUB_HDR;
  out->len = len;
  c->p += GNL2_SUB_HDR + len;
  c->left -= GNL2_SUB_HDR + len;
  return true;
}

bool GNL2_StateNextRcvrs(GNL2_StateCursor* c, GNL2_StateRcvrs* out) {
  if (c->left < GNL2_RCVR_HDR) return false;
  const uint32_t n = GNL2_GetU32(c->p + 5);
  // n * 46 computed in 64 bits: a hostile count must not wrap.
  if (uint64_t(n) * GNL2_SAVED_VTEP_LEN > c->left - GNL2_RCVR_HDR) return false;
  std::memcpy(&out->group, c->p, 4);
  out->edgeOffload = c->p[4];
  out->count = n;
  out->vteps = c->p + GNL2_RCVR_HDR;
  const uint32_t size = GNL2_RCVR_HDR + n * GNL2_SAVED_VTEP_LEN;
  c->p += size;
  c->left -= size;
  return true;
}

void GNL2_StateWriterInit(GNL2_StateWriter* w, uint8_t* buf, uint32_t cap) {
  *w = {buf, cap, 0, 0};
}

bool GNL2_StateBeginSection(GNL2_StateWriter* w, uint32_t type, const uint8_t* key, uint32_t keyLen) {
  if (w->left() < GNL2_SECTION_HDR) return false;
  uint8_t* h = w->base + w->used;
  std::memset(h, 0, GNL2_SECTION_HDR);
  GNL2_PutU32(h, type);
  std::memcpy(h + 4, key, keyLen > 16 ? 16 : keyLen);
  w->sectionAt = w->used;
  w->used += GNL2_SECTION_HDR;
  return true;
}

uint8_t* GNL2_StateBeginSub(GNL2_StateWriter* w, uint32_t subtype, uint32_t len) {
  if (w->left() < GNL2_SUB_HDR || w->left() - GNL2_SUB_HDR < len) return nullptr;
  uint8_t* h = w->base + w->used;
  GNL2_PutU32(h, subtype);
  GNL2_PutU32(h + 4, 0);
  return h + GNL2_SUB_HDR;
}

void GNL2_StateEndSub(GNL2_StateWriter* w, uint8_t* data, uint32_t len) {
  GNL2_PutU32(data - 4, len);
  w->used = static_cast<uint32_t>(data - w->base) + len;
}

void GNL2_StateKeepSection(GNL2_StateWriter* w) {
  GNL2_PutU32(w->base + w->sectionAt + 20, w->used - w->sectionAt - GNL2_SECTION_HDR);
}

void GNL2_StateDropSection(GNL2_StateWriter* w) { w->used = w->sectionAt; }

bool GNL2_StatePortRecordFits(const uint8_t* buf, uint32_t size, uint32_t* networkID, uint32_t* count) {
  if (buf == nullptr || size < GNL2_PORT_RECORD_HDR) return false;
  *networkID = GNL2_GetU32(buf);
  *count = GNL2_GetU32(buf + 4);
  return uint64_t(*count) * GNL2_BTE_LEN <= size - GNL2_PORT_RECORD_HDR;
}
