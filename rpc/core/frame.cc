/*
 * Builds, reads and converts wire frames in which a fixed-size header is followed by a body of
 * stream control, frame and payload parts. A writer sets the stream id, adds the part sizes, calls
 * AlignWithChunkDescriptors and only then copies bytes into the part views. A reader takes the
 * header, fills the body and calls ParseBody, which finds the parts of a version-2 body. The views
 * point into the frame's own buffer, so whatever resizes it must set them again. Buffers of
 * finished frames are reused through a per-thread store and a shared one behind a lock.
 */
#include "rpc/core/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "rpc/core/kept_blocks.h"
#include "rpc/core/library_log_level.h"

// Size fields go on the wire in host byte order, so a big-endian build would announce byte-swapped
// sizes to its peers.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "frame headers are copied as they are in memory");

namespace ozn {

// The length comes from `src` alone, so `dst` must be at least as long. memmove allows the two to
// overlap, and the empty check keeps null pointers of empty views away from it.
void copy(const cbyte_array_view& src, const byte_array_view& dst) {
  if (!src.empty()) std::memmove(dst.data(), src.data(), src.size());
}

}  // namespace ozn

namespace ozn::rpc {
namespace {

boost::uuids::uuid IdOf(const uint8_t (&bytes)[16]) {
  boost::uuids::uuid id;
  std::memcpy(id.data, bytes, 16);
  return id;
}

std::string IdText(const uint8_t (&bytes)[16]) { return boost::uuids::to_string(IdOf(bytes)); }

}  // namespace

std::string RpcFrame::HeaderLegacy::ToString() const {
  char text[256];
  std::snprintf(text, sizeof text,
                "{version: %u, flags: %02X, stream_control_size: %u, frame_size: %u, "
                "payload_size: %u, stream_id: %s}",
                version(), flags(), static_cast<unsigned>(stream_control_size),
                static_cast<unsigned>(frame_size), payload_size, IdText(stream_id).c_str());
  return text;
}

std::string RpcFrame::Header::ToString() const {
  char text[192];
  std::snprintf(text, sizeof text, "{version: %u, flags: %04X, total size: %u, stream_id: %s}",
                version(), flags(), total_size, IdText(stream_id).c_str());
  return text;
}

const char* RpcFrame::PayloadHeader::PayloadTypeToCStr(unsigned type) {
  switch (type) {
    case ChunkHeader::PAYLOAD: return "Payload";
    case ChunkHeader::STREAM_CONTROL: return "Stream control";
    case ChunkHeader::FRAME: return "Frame";
    case ChunkHeader::TRACE: return "Trace";
    case ChunkHeader::FLOW_CONTROL: return "Flow control";
  }
  return "UNKNOWN";
}

std::string RpcFrame::PayloadHeader::ToString() const {
  char text[96];
  std::snprintf(text, sizeof text, "{type: %s(%u), size: %u}", PayloadTypeToCStr(type),
                static_cast<unsigned>(type), size);
  return text;
}

namespace {

constexpr std::size_t kKeptFrames = 16;
// Rooms bigger than this are freed rather than kept.
constexpr std::size_t kKeptRoom = 16 * 1024;
// What a thread passes to the shared store, or takes from it, at a time.
constexpr std::size_t kPassed = kKeptFrames / 2;
// What the shared store holds at most, in rooms and in their bytes.
constexpr std::size_t kSharedFrames = 2048;
constexpr std::size_t kSharedRoomBytes = 1 << 20;
// How far from its end the shared store is searched for a room that fits.
constexpr std::size_t kRoomsSearched = 64;

// What a thread keeps of the rooms of the frames' bytes it let go of.
struct KeptFrames {
  // The first room_count entries are in use, added at the end, so the oldest tend to sit at the
  // front.
  std::vector<unsigned char> rooms[kKeptFrames];
  std::size_t room_count = 0;
  ~KeptFrames();
};

// Rooms go the way kept blocks go (rpc/core/kept_blocks.h): a frame read on
// the io thread is let go of on the main one, so the main thread passes
// what it has too many of here, a batch at a time, and the io thread takes
// them back the same way.
struct SharedFrames {
  std::mutex lock;
  std::vector<std::vector<unsigned char>> rooms;
  // Sum of the rooms' capacities, not of their sizes: kept rooms are cleared and have size 0.
  // Guarded by `lock`, like `rooms`.
  std::size_t bytes = 0;
};

// Never destroyed: threads let go of frames until the process ends.
SharedFrames& Shared() {
  static SharedFrames* const shared = [] {
    auto* made = new SharedFrames();
    // Reserved to the full limit, so push_back never has to reallocate while other threads wait
    // for the lock.
    made->rooms.reserve(kSharedFrames);
    return made;
  }();
  return *shared;
}

// Set when the thread's store is gone: frames let go of later, as the
// thread ends, are freed.
thread_local bool kept_gone = false;

KeptFrames* Kept() {
  // kept_gone must be tested before `kept` is touched, since a thread-local object may not be used
  // once destroyed. The plain bool has no destructor and can still be read then. Callers take null
  // as "allocate and free normally".
  if (!OZN_RPC_BLOCKS_KEPT || kept_gone) return nullptr;
  thread_local KeptFrames kept;
  return &kept;
}

KeptFrames::~KeptFrames() { kept_gone = true; }

// The thread's store is full: a batch goes to the shared store while it
// has room.
void PassRooms(KeptFrames& kept) {
  SharedFrames& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.lock);
  // The batch is charged at its largest possible size, 8 rooms of 16 KiB or 131072 bytes, before
  // any room is measured. So a batch passes only while the store holds at most 917504 bytes and
  // 2040 rooms, and neither limit can be exceeded.
  if (shared.rooms.size() + kPassed > kSharedFrames || shared.bytes + kPassed * kKeptRoom > kSharedRoomBytes) return;
  for (std::size_t i = 0; i < kPassed; ++i) {
    std::vector<unsigned char>& room = kept.rooms[--kept.room_count];
    // The capacity is read before the move, which takes the buffer away from `room`.
    shared.bytes += room.capacity();
    shared.rooms.push_back(std::move(room));
  }
}

// Both stores full: the thread keeps the rooms it let go of last, which the
// next frames are likelier to fit than the oldest (a stream's messages let
// go of rooms of their own size, which would otherwise crowd out its
// frames').
void DropOldestRoom(KeptFrames& kept) {
  // The local vector frees the oldest buffer on return. The others shift down one place and keep
  // their age order: with 16 rooms, entries 1 to 15 become 0 to 14 and the last slot is free
  // again.
  std::vector<unsigned char> oldest;
  oldest.swap(kept.rooms[0]);
  std::move(kept.rooms + 1, kept.rooms + kept.room_count, kept.rooms);
  --kept.room_count;
}

// At most about twice what the frame needs, so what queued frames hold
// stays near what they count.
bool Fits(std::size_t room, std::size_t bytes) { return room >= bytes && room <= 2 * bytes + 64; }

// Gives `into` a shared room that fits `bytes`, and the thread a few more.
void TakeRooms(KeptFrames& kept, std::size_t bytes, std::vector<unsigned char>& into) {
  // One lock hold takes up to kPassed rooms: the first fit goes to the frame, up to seven more to
  // the thread's store, so that the next frames of similar size need no lock.
  SharedFrames& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.lock);
  bool given = false;
  std::size_t taken = 0;
  // With 100 shared rooms this is 36, so indices 99 down to 36 are looked at. The bound limits the
  // time spent under the lock when nothing fits.
  const std::size_t end = shared.rooms.size() > kRoomsSearched ? shared.rooms.size() - kRoomsSearched : 0;
  for (std::size_t i = shared.rooms.size(); i-- > end && taken < kPassed;) {
    // For 300 bytes, a room of 300 to 664 bytes fits.
    if (!Fits(shared.rooms[i].capacity(), bytes)) continue;
    if (given && kept.room_count == kKeptFrames) break;
    // Subtracted before the swap, after which the slot holds another buffer's capacity.
    shared.bytes -= shared.rooms[i].capacity();
    if (!given) {
      into.swap(shared.rooms[i]);
      given = true;
    } else {
      kept.rooms[kept.room_count++].swap(shared.rooms[i]);
    }
    ++taken;
    // The last room fills the gap, which avoids shifting the rest. The walk runs from the end, so
    // that room has already been looked at and none is skipped.
    if (i != shared.rooms.size() - 1) shared.rooms[i].swap(shared.rooms.back());
    shared.rooms.pop_back();
  }
}

}  // namespace

