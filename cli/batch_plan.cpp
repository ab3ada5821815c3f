// SPDX-License-Identifier: MIT
// A batch's plan (batch_plan.hpp): the songs of every module named and compared before the first
// is written.
#include "batch_plan.hpp"

#include <map>
#include <optional>
#include <tuple>

#include "disk_files.hpp"
#include "files.hpp"
#include "names.hpp"

namespace velmar {

namespace {

// A file as the plan compares them: its identity, or its name in its folder without case.
using by_id = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
using by_name = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string>;

by_id id_key(const FileId& id) { return {id.volume, id.high, id.low}; }
by_name name_key(const FileEntry& entry) {
    return {entry.folder.volume, entry.folder.high, entry.folder.low, folded_name(entry.name)};
}

// The modules of `plan` that fall on one file, as `keys` finds it for each and `same` tells for
// two of one key: every such module is refused, naming the first other one.
template <typename Key, typename Same>
void refuse_shared(batch_plan& plan, const std::vector<std::optional<Key>>& keys, Same same) {
    std::map<Key, std::vector<std::size_t>> users;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i]) users[*keys[i]].push_back(i);
    for (const auto& [key, modules] : users) {
        for (std::size_t i : modules) {
            planned_module& module = plan.modules[i];
            if (module.refusal != plan_refusal::none) continue;
            for (std::size_t j : modules) {
                if (j == i || !same(i, j)) continue;
                module.refusal = plan_refusal::same_song;
                module.other = j;
                break;
            }
        }
    }
}

// What the plan makes of an entry of the batch that is no module.
plan_refusal plan_refusal_of(each_module::kind_t kind) {
    using kind_t = each_module::kind_t;
    switch (kind) {
    case kind_t::module: break;
    case kind_t::unreadable_folder: return plan_refusal::unreadable_folder;
    case kind_t::missing: return plan_refusal::missing;
    case kind_t::not_named_xm: return plan_refusal::not_named_xm;
    case kind_t::no_module_in_folder: return plan_refusal::no_module_in_folder;
    }
    return plan_refusal::none;
}

}  // namespace

batch_files batch_plan::files() const {
    batch_files files;
    for (const planned_module& module : modules) {
        if (module.refusal == plan_refusal::none || module.refusal == plan_refusal::same_song ||
            module.refusal == plan_refusal::song_is_module)
            files.modules.push_back(module.name);
        if (!module.song.empty()) files.songs.push_back(module.song);
    }
    return files;
}

batch_plan plan_batch(const std::vector<each_module>& modules) {
    batch_plan plan;
    std::vector<std::optional<FileEntry>> module_entries, song_entries;
    for (const each_module& module : modules) {
        planned_module planned{module.name, {}, plan_refusal_of(module.kind), 0};
        const bool is_module = module.kind == each_module::kind_t::module;
        std::optional<FileEntry> song;
        if (is_module) {
            try {
                planned.song = check_names(given_names{module.name, std::nullopt}).destination_path;
                song = file_entry(planned.song);
            } catch (const Fatal&) {
                // Not a module's name: its own run says so.
            }
        }
        module_entries.push_back(is_module ? file_entry(module.name) : std::nullopt);
        song_entries.push_back(song);
        plan.modules.push_back(std::move(planned));
    }

    // A song that leads to another module of the batch.
    std::map<by_id, std::size_t> module_ids;
    std::map<by_name, std::size_t> module_names;
    for (std::size_t i = 0; i < module_entries.size(); ++i) {
        if (!module_entries[i]) continue;
        if (module_entries[i]->id) module_ids.emplace(id_key(*module_entries[i]->id), i);
        module_names.emplace(name_key(*module_entries[i]), i);
    }
    for (std::size_t i = 0; i < song_entries.size(); ++i) {
        if (!song_entries[i]) continue;
        std::optional<std::size_t> module;
        if (song_entries[i]->id)
            if (auto found = module_ids.find(id_key(*song_entries[i]->id));
                found != module_ids.end())
                module = found->second;
        if (!module)
            if (auto found = module_names.find(name_key(*song_entries[i]));
                found != module_names.end())
                module = found->second;
        // A song that is its own module is refused by its run, as `velmar NAME` refuses it.
        if (!module || *module == i) continue;
        plan.modules[i].refusal = plan_refusal::song_is_module;
        plan.modules[i].other = *module;
    }

    // Songs that fall on one file: one identity through links, or one name in one folder. Two
    // names equal without case are one where the file system ignores case, which the modules
    // tell: a song takes its module's name, so songs of such names come from modules of such
    // names in that folder, which are two files only where the file system tells case apart
    // (the same module named twice, in two spellings, is one file where it does not).
    std::vector<std::optional<by_name>> names(song_entries.size());
    std::vector<std::optional<by_id>> ids(song_entries.size());
    for (std::size_t i = 0; i < song_entries.size(); ++i) {
        if (!song_entries[i]) continue;
        names[i] = name_key(*song_entries[i]);
        if (song_entries[i]->id) ids[i] = id_key(*song_entries[i]->id);
    }
    const auto module_id = [&](std::size_t i) {
        return module_entries[i] ? module_entries[i]->id : std::nullopt;
    };
    refuse_shared(plan, names, [&](std::size_t i, std::size_t j) {
        return song_entries[i]->name == song_entries[j]->name ||
               (module_id(i) && module_id(i) == module_id(j));
    });
    refuse_shared(plan, ids, [](std::size_t, std::size_t) { return true; });
    return plan;
}

