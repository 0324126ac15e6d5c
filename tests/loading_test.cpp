// What each program loads when it is linked with the shared runtimes, as a
// distribution links it: what a C program built the same way loads, the C
// library and the dynamic loader, and nothing of the C++ runtime, whose
// loading and relocation would otherwise cost every start more than the
// program's own work. Where the programs are static, these are their copies
// linked with the shared runtimes, from the same sources.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Program {
    const char *name;
    const char *path; // cppcheck-suppress unusedStructMember ; read through GetParam
};

void PrintTo(const Program &p, std::ostream *os)
{
    *os << p.name;
}

const std::vector<Program> programs = {
    {"DotWarden", DOTWARDEN},
    {"WordEcho", WORDECHO},
    {"shellRun", SHELLRUN},
};

// The shared libraries a file names, and the loader it asks for, as readelf
// shows them.
struct Needs {
    std::set<std::string> libraries;
    std::string loader;
};

Needs needsOf(const std::string &path)
{
    harness::Invocation inv;
    inv.program = READELF;
    inv.args = {"-W", "-l", "-d", path};
    inv.env = harness::environmentWith({"LC_ALL=C"});
    const auto outcome = harness::run(inv);
    EXPECT_TRUE(harness::exitedWith(outcome, 0)) << outcome.err;
    // 0x0000000000000001 (NEEDED) Shared library: [libc.so.6]
    // [Requesting program interpreter: /lib64/ld-linux-x86-64.so.2]
    const std::regex needed(R"(\(NEEDED\).*\[(.*)\]$)");
    const std::regex interpreter(R"(\[Requesting program interpreter: (.*)\]$)");
    Needs needs;
    std::istringstream in(outcome.out);
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, match, needed))
            needs.libraries.insert(match[1]);
        else if (std::regex_search(line, match, interpreter))
            needs.loader = match[1];
    }
    return needs;
}

// What the dynamic loader maps for the program, one line each, as it lists
// them instead of starting it, without the addresses, which vary.
std::string mappedFor(const std::string &path)
{
    harness::Invocation inv;
    inv.program = path;
    inv.env = harness::environmentWith({"LD_TRACE_LOADED_OBJECTS=1"});
    const auto outcome = harness::run(inv);
    EXPECT_TRUE(harness::exitedWith(outcome, 0)) << harness::describeStatus(outcome);
    EXPECT_EQ(harness::escape(outcome.err), harness::escape(""));
    return std::regex_replace(outcome.out, std::regex(" \\(0x[0-9a-f]+\\)"), "");
}

class Loading : public testing::TestWithParam<Program> {};

// The sanitizer build loads the sanitizers' runtimes into every program,
// and they need the C++ runtime. A program may name the loader too, which
// is mapped in any case: on arm64 it holds the stack canary's guard value,
// which a function with a buffer reads and the C program does not.
TEST_P(Loading, NeedsWhatACProgramNeeds)
{
#ifdef CONSOLETRIO_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtimes need the C++ runtime";
#endif
    if (std::string(READELF).empty())
        GTEST_SKIP() << "readelf is not installed";
    Needs c = needsOf(C_PROBE);
    Needs program = needsOf(GetParam().path);
    EXPECT_NE(c.libraries, std::set<std::string>{}) << C_PROBE << " is not dynamic";
    EXPECT_EQ(program.loader, c.loader);
    const std::string loader = std::filesystem::path(c.loader).filename().string();
    c.libraries.erase(loader);
    program.libraries.erase(loader);
    EXPECT_EQ(program.libraries, c.libraries);
}

TEST_P(Loading, MapsWhatTheLoaderMapsForACProgram)
{
#ifdef CONSOLETRIO_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtimes need the C++ runtime";
#endif
    EXPECT_EQ(mappedFor(GetParam().path), mappedFor(C_PROBE));
}

INSTANTIATE_TEST_SUITE_P(Programs, Loading, testing::ValuesIn(programs), harness::CaseName{});

} // namespace
