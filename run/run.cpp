#include "run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "names.hpp"
#include "options.hpp"

namespace velmar {

bool names_utf8(std::string_view locale) {
    // The character set stands after the dot, up to a modifier; a bare "UTF-8" names it too.
    if (const auto dot = locale.find('.'); dot != std::string_view::npos)
        locale.remove_prefix(dot + 1);
    locale = locale.substr(0, locale.find('@'));
    std::string lower;
    for (const char c : locale)
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower == "utf-8" || lower == "utf8";
}

text_display display_for(bool terminal, const char* lc_all, const char* lc_ctype,
                         const char* lang) {
    if (!terminal) return text_display::bytes;
    for (const char* locale : {lc_all, lc_ctype, lang})
        if (locale != nullptr && *locale != '\0')
            return names_utf8(locale) ? text_display::utf8_terminal : text_display::other_terminal;
    return text_display::other_terminal;
}

std::string_view progress_mark_for(bool terminal, const char* lc_all, const char* lc_ctype,
                                   const char* lang) {
    return display_for(terminal, lc_all, lc_ctype, lang) == text_display::utf8_terminal
               ? utf8_progress_mark
               : raw_progress_mark;
}

#ifndef _WIN32  // Windows has its own (win32.cpp)
StdoutConsole::StdoutConsole()
    : flush_each_(::isatty(STDOUT_FILENO) == 1),
      display_(display_for(flush_each_, std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                           std::getenv("LANG"))) {}

void StdoutConsole::print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (flush_each_) std::fflush(stdout);
}
#endif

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

void run(int argc, const char* const* argv, Console& console, Events& events, RunFiles& files) {
    run(parse_options(argc, argv), console, events, files);
}

void run(const command_line& line, Console& console, Events& events, RunFiles& files) {
    if (line.chosen.help) {
        console.print(help_text());
        return;
    }
    if (line.chosen.version) {
        console.print(name_and_version() + "\n");
        return;
    }
    const file_names names =
        check_arguments(static_cast<int>(line.files.size()), line.files.data());
    events.names(names.source_shown, names.destination_shown);
    const char* const report_path = line.chosen.report_json;

    Findings findings;
    EventsTee both(events, findings);
    // The report's file is made (or its stream opened) once the module is open and before it is
    // read, so that a report that cannot be written refuses the run before any song is written.
    std::unique_ptr<RunDestination> report;
    ByteSink* report_sink = nullptr;
    const auto open_report = [&] {
        if (report_path == nullptr) return;
        try {
            report = files.report(report_path);
            if (!report) throw Fatal(fatal_kind::write_report);
            report_sink = &report->create();
        } catch (const Fatal&) {
            throw Fatal(fatal_kind::write_report);
        }
    };
    convert_named(names, files, both, line.chosen.conversion, open_report);
    if (line.chosen.report) console.print(report_text(findings));
    // The song is in place before the report is written; a report that fails leaves it there.
    if (report) {
        const std::string json = report_json(findings, names.source_typed, names.destination_path);
        try {
            report_sink->write(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
            report->commit();
        } catch (const Fatal&) {
            throw Fatal(fatal_kind::write_report);
        }
    }
}

}  // namespace velmar
