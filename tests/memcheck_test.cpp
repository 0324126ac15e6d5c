// Each program under valgrind's memcheck: any memory error or leak fails the
// run, and the program's own output must stay exactly what it is without it.
// Where the programs are static PIEs, these are their copies linked with the
// shared runtimes, from the same sources: valgrind follows malloc only into a
// shared C library, and the static C library's start-up draws a false report.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Case {
    const char *name;
    const char *program;
    std::string input;
    harness::Expected expected;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

const std::string longWord = std::string(1 << 20, 'a');
const std::string warning = "Potential directory traversal attack!\n";

const std::vector<Case> cases = {
    {"DotWarden no input", DOTWARDEN, "", {"Enter file path: ", ""}},
    {"DotWarden long word", DOTWARDEN, longWord + "..\n", {"Enter file path: ", warning}},
    {"DotWarden marker", DOTWARDEN, "../x\n", {"Enter file path: ", warning}},
    {"WordEcho no input", WORDECHO, "", {"Enter string: ", ""}},
    {"WordEcho long word",
     WORDECHO,
     longWord + "\n",
     {"Enter string: " + longWord.substr(0, 55), ""}},
    {"WordEcho marker", WORDECHO, "../x\n", {"Enter string: ../x", ""}},
    {"shellRun no input", SHELLRUN, "", {"", ""}},
    {"shellRun long word", SHELLRUN, longWord + "\n", {"", ""}},
};

class Memcheck : public testing::TestWithParam<Case> {};

TEST_P(Memcheck, FindsNoErrors)
{
#ifdef CONSOLETRIO_SANITIZE
    GTEST_SKIP() << "valgrind cannot run programs built with AddressSanitizer";
#else
    if (std::string(VALGRIND).empty())
        GTEST_SKIP() << "valgrind is not installed";
    // valgrind is built for the same machine as the programs, so an emulator
    // runs it too, and it sees the emulated processor: under qemu-user it
    // refuses mips64el's, and on armhf it reports writes below the stack
    // pointer in every program built with stack clash protection.
    if (const std::string emulator = harness::interpreterOf(DOTWARDEN); !emulator.empty())
        GTEST_SKIP() << "the kernel runs the programs, and valgrind, through " << emulator
                     << ", an emulator, whose processor valgrind would check";
    const Case &c = GetParam();
    const harness::Fixture fx;
    const std::string log = (fx.root / "memcheck.log").string();
    harness::Invocation inv;
    inv.program = VALGRIND;
    inv.args = {"--quiet",           "--error-exitcode=99",
                "--leak-check=full", "--errors-for-leak-kinds=definite,possible",
                "--log-file=" + log, c.program};
    inv.input = c.input;
    inv.cwd = fx.dir("empty").string(); // shellRun lists it: nothing
    inv.timeoutSeconds = 120;
    const auto outcome = harness::run(inv);
    std::stringstream report;
    report << std::ifstream(log).rdbuf();
    EXPECT_TRUE(harness::matches(outcome, c.expected, inv)) << "\nvalgrind says:\n" << report.str();
#endif
}

INSTANTIATE_TEST_SUITE_P(Programs, Memcheck, testing::ValuesIn(cases), harness::CaseName{});

} // namespace
