// Port property values into the check; an accepted value's observation id
// is then written into a record of exactly the length the writer announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipfix_format.h"
#include "ipfix_prop.h"
#include "ozn_ipfix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* why = nullptr;
  if (ozn::ipfix::CheckPortProp(data, static_cast<uint32_t>(size), &why) != HXK_OK) return 0;
  IpfixOznPortProp p;
  std::memcpy(&p, data, sizeof p);
  for (uint32_t type = 0; type < ozn::ipfix::kFlowTypes; ++type) {
    ozn::ipfix::IpfixFlowData fd{};
    fd.flowType = type;
    ozn::ipfix::RecordContext ctx;
    ctx.samplingRate = p.samplingRate;
    ctx.obsID = data + sizeof p;
    ctx.obsLen = p.virtualObsLen;
    uint32_t len = ozn::ipfix::RecordLength(type, p.virtualObsLen);
    if (len > ozn::ipfix::kMaxMessage - ozn::ipfix::kMessageHeader - ozn::ipfix::kSetHeader) abort();
    std::vector<uint8_t> out(len);
    if (ozn::ipfix::EncodeRecord(fd, ctx, out.data()) != len) abort();
  }
  return 0;
}
