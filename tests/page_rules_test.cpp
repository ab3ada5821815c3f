// SPDX-License-Identifier: MIT
// The program's answers to the cases of tests/page/name_rules.tsv, which the page's rules
// (web/names.js) must give too (tests/page/name_rules_test.mjs): whether a name ends like a
// module, the song's name derived from it, that the page's name for a file as a module is one
// the command line takes, and whether a file's first bytes start like an XM module.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "convert.hpp"
#include "doubles.hpp"
#include "names.hpp"

namespace velmar {
namespace {

std::vector<std::vector<std::string>> cases(const std::string& kind) {
    std::ifstream in(VELMAR_NAME_RULES);
    EXPECT_TRUE(in) << VELMAR_NAME_RULES;
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields[0] == kind) rows.push_back(fields);
    }
    EXPECT_FALSE(rows.empty()) << kind;
    return rows;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    if (hex == "-") return bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST(PageRules, NamesAreTheProgramsOnTheSharedTable) {
    for (const auto& row : cases("name")) {
        ASSERT_EQ(row.size(), 5u);
        const std::string &name = row[1], &song = row[3], &renamed = row[4];
        SCOPED_TRACE(name);
        EXPECT_EQ(has_module_ending(name), row[2] == "module");
        EXPECT_EQ(check_names({name, std::nullopt}, name_rules::any).destination_path, song);
        EXPECT_NO_THROW(check_names({renamed, std::nullopt}));
    }
}

TEST(PageRules, XmStartsAreTheProgramsOnTheSharedTable) {
    for (const auto& row : cases("start")) {
        ASSERT_EQ(row.size(), 3u);
        SCOPED_TRACE(row[1]);
        const std::vector<std::uint8_t> start = from_hex(row[1]);
        fatal_kind kind = fatal_kind::no_parameter;
        try {
            MemorySource source(start);
            MemoryDestination destination;
            StringConsole console;
            convert_module(source, destination, console);
            FAIL() << "a file's start alone converts";
        } catch (const Fatal& f) {
            kind = f.kind();
        }
        EXPECT_EQ(kind != fatal_kind::not_xm, row[2] == "xm");
    }
}

}  // namespace
}  // namespace velmar
