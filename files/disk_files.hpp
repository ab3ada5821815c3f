// SPDX-License-Identifier: MIT
// The run's file layer on the disk (RunFiles): the module, the song and the report as files,
// with the rules that are the same on every platform (the song is never the module, the report
// never the module or the song, a report named as standard output is printed).
#pragma once

#include <memory>
#include <string>

#include "run.hpp"

namespace velmar {

// The disk, for a run, or for the runs of a batch one after another. `report_path` is the
// report's name as typed (used when the run's choices ask for the JSON report); a report named as
// standard output is printed on `console`. The report is never the module or the song of any
// run made through the layer so far.
std::unique_ptr<RunFiles> disk_files(Console& console, std::string report_path = {});

}  // namespace velmar
