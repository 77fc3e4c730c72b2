#include "ipfix_prop.h"

#include <cstring>

#include "ozn_ipfix.h"

namespace ozn::ipfix {

HXK_ReturnStatus CheckPortProp(const void* value, uint32_t len, const char** why) {
  auto refuse = [&](const char* text) {
    if (why) *why = text;
    return HXK_ReturnStatus{HXK_BAD_PARAM};
  };
  if (value == nullptr || len < sizeof(IpfixOznPortProp)) return refuse("shorter than the fixed part");
  IpfixOznPortProp p;
  std::memcpy(&p, value, sizeof p);
  if (len != sizeof p + p.virtualObsLen) return refuse("length does not match virtualObsLen");
  // A longer id could not be written into a message with its record.
  if (p.virtualObsLen > IPFIX_MAX_VIRTUAL_OBS_LEN) return refuse("virtual observation id too long");
  if (p.collectorCount > IPFIX_MAX_COLLECTORS) return refuse("more than 8 collectors");
  if (p.idleFlowTimeout == 0 || p.activeFlowTimeout == 0) return refuse("a flow timeout of 0");
  if (p.samplingRate < 1 || p.samplingRate > IPFIX_SAMPLING_SCALE) return refuse("sampling rate outside 1-100000");
  return HXK_OK;
}

}  // namespace ozn::ipfix
