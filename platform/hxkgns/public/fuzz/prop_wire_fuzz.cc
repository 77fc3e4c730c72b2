// The property socket's messages as the host reads requests and the client
// reads replies, a port's data block (bare or filled with zeros) and the
// port list: any bytes are refused or read whole, and what is read encodes
// to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gns/prop_wire.h"
#include "gns/state.h"

namespace {

template <typename Message, typename Decode, typename Encode>
void RoundTrip(const uint8_t* data, size_t size, Decode decode, Encode encode) {
  Message m;
  std::string error;
  if (!decode({data, size}, &m, &error)) return;
  const std::vector<uint8_t> again = encode(m);
  if (again.size() != size + 4 || !std::equal(again.begin() + 4, again.end(), data)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RoundTrip<hxk::gns::PropRequest>(data, size, hxk::gns::DecodeRequest, hxk::gns::EncodeRequest);
  RoundTrip<hxk::gns::PropReply>(data, size, hxk::gns::DecodeReply, hxk::gns::EncodeReply);
  // A port's data as the host takes it with the port.
  std::vector<hxk::gns::Prop> props;
  if (hxk::gns::DeserializeProps({data, size}, &props)) {
    const std::vector<uint8_t> again = hxk::gns::SerializeProps(props);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  if (hxk::gns::DeserializeFilledProps({data, size}, &props)) {
    const std::vector<uint8_t> again = hxk::gns::SerializeProps(props);
    if (again.size() > size || !std::equal(again.begin(), again.end(), data) ||
        std::any_of(data + again.size(), data + size, [](uint8_t b) { return b != 0; }))
      std::abort();
  }
  std::vector<hxk::gns::PortEntry> ports;
  if (hxk::gns::DecodePortList({data, size}, &ports, nullptr)) {
    const std::vector<uint8_t> again = hxk::gns::EncodePortList(ports);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  return 0;
}
