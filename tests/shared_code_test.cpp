// DotWarden and WordEcho are one source file each, and so each holds its own
// copy of the helpers both need: how to wait, write, read and tell
// whitespace. A fix to one copy must reach the other, so every function that
// both files define, with the comment before it, must read the same in both.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace {

// Each function that a file defines at its top level, by name, as its text
// from the comment before it to its closing brace.
std::map<std::string, std::string> functions(const std::string &path)
{
    std::ifstream in(path);
    std::map<std::string, std::string> found;
    std::string pending; // the comment and the lines of the definition so far
    std::string name;
    for (std::string line; std::getline(in, line);) {
        if (name.empty() && line.rfind("//", 0) == 0) {
            pending += line + "\n";
            continue;
        }
        const bool starts = name.empty() && !line.empty() && line[0] != ' ' && line[0] != '#' &&
                            line[0] != '}' && line.find('(') != std::string::npos;
        if (starts) {
            const std::string head = line.substr(0, line.find('('));
            name = head.substr(head.find_last_of(" *&") + 1);
        }
        if (name.empty()) {
            pending.clear();
            continue;
        }
        pending += line + "\n";
        if (line == "}") {
            found[name] = pending;
            pending.clear();
            name.clear();
        }
    }
    return found;
}

TEST(SharedHelpers, ReadTheSameInBothPrograms)
{
    const auto dotWarden = functions(SOURCE_DIR "/path-check/DotWarden.cpp");
    const auto wordEcho = functions(SOURCE_DIR "/word-echo/WordEcho.cpp");
    ASSERT_TRUE(dotWarden.count("main") == 1 && wordEcho.count("main") == 1)
        << "the sources were not found, or their functions not recognised";
    std::string shared;
    for (const auto &[name, text] : dotWarden) {
        const auto other = wordEcho.find(name);
        if (name == "main" || other == wordEcho.end())
            continue;
        shared += " " + name;
        EXPECT_EQ(text, other->second) << name << " differs between the two programs";
    }
    EXPECT_NE(shared, "") << "the programs share no helper";
    RecordProperty("shared", shared);
}

} // namespace
