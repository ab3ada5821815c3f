// SPDX-License-Identifier: MIT
// The walk of a folder given to a batch (folders.hpp), above the platform's read of one folder.
#include "folders.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>

#include "names.hpp"

namespace velmar {

namespace {

#ifdef _WIN32
constexpr char separator = '\\';
bool is_separator(char c) { return c == '/' || c == '\\'; }
#else
constexpr char separator = '/';
bool is_separator(char c) { return c == '/'; }
#endif

// `folder` as the start of the names made from it: on Windows with backslashes, as Explorer
// and cmd show paths; ending in one separator (a drive's "C:" stays as it is, which names the
// drive's current folder).
std::string name_prefix(std::string folder) {
#ifdef _WIN32
    std::replace(folder.begin(), folder.end(), '/', '\\');
    if (folder.ends_with(':')) return folder;
#endif
    if (folder.empty() || !is_separator(folder.back())) folder += separator;
    return folder;
}

class Walk {
public:
    std::vector<folder_item> items;

    // The names made here open the files they name as well as they show them.
    void folder(const std::string& name, bool given) {
        const std::optional<folder_listing> listing = read_folder(name, given);
        if (!listing) {
            items.push_back({name, true});
            return;
        }
        const FileId& id = listing->id;
        if (!seen_.insert({id.volume, id.high, id.low}).second) return;
        std::vector<folder_entry> entries = listing->entries;
        std::sort(entries.begin(), entries.end(),
                  [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
        const std::string prefix = name_prefix(name);
        for (const folder_entry& entry : entries) {
            if (entry.kind == folder_entry::kind_t::folder)
                folder(prefix + entry.name, false);
            else if (entry.kind == folder_entry::kind_t::file && has_module_ending(entry.name))
                items.push_back({prefix + entry.name, false});
        }
    }

private:
    // The folders walked so far, the ones above the current one among them, so that no second
    // name of a folder (a bind mount of one above it) takes the walk round.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> seen_;
};

}  // namespace

std::vector<folder_item> modules_in_folder(const std::string& folder) {
    Walk walk;
    walk.folder(folder, true);
    return std::move(walk.items);
}

}  // namespace velmar
