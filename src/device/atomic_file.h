// Writes a whole file or nothing: the content goes into a temporary file beside the target, is
// flushed to the disk and then renamed onto the target, so a write cut off part-way (disk full,
// file-size limit, power) leaves the target as it was.
#pragma once

#include <string>
#include <string_view>

#ifndef _WIN32
#include <filesystem>
#endif

namespace files {

// A file's name as the system takes it. On Windows the UTF-16 name that the Win32 calls take (a
// std::filesystem::path converts to it and from it), so that the window program links neither
// std::filesystem nor the locale code that its conversions need.
#ifdef _WIN32
using Path = std::wstring;
#else
using Path = std::filesystem::path;
#endif

// The name for messages: UTF-8 on Windows, the bytes as they are elsewhere; and as UTF-16.
// Neither throws: on Windows an unpaired surrogate becomes U+FFFD; elsewhere bytes that are not UTF-8
// stay as they are in the first (the JSON printer replaces them) and become U+FFFD in the second.
std::string NameForMessage(const Path& path);
std::u16string Utf16NameForMessage(const Path& path);

// The path that UTF-8 text (a command-line argument) names: on Windows through UTF-16, not the
// ANSI code page; elsewhere the bytes as they are.
Path PathOf(std::string_view utf8Text);

// The folder that holds path (empty when the path names none).
Path ParentOf(const Path& path);

// folder / name, with the system's separator.
Path Joined(const Path& folder, std::string_view name);

// Whether the system says something is there by that name (no answer counts as nothing).
bool Exists(const Path& path);

// Makes the folder and the folders above it that are missing. Empty on success, otherwise the
// system's reason.
std::string MakeFolders(const Path& folder);

// What is there by that name when it is not a regular file (a symbolic link counts as what it
// points to): "a folder", "a FIFO (named pipe)", "a socket", "a device", "a symbolic link to a file
// that does not exist"; empty for a regular file and for nothing at all.
std::string NotARegularFile(const Path& path);

enum class Existing { kReplace, kKeep };

// Empty on success; otherwise the target's name and the system's reason. With Existing::kKeep an
// existing target is never replaced and the write fails instead.
std::string WriteFileAtomically(const Path& target, std::string_view content, Existing existing = Existing::kReplace);

// Appends one line at the end of an existing regular file with one write, so that the lines of
// writers appending at the same time never mix or overwrite each other (on Windows the file is
// opened for appending only), and flushes it to the disk before it returns. Appenders take turns by
// a lock on the file. A file whose last byte is not a line end (its last line was cut off) gets
// lineEnd first, so that the line starts on a line of its own. Empty on success, otherwise the
// system's reason, or what the file is when it is not a regular one (nothing is written to it then);
// the part of a line written before a failure is taken off again where the turn was taken (on Linux).
std::string AppendLine(const Path& file, std::string_view line, std::string_view lineEnd);

}  // namespace files
