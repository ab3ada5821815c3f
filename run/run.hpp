// SPDX-License-Identifier: MIT
// One run, shared by the program, the library and the page: the names checked, the files opened
// through the front end's file layer, the conversion, the report. Its choices are plain values;
// nothing here reads a command line or knows the disk.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "convert.hpp"
#include "kept_module.hpp"
#include "names.hpp"

namespace velmar {

// The destination of a run: created by the song-header stage once the module has passed every
// check, and made final by `commit` once the whole file is written. Until then nothing of it
// may replace an existing file, and dropping it uncommitted discards it.
class RunDestination : public Destination {
public:
    // Throws Fatal(fatal_kind::write_destination) when the file cannot be completed.
    virtual void commit() = 0;
};

// Where a run's files come from: the disk for the command line, the dropped files and
// downloads for the web page. The run itself (names, banner, order, closing lines) is the same.
class RunFiles {
public:
    virtual ~RunFiles() = default;
    // Opens the source under the checked names. Throws Fatal(fatal_kind::open_source).
    virtual std::unique_ptr<ByteSource> open_source(const file_names& names) = 0;
    // The destination under the checked names, not created yet.
    virtual std::unique_ptr<RunDestination> destination(const file_names& names) = 0;
    // The report's JSON file (the layer knows its name), not created yet; null where the layer
    // has no such file. It is created before the module is read and written like the song:
    // nothing of it replaces an existing file until it is committed. Creating or committing it
    // throws Fatal where it would take the place of the run's module or song.
    virtual std::unique_ptr<RunDestination> report() { return nullptr; }
    // The kept module (kept_module.hpp) under the checked names (kept_path), not created yet;
    // null where the layer has none. It is created before the module is read, right after the
    // report, and written like the song: nothing of it replaces an existing file until it is
    // committed, after the song. Creating or committing it throws Fatal where it would take the
    // place of the run's module, song or report.
    virtual std::unique_ptr<RunDestination> kept(const file_names&) { return nullptr; }
};

// The kept module of a run: its file, and the module made from the song's bytes into it.
struct KeptFile {
    std::unique_ptr<RunDestination> file;
    std::unique_ptr<ByteSink> sink;  // the file's, its failures made write_kept
    std::unique_ptr<KeptModule> module;
};

// The report's JSON file of a run, or of a batch (RunFiles::report): made before any module is
// read, so that a report that cannot be written refuses the run before any song is written, and
// written and given its name once its JSON is known. Every failure of either, a layer without
// such a file included, is Fatal(fatal_kind::write_report).
class ReportFile {
public:
    explicit ReportFile(RunFiles& files);
    void deliver(std::string_view json);

private:
    std::unique_ptr<RunDestination> file_;
    ByteSink* sink_ = nullptr;
};

// What a run is asked to do beside the conversion.
struct run_choices {
    bool report = false;       // the report as text, printed on the console after the closing line
    bool report_json = false;  // the report as JSON, into the file layer's report()
    // The kept module, into the file layer's kept() (under the names' kept_path, if any).
    bool kept_xm = false;
    conversion_options conversion;  // how the song may depart from the plain conversion
    name_rules names = name_rules::command_line;  // how the given names are taken
};

// Converts the module of `given` with the given file layer: the names are checked and shown
// (events.names), the run's events go to `events` (the front end's Transcript among them).
// After the closing line, prints (report) on `console` or writes (report_json) what the song
// does not hold; for a module refused for more than a song holds, its figures, before the
// message. Fatal conditions propagate as Fatal.
void run(const given_names& given, const run_choices& choices, Console& console, Events& events,
         RunFiles& files);

}  // namespace velmar
