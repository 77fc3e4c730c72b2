// Which client class serves an application type.
#include "mpa/channel/mpa_client.h"

namespace ozn {

std::shared_ptr<MpaClient> MpaClient::CreateInstance(AsioOznProvider&, MpaRxCallback, const std::string&,
                                                     const std::string&, int32_t, uint16_t) {
  return nullptr;
}

}  // namespace ozn
