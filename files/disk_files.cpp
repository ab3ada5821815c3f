// The run's file layer on the disk (disk_files.hpp): the source, the song and the report.
//
// Shared by every platform: the rules of what a run refuses, with which message and when, are
// here; the system calls are in the platform's file layer (files.hpp).
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "disk_files.hpp"
#include "files.hpp"

namespace velmar {

namespace {

// What the run has opened and will create, for the checks of the files it writes.
struct RunFileIds {
    std::optional<FileId> source;  // the module as opened, the last one of a batch
    // Every module opened and every song named through this layer: one of each for a run, all
    // of a batch's (velmar --each), whose one report must be none of them.
    std::vector<FileId> sources;
    std::vector<std::string> destination_paths;
};

// Whether a report name means standard output: "-", as many programs take it, or any name of the
// file behind it (/dev/stdout, /dev/fd/1, /proc/self/fd/1, the log that output is appended to).
// Such a report is printed after the transcript: opening the name anew would replace the file
// (or fail, for a pipe).
bool names_standard_output(const std::string& path) {
    if (path == "-") return true;
    const std::optional<FileId> id = file_id(path);
    return id && id == standard_output_id();
}

class DiskDestination final : public RunDestination {
public:
    DiskDestination(std::string path, const RunFileIds& run) : file_(std::move(path)), run_(run) {}
    // A destination that is the module itself, under whatever name (a link, a hard link, "..",
    // another case), would be the module overwritten while it is read.
    ByteSink& create() override {
        if (run_.source && file_.target_id() == run_.source) throw Fatal(fatal_kind::same_file);
        return file_.create();
    }
    void commit() override { file_.commit(); }

private:
    FileDestination file_;
    const RunFileIds& run_;
};

// The report: a file like the song (a FIFO or a device written in place), or standard output.
// It must be neither the module nor the song: checked when it is created, before the module is
// read (against the module and a song that exists already), and again right before it takes its
// name (against the song now written, which a name that did not exist yet may turn out to be).
class DiskReport final : public RunDestination, private ByteSink {
public:
    DiskReport(std::string path, const RunFileIds& run, Console& console)
        : path_(path), file_(std::move(path)), run_(run), console_(console) {}

    ByteSink& create() override {
        if (path_ != "-") refuse_run_files();
        if (names_standard_output(path_)) {
            to_output_ = true;
            return *this;
        }
        return file_.create();
    }
    void commit() override {
        if (to_output_) {
            // Standard output may be a full disk, a closed descriptor or a pipe whose reader
            // has gone: the JSON is written only once it has left the program's buffer.
            std::clearerr(stdout);
            console_.print(json_);
            if (std::fflush(stdout) != 0 || std::ferror(stdout))
                throw Fatal(fatal_kind::write_report);
            return;
        }
        refuse_run_files();
        file_.commit();
    }

private:
    void refuse_run_files() const {
        const std::optional<FileId> target = file_.target_id();
        if (!target) return;
        for (const FileId& source : run_.sources)
            if (target == source) throw Fatal(fatal_kind::write_report);
        for (const std::string& destination : run_.destination_paths)
            if (target == file_id(destination)) throw Fatal(fatal_kind::write_report);
    }
    void write(const std::uint8_t* data, std::size_t n) override {
        json_.append(reinterpret_cast<const char*>(data), n);
    }

    std::string path_;
    FileDestination file_;
    const RunFileIds& run_;
    Console& console_;
    bool to_output_ = false;
    std::string json_;
};

class DiskFiles final : public RunFiles {
public:
    DiskFiles(Console& console, std::string report_path)
        : console_(console), report_path_(std::move(report_path)) {}

    // The file as typed, or else as the banner shows it (ending upper-cased).
    std::unique_ptr<ByteSource> open_source(const file_names& names) override {
        auto source = std::make_unique<FileSource>(names.source_typed, names.source_shown);
        run_.source = source->id();
        run_.sources.push_back(*run_.source);
        run_.destination_paths.push_back(names.destination_path);
        return source;
    }
    std::unique_ptr<RunDestination> destination(const file_names& names) override {
        return std::make_unique<DiskDestination>(names.destination_path, run_);
    }
    std::unique_ptr<RunDestination> report() override {
        return std::make_unique<DiskReport>(report_path_, run_, console_);
    }

private:
    Console& console_;
    std::string report_path_;
    RunFileIds run_;
};

}  // namespace

std::unique_ptr<RunFiles> disk_files(Console& console, std::string report_path) {
    return std::make_unique<DiskFiles>(console, std::move(report_path));
}

}  // namespace velmar
