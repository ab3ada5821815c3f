// SPDX-License-Identifier: MIT
// The console transcript, rendered from a run's events: the banner, the module report, the
// stage labels and their progress marks, the warnings, the closing lines and the message of a
// fatal condition, byte for byte as the program has always printed them. The command line,
// the library and the web page all show a run through this one renderer; the texts themselves
// are the table of console_texts.hpp.
#pragma once

#include <string>
#include <string_view>

#include "console_texts.hpp"
#include "events.hpp"
#include "shown_text.hpp"

namespace velmar {

// Receives the transcript's text, byte for byte.
class Console {
public:
    virtual ~Console() = default;
    virtual void print(std::string_view text) = 0;
    // How it shows text from outside the program (shown_text.hpp): for what is printed on it
    // besides the transcript (the report, the JSON).
    virtual text_display display() const { return text_display::bytes; }
};

// The progress mark as the raw byte 0xFE, the small filled square of an OEM console; and as
// U+25A0 in UTF-8, for a console that shows UTF-8 text.
inline constexpr std::string_view raw_progress_mark(&progress_mark, 1);
inline constexpr std::string_view utf8_progress_mark = "\xE2\x96\xA0";

// "Velmar v" and the project version: the banner's name line and the answer to --version.
std::string name_and_version();

class Transcript : public Events {
public:
    // `mark`: the progress mark as `console` shows it (see above); it is printed on its own.
    // `display`: how `console` shows the module's texts and the file names (shown_text.hpp).
    explicit Transcript(Console& console, std::string_view mark = raw_progress_mark,
                        text_display display = text_display::bytes)
        : console_(console), mark_(mark), display_(display) {}

    void names(std::string_view source_shown, std::string_view destination_shown) override;
    void module_header(const xm_module_header& header) override;
    void stage_begin(stage s, unsigned count) override;
    void progress(stage s, unsigned index, unsigned count) override;
    void warning(warning_kind kind) override;
    void end_success() override;
    void end_fatal(const Fatal& fatal) override;

private:
    Console& console_;
    std::string_view mark_;
    text_display display_;
};

// The banner (five lines) for the names as shown.
std::string banner_text(std::string_view source_shown, std::string_view destination_shown);
// The module report (the dash line and eleven lines) for a module header, its title and tracker
// name as `display` shows them.
std::string module_report_text(const xm_module_header& header,
                               text_display display = text_display::bytes);

}  // namespace velmar
