// What the verticals share for talking to the host outside the kernel
// modules: host commands whose output lands in a caller's buffer, walking
// such output line by line, and one-command queries on a daemon's command
// socket. No state is kept between calls; every operation is reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ozn::exporter {

// How long one host command may take before it is killed. The tools answer
// in well under a second; a hung one must not stall its vertical for good.
std::chrono::milliseconds ToolTimeout();
void SetToolTimeout(std::chrono::milliseconds timeout);

// Runs `command` and stores at most `size` bytes of its standard output in
// `buffer`, not terminated. Returns the number of bytes stored, or -1 when
// the command could not be started or read, or timed out. Output beyond the
// buffer is read and dropped, so the command runs to its end.
int32_t Exec(const char* command, char* buffer, uint32_t size);

// Exec into a buffer of `size` bytes, handed back as the bytes stored;
// none when Exec failed.
std::optional<std::string> ExecOutput(const char* command, uint32_t size);

// The first character after the next line feed, or the terminating zero.
const char* NextLine(const char* text);
// Copies the line at `text` (up to a line feed or zero) into `dest` and
// terminates it; returns its length, or -1 when it needs `capacity` bytes
// or more.
int32_t CopyLine(const char* text, char* dest, uint32_t capacity);

// Sends one command (vector[0], arguments vector[1..count-1]) on a unixctl
// socket; true with the reply text when the daemon answered without error.
bool QueryCliSocket(const std::string& path, const char* const* vector, int32_t count, std::string& reply);
// The same on the configuration agent's command socket.
bool QueryRealizerdCli(const char* const* vector, int32_t count, std::string& reply);

inline constexpr const char* kRealizerdCliSocket = "/var/run/talvor/realizerd/cfgagent-cli";
// For labs that move the configuration agent's socket.
void SetRealizerdCliSocket(const std::string& path);

}  // namespace ozn::exporter
