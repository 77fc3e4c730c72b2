// The firewall solution's saved-state callbacks: the filter's export
// version picks the blob's format; an import first takes the blob's
// version, so that every command reads its records in that layout.
#include <cstring>

#include "hxk/status.h"
#include "pf_alg.h"
#include "pf_export.h"
#include "pf_glue.h"
#include "pf_ioctl.h"

namespace lumo {

namespace {

// The solution's length, export and import callbacks reach the filter's kif through the opaque
// engine pointer and send the work to the TLV or the fixed-record code according to a version
// number. Length and export take that number from kif->export_version; import takes it from the
// first four bytes of the blob and stores it in the kif before any record is read. The stored
// version outlives the import, so later exports of the filter follow it too.
constexpr int kKernel = 2;

// Both fixed values go to the same functions, which look up the exact layout again from the kif's
// version.
enum class Format { kNone, kFixed56, kFixed500, kTlv };

Format FormatOf(uint32_t version) {
  switch (version) {
    case 5:
    case 6:
      return Format::kFixed56;
    case 500:
      return Format::kFixed500;
    case 1000:
    case 1100:
      return Format::kTlv;
    default:
      return Format::kNone;
  }
}

const char* NameOf(pf_filter_glue* g) { return g && g->name[0] ? g->name : "unknown"; }

// A filter on a port without a vif id has no VM to carry connections for.
bool VifMissing(const pf_filter_glue* g) { return g->host_vif && g->host_vif[0] == '\0'; }

// Gateway bindings of the filter give way to the blob's.
void DelAllAlgs(pfi_kif* kif) {
  rw_wlock(&kif->lock);
  pf_purge_algs(kif);
  rw_wunlock(&kif->lock);
}

}  // namespace

HXK_ReturnStatus PFGetSavedStateLen(void* engine, uint32_t* len) {
  auto* g = static_cast<pf_filter_glue*>(engine);
  pfi_kif* kif = PFKif(g);
  // A missing kif and an unsupported version both give HXK_OK with *len untouched, so the caller's
  // initial value stands.
  if (!kif || !len) return HXK_OK;
  printf("%s, Version %d\n", NameOf(g), int(kif->export_version));
  switch (FormatOf(kif->export_version)) {
    case Format::kTlv:
      return pf_saved_state_len_tlv(kif, len);
    case Format::kFixed56:
    case Format::kFixed500:
      return pf_saved_state_len_fixed(kif, len);
    case Format::kNone:
      break;
  }
  return HXK_OK;
}

HXK_ReturnStatus PFExportState(void* engine, void* buf, uint32_t* len) {
  auto* g = static_cast<pf_filter_glue*>(engine);
  pfi_kif* kif = PFKif(g);
  if (!kif || !buf || !len) return HXK_FAILURE;
  printf("Exporting %s, Version %d\n", NameOf(g), int(kif->export_version));
  switch (FormatOf(kif->export_version)) {
    case Format::kTlv:
      return pf_export_state_tlv(kif, static_cast<uint8_t*>(buf), len);
    case Format::kFixed56:
    case Format::kFixed500:
      return pf_export_state_fixed(kif, static_cast<uint8_t*>(buf), len);
    case Format::kNone:
      break;
  }
  printf("PFExportState: unsupported version: %d\n", int(kif->export_version));
  return HXK_LIMIT_EXCEEDED;
}

HXK_ReturnStatus PFImportState(void* engine, const void* blob, uint32_t len) {
  auto* g = static_cast<pf_filter_glue*>(engine);
  pfi_kif* kif = PFKif(g);
  if (!kif || !blob) return HXK_FAILURE;
  DelAllAlgs(kif);
  if (len < sizeof(uint32_t)) {
    printf("len(%lu) too small for header version\n", (unsigned long)len);
    return HXK_LIMIT_EXCEEDED;
  }
  uint32_t version;
  // Copied out because the blob pointer carries no promise of alignment.
  memcpy(&version, blob, sizeof version);
  printf("Importing %s, Version %d\n", NameOf(g), int(version));
  Format f = FormatOf(version);
  if (f == Format::kNone) {
    printf("unsupported version: %d\n", int(version));
    return HXK_LIMIT_EXCEEDED;
  }
  uint32_t v = version;
  // This must come before the import call: pf_import_state_fixed picks its layout from
  // kif->export_version, not from the blob.
  if (int err = pfioctl_buf(kif, DIOCSETEXPORTVER, &v, sizeof v, kKernel)) {
    printf("failed to set version to %d: %d\n", int(version), err);
    return HXK_LIMIT_EXCEEDED;
  }
  // Only TLV blobs are passed over here; fixed-record ones go on without a vif id. The version has
  // already been set by this point.
  if (f == Format::kTlv && VifMissing(g)) {
    printf("Skip Importing Valtry blob for filter %s: No VIF present\n", NameOf(g));
    return HXK_OK;
  }
  const auto* b = static_cast<const uint8_t*>(blob);
  HXK_ReturnStatus st = f == Format::kTlv ? pf_import_state_tlv(kif, b, len) : pf_import_state_fixed(kif, b, len);
  if (st == HXK_OK) printf("Importing succeeded\n");
  return st;
}

}  // namespace lumo
