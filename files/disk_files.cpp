// SPDX-License-Identifier: MIT
// The run's file layer on the disk (disk_files.hpp): the source, the song and the report.
//
// Shared by every platform: the rules of what a run refuses, with which message and when, are
// here; the system calls are in the platform's file layer (files.hpp).
#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "disk_files.hpp"
#include "files.hpp"
#include "shown_text.hpp"

namespace velmar {

namespace {

// A module opened through the layer, or a song named there, for the report's checks.
struct RunFile {
    std::optional<FileId> id;        // the module as opened; the song as written, once it is
    std::optional<FileEntry> entry;  // where the module was found; the song's, once created
    std::string path;                // the song's name as typed
};

// What the runs have opened and created, for the checks of the files they write.
struct RunFileIds {
    std::optional<FileId> source;  // the module as opened, the last one of a batch
    // Every module opened and every song named through this layer: one of each for a run, all
    // of a batch's (velmar --each), whose one report must be none of them.
    std::vector<RunFile> sources;
    std::vector<RunFile> songs;
    std::vector<FileEntry> batch;       // the modules of a batch, as they were when it began
    std::function<bool()> should_stop;  // for the files' waits on a FIFO's reader
    // The report's file and the kept module's, each never the other: judged by name until
    // they are created, then by the entry, then by the file written.
    RunFile report;
    RunFile kept;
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

bool same_without_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && folded_name(a) == folded_name(b);
}

// Whether two entries have one name in one directory, compared without case. A file system
// that ignores case and gives each spelling of a name an inode number of its own (fusefat
// without use_ino) makes them one file under two identities.
bool same_name(const FileEntry& a, const std::optional<FileEntry>& b) {
    return b && !a.name.empty() && !b->name.empty() && a.folder == b->folder &&
           same_without_case(a.name, b->name);
}

// Whether `entry` is one of the batch's modules.
bool is_batch_module(const FileEntry& entry, const std::vector<FileEntry>& batch) {
    return std::any_of(batch.begin(), batch.end(),
                       [&](const FileEntry& module) { return same_file(entry, module); });
}

// Whether `entry` is the run's file `file`: the same file, or its name in its folder. A song not
// written yet is judged by the entry its name leads to now.
bool is_run_file(const FileEntry& entry, const RunFile& file) {
    std::optional<FileEntry> where = file.entry;
    std::optional<FileId> id = file.id;
    if (!id && !file.path.empty()) {
        where = file_entry(file.path);
        if (where) id = where->id;
    }
    return (entry.id && entry.id == id) || same_name(entry, where);
}

// Whether `entry` is one of the run's (or the batch's) modules or songs, or `other` (the
// report's file or the kept module's, when it is named).
bool is_any_run_file(const FileEntry& entry, const RunFileIds& run, const RunFile* other) {
    for (const std::vector<RunFile>* files : {&run.sources, &run.songs})
        for (const RunFile& file : *files)
            if (is_run_file(entry, file)) return true;
    if (is_batch_module(entry, run.batch)) return true;
    return other != nullptr && (other->id || other->entry || !other->path.empty()) &&
           is_run_file(entry, *other);
}

class DiskDestination final : public RunDestination {
public:
    DiskDestination(std::string path, RunFileIds& run)
        : file_(std::move(path)), run_(run), song_(run.songs.size() - 1) {
        // A destination that is the module itself, under whatever name (a link, a hard link,
        // "..", another case), would be the module overwritten while it is read.
        file_.should_stop = run_.should_stop;
        file_.refuse = [this](const FileEntry& entry) {
            if (run_.source && entry.id == run_.source) throw Fatal(fatal_kind::same_file);
            if (is_batch_module(entry, run_.batch)) throw Fatal(fatal_kind::same_file);
        };
    }
    ByteSink& create() override {
        ByteSink& sink = file_.create();
        run_.songs[song_].entry = file_.entry();
        return sink;
    }
    void commit() override {
        file_.commit();
        run_.songs[song_].id = file_.written_id();
    }

private:
    FileDestination file_;
    RunFileIds& run_;
    std::size_t song_;  // its place in run_.songs
};

// The report: a file like the song (a FIFO, a device or a descriptor's file written in place), or
// standard output. It must be neither the module nor the song: judged where it is created,
// before the module is read (against the module, and the song's name whether or not a song is
// there yet), and again right before it takes its name (against the song now written).
class DiskReport final : public RunDestination, private ByteSink {
public:
    DiskReport(std::string path, RunFileIds& run, Console& console)
        : path_(path), file_(std::move(path)), run_(run), console_(console) {
        file_.refuse = [this](const FileEntry& entry) { refuse_run_files(entry); };
        file_.should_stop = run_.should_stop;
    }

