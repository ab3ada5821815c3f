// SPDX-License-Identifier: MIT
// velmar --each (each.hpp): the modules of the parameters, one run of run/ for each, the
// closing line and the one report of all.
#include "each.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "batch_plan.hpp"
#include "console_texts.hpp"
#include "disk_files.hpp"
#include "folders.hpp"
#include "interrupt.hpp"
#include "report.hpp"
#include "run.hpp"
#ifdef _WIN32
#include "win32.hpp"
#endif

namespace velmar {

namespace {

// The parameters as a shell would have given them: on Windows the wildcards expanded here.
std::vector<std::string> expanded(const std::vector<const char*>& parameters) {
    std::vector<std::string> names;
    for (const char* parameter : parameters) {
#ifdef _WIN32
        std::vector<std::string> matches = win32::matching_names(parameter);
        if (!matches.empty()) {
            std::sort(matches.begin(), matches.end());
            names.insert(names.end(), matches.begin(), matches.end());
            continue;
        }
#endif
        names.emplace_back(parameter);  // as typed: a pattern that matches nothing as well
    }
    return names;
}

// The events of one module's run, handed on to the transcript, its warnings noted. Once
// Ctrl+C has come, the next event gives the run up; so does a failure that the interrupt
// itself caused, which is no refusal of the module.
class EachEvents final : public Events {
public:
    explicit EachEvents(Events& transcript) : transcript_(transcript) {}
    bool warned() const { return !warnings_.empty(); }
    // The warnings shown, each kind once, in the order they came.
    const std::vector<warning_kind>& warnings() const { return warnings_; }
    // The condition that ended the run, if one did.
    const std::optional<Fatal>& fatal() const { return fatal_; }

    void names(std::string_view source, std::string_view destination) override {
        stop_if_interrupted();
        transcript_.names(source, destination);
    }
    void module_header(const xm_module_header& header) override {
        stop_if_interrupted();
        transcript_.module_header(header);
    }
    void stage_begin(stage s, unsigned count) override {
        stop_if_interrupted();
        transcript_.stage_begin(s, count);
    }
    void progress(stage s, unsigned index, unsigned count) override {
        stop_if_interrupted();
        transcript_.progress(s, index, count);
    }
    void warning(warning_kind kind) override {
        if (std::find(warnings_.begin(), warnings_.end(), kind) == warnings_.end())
            warnings_.push_back(kind);
        transcript_.warning(kind);
    }
    void end_success() override { transcript_.end_success(); }
    void end_fatal(const Fatal& fatal) override {
        stop_if_interrupted();
        fatal_ = fatal;
        transcript_.end_fatal(fatal);
    }

private:
    Events& transcript_;
    std::vector<warning_kind> warnings_;
    std::optional<Fatal> fatal_;
};

// The song of one run, written through the disk's destination; a write after Ctrl+C gives the
// run up, so that a long sample does not keep it going.
class InterruptibleDestination final : public RunDestination, private ByteSink {
public:
    explicit InterruptibleDestination(std::unique_ptr<RunDestination> file)
        : file_(std::move(file)) {}
    ByteSink& create() override {
        stop_if_interrupted();
        sink_ = &file_->create();
        return *this;
    }
    void commit() override {
        stop_if_interrupted();
        file_->commit();
    }

private:
    void write(const std::uint8_t* data, std::size_t n) override {
        stop_if_interrupted();
        sink_->write(data, n);
    }
    void expect_more(std::uint64_t n) override { sink_->expect_more(n); }