void* RpcFrame::operator new(std::size_t size) {
  // The kept blocks have exactly the size of an RpcFrame; an object of another size, such as a
  // derived class, goes to the global heap.
  if (size == sizeof(RpcFrame)) return KeptBlocks<sizeof(RpcFrame)>::Take();
  return ::operator new(size);
}

void RpcFrame::operator delete(void* block, std::size_t size) {
  // Must make the same choice by size as operator new, so that each block returns to where it came
  // from.
  if (size == sizeof(RpcFrame)) {
    KeptBlocks<sizeof(RpcFrame)>::Give(block);
    return;
  }
  ::operator delete(block);
}

RpcFrame::RpcFrame(FrameFormat format) : format_(format) {}

// Hands the buffer to the thread's store instead of freeing it. Buffers without capacity or above
// 16 KiB are left to be freed with the frame.
RpcFrame::~RpcFrame() {
  const std::size_t room = capacity();
  if (room == 0 || room > kKeptRoom) return;
  KeptFrames* kept = Kept();
  if (!kept) return;
  if (kept->room_count == kKeptFrames) PassRooms(*kept);
  // Checked again because PassRooms moves nothing when the shared store is near its limits. After
  // this there is at least one free slot.
  if (kept->room_count == kKeptFrames) DropOldestRoom(*kept);
  std::vector<unsigned char>& into = kept->rooms[kept->room_count++];
  swap(into);
  // clear() leaves the capacity in place, so a room taken later starts at size 0 with its memory
  // ready.
  into.clear();
}

