// Identity images as a migrating configuration side hands them over,
// imported into a filter that already maps one user, then dumped,
// exported and purged again.
//
// Input: the image, head included (u32 record count, u32 length); the
// head's length is cut to what the input holds, as the command's copy-in
// would.
#include <cstring>

#include "fuzz_engine.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

// The user the filter knows before the import: S-1-5-21-1001 in group
// S-1-5-21-513, the same records the seeds carry.
void Sid(uint8_t* rec, uint32_t rid) {
  memset(rec, 0, 72);
  rec[4] = 1;
  rec[5] = 2;
  rec[11] = 5;
  uint32_t subs[2] = {21, rid};
  memcpy(rec + 12, subs, sizeof subs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  if (size < 8) return 0;
  pfi_kif* kif = Engine()->kif();

  std::vector<uint8_t> add(sizeof(pfioc_uid2sid) + 72);
  auto* io = reinterpret_cast<pfioc_uid2sid*>(add.data());
  io->count = 1;
  Sid(io->uid, 1001);
  Sid(add.data() + sizeof *io, 513);
  pfioctl(kif, nullptr, DIOCADDUID2SIDMAP, add.data(), 2, nullptr);

  std::vector<uint8_t> img(data, data + size);
  uint32_t length;
  memcpy(&length, img.data() + 4, 4);
  if (length > size) length = uint32_t(size);
  memcpy(img.data() + 4, &length, 4);
  pfioctl(kif, nullptr, DIOCIMPORTTLVSIDCACHE, img.data(), 2, nullptr);

  // What came in goes out again, both ways.
  pfioc_uid2sid dump{};
  pfioctl(kif, nullptr, DIOCDUMPUID2SIDMAP, &dump, 2, nullptr);
  std::vector<uint8_t> out(sizeof dump + dump.value);
  reinterpret_cast<pfioc_uid2sid*>(out.data())->value = dump.value;
  pfioctl(kif, nullptr, DIOCDUMPUID2SIDMAP, out.data(), 2, nullptr);
  std::vector<uint8_t> exp(8, 0);
  pfioctl(kif, nullptr, DIOCEXPORTTLVSIDCACHE, exp.data(), 2, nullptr);
  uint32_t need;
  memcpy(&need, exp.data() + 4, 4);
  exp.assign(need < 8 ? 8 : need, 0);
  memcpy(exp.data() + 4, &need, 4);
  pfioctl(kif, nullptr, DIOCEXPORTTLVSIDCACHE, exp.data(), 2, nullptr);

  pfioctl(kif, nullptr, DIOCDELUID2SIDMAP, add.data(), 2, nullptr);
  pfa_uid2sid_cache_purge(kif, 1);
  return 0;
}