    std::unique_ptr<RunDestination> file_;
    ByteSink* sink_ = nullptr;
};

// One run's report, kept for the batch's array.
class ReportInMemory final : public RunDestination, private ByteSink {
public:
    explicit ReportInMemory(std::string& json) : json_(json) {}
    ByteSink& create() override { return *this; }
    void commit() override {}

private:
    void write(const std::uint8_t* data, std::size_t n) override {
        json_.append(reinterpret_cast<const char*>(data), n);
    }
    std::string& json_;
};

// The files of one module's run: the module and the song on the disk layer that the whole
// batch shares, the report into `json`.
class EachFiles final : public RunFiles {
public:
    EachFiles(RunFiles& disk, std::string& json) : disk_(disk), json_(json) {}
    std::unique_ptr<ByteSource> open_source(const file_names& names) override {
        stop_if_interrupted();
        return disk_.open_source(names);
    }
    std::unique_ptr<RunDestination> destination(const file_names& names) override {
        return std::make_unique<InterruptibleDestination>(disk_.destination(names));
    }
    std::unique_ptr<RunDestination> report() override {
        return std::make_unique<ReportInMemory>(json_);
    }

private:
    RunFiles& disk_;
    std::string& json_;
};

}  // namespace

std::string closing_line(const each_counts& counts) {
    std::string line = std::to_string(counts.converted) + " converted, " +
                       std::to_string(counts.warned) + " with warnings, " +
                       std::to_string(counts.refused) + " refused";
    if (counts.skipped != 0) line += ", " + std::to_string(counts.skipped) + " skipped";
    return line + "\n";
}

namespace {

// The reports of the runs (each the JSON object of --report-json, ending in a newline) as one
// JSON array.
std::string reports_array(const std::vector<std::string>& reports) {
    std::string json = "[";
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (i != 0) json += ",\n";
        std::string_view report = reports[i];
        if (report.ends_with('\n')) report.remove_suffix(1);
        json += report;
    }
    return json + "]\n";
}

// What a batch is given, in order (each_module).
std::vector<each_module> modules_of(const std::vector<const char*>& parameters) {
    using kind_t = each_module::kind_t;
    std::vector<each_module> modules;
    for (const std::string& name : expanded(parameters)) {
        if (is_folder(name)) {
            const std::vector<folder_item> items = modules_in_folder(name);
            if (items.empty()) modules.push_back({name, kind_t::no_module_in_folder});
            for (const folder_item& item : items)
                modules.push_back(
                    {item.name, item.unreadable ? kind_t::unreadable_folder : kind_t::module});
        } else if (has_module_ending(name)) {
            modules.push_back({name, kind_t::module});  // converted, or refused, as by itself
        } else {
            modules.push_back({name, file_id(name) ? kind_t::not_named_xm : kind_t::missing});
        }
    }
    return modules;
}

// A text of the transcript as one line, without the line breaks that frame it there.
std::string_view without_breaks(std::string_view text) {
    while (text.starts_with('\n')) text.remove_prefix(1);
    while (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

// What became of a module refused by its run, or converted with warnings, in the transcript's
// words: the message (after a refusal for its tracks or patterns, the report's advice with the
// module's figures), or each warning once.
std::string outcome(const EachEvents& events) {
    std::string what;
    if (const std::optional<Fatal>& fatal = events.fatal()) {
        what = fatal_message_line(fatal->kind(), fatal->detail());
        if (fatal->refusal())
            what.append(" ").append(without_breaks(refusal_text(fatal->refusal_limits())));
        return what;
    }
    for (const warning_kind kind : events.warnings()) {
        if (!what.empty()) what += ' ';
        what += without_breaks(warning_text(kind));
    }
    return what;
}

// The batch: its plan, the disk layer that its runs share (which guards the plan's modules),
// the report of all, the counts.
class Batch {
public:
    Batch(const command_line& line, StdoutConsole& console, batch_plan plan)
        : choices_(line.chosen.run),
          console_(console),
          transcript_(console, console.mark(), console.display()),
          plan_(std::move(plan)),
          disk_(disk_files(console, line.chosen.report_json ? line.chosen.report_json : "",
                           plan_.files(), interrupted)) {}

    // The report's file is made before any module is read, as a run makes its own. A report
    // named as a FIFO waits for its reader there, or until Ctrl+C gives the batch up.
    bool open_report() {
        if (!choices_.report_json) return true;
        EachEvents events(transcript_);
        return run_to_end(events, [&] { report_.emplace(*disk_); }) == 0;
    }

    // Converts the plan's module `index` as `velmar MODULE` would, unless the plan refuses
    // it. Throws Interrupted.
    void convert(std::size_t index) {
        const planned_module& module = plan_.modules[index];
        if (module.refusal != plan_refusal::none) {
            console_.print(refusal_line(plan_, index, console_.display()));
            if (module.refusal == plan_refusal::not_named_xm) {
                ++counts_.skipped;
            } else if (module.refusal != plan_refusal::no_module_in_folder) {
                ++counts_.refused;
                note(module.name, refusal_reason(plan_, index, console_.display()));
            }
            return;
        }
        std::string json;
        EachFiles files(*disk_, json);
        EachEvents events(transcript_);
        const given_names given{module.name, std::nullopt};
        int status = 1;
        try {
            status = run_to_end(events, [&] { run(given, choices_, console_, events, files); });
        } catch (const Interrupted&) {
            console_.print("\n\n");  // the transcript given up ends where it stopped
            throw;
        }
        // A refused module may have a report too (its figures, for too many tracks).
        if (!json.empty()) reports_.push_back(std::move(json));
        ++(status != 0 ? counts_.refused : events.warned() ? counts_.warned : counts_.converted);
        if (status != 0 || events.warned()) note(module.name, outcome(events));
    }

    // The closing line, then the report of all; the exit status.
    int finish() {
        console_.print(closing_line(counts_) + block_);
        int status = counts_.refused == 0 ? 0 : 1;
        if (report_ &&
            run_to_end(transcript_, [&] { report_->deliver(reports_array(reports_)); }) != 0)
            status = 1;
        return status;
    }

    // After Ctrl+C: the run in progress has been given up; the report is dropped unwritten.
    [[noreturn]] void finish_interrupted() {
        console_.print(closing_line(counts_) + block_);
        report_.reset();
        end_as_interrupted();
    }

    Transcript& transcript() { return transcript_; }
    const batch_plan& plan() const { return plan_; }

private:
    // A line of the closing block: the module under the name the batch has for it, and what
    // became of it.
    void note(const std::string& name, const std::string& what) {
        block_.append(1, '\'').append(shown_file_name(name, console_.display())).append("': ");
        block_.append(what).append(1, '\n');
    }

    const run_choices& choices_;
    StdoutConsole& console_;
    Transcript transcript_;
    batch_plan plan_;
    std::unique_ptr<RunFiles> disk_;
    std::optional<ReportFile> report_;
    each_counts counts_;
    std::vector<std::string> reports_;
    std::string block_;  // the closing block: the modules refused or converted with warnings
};

}  // namespace

int convert_each(const command_line& line, StdoutConsole& console) {
    if (line.files.empty()) {
        Transcript(console, console.mark(), console.display())
            .end_fatal(Fatal(fatal_kind::no_parameter));
        return 1;
    }
    catch_interrupt();
    Batch batch(line, console, plan_batch(modules_of(line.files)));
    try {
        if (!batch.open_report()) return 1;
        for (std::size_t i = 0; i < batch.plan().modules.size(); ++i) {
            stop_if_interrupted();
            batch.convert(i);
        }
    } catch (const Interrupted&) {
        batch.finish_interrupted();
    }
    return batch.finish();
}

}  // namespace velmar
