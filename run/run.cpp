// SPDX-License-Identifier: MIT
// One run (run.hpp): the names, the files of the front end's layer, the conversion, the report.
#include "run.hpp"

#include "console_texts.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmar {

namespace {

// A run that the host ends while a file is being made (its should_stop asked while a FIFO waits
// for its reader, or its callback throwing) ends as the host's, never as a failure of that file.
bool ended_by_host(const Fatal& failure) {
    return failure.kind() == fatal_kind::cancelled || failure.kind() == fatal_kind::callback;
}

// The kept module's file as its module writes it: a failure of the file is one of the kept
// module (with the system's error), never of the song.
class KeptSink final : public ByteSink {
public:
    explicit KeptSink(ByteSink& file) : file_(file) {}
    void write(const std::uint8_t* data, std::size_t n) override {
        try {
            file_.write(data, n);
        } catch (const Fatal& failure) {
            if (ended_by_host(failure)) throw;
            throw Fatal::of_system(fatal_kind::write_kept, failure.system_error());
        }
    }

private:
    ByteSink& file_;
};

// Runs `step` of the kept module's file, any failure of it made the kept module's.
template <class Step>
auto kept_step(Step&& step) {
    try {
        return step();
    } catch (const Fatal& failure) {
        if (ended_by_host(failure)) throw;
        throw Fatal::of_system(fatal_kind::write_kept, failure.system_error());
    }
}

// One conversion under checked names, after the banner: opens the source, calls `once_open`
// (if any) before anything is read, converts, commits the destination and ends with
// end_success. Where `once_open` has given `kept` its module, the song's bytes pass through it
// on their way, and it is finished and committed right after the song. Every event of it goes
// to `events`. Fatal conditions propagate as Fatal, after every file of the run has been closed
// and any unfinished destination dropped; the front end's edge gives them to the events
// (run_to_end).
void convert_named(const file_names& names, RunFiles& files, Events& events,
                   const conversion_options& options, const std::function<void()>& once_open,
                   KeptFile* kept) {
    {
        const std::unique_ptr<ByteSource> source = files.open_source(names);
        if (once_open) once_open();
        const std::unique_ptr<RunDestination> destination = files.destination(names);
        if (kept != nullptr && kept->module) {
            ThroughKept through(*destination, *kept->module);
            EventsTee both(events, *kept->module);
            convert_module(*source, through, both, options);
            kept->module->finish();
            destination->commit();
            // The kept module takes its name once the song has taken the song's.
            kept_step([&] { kept->file->commit(); });
        } else {
            convert_module(*source, *destination, events, options);
            destination->commit();
        }
    }
    events.end_success();
}

}  // namespace

ReportFile::ReportFile(RunFiles& files) {
    try {
        file_ = files.report();
        if (!file_) throw Fatal(fatal_kind::write_report);
        sink_ = &file_->create();
    } catch (const Fatal& failure) {
        if (ended_by_host(failure)) throw;
        throw Fatal(fatal_kind::write_report);
    }
}

void ReportFile::deliver(std::string_view json) {
    try {
        sink_->write(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
        file_->commit();
    } catch (const Fatal&) {
        throw Fatal(fatal_kind::write_report);
    }
}

void run(const given_names& given, const run_choices& choices, Console& console, Events& events,
         RunFiles& files) {
    const file_names names = check_names(given, choices.names);
    events.names(names.source_shown, names.destination_shown);

    Findings findings;
    EventsTee both(events, findings);
    // The report's file is made (or its stream opened) once the module is open and before it is
    // read.
    std::optional<ReportFile> report;
    const auto open_report = [&] {
        if (choices.report_json) report.emplace(files);
    };
    // The kept module's file is made right after the report's, before the module is read.
    KeptFile kept;
    const auto open_files = [&] {
        open_report();
        if (!choices.kept_xm) return;
        kept_step([&] {
            kept.file = files.kept(names);
            if (!kept.file) throw Fatal(fatal_kind::write_kept);
            kept.sink = std::make_unique<KeptSink>(kept.file->create());
            return 0;
        });
        kept.module = std::make_unique<KeptModule>(*kept.sink);
    };
    try {
        convert_named(names, files, both, choices.conversion, open_files, &kept);
    } catch (const Fatal& fatal) {
        // A module refused for more than a song holds has a report all the same: its figures,
        // which say how much has to go. It comes before the message that ends the run.
        if (!fatal.refusal()) throw;
        if (choices.report) console.print(refusal_text(fatal.refusal_limits()));
        if (report)
            report->deliver(
                refusal_json(fatal.refusal_limits(), names.source_typed, names.destination_path));
        throw;
    }
    if (choices.report) {
        console.print(report_text(findings, console.display()));
        // Its last line: how to hear what the song keeps.
        console.print(message::kept_hint);
    }
    // The song is in place before the report is written; a report that fails leaves it there.
    if (report) report->deliver(report_json(findings, names.source_typed, names.destination_path));
}

}  // namespace velmar
