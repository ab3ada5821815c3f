// SPDX-License-Identifier: MIT
// The files behind the conversion core's byte sources and sinks, as every platform provides
// them. This header is the same everywhere; each platform implements it in a source of its own
// (files_posix.cpp, chosen by the build). What a run refuses, and with which message, is decided
// by the shared code above this layer (disk_files.cpp); the layer says what the files are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "convert.hpp"

namespace velmar {

// Which file a name leads to, as the file system tells files apart (device and inode on POSIX):
// two names with one identity are one file, whatever links, hard links, "..", or a file system
// that ignores case make of their spelling.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// A name as the file system holds it: the directory that holds the entry and the entry's name
// in it, and the file under that name now, its link (if it is one) not followed, since a link
// is a file of its own; no `id` while there is no entry of that name. A file reached through one
// of the process's descriptors (/dev/fd/N) has no entry of its own: its `name` is empty.
struct FileEntry {
    FileId folder;
    std::string name;
    std::optional<FileId> id;
};

// The identity of the file that `path` leads to, its links followed; nothing when there is no
// such file (or it cannot be looked at).
std::optional<FileId> file_id(const std::string& path);
// The entry that `path` leads to: its symbolic links followed as the system follows them,
// which judges them first (nothing for a loop, a link that the system does not follow for this
// user, a missing folder). A file opened under `path` would be this entry's file, and a new file
// made under `path` would be this entry.
std::optional<FileEntry> file_entry(const std::string& path);
// The identity of the file (terminal, pipe, regular file) behind standard output; nothing when
// it is closed.
std::optional<FileId> standard_output_id();

// The layer's named temporary files that exist at this moment removed, with nothing but calls
// that a signal handler may make: for a program's own handler of the signals that end it. The
// layer itself never touches signals (a library that embeds it must leave them to its host),
// so a named temporary file that such a signal finds is left behind unless the program calls
// this. Unnamed temporary files (Linux) leave nothing in any case.
void remove_temporary_files() noexcept;

// The XM source: a regular file read forward with large reads.
class FileSource final : public ByteSource {
public:
    // Opens `path`, or when that fails `fallback` (if not empty). Anything but a regular file
    // (a directory, a device, a FIFO) counts as a file that cannot be opened; the open itself
    // never waits, not even for the writer of a FIFO. Throws Fatal(fatal_kind::open_source).
    FileSource(const std::string& path, const std::string& fallback);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t size() const override;
    std::size_t read(std::uint8_t* buf, std::size_t n) override;
    std::uint64_t skip(std::uint64_t n) override;

    // The identity of the file that was opened.
    FileId id() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The NTK destination, behaving as a plain create-for-writing of its name would, except that a
// regular file is never seen half-written:
// - A destination that is a symbolic link stays one; the file it leads to (created, for a
//   dangling link) receives the song. The links are followed once, by the system, and what
//   they lead to is held from then on as its directory and its name in it: every later step
//   (the checks, the temporary file, the rename) is relative to that directory and name, so a
//   name changed meanwhile cannot send the song elsewhere.
// - A regular file (new or existing) is written to a temporary file in its directory (an
//   unnamed one where the system can make it) and given its name only by `commit`. Until then
//   an existing file is untouched, and a run that fails leaves no file behind. An existing file
//   that the name's directory would not let the process replace (a sticky directory, another
//   user's file) is refused by `create`. An existing file must be writable for the run to
//   start, and keeps its permission bits (and its owner and group where the process may set
//   them). Other hard links to it keep the old contents, as with any replacement by rename.
// - Anything else that exists (a FIFO, a character device) is opened and written directly:
//   there is nothing to rename onto a stream and nothing can be taken back from it. So is a
//   name of one of the process's descriptors (/dev/fd/N, /proc/self/fd/N), opened as the system
//   opens it: a regular file behind it is appended to (and cut back to its old end when the run
//   fails), never replaced.
class FileDestination final : public Destination {
public:
    explicit FileDestination(std::string path);
    ~FileDestination() override;
    FileDestination(const FileDestination&) = delete;
    FileDestination& operator=(const FileDestination&) = delete;

    // Opens the destination (the temporary file, for a regular one). Throws
    // Fatal(fatal_kind::open_destination).
    ByteSink& create() override;
    // Closes the file and moves it into place. Throws Fatal(fatal_kind::write_destination).
    void commit();

    // The file that was written, once it is committed (for a file written in place, once it
    // is created).
    std::optional<FileId> written_id() const;
    // The entry that the destination writes, once it is created.
    const FileEntry& entry() const;

    // Called with the entry that is about to be written or replaced: where create() first
    // judges it, and again right before the finished file takes its name (the entry as it is
    // then). It throws to refuse the entry, which leaves every file as it was.
    std::function<void(const FileEntry&)> refuse;
    // Asked again and again while the open of a FIFO waits for its reader (POSIX): true gives
    // the open up, as Fatal(fatal_kind::open_destination) with EINTR. Without it the open waits
    // as a plain open does, until a signal ends the process.
    std::function<bool()> should_stop;
    // Called right after the temporary file has been created, inside create(). For tests, which
    // send a signal at that moment.
    std::function<void()> on_temp_created;
    // For tests: the named temporary file, the way taken where the file system makes no
    // unnamed files.
    bool named_temp_only = false;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace velmar
