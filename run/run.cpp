// SPDX-License-Identifier: MIT
// One run (run.hpp): the names, the files of the front end's layer, the conversion, the report.
#include "run.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmar {

namespace {

// One conversion under checked names, after the banner: opens the source, calls `once_open`
// (if any) before anything is read, converts, commits the destination and ends with
// end_success. Every event of it goes to `events`. Fatal conditions
// propagate as Fatal, after every file of the run has been closed and any unfinished
// destination dropped; the front end's edge gives them to the events (run_to_end).
void convert_named(const file_names& names, RunFiles& files, Events& events,
                   const conversion_options& options, const std::function<void()>& once_open) {
    {
        const std::unique_ptr<ByteSource> source = files.open_source(names);
        if (once_open) once_open();
        const std::unique_ptr<RunDestination> destination = files.destination(names);
        convert_module(*source, *destination, events, options);
        destination->commit();
    }
    events.end_success();
}

}  // namespace

ReportFile::ReportFile(RunFiles& files) {
    try {
        file_ = files.report();
        if (!file_) throw Fatal(fatal_kind::write_report);
        sink_ = &file_->create();
    } catch (const Fatal&) {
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
    try {
        convert_named(names, files, both, choices.conversion, open_report);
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
    if (choices.report) console.print(report_text(findings, console.display()));
    // The song is in place before the report is written; a report that fails leaves it there.
    if (report) report->deliver(report_json(findings, names.source_typed, names.destination_path));
}

}  // namespace velmar
