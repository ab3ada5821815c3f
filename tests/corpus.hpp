// SPDX-License-Identifier: MIT
// The corpus of real modules: the manifest (tests/corpus.tsv), where the fetched modules live,
// and the one rule for a test that needs them: skip with a line that says how to fetch them,
// except with CI=true, where a missing corpus is a failure.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmar::test {

// One line of the manifest.
struct CorpusEntry {
    std::string file;     // name in the cache
    std::string package;  // Debian package it comes from
    std::string path;     // path inside the package
    std::string sha256;
    std::string interest;  // what makes it worth testing
};

// The manifest's entries in file order. A malformed line is an error of the manifest, thrown
// rather than passed over, so that a typo cannot quietly drop a module from the tests.
inline std::vector<CorpusEntry> read_corpus_manifest(std::istream& in) {
    std::vector<CorpusEntry> entries;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() != 5 || fields[0].empty() || fields[1].empty() || fields[2].empty())
            throw std::runtime_error("corpus manifest line " + std::to_string(number) +
                                     ": expected 5 tab-separated fields");
        entries.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    }
    return entries;
}

inline const std::vector<CorpusEntry>& corpus_manifest() {
    static const std::vector<CorpusEntry> entries = [] {
        std::ifstream in(VELMAR_CORPUS_MANIFEST);
        if (!in) throw std::runtime_error("cannot read " + std::string(VELMAR_CORPUS_MANIFEST));
        return read_corpus_manifest(in);
    }();
    return entries;
}

inline std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Where scripts/fetch-corpus.sh puts the modules: $VELMAR_CORPUS_DIR, or else the user's cache.
inline std::filesystem::path corpus_dir() {
    if (const std::string dir = environment("VELMAR_CORPUS_DIR"); !dir.empty()) return dir;
    if (const std::string cache = environment("XDG_CACHE_HOME"); !cache.empty())
        return std::filesystem::path(cache) / "velmar" / "corpus";
    return std::filesystem::path(environment("HOME")) / ".cache" / "velmar" / "corpus";
}

inline std::vector<std::string> corpus_files() {
    std::vector<std::string> names;
    for (const CorpusEntry& e : corpus_manifest()) names.push_back(e.file);
    return names;
}

// Empty when every module of the manifest is in the cache; otherwise the one line to show.
inline std::string corpus_missing() {
    for (const CorpusEntry& e : corpus_manifest())
        if (!std::filesystem::is_regular_file(corpus_dir() / e.file))
            return "corpus not fetched (" + e.file + " is not in " + corpus_dir().string() +
                   "); fetch it with: bash scripts/fetch-corpus.sh";
    return "";
}

inline bool running_in_ci() { return environment("CI") == "true"; }

}  // namespace velmar::test

// Skips the test when the corpus has not been fetched, or fails it when running in CI.
#define VELMAR_REQUIRE_CORPUS()                                        \
    do {                                                               \
        const std::string missing_ = ::velmar::test::corpus_missing(); \
        if (!missing_.empty()) {                                       \
            if (::velmar::test::running_in_ci()) FAIL() << missing_;   \
            GTEST_SKIP() << missing_;                                  \
        }                                                              \
    } while (0)
