// One run of the program: command line, files, conversion, closing lines.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "names.hpp"
#include "options.hpp"
#include "convert.hpp"

namespace velmar {

// Whether a locale name such as "C.UTF-8", "en_US.utf8" or "de_DE.UTF-8@euro" names the UTF-8
// character set.
bool names_utf8(std::string_view locale);

// The progress mark as standard output shows it. The raw byte 0xFE is the small filled square
// of an OEM console, but a UTF-8 terminal shows nothing or a replacement sign for it: there it
// is written as U+25A0. The locale is the first non-empty of LC_ALL, LC_CTYPE and LANG (null
// for unset), read from the environment as a static binary can. Pipes and files always get
// 0xFE, so that transcripts taken by scripts stay byte for byte the same.
std::string_view progress_mark_for(bool terminal, const char* lc_all, const char* lc_ctype,
                                   const char* lang);

// How standard output shows the module's texts and the file names (shown_text.hpp), by the
// same locale: byte for byte unless it is a terminal.
text_display display_for(bool terminal, const char* lc_all, const char* lc_ctype,
                         const char* lang);

// Standard output as the console. On a terminal every print is flushed at once, so the progress
// marks appear one by one while the stages work.
class StdoutConsole final : public Console {
public:
    StdoutConsole();
    void print(std::string_view text) override;
    // The progress mark as standard output shows it (progress_mark_for), for the Transcript.
    std::string_view mark() const {
        return display_ == text_display::utf8_terminal ? utf8_progress_mark : raw_progress_mark;
    }
    // How it shows text from outside the program (display_for), for the Transcript.
    text_display display() const { return display_; }

private:
    bool flush_each_;
    text_display display_;
};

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
    // The file of --report-json under its name as typed, not created yet; null where the layer
    // has no such file. It is created before the module is read and written like the song:
    // nothing of it replaces an existing file until it is committed. Creating or committing it
    // throws Fatal where it would take the place of the run's module or song.
    virtual std::unique_ptr<RunDestination> report(const std::string&) { return nullptr; }
};

// One conversion under checked names, after the banner: opens the source, calls `once_open`
// (if any) before anything is read, converts, commits the destination and ends with
// end_success. Every event of it goes to `events`. Fatal conditions
// propagate as Fatal, after every file of the run has been closed and any unfinished
// destination dropped; the front end's edge gives them to the events (run_to_end).
void convert_named(const file_names& names, RunFiles& files, Events& events,
                   const conversion_options& options = {},
                   const std::function<void()>& once_open = {});

// Converts as the command line says, or answers --help or --version, with the given file
// layer: the run's events go to `events` (the front end's Transcript among them). After the
// closing line, prints (--report) on `console` or writes (--report-json) what the song does not
// hold; help and version are printed on `console` too. Fatal conditions propagate as Fatal.
void run(int argc, const char* const* argv, Console& console, Events& events, RunFiles& files);

// The same on the disk (see files.hpp).
void run(int argc, const char* const* argv, Console& console, Events& events);

// The run of a command line already split into its options and file names, for callers that
// have the options as values rather than as text (the library): the same checks, events and
// files as the command line that parse_options would have split this way.
void run(const command_line& line, Console& console, Events& events, RunFiles& files);
void run(const command_line& line, Console& console, Events& events);

}  // namespace velmar
