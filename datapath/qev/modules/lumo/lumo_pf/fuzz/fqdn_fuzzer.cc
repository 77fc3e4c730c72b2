// Resolved-address images as a migrating filter hands them over, imported
// into a filter whose VM already holds one address, then walked, named,
// exported and flushed again.
//
// Input: the image, head included (u32 nodes, u32 length); the head's
// length is cut to what the input holds, as the command's copy-in would.
#include <cstring>
#include <vector>

#include "fuzz_engine.h"
#include "lumo_pf/pf_fqdn.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

// The address the VM knows before the import: 192.0.2.7 for "a.example",
// the record the seeds carry.
void Announce(lumo::pfi_kif* kif) {
  using namespace lumo;
  std::array<uint8_t, 16> uuid{};
  uuid[15] = 1;
  std::vector<uint8_t> value = testing::UuidValue(PFA_KEY_FQDN, uuid, "a.example");
  std::vector<uint8_t> buf(sizeof(pfioc_domain_map) + sizeof(pfioc_domain_addr));
  auto* io = reinterpret_cast<pfioc_domain_map*>(buf.data());
  io->count = 1;
  io->value_len = uint32_t(value.size());
  io->value = reinterpret_cast<uint64_t>(value.data());
  pfioc_domain_addr e{};
  e.af = PF_AF_INET;
  e.ttl = 30;
  e.addr = testing::Addr("192.0.2.7");
  memcpy(buf.data() + sizeof *io, &e, sizeof e);
  pfioctl(kif, nullptr, DIOCADDDOMAIN2IPMAP, buf.data(), 2 | PF_IOCTL_KERNEL_ADDRS, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  if (size < 8) return 0;
  pfi_kif* kif = Engine()->kif();
  Announce(kif);

  std::vector<uint8_t> img(data, data + size);
  uint32_t length;
  memcpy(&length, img.data() + 4, 4);
  if (length > size) length = uint32_t(size);
  memcpy(img.data() + 4, &length, 4);
  pfioctl(kif, nullptr, DIOCIMPORTTLVFQDNS, img.data(), 2, nullptr);

  // Every entry walked and named, then the whole image out again.
  pfioc_fqdn_entry e{};
  for (int guard = 0; guard < 4096; ++guard) {
    pfioctl(kif, nullptr, DIOCGETFQDNENTRY, &e, 2, nullptr);
    if (e.domains == 0) break;
    std::vector<uint8_t> slots(size_t(e.domains) * PF_FQDN_SLOT);
    memcpy(slots.data(), &e.addr, 16);
    slots[16] = e.af;
    memcpy(slots.data() + PF_FQDN_SLOT_COUNT, &e.domains, 4);
    pfioctl(kif, nullptr, DIOCGETUUIDENTRY, slots.data(), 2, nullptr);
  }
  std::vector<uint8_t> out(8, 0);
  pfioctl(kif, nullptr, DIOCEXPORTFQDNS, out.data(), 2, nullptr);
  uint32_t need;
  memcpy(&need, out.data() + 4, 4);
  out.assign(need < 8 ? 8 : need, 0);
  memcpy(out.data() + 4, &need, 4);
  pfioctl(kif, nullptr, DIOCEXPORTFQDNS, out.data(), 2, nullptr);

  uint32_t word = 0;
  pfioctl(kif, nullptr, DIOCDELETEFQDNTREE, &word, 2, nullptr);
  return 0;
}