RpcFrame::ptr RpcFrame::Allocate(FrameFormat format) { return ptr(new RpcFrame(format)); }

// Takes a kept room that fits `bytes`: the thread's own, else a shared one.
void RpcFrame::TakeKeptRoom(size_t bytes) {
  // The frame's whole buffer is swapped for the room, so this must run before any bytes are
  // written to the frame. If nothing fits, the buffer stays as it was and grows by normal
  // allocation later.
  KeptFrames* kept = Kept();
  if (!kept) return;
  // Newest first. The taken slot is filled from the end of the store, so the entries in use stay
  // contiguous.
  for (std::size_t i = kept->room_count; i-- > 0;) {
    if (!Fits(kept->rooms[i].capacity(), bytes)) continue;
    swap(kept->rooms[i]);
    if (i != kept->room_count - 1) kept->rooms[i].swap(kept->rooms[kept->room_count - 1]);
    --kept->room_count;
    return;
  }
  std::vector<unsigned char> room;
  TakeRooms(*kept, bytes, room);
  if (room.capacity() != 0) swap(room);
}

// Only provides capacity: the size stays 0 until AlignWithChunkDescriptors lays the frame out.
// `bytes` is a hint for choosing a room, and a wrong one costs only an allocation.
RpcFrame::ptr RpcFrame::AllocateToWrite(FrameFormat format, size_t bytes) {
  ptr frame(new RpcFrame(format));
  frame->TakeKeptRoom(bytes);
  return frame;
}

// The frame serves here as a plain byte buffer whose size is already `bytes`. Its UNDEFINED format
// makes the header and chunk methods do nothing.
boost::intrusive_ptr<SharedBuffer> RpcFrame::AllocateBytes(size_t bytes) {
  ptr frame(new RpcFrame(FrameFormat::UNDEFINED));
  if (bytes == 0) return frame;
  frame->TakeKeptRoom(bytes);
  frame->resize(bytes);
  return frame;
}

// Unlike AllocateBytes, the size stays 0 and only the capacity is guaranteed, for a caller that
// appends.
boost::intrusive_ptr<SharedBuffer> RpcFrame::AllocateRoom(size_t bytes) {
  ptr frame(new RpcFrame(FrameFormat::UNDEFINED));
  frame->TakeKeptRoom(bytes);
  frame->reserve(bytes);
  return frame;
}

