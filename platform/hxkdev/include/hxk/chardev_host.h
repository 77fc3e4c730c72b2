// Host-side settings of the device transport.
#pragma once

#include <string>

namespace hxk::dev {

// How a device operation reaches the memory of a client in another process:
// kRequest sends each copy to the client, which serves it from its own
// memory; kDirect reads and writes the client's memory by its pid; kAuto
// (the default) reads and writes the memory of the process that sent the
// operation, as the kernel names it, and falls back to requests for an
// open whose client the kernel does not let the host reach.
enum class CopyMode { kRequest, kDirect, kAuto };
void SetCopyMode(CopyMode mode);
CopyMode GetCopyMode();

// Opens of one character device at once, all peers together, and those of
// one peer process: each holds a thread and a socket. 256 and 64 unless set.
void SetOpenLimits(unsigned per_device, unsigned per_peer);

// Largest number of bytes one hxklink send takes; 0 for no limit. Lets tests
// reach the partial-send paths.
void SetHxklinkSendChunk(unsigned bytes);

// Whether a channel bound under `name` has taken its peer: a peer's connect
// completes before the channel's thread accepts it, so a test that must not
// lose the first message waits for this.
bool HxklinkHasPeer(const std::string& name);

}  // namespace hxk::dev
