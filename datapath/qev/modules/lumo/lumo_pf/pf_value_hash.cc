// Attribute entries by value; see pf_value_hash.h.
#include "pf_value_hash.h"

#include "pfvar.h"

namespace lumo {

namespace {

constexpr uint32_t kFirstSize = 16;

// The mask replaces a modulo because size is a power of two: 16 buckets keep the hash's low four
// bits.
uint32_t Slot(const uint8_t* value, uint32_t size) { return pfa_value_order_hash(value) & (size - 1); }

}  // namespace

pfr_kentry* pfa_value_hash::find(const uint8_t* value) const {
  if (!buckets) return nullptr;
  for (pfr_kentry* ke = buckets[Slot(value, size)]; ke; ke = ke->hnext) {
    if (pfa_value_compare(pfr_kentry_value(ke), value) == 0) return ke;
  }
  return nullptr;
}

void pfa_value_hash::insert(pfr_kentry* ke) {
  if (off) return;
  // With no array yet, 0 >= 0 holds, so the first insert allocates; at 16 buckets the ninth
  // doubles them. If doubling fails, the old array stays in use and its chains lengthen.
  if (count >= size / 2 && !Grow() && !buckets) {
    off = 1;
    return;
  }
  pfr_kentry** b = &buckets[Slot(pfr_kentry_value(ke), size)];
  ke->hnext = *b;
  *b = ke;
  ++count;
}

void pfa_value_hash::remove(pfr_kentry* ke) {
  if (!buckets) return;
  // The bucket is recomputed from the value, so that must still be readable and unchanged since
  // insert.
  for (pfr_kentry** p = &buckets[Slot(pfr_kentry_value(ke), size)]; *p; p = &(*p)->hnext) {
    if (*p == ke) {
      *p = ke->hnext;
      ke->hnext = nullptr;
      --count;
      return;
    }
  }
}

void pfa_value_hash::clear() {
  if (buckets) free(buckets, M_RTABLE);
  buckets = nullptr;
  size = count = 0;
  // Lets the next insert try for memory again.
  off = 0;
}

bool pfa_value_hash::Grow() {
  uint32_t n = size ? size * 2 : kFirstSize;
  // Doubling 2^31 wraps to 0 and is refused.
  if (n < size) return false;
  auto* fresh = static_cast<pfr_kentry**>(malloc(sizeof(pfr_kentry*) * n, M_RTABLE, M_NOWAIT | M_ZERO));
  if (!fresh) return false;
  for (uint32_t i = 0; i < size; ++i) {
    for (pfr_kentry* ke = buckets[i]; ke;) {
      // Saved first, because relinking overwrites hnext.
      pfr_kentry* next = ke->hnext;
      pfr_kentry** b = &fresh[Slot(pfr_kentry_value(ke), n)];
      ke->hnext = *b;
      *b = ke;
      ke = next;
    }
  }
  if (buckets) free(buckets, M_RTABLE);
  buckets = fresh;
  size = n;
  return true;
}

}  // namespace lumo