RpcFrame::FrameFormat RpcFrame::ConvertVersionToFrameFormat(unsigned version) {
  if (version == 0) return FrameFormat::LEGACY;
  if (version == 1) return FrameFormat::VERSION_2;
  return FrameFormat::UNDEFINED;
}

const char* RpcFrame::FrameFormatToCStr(FrameFormat format) {
  switch (format) {
    case FrameFormat::UNDEFINED: return "undefined";
    case FrameFormat::TENTATIVE: return "tentative";
    case FrameFormat::LEGACY: return "legacy";
    case FrameFormat::VERSION_2: return "version 2";
  }
  return "<RpcFrame::FrameFormat::INVALID>";
}

// Changes only the header held in the object. Call it before AlignWithChunkDescriptors, which
// copies that header into the buffer.
void RpcFrame::SetStreamId(const boost::uuids::uuid& id) {
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY: std::memcpy(legacy_.stream_id, id.data, 16); break;
    case FrameFormat::VERSION_2: std::memcpy(header_.stream_id, id.data, 16); break;
    default: break;
  }
}

// Legacy sizes are cut to 8, 16 and 32 bits, so the caller must have checked them, and adding a
// type again replaces its size. In version 2 each call appends another chunk, and total_size grows
// by the chunk header as well: a 100-byte part adds kChunkHeaderSize + 100.
void RpcFrame::AddChunkDescriptor(ChunkHeader::ChunkType type, size_t size) {
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY:
      if (type == ChunkHeader::STREAM_CONTROL) legacy_.stream_control_size = static_cast<uint8_t>(size);
      else if (type == ChunkHeader::FRAME) legacy_.frame_size = static_cast<uint16_t>(size);
      else if (type == ChunkHeader::PAYLOAD) legacy_.payload_size = static_cast<uint32_t>(size);
      break;
    case FrameFormat::VERSION_2: {
      Chunk chunk;
      chunk.header.type = type;
      chunk.header.size = static_cast<uint32_t>(size);
      chunks_.push_back(chunk);
      header_.total_size += static_cast<uint32_t>(kChunkHeaderSize + size);
      break;
    }
    default: break;
  }
}

void RpcFrame::ClearViews() {
  header_view_ = body_view_ = stream_control_view_ = frame_view_ = payload_view_ =
      byte_array_view();
}

void RpcFrame::SetPartView(uint8_t type, const byte_array_view& view) {
  // If a type occurs twice, the view of the later chunk wins. Other types get no view.
  switch (type) {
    case ChunkHeader::STREAM_CONTROL: stream_control_view_ = view; break;
    case ChunkHeader::FRAME: frame_view_ = view; break;
    case ChunkHeader::PAYLOAD: payload_view_ = view; break;
    default: break;
  }
}

// Sizes the buffer for a legacy body after the legacy header copy and sets
// the views; a payload above the limit counts as 0 bytes.
void RpcFrame::LayoutLegacy() {
  size_t payload = legacy_.payload_size;
  if (payload > kMaxPayloadSize) {
    payload_too_big_ = true;
    OZN_RPC_LOG(OZN_WARNING)
        .put("%p RpcFrame::ResizeAccordingToHeaderLegacy payload is too big in message with %s",
             static_cast<void*>(this), legacy_.ToString().c_str());
    payload = 0;
  }
  const size_t sc = legacy_.stream_control_size;
  const size_t fr = legacy_.frame_size;
  // With 20 bytes of stream control, 100 of frame and 1000 of payload the body is 1120 bytes, the
  // frame part starts at body offset 20 and the payload at 120. The base pointer is fetched after
  // the resize, which may move the buffer.
  resize(kHeaderSize + sc + fr + payload);
  uint8_t* base = data();
  header_view_ = byte_array_view(base, kHeaderSize);
  body_view_ = byte_array_view(base + kHeaderSize, sc + fr + payload);
  stream_control_view_ = byte_array_view(base + kHeaderSize, sc);
  frame_view_ = byte_array_view(base + kHeaderSize + sc, fr);
  payload_view_ = byte_array_view(base + kHeaderSize + sc + fr, payload);
}