    ByteSink& create() override {
        if (names_standard_output(path_)) {
            if (path_ != "-") refuse_run_files(FileEntry{{}, {}, standard_output_id()});
            to_output_ = true;
            return *this;
        }
        ByteSink& sink = file_.create();
        run_.report.entry = file_.entry();
        return sink;
    }
    void commit() override {
        if (to_output_) {
            // Standard output may be a full disk, a closed descriptor or a pipe whose reader
            // has gone: the JSON is written only once it has left the program's buffer.
            std::clearerr(stdout);
            console_.print(shown_json(json_, console_.display()));
            if (std::fflush(stdout) != 0 || std::ferror(stdout))
                throw Fatal(fatal_kind::write_report);
            return;
        }
        file_.commit();
        run_.report.id = file_.written_id();
    }

private:
    void refuse_run_files(const FileEntry& entry) const {
        if (is_any_run_file(entry, run_, &run_.kept)) throw Fatal(fatal_kind::write_report);
    }
    void write(const std::uint8_t* data, std::size_t n) override {
        json_.append(reinterpret_cast<const char*>(data), n);
    }

    std::string path_;
    FileDestination file_;
    RunFileIds& run_;
    Console& console_;
    bool to_output_ = false;
    std::string json_;
};

// The kept module: a file like the song (a FIFO, a device or a descriptor's file written in
// place), never the module, the song or the report, judged as the report is judged: where it is
// created, before the module is read, and again right before it takes its name. A name of
// standard output is refused: the transcript goes there.
class DiskKept final : public RunDestination {
public:
    DiskKept(std::string path, RunFileIds& run) : path_(path), file_(std::move(path)), run_(run) {
        run_.kept = RunFile{std::nullopt, std::nullopt, path_};
        file_.refuse = [this](const FileEntry& entry) {
            if (is_any_run_file(entry, run_, &run_.report)) throw Fatal(fatal_kind::write_kept);
        };
        file_.should_stop = run_.should_stop;
    }
    ByteSink& create() override {
        if (path_.empty() || names_standard_output(path_)) throw Fatal(fatal_kind::write_kept);
        ByteSink& sink = file_.create();
        run_.kept.entry = file_.entry();
        return sink;
    }
    void commit() override {
        file_.commit();
        run_.kept.id = file_.written_id();
    }

private:
    std::string path_;
    FileDestination file_;
    RunFileIds& run_;
};

class DiskFiles final : public RunFiles {
public:
    DiskFiles(Console& console, std::string report_path, const batch_files& batch,
              std::function<bool()> should_stop)
        : console_(console), report_path_(std::move(report_path)) {
        run_.should_stop = std::move(should_stop);
        for (const std::string& module : batch.modules)
            if (std::optional<FileEntry> entry = file_entry(module); entry && entry->id)
                run_.batch.push_back(std::move(*entry));
        // Judged by the entries their names lead to whenever the report is, as a run's song
        // not written yet is.
        for (const std::string& song : batch.songs) run_.songs.push_back(RunFile{{}, {}, song});
    }

    // The file as typed, or else as the banner shows it (ending upper-cased).
    std::unique_ptr<ByteSource> open_source(const file_names& names) override {
        auto source = std::make_unique<FileSource>(names.source_typed, names.source_shown);
        run_.source = source->id();
        // Its entry, for the report's name: the one of the two names that leads to it.
        RunFile module{run_.source, std::nullopt, {}};
        for (const std::string& name : {names.source_typed, names.source_shown}) {
            module.entry = file_entry(name);
            if (module.entry && module.entry->id == run_.source) break;
            module.entry.reset();
        }
        run_.sources.push_back(std::move(module));
        run_.songs.push_back(RunFile{std::nullopt, std::nullopt, names.destination_path});
        return source;
    }
    std::unique_ptr<RunDestination> destination(const file_names& names) override {
        if (run_.songs.empty()) run_.songs.push_back(RunFile{{}, {}, names.destination_path});
        return std::make_unique<DiskDestination>(names.destination_path, run_);
    }
    std::unique_ptr<RunDestination> report() override {
        run_.report = RunFile{std::nullopt, std::nullopt, report_path_};
        return std::make_unique<DiskReport>(report_path_, run_, console_);
    }
    std::unique_ptr<RunDestination> kept(const file_names& names) override {
        return std::make_unique<DiskKept>(names.kept_path, run_);
    }

private:
    Console& console_;
    std::string report_path_;
    RunFileIds run_;
};

}  // namespace

std::unique_ptr<RunFiles> disk_files(Console& console, std::string report_path,
                                     const batch_files& batch, std::function<bool()> should_stop) {
    return std::make_unique<DiskFiles>(console, std::move(report_path), batch,
                                       std::move(should_stop));
}

std::string folded_name(std::string_view name) {
    std::string folded(name);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

bool same_file(const FileEntry& a, const FileEntry& b) {
    return (a.id && a.id == b.id) || same_name(a, b);
}

}  // namespace velmar