std::string refusal_line(const batch_plan& plan, std::size_t index, text_display display) {
    const planned_module& module = plan.modules[index];
    const auto shown = [&](const std::string& name) {
        std::string quoted(1, '\'');
        quoted.append(shown_file_name(name, display)).push_back('\'');
        return quoted;
    };
    switch (module.refusal) {
    case plan_refusal::none: return {};
    case plan_refusal::unreadable_folder:
        return "velmar: cannot read the folder " + shown(module.name) + "\n";
    case plan_refusal::missing: {
        std::string line = "velmar: cannot find " + shown(module.name);
#ifdef _WIN32
        // cmd reads "My Songs\" as `My Songs"`: a backslash before a closing quote keeps it.
        if (module.name.find('"') != std::string::npos)
            line.append(" (end a quoted folder without \\: \"My Songs\")");
#endif
        return line + "\n";
    }
    case plan_refusal::not_named_xm:
        return "velmar: " + shown(module.name) + " skipped (not named .xm)\n";
    case plan_refusal::no_module_in_folder:
        return "velmar: no .xm file in " + shown(module.name) + "\n";
    case plan_refusal::same_song:
        return "velmar: " + shown(module.name) + " not converted: its song " + shown(module.song) +
               " would also be the song of " + shown(plan.modules[module.other].name) + "\n";
    case plan_refusal::song_is_module:
        return "velmar: " + shown(module.name) + " not converted: its song " + shown(module.song) +
               " is the module " + shown(plan.modules[module.other].name) + " of this batch\n";
    }
    return {};
}

std::string refusal_reason(const batch_plan& plan, std::size_t index, text_display display) {
    const planned_module& module = plan.modules[index];
    const auto shown = [&](const std::string& name) {
        std::string quoted(1, '\'');
        quoted.append(shown_file_name(name, display)).push_back('\'');
        return quoted;
    };
    switch (module.refusal) {
    case plan_refusal::none:
    case plan_refusal::not_named_xm:
    case plan_refusal::no_module_in_folder: return {};
    case plan_refusal::unreadable_folder: return "cannot read the folder";
    case plan_refusal::missing: return "cannot find it";
    case plan_refusal::same_song:
        return "not converted: its song " + shown(module.song) + " would also be the song of " +
               shown(plan.modules[module.other].name);
    case plan_refusal::song_is_module:
        return "not converted: its song " + shown(module.song) + " is the module " +
               shown(plan.modules[module.other].name) + " of this batch";
    }
    return {};
}

}  // namespace velmar
