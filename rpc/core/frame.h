// One RPC frame: a 24-byte header and a body, held exactly as on the wire in
// one reference-counted buffer, with views onto the body's three parts
// (stream control, frame message, payload).
//
// Byte forms (little-endian, no padding):
//   legacy / tentative header: [0] version nibble | flags nibble (0x80 =
//     tentative marker), [1] stream-control size, [2..3] frame-message
//     size, [4..7] payload size, [8..23] stream id; body = the three parts
//     back to back.
//   version 2 header: [0..3] version nibble | 28 flag bits (written 0),
//     [4..7] body size, [8..23] stream id; body = chunks, each an 8-byte
//     descriptor ([0] type, [1..3] zero, [4..7] data size) and its data.
//   First byte on writing: tentative 0x81, legacy 0x00, version 2 0x01. On
//   reading, bit 7 set means tentative (legacy layout) whatever the nibble.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/core/array_view.h"
#include "common/core/shared_buffer.h"

namespace ozn {

// Copies `src` to the start of `dst`, which is at least as long.
void copy(const cbyte_array_view& src, const byte_array_view& dst);

}  // namespace ozn

namespace ozn::rpc {

struct ChunkHeader {
  enum ChunkType : uint8_t {
    PAYLOAD = 1,
    STREAM_CONTROL = 2,
    FRAME = 3,
    TRACE = 4,
    FLOW_CONTROL = 5,
  };
};

class RpcFrame : public SharedBuffer {
 public:
  enum class FrameFormat : int { UNDEFINED = 1, TENTATIVE = 2, LEGACY = 3, VERSION_2 = 4 };

  static constexpr size_t kHeaderSize = 24;
  static constexpr size_t kChunkHeaderSize = 8;
  static constexpr size_t kMaxStreamControlSize = 255;
  static constexpr size_t kMaxFrameSize = 65535;
  static constexpr size_t kMaxPayloadSize = 0x4000000;  // 64 MiB
  // Largest version-2 body this library writes: three descriptors and the
  // three parts at their limits. Bigger announced bodies are refused.
  static constexpr size_t kMaxBodySize =
      3 * kChunkHeaderSize + kMaxStreamControlSize + kMaxFrameSize + kMaxPayloadSize;

  struct HeaderLegacy {
    uint8_t version_flags = 0;
    uint8_t stream_control_size = 0;
    uint16_t frame_size = 0;
    uint32_t payload_size = 0;
    uint8_t stream_id[16] = {};

    unsigned version() const { return version_flags & 0x0f; }
    unsigned flags() const { return version_flags >> 4; }
    std::string ToString() const;
  };

  struct Header {
    uint32_t version_flags = 0;
    uint32_t total_size = 0;
    uint8_t stream_id[16] = {};

    unsigned version() const { return version_flags & 0x0f; }
    unsigned flags() const { return version_flags >> 4; }
    std::string ToString() const;
  };

  struct PayloadHeader {
    uint8_t type = 0;
    uint8_t reserved[3] = {};
    uint32_t size = 0;

    std::string ToString() const;
    static const char* PayloadTypeToCStr(unsigned type);
  };

  struct Chunk {
    PayloadHeader header;
    byte_array_view header_view;
    byte_array_view data;
  };

  // A frame has three parts; more only from a newer peer.
  typedef boost::container::small_vector<Chunk, 3> Chunks;
  typedef boost::intrusive_ptr<RpcFrame> ptr;

  RpcFrame(const RpcFrame&) = delete;
  RpcFrame& operator=(const RpcFrame&) = delete;
  ~RpcFrame() override;

  static ptr Allocate(FrameFormat format);
  // For a frame about to be written of at most `bytes` bytes in all: it may
  // get the room of one this thread let go of, which fits it without holding
  // much more than it needs.
  static ptr AllocateToWrite(FrameFormat format, size_t bytes);
  // Plain bytes, `bytes` of them, for what a frame will carry (a call's
  // encoded message): they take a kept room as a frame to write does.
  static boost::intrusive_ptr<SharedBuffer> AllocateBytes(size_t bytes);
  // No bytes yet, room for at least `bytes`, for several frames' bytes
  // copied into one write: a kept room, when one fits, as above.
  static boost::intrusive_ptr<SharedBuffer> AllocateRoom(size_t bytes);
  // Frames come and go with every message: a thread keeps a few blocks of
  // those it let go of for the next.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size);
  static FrameFormat ConvertVersionToFrameFormat(unsigned version);
  static const char* FrameFormatToCStr(FrameFormat format);

