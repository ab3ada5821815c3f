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

// The identity of the file that `path` leads to, its links followed; nothing when there is no
// such file (or it cannot be looked at).
std::optional<FileId> file_id(const std::string& path);
// The identity of the file (terminal, pipe, regular file) behind standard output; nothing when
// it is closed.
std::optional<FileId> standard_output_id();

// Leaves Ctrl+C to the program's own handler from now on (velmar --each, which stops after the
// module in progress): while a temporary file exists, the file layer then keeps its hands off
// SIGINT (POSIX) and passes Ctrl+C and Ctrl+Break on to the handlers installed before its own
// (Windows). The program drops its unfinished destination, which removes the file.
void pass_interrupts_on();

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
//   dangling link) receives the song.
// - A regular file (new or existing) is written to a temporary file in its directory (an
//   unnamed one where the system can make it) and given its name only by `commit`. Until then
//   an existing file is untouched, and a run that fails or is interrupted leaves no file
//   behind. An existing file that the name's directory would not let the process replace (a
//   sticky directory, another user's file) is refused by `create`. An existing file must be writable for the
//   run to start, and keeps its permission bits (and its owner and group where the process may
//   set them). Other hard links to it keep the old contents, as with any replacement by rename.
// - Anything else that exists (a FIFO, a character device) is opened and written directly:
//   there is nothing to rename onto a stream and nothing can be taken back from it.
class FileDestination final : public Destination {
public:
    explicit FileDestination(std::string path);
    ~FileDestination() override;
    FileDestination(const FileDestination&) = delete;
    FileDestination& operator=(const FileDestination&) = delete;

    // The identity of the file that the name leads to now, its links followed; nothing while
    // there is none.
    std::optional<FileId> target_id() const;

    // Opens the destination (the temporary file, for a regular one). Throws
    // Fatal(fatal_kind::open_destination).
    ByteSink& create() override;
    // Closes the file and moves it into place. Throws Fatal(fatal_kind::write_destination).
    void commit();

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
