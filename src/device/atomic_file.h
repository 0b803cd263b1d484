// Writes a whole file or nothing: the content goes into a temporary file beside the target, is
// flushed to the disk and then renamed onto the target, so a write cut off part-way (disk full,
// file-size limit, power) leaves the target as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace files {

enum class Existing { kReplace, kKeep };

// Empty on success; otherwise the target's name and the system's reason. With Existing::kKeep an
// existing target is never replaced and the write fails instead.
std::string WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                                Existing existing = Existing::kReplace);

}  // namespace files
