// Control-connection payloads of either side through one gateway decoder.
//
// Input:
//   byte 0    bits 0-2: decoder (FTP, TFTP, SunRPC, TNS, DCE RPC; modulo
//             5); bit 3: TCP for SunRPC and DCE RPC (UDP otherwise); bit 4:
//             IPv6; bit 5: the protocol-conformance testing flag
//   then records
//   byte 0    bit 0: side (0 server, 1 client); bit 1: the segment's
//             sequence number jumps by the next byte (TCP reassembly)
//   bytes 1-2 payload length, little endian (cut to what the input holds)
//   then the payload.
// Whatever the decoders announce is read out and purged after each input.
//
// With bit 6 of byte 0 set the rest is instead a run of gateway commands:
//   byte 0    command (add, get, delete bindings; add, get expected ports;
//             modulo 5); byte 1: the interface's export version (5, 6,
//             500, 1000, 1100; modulo 5); byte 2: entries the head counts
//   then the entries' bytes (cut to what the input holds, the rest zero).
// The default bindings are put back after each input.
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/alg_harness.h"
#include "datapath/qev/modules/lumo/lumo_pf/pf_ioctl_alg.h"
#include "fuzz_engine.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

struct Kind {
  const lumo::pf_alg_decoder* decoder;
  uint8_t proto;
  uint16_t port;
};

void Commands(lumo::pfi_kif* kif, const uint8_t* data, size_t size) {
  using namespace lumo;
  static const uint32_t kCmds[] = {DIOCADDALGS, DIOCGETALGS, DIOCDELALGS, DIOCADDALGPORTS, DIOCGETALGPORTS};
  static const uint32_t kVersions[] = {5, 6, 500, 1000, 1100};
  const uint32_t saved = kif->export_version;
  while (size >= 3) {
    uint32_t cmd = kCmds[data[0] % 5], count = data[2];
    kif->export_version = kVersions[data[1] % 5];
    data += 3;
    size -= 3;
    std::vector<uint8_t> rec(8 + size_t(count) * 80, 0);
    std::memcpy(rec.data(), &count, sizeof count);
    size_t take = std::min(size, rec.size() - 8);
    std::memcpy(rec.data() + 8, data, take);
    data += take;
    size -= take;
    rw_wlock(&kif->lock);
    pf_ioctl_alg(kif, cmd, rec.data());
    rw_wunlock(&kif->lock);
  }
  kif->export_version = saved;
  pf_purge_algs(kif);
  pf_alg_add_defaults(kif);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  if (size < 1) return 0;
  lumo::fuzzing::FuzzEngine* e = Engine();
  pfi_kif* kif = e->kif();
  uint8_t sel = data[0];
  if (sel & 64) {
    Commands(kif, data + 1, size - 1);
    pf_purge_expired_alg_ports(kif, 1);
    return 0;
  }
  const uint8_t stream = (sel & 8) ? uint8_t(IPPROTO_TCP) : uint8_t(IPPROTO_UDP);
  const Kind kinds[] = {{&pf_ftp_decoder, IPPROTO_TCP, 21},
                        {&pf_tftp_decoder, IPPROTO_UDP, 69},
                        {&pf_sunrpc_decoder, stream, 111},
                        {&pf_oracle_decoder, IPPROTO_TCP, 1521},
                        {&pf_dcerpc_decoder, stream, 135}};
  const Kind& k = kinds[(sel & 7) % 5];
  bool v6 = sel & 16;
  if (sel & 32) kif->flags |= PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS;
  {
    testing::AlgSession s(kif, k.decoder, k.proto, v6 ? "2001:db8::1" : "10.0.0.1", v6 ? "2001:db8::5" : "10.0.0.5",
                          k.port);
    int64_t seq[2] = {1000, 5000};
    ++data;
    --size;
    while (size >= 3) {
      uint8_t ctl = data[0];
      size_t length = size_t(data[1]) | size_t(data[2]) << 8;
      data += 3;
      size -= 3;
      if (length > size) length = size;
      int side = ctl & 1;
      if ((ctl & 2) && length > 0) seq[side] += int8_t(data[0]);
      testing::Bytes payload(data, data + length);
      s.Feed(side == 1, payload, seq[side]);
      seq[side] += int64_t(length);
      data += length;
      size -= length;
    }
  }
  (void)testing::ExpectedPorts(kif);
  kif->flags &= ~PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS;
  pf_purge_expired_alg_ports(kif, 1);
  return 0;
}