  // Writing, in this order: SetStreamId, AddChunkDescriptor for stream
  // control, frame and payload, AlignWithChunkDescriptors, then fill views.
  void SetStreamId(const boost::uuids::uuid& id);
  void AddChunkDescriptor(ChunkHeader::ChunkType type, size_t size);
  void AlignWithChunkDescriptors();

  // Reading: PrepareToReadHeader, read header_view(), PrepareToReadBody,
  // read body_view(), ParseBody. A version-2 header announcing more than
  // kMaxBodySize sets payload_too_big() and leaves the body empty; ParseBody
  // sets it too for a version-2 part over its legacy limit. ParseBody
  // is false when a version-2 chunk does not lie inside the body.
  void PrepareToReadHeader();
  void PrepareToReadBody();
  // PrepareToReadHeader, the header's copy and PrepareToReadBody in one,
  // for a header already in memory elsewhere: sizes the buffer once.
  void ReadHeader(const uint8_t* header);
  // The connection's way, which holds no room for a body before its bytes
  // come: copies the header and returns the body size it announces; the
  // caller appends that many bytes, then calls FinishRead. A body over
  // `max_body` sets payload_too_big() and counts as 0 bytes; so does a
  // version-2 body over kMaxBodySize (a legacy payload over its limit keeps
  // its other parts, as ReadHeader does). Room for up to `ready` body bytes
  // is made at once: the bytes the caller has at hand already.
  size_t ReadHeaderOnly(const uint8_t* header, size_t max_body = kMaxBodySize, size_t ready = 0);
  void FinishRead();
  bool ParseBody();

  boost::uuids::uuid GetStreamId() const;
  unsigned GetVersion() const;

  // Rewrites one part in place, never growing the frame; false when the new
  // bytes are longer (frame unchanged).
  bool ReplaceChunk(ChunkHeader::ChunkType type, const cbyte_array_view& bytes);
  // A new frame in `source`'s layout with its stream id, frame message and
  // payload and `control` as its stream control; null when `control` is
  // over the stream control's limit or `source` has no layout.
  static ptr WithStreamControl(const RpcFrame& source, const cbyte_array_view& control);
  // Fills this freshly allocated frame with `source`'s stream id and parts in
  // this frame's layout. False, frame left empty, when a part does not fit
  // the legacy size fields.
  bool ParseFrom(const boost::intrusive_ptr<const RpcFrame>& source);

  std::string ToString() const;

  FrameFormat format() const { return format_; }
  bool payload_too_big() const { return payload_too_big_; }
  const HeaderLegacy& header_legacy() const { return legacy_; }
  const Header& header() const { return header_; }
  const Chunks& chunks() const { return chunks_; }
  byte_array_view header_view() const { return header_view_; }
  byte_array_view body_view() const { return body_view_; }
  byte_array_view stream_control_view() const { return stream_control_view_; }
  byte_array_view frame_view() const { return frame_view_; }
  byte_array_view payload_view() const { return payload_view_; }

 private:
  // Takes the room of a frame let go of, when one fits `bytes`.
  void TakeKeptRoom(size_t bytes);
  explicit RpcFrame(FrameFormat format);

  void LayoutLegacy();
  void LayoutVersion2();
  void LayoutRead();
  void SetPartView(uint8_t type, const byte_array_view& view);
  void ClearViews();

  HeaderLegacy legacy_;
  Header header_;
  byte_array_view header_view_;
  byte_array_view body_view_;
  byte_array_view stream_control_view_;
  byte_array_view frame_view_;
  byte_array_view payload_view_;
  Chunks chunks_;
  bool payload_too_big_ = false;
  // Set by ReadHeaderOnly for a body over the caller's limit.
  bool over_limit_ = false;
  FrameFormat format_;
};

static_assert(sizeof(RpcFrame::HeaderLegacy) == 24);
static_assert(sizeof(RpcFrame::Header) == 24);
static_assert(sizeof(RpcFrame::PayloadHeader) == 8);

}  // namespace ozn::rpc
