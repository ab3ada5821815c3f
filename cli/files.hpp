// Files behind the conversion core's byte sources and sinks.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "convert.hpp"

namespace velmar {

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

    std::uint64_t size() const override { return size_; }
    std::size_t read(std::uint8_t* buf, std::size_t n) override;
    std::uint64_t skip(std::uint64_t n) override;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
};

// The NTK destination, behaving as a plain create-for-writing of its name would, except that a
// regular file is never seen half-written:
// - A destination that is a symbolic link stays one; the file it leads to (created, for a
//   dangling link) receives the song.
// - A regular file (new or existing) is written to a temporary file in its directory and
//   renamed onto its name only by `commit`. Until then an existing file is untouched, and a run
//   that fails or is interrupted leaves no file behind: the temporary file is removed. An
//   existing file must be writable for the run to start, and keeps its permission bits (and its
//   owner and group where the process may set them). Other hard links to it keep the old
//   contents, as with any replacement by rename.
// - Anything else that exists (a FIFO, a character device) is opened and written directly:
//   there is nothing to rename onto a stream and nothing can be taken back from it.
class FileDestination final : public Destination, private ByteSink {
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

    // Called right after the temporary file has been created, inside create(). For tests, which
    // send a signal at that moment.
    std::function<void()> on_temp_created;

private:
    void create_temp(const std::string& dir, bool existing, const struct stat& old);
    void write(const std::uint8_t* data, std::size_t n) override;
    void expect_more(std::uint64_t n) override;
    void claim_space();
    void discard() noexcept;

    std::string path_;         // as given
    std::string target_;       // the file the song goes to: path_ with its links followed
    std::string temp_path_;    // the temporary file while it exists
    bool direct_ = false;      // written in place (a FIFO, a device): no temporary file
    int fd_ = -1;
    std::uint64_t written_ = 0;    // bytes in the file
    std::uint64_t announced_ = 0;  // bytes the file is sure to hold, as the conversion said
    std::uint64_t claimed_ = 0;    // disk space claimed from the start of the file
    bool claiming_ = true;         // false once the file system declined
};

}  // namespace velmar
