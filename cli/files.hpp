// Files behind the conversion core's byte sources and sinks.
#pragma once

#include <string>

#include "convert.hpp"

namespace velmar {

// The XM source: a regular file read forward with large reads.
class FileSource final : public ByteSource {
public:
    // Opens `path`, or when that fails `fallback` (if not empty). Anything but a regular file
    // (a directory, a device) counts as a file that cannot be opened. Throws
    // Fatal(message::open_source).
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

// The NTK destination, written to a temporary file beside the destination and renamed onto it
// only by `commit`. Until then an existing destination is untouched, and a run that fails
// (or is interrupted) leaves no file behind: the temporary file is removed.
class FileDestination final : public Destination, private ByteSink {
public:
    explicit FileDestination(std::string path);
    ~FileDestination() override;
    FileDestination(const FileDestination&) = delete;
    FileDestination& operator=(const FileDestination&) = delete;

    // Creates the temporary file. Throws Fatal(message::open_destination).
    ByteSink& create() override;
    // Closes the file and moves it into place. Throws Fatal(message::write_destination).
    void commit();

private:
    void write(const std::uint8_t* data, std::size_t n) override;
    void claim_space(std::uint64_t end);
    void discard() noexcept;

    std::string path_;
    std::string temp_path_;
    int fd_ = -1;
    std::uint64_t written_ = 0;  // bytes in the file
    std::uint64_t claimed_ = 0;  // disk space claimed from the start of the file
    bool claiming_ = true;       // false once the file system declined
};

}  // namespace velmar