void RpcFrame::LayoutVersion2() {
  // The low four bits hold the version, set to 1 here; the flag bits above them are kept.
  header_.version_flags = (header_.version_flags & ~0x0fu) | 1u;
  // total_size must equal the sum of all chunks with their headers, or the loop below would leave
  // the buffer. AddChunkDescriptor and ReplaceChunk keep the two in step.
  resize(kHeaderSize + header_.total_size);
  uint8_t* base = data();
  std::memcpy(base, &header_, kHeaderSize);
  header_view_ = byte_array_view(base, kHeaderSize);
  body_view_ = byte_array_view(base + kHeaderSize, header_.total_size);
  uint8_t* p = base + kHeaderSize;
  for (Chunk& chunk : chunks_) {
    chunk.header_view = byte_array_view(p, kChunkHeaderSize);
    std::memset(chunk.header.reserved, 0, sizeof chunk.header.reserved);
    // Only chunk headers are written; the data bytes between them are left alone, which
    // ReplaceChunk relies on.
    std::memcpy(p, &chunk.header, kChunkHeaderSize);
    chunk.data = byte_array_view(p + kChunkHeaderSize, chunk.header.size);
    SetPartView(chunk.header.type, chunk.data);
    p += kChunkHeaderSize + chunk.header.size;
  }
}

void RpcFrame::AlignWithChunkDescriptors() {
  switch (format_) {
    case FrameFormat::LEGACY:
    case FrameFormat::TENTATIVE:
      if (format_ == FrameFormat::LEGACY) {
        legacy_.version_flags &= 0xf0;
      } else {
        // Keeps the upper flag bits, sets 0x80 and puts version 1 in the low bits: 0x20 becomes
        // 0xA1. Readers test 0x80 before the version, so this is not mistaken for a version-2
        // frame.
        legacy_.version_flags = static_cast<uint8_t>((legacy_.version_flags & 0xf0) | 0x81);
      }
      LayoutLegacy();
      std::memcpy(data(), &legacy_, kHeaderSize);
      break;
    case FrameFormat::VERSION_2: LayoutVersion2(); break;
    default: break;
  }
}

// First half of a two-step read: the caller fills header_view_, calls PrepareToReadBody, then
// fills body_view_.
void RpcFrame::PrepareToReadHeader() {
  resize(kHeaderSize);
  header_view_ = byte_array_view(data(), kHeaderSize);
}

void RpcFrame::PrepareToReadBody() {
  // Both header layouts are kHeaderSize long, so the bytes can go into legacy_ first; LayoutRead
  // then decides by the first byte which layout applies.
  std::memcpy(&legacy_, data(), kHeaderSize);
  LayoutRead();
}

void RpcFrame::ReadHeader(const uint8_t* header) {
  std::memcpy(&legacy_, header, kHeaderSize);
  LayoutRead();
}

// Returns how many body bytes the caller has to append before FinishRead. Memory is reserved for
// at most `ready` of them: for an announced body of 5000 and `ready` of 1200, only 1200 bytes plus
// the header. A large announced size alone thus costs no memory.
size_t RpcFrame::ReadHeaderOnly(const uint8_t* header, size_t max_body, size_t ready) {
  std::memcpy(&legacy_, header, kHeaderSize);
  const uint8_t first = legacy_.version_flags;
  size_t body = 0;
  // These tests and limits must match those in LayoutRead and LayoutLegacy, which size the buffer
  // again in FinishRead. A payload or total above its limit, or an unknown version, adds nothing
  // here either.
  if ((first & 0x80) != 0 || (first & 0x0f) == 0) {
    body = static_cast<size_t>(legacy_.stream_control_size) + legacy_.frame_size;
    if (legacy_.payload_size <= kMaxPayloadSize) body += legacy_.payload_size;
  } else if ((first & 0x0f) == 1) {
    uint32_t total = 0;
    std::memcpy(&total, header + 4, sizeof total);
    if (total <= kMaxBodySize) body = total;
  }
  // The body is reported as 0, and over_limit_ makes FinishRead skip the layout that would size
  // the buffer for what the header announces.
  if (body > max_body) {
    over_limit_ = true;
    payload_too_big_ = true;
    body = 0;
  }
  const size_t room = kHeaderSize + std::min(body, ready);
  // Has to come before the append, since taking a room swaps the buffer out.
  if (capacity() < room) TakeKeptRoom(room);
  reserve(room);
  append(header, kHeaderSize);
  return body;
}

