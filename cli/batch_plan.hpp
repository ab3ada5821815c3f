// SPDX-License-Identifier: MIT
// A batch's plan (velmar --each): its modules, the song each one would write, and the modules
// refused before any of them is read, each with its reason. Every song of a batch is named and
// looked at before the first is written, so that no song falls on another's name or on a module
// of the batch: a batch that wrote them one after another would otherwise replace the song it
// had just written, or a module it was about to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk_files.hpp"
#include "each.hpp"
#include "shown_text.hpp"

namespace velmar {

// Why the plan refuses a module (none: the module is converted, or refused by its own run).
enum class plan_refusal : std::uint8_t {
    none,
    unreadable_folder,    // the planned "module" is a folder that cannot be read
    missing,              // a name that leads to no file or folder
    not_named_xm,         // a file whose name does not end in ".xm": skipped, not refused
    no_module_in_folder,  // a folder that holds no module: said, neither refused nor skipped
    same_song,            // its song falls on the song of another module (`other`): the same name,
                          // a name equal without case where the file system ignores case, or
                          // one file through links
    song_is_module,       // its song's name leads to another module of the batch (`other`)
};

struct planned_module {
    std::string name;  // the module as the batch converts it (a folder's: inside the folder)
    std::string song;  // the song's name, derived as `velmar NAME` derives it; empty for a
                       // name the run itself refuses (no ".xm" ending) and a folder
    plan_refusal refusal = plan_refusal::none;
    std::size_t other = 0;  // for same_song and song_is_module: the module concerned
};

struct batch_plan {
    std::vector<planned_module> modules;  // in the order of the batch

    // The modules and their songs, for the disk layer that guards them (disk_files).
    batch_files files() const;
};

// The plan of the modules of a batch (modules_of): each song is looked up with its links
// followed as the system follows them. Where several songs fall on one file, every module
// concerned is refused, naming another of them; a song that is a module of the batch refuses
// the module that would write it.
batch_plan plan_batch(const std::vector<each_module>& modules);

// The line that the transcript shows for a module the plan refuses, in place of its run.
std::string refusal_line(const batch_plan& plan, std::size_t index, text_display display);

// Why the plan refuses module `index`, for the batch's closing block ("cannot find it"); empty
// for a module it does not refuse, a file skipped and a folder without a module.
std::string refusal_reason(const batch_plan& plan, std::size_t index, text_display display);

}  // namespace velmar
