#include <zlib.h>

#include "agents/config/ids/ids_log.h"
#include "agents/config/ids/ids_msg_cache.h"

namespace CfgAgent {

namespace {

constexpr int kGzipWindowBits = 31;  // 15 with the gzip wrapper
constexpr size_t kInflateWindow = 32768;

}  // namespace

std::string DecompressSignatureFile(const std::string& input) {
  if (input.empty()) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSMsgCache: Input gzip string is empty.").tag("errorCode:IDSERR_INTERNAL");
    return {};
  }
  z_stream stream{};
  int code = inflateInit2(&stream, kGzipWindowBits);
  if (code != Z_OK) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSMsgCache: Cannot init zlib pipe, err: %1", code).tag("errorCode:IDSERR_INTERNAL");
    return {};
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::string out;
  char window[kInflateWindow];
  do {
    stream.next_out = reinterpret_cast<Bytef*>(window);
    stream.avail_out = sizeof window;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(window, sizeof window - stream.avail_out);
  } while (code == Z_OK);
  inflateEnd(&stream);
  if (code != Z_STREAM_END) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSMsgCache: Unable to decompress, errCode: %1", code)
        .tag("errorCode:IDSERR_INTERNAL");
    return {};
  }
  IDS_LOG(LEVEL_INFO, "ids: IDSMsgCache: signature file decompressed successfully");
  return out;
}

}  // namespace CfgAgent