void RpcFrame::FinishRead() {
  if (!over_limit_) {
    // The buffer already holds header and body at full length, so the resize inside keeps the
    // bytes that were read.
    LayoutRead();
    return;
  }
  // Over the limit, only the format, the header and an empty body view are set, enough to identify
  // and log the frame.
  const uint8_t first = legacy_.version_flags;
  if ((first & 0x80) != 0 || (first & 0x0f) == 0) {
    format_ = (first & 0x80) != 0 ? FrameFormat::TENTATIVE : FrameFormat::LEGACY;
  } else {
    std::memcpy(static_cast<void*>(&header_), static_cast<const void*>(&legacy_), kHeaderSize);
    if ((first & 0x0f) == 1) format_ = FrameFormat::VERSION_2;
  }
  header_view_ = byte_array_view(data(), kHeaderSize);
  body_view_ = byte_array_view(data() + kHeaderSize, 0);
}

// Sizes the buffer for the body the header in legacy_ announces (one
// allocation) and puts the header back in front of it.
void RpcFrame::LayoutRead() {
  // Bit 0x80 is tested first, then the version: 0x81 is tentative, 0x20 legacy and 0x01 version 2.
  // Another version, such as 0x03, leaves format_ unchanged and gets an empty body.
  const uint8_t first = legacy_.version_flags;
  if ((first & 0x80) != 0 || (first & 0x0f) == 0) {
    format_ = (first & 0x80) != 0 ? FrameFormat::TENTATIVE : FrameFormat::LEGACY;
    LayoutLegacy();
    std::memcpy(data(), &legacy_, kHeaderSize);
    return;
  }
  std::memcpy(static_cast<void*>(&header_), static_cast<const void*>(&legacy_), kHeaderSize);
  size_t body = 0;
  if ((first & 0x0f) == 1) {
    format_ = FrameFormat::VERSION_2;
    if (header_.total_size > kMaxBodySize) {
      // Nothing this library writes is that big; refuse before allocating.
      payload_too_big_ = true;
      OZN_RPC_LOG(OZN_WARNING)
          .put("%p RpcFrame::PrepareToReadBody body is too big in message with %s",
               static_cast<void*>(this), header_.ToString().c_str());
    } else {
      body = header_.total_size;
    }
  }
  resize(kHeaderSize + body);
  // Needed after ReadHeader, where the header came from outside and the buffer does not hold it
  // yet.
  std::memcpy(data(), &legacy_, kHeaderSize);
  header_view_ = byte_array_view(data(), kHeaderSize);
  body_view_ = byte_array_view(data() + kHeaderSize, body);
}

