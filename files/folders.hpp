// SPDX-License-Identifier: MIT
// What a folder given to a batch stands for: the modules in it and in its subfolders, the one
// rule of every front end that takes folders (the command line's --each, a folder dropped onto
// velmar.exe; the page follows the same rule for the folders dropped onto it).
//
// A module is an entry whose name ends in ".xm" (any case) and that is no folder; it keeps its
// folder, so that its song goes beside it. Each folder's entries are taken in the order of
// their names (byte by byte), a subfolder at its place among them. Symbolic links to folders
// (and, on Windows, junctions) are not followed, so no link can make the walk go round, and a
// folder reached a second time under another name (a bind mount) is not walked again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "files.hpp"

namespace velmar {

// One thing a folder yields: a module's name (the folder's name as given, then the path inside
// it; on Windows every separator a backslash), or a folder inside it that cannot be read.
struct folder_item {
    std::string name;
    bool unreadable = false;
};

// The modules `folder` stands for, in order; nothing at all when it holds none. A folder that
// cannot be read itself is one item, `unreadable`.
std::vector<folder_item> modules_in_folder(const std::string& folder);

// Whether `name` leads to a folder (a link to one included, since the user named it).
bool is_folder(const std::string& name);

// ---- the platform's part (files_posix.cpp, files_windows.cpp) ----

// One entry of a folder, as the walk needs it.
struct folder_entry {
    enum class kind_t { file, folder, link_to_folder };
    std::string name;
    kind_t kind = kind_t::file;
};

struct folder_listing {
    FileId id;                          // the folder's own identity
    std::vector<folder_entry> entries;  // in no particular order, "." and ".." left out
};

// The entries of the folder `path`; nothing when it cannot be opened or read to its end.
// `follow_link`: whether a link named `path` is followed to its folder (the folder given) or
// makes the read fail (a folder inside, replaced by a link since it was listed).
std::optional<folder_listing> read_folder(const std::string& path, bool follow_link);

}  // namespace velmar
