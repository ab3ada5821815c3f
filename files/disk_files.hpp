// SPDX-License-Identifier: MIT
// The run's file layer on the disk (RunFiles): the module, the song and the report as files,
// with the rules that are the same on every platform (the song is never the module, the report
// never the module or the song, a report named as standard output is printed).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"

#include "run.hpp"

namespace velmar {

// The files of a batch, known before any of them is read: its modules and the songs planned
// for them.
struct batch_files {
    std::vector<std::string> modules;
    std::vector<std::string> songs;
};

// The disk, for a run, or for the runs of a batch one after another. `report_path` is the
// report's name as typed (used when the run's choices ask for the JSON report); a report named as
// standard output is printed on `console`. The report is never the module or the song of any
// run made through the layer so far, nor one of `batch`. The modules of `batch` are looked up at
// once (their links followed): no song is written over one of them, by identity or by name.
// `should_stop`, where given, is asked while the open of a FIFO (the song's, the report's) waits
// for its reader, and gives the open up (FileDestination::should_stop).
std::unique_ptr<RunFiles> disk_files(Console& console, std::string report_path = {},
                                     const batch_files& batch = {},
                                     std::function<bool()> should_stop = {});

// Whether two entries are one file: the same identity, or one name in one folder compared
// without case (a file system that ignores case may give each spelling an identity of its own).
bool same_file(const FileEntry& a, const FileEntry& b);
// A name as same_file compares it: the letters A to Z made lower-case, as every file system that
// ignores case takes them.
std::string folded_name(std::string_view name);

}  // namespace velmar