// Legacy parts were already laid out from the header's sizes, so only version 2 is walked here. An
// empty body is valid and yields no chunks. False means a chunk ran past the body; the chunks and
// views found before it stay set.
bool RpcFrame::ParseBody() {
  if (format_ != FrameFormat::VERSION_2) return true;
  chunks_.clear();
  uint8_t* p = body_view_.data();
  uint8_t* const end = body_view_.data() + body_view_.size();
  while (p < end) {
    if (static_cast<size_t>(end - p) < kChunkHeaderSize) {
      OZN_RPC_LOG(OZN_WARNING)
          .put("%p RpcFrame::ParseChunk chunk descriptor runs past the body in %s",
               static_cast<void*>(this), header_.ToString().c_str());
      return false;
    }
    Chunk chunk;
    std::memcpy(&chunk.header, p, kChunkHeaderSize);
    // The size is compared with what is left instead of being added to `p`, so a huge announced
    // size cannot overflow the pointer. The check above ensures that the subtraction does not go
    // below zero.
    if (chunk.header.size > static_cast<size_t>(end - p) - kChunkHeaderSize) {
      OZN_RPC_LOG(OZN_WARNING)
          .put("%p RpcFrame::ParseChunk chunk runs past the body %s",
               static_cast<void*>(this), chunk.header.ToString().c_str());
      return false;
    }
    chunk.header_view = byte_array_view(p, kChunkHeaderSize);
    chunk.data = byte_array_view(p + kChunkHeaderSize, chunk.header.size);
    chunks_.push_back(chunk);
    switch (chunk.header.type) {
      case ChunkHeader::STREAM_CONTROL:
      case ChunkHeader::FRAME:
      case ChunkHeader::PAYLOAD: SetPartView(chunk.header.type, chunk.data); break;
      default:
        // An unknown type does not fail the frame: the chunk stays in chunks_ and the walk goes on
        // behind it.
        OZN_RPC_LOG(OZN_WARNING)
            .put("%p RpcFrame::ParseChunk chunk type is not supported %s",
                 static_cast<void*>(this), chunk.header.ToString().c_str());
        break;
    }
    p += kChunkHeaderSize + chunk.header.size;
  }
  // The parts keep the limits of the legacy layout, whose size fields hold
  // no more: a version-2 header may announce up to 4 GiB.
  if (stream_control_view_.size() > kMaxStreamControlSize || frame_view_.size() > kMaxFrameSize ||
      payload_view_.size() > kMaxPayloadSize) {
    // The result stays true, because the body is well formed; callers have to look at this flag as
    // well.
    payload_too_big_ = true;
    OZN_RPC_LOG(OZN_WARNING)
        .put("%p RpcFrame::ParseBody a part is too big in message with %s", static_cast<void*>(this),
             header_.ToString().c_str());
  }
  return true;
}

boost::uuids::uuid RpcFrame::GetStreamId() const {
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY: return IdOf(legacy_.stream_id);
    case FrameFormat::VERSION_2: return IdOf(header_.stream_id);
    default: return boost::uuids::uuid{};
  }
}

unsigned RpcFrame::GetVersion() const {
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY: return legacy_.version();
    case FrameFormat::VERSION_2: return header_.version();
    default: return 0;
  }
}

// Works in place and can only keep or reduce the size; longer bytes return false with the frame
// unchanged. WithStreamControl builds a new frame for the case where stream control grows.
bool RpcFrame::ReplaceChunk(ChunkHeader::ChunkType type, const cbyte_array_view& bytes) {
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY: {
      const size_t old_size = legacy_.stream_control_size;
      if (bytes.size() > old_size) return false;
      // Taken from the views, not from the header, because a payload above the limit is still
      // announced there but laid out as 0 bytes.
      const size_t rest = frame_view_.size() + payload_view_.size();
      legacy_.stream_control_size = static_cast<uint8_t>(bytes.size());
      uint8_t* base = data();
      std::memcpy(base, &legacy_, kHeaderSize);
      copy(bytes, byte_array_view(base + kHeaderSize, bytes.size()));
      // Closes the gap: going from 40 to 25 bytes with 1100 behind them, the rest moves from body
      // offset 40 to 25 and the buffer loses 15 bytes.
      std::memmove(base + kHeaderSize + bytes.size(), base + kHeaderSize + old_size, rest);
      resize(size() - (old_size - bytes.size()));
      const size_t payload = payload_view_.size();
      base = data();
      header_view_ = byte_array_view(base, kHeaderSize);
      body_view_ = byte_array_view(base + kHeaderSize, bytes.size() + rest);
      stream_control_view_ = byte_array_view(base + kHeaderSize, bytes.size());
      frame_view_ = byte_array_view(base + kHeaderSize + bytes.size(), rest - payload);
      payload_view_ = byte_array_view(base + kHeaderSize + bytes.size() + rest - payload, payload);
      return true;
    }
    case FrameFormat::VERSION_2: {
      auto it = chunks_.begin();
      while (it != chunks_.end() && it->header.type != type) ++it;
      // A frame without such a chunk counts as done and stays unchanged.
      if (it == chunks_.end()) return true;
      if (bytes.size() > it->header.size) return false;
      const size_t shrink = it->header.size - bytes.size();
      uint8_t* old_end = it->data.data() + it->header.size;
      uint8_t* body_end = body_view_.data() + body_view_.size();
      copy(bytes, it->data);
      // Moves everything behind the chunk, later chunk headers included, up to the new end. This
      // must happen before LayoutVersion2, which shrinks the buffer and would cut off the tail.
      std::memmove(it->data.data() + bytes.size(), old_end, static_cast<size_t>(body_end - old_end));
      it->header.size = static_cast<uint32_t>(bytes.size());
      header_.total_size -= static_cast<uint32_t>(shrink);
      // The old views point at positions from before the move. LayoutVersion2 sets only those of
      // chunks that are present.
      ClearViews();
      LayoutVersion2();
      return true;
    }
    default: return false;
  }
}

