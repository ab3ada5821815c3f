// SPDX-License-Identifier: MIT
// The run's file layer of velmar_convert_stream: the caller's callbacks in place of files.
// Internal to the library; the disk's layer is files/ (velmar_file.cpp).
#pragma once

#include <velmar/velmar.h>

#include <memory>

#include "bridge.hpp"
#include "run.hpp"

namespace velmar::c_api {

// The module pulled through stream.read and stream.skip, never beyond stream.source_size (or,
// of VELMAR_SIZE_UNKNOWN, read whole and held, `stop` asked before each buffer); the song
// through stream.create, write and commit; the report's JSON handed whole to
// stream.report_json. `stream` and `stop` must outlive the layer.
std::unique_ptr<RunFiles> stream_files(const velmar_stream& stream, const StopQuestion& stop);

}  // namespace velmar::c_api
