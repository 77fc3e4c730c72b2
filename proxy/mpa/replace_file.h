// A file replaced whole: the new text goes to a temporary file in the
// target's own directory, reaches the disk, and is renamed over the
// target, so a reader (the agent reads this file too) or a crash finds the
// old file or the complete new one, never a half-written one.
#pragma once

#include <string>

namespace ozn::mpa {

// False with `error` set when any step fails; the target is then untouched
// and the temporary file removed.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace ozn::mpa