// Carries over the format, the stream id and the three parts, with `control` in place of the old
// stream control; the source is only read. Returns null when `control` is too long or the source
// has no format.
RpcFrame::ptr RpcFrame::WithStreamControl(const RpcFrame& source, const cbyte_array_view& control) {
  if (control.size() > kMaxStreamControlSize || source.format() == FrameFormat::UNDEFINED) return ptr();
  ptr frame = Allocate(source.format());
  frame->SetStreamId(source.GetStreamId());
  frame->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, control.size());
  frame->AddChunkDescriptor(ChunkHeader::FRAME, source.frame_view().size());
  frame->AddChunkDescriptor(ChunkHeader::PAYLOAD, source.payload_view().size());
  // Sizes the buffer and sets the views that the copies below write through.
  frame->AlignWithChunkDescriptors();
  copy(control, frame->stream_control_view_);
  copy(cbyte_array_view(source.frame_view().data(), source.frame_view().size()), frame->frame_view_);
  copy(cbyte_array_view(source.payload_view().data(), source.payload_view().size()), frame->payload_view_);
  return frame;
}

// Converts the parts of `source` into the format this frame was created with. The frame should be
// fresh, since the descriptors are added to whatever it already has.
bool RpcFrame::ParseFrom(const boost::intrusive_ptr<const RpcFrame>& source) {
  const bool legacy = format_ == FrameFormat::LEGACY || format_ == FrameFormat::TENTATIVE;
  // Checked before the sizes are narrowed: cut to 16 bits, a 70000-byte frame part would be laid
  // out as 4464 bytes while the copy still wrote all 70000.
  if (legacy && (source->stream_control_view().size() > kMaxStreamControlSize ||
                 source->frame_view().size() > kMaxFrameSize ||
                 source->payload_view().size() > kMaxPayloadSize)) {
    OZN_RPC_LOG(OZN_WARNING)
        .put("RpcFrame parse from %s to %s refused: parts do not fit the legacy layout",
             source->ToString().c_str(), FrameFormatToCStr(format_));
    return false;
  }
  SetStreamId(source->GetStreamId());
  AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, source->stream_control_view().size());
  AddChunkDescriptor(ChunkHeader::FRAME, source->frame_view().size());
  AddChunkDescriptor(ChunkHeader::PAYLOAD, source->payload_view().size());
  AlignWithChunkDescriptors();
  copy(cbyte_array_view(source->stream_control_view().data(), source->stream_control_view().size()),
       stream_control_view_);
  copy(cbyte_array_view(source->frame_view().data(), source->frame_view().size()), frame_view_);
  copy(cbyte_array_view(source->payload_view().data(), source->payload_view().size()),
       payload_view_);
  OZN_RPC_LOG(OZN_TRACE).put("RpcFrame parse from %s to %s", source->ToString().c_str(),
                             ToString().c_str());
  return true;
}

std::string RpcFrame::ToString() const {
  switch (format_) {
    case FrameFormat::TENTATIVE:
    case FrameFormat::LEGACY: return legacy_.ToString();
    case FrameFormat::UNDEFINED: return "frame format undefined";
    case FrameFormat::VERSION_2: {
      std::string text = header_.ToString();
      for (const Chunk& chunk : chunks_) text.append(" ").append(chunk.header.ToString());
      return text;
    }
  }
  return std::string();
}

}  // namespace ozn::rpc
