// Each program under valgrind's memcheck: any memory error or leak fails the
// run, and the program's own output must stay exactly what it is without it.
// Where the programs are static PIEs, these are their copies linked with the
// shared runtimes, from the same sources: valgrind follows malloc only into a
// shared C library, and the static C library's start-up draws a false report.
#include "harness.hpp"
#include "texts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each row's invocation is the program's own; the test runs it under valgrind.
harness::Invocation given(const char *program, const std::string &input)
{
    harness::Invocation inv;
    inv.program = program;
    inv.input.bytes = input;
    return inv;
}

const std::string longWord = std::string(1 << 20, 'a');
const std::string dotWardenPrompt = texts::dotWardenPrompt;
const std::string wordEchoPrompt = texts::wordEchoPrompt;
const std::string warning = texts::warning;

const std::vector<harness::Case> cases = {
    {"DotWarden no input", given(DOTWARDEN, ""), {dotWardenPrompt, ""}},
    {"DotWarden long word", given(DOTWARDEN, longWord + "..\n"), {dotWardenPrompt, warning}},
    {"DotWarden marker", given(DOTWARDEN, "../x\n"), {dotWardenPrompt, warning}},
    {"WordEcho no input", given(WORDECHO, ""), {wordEchoPrompt, ""}},
    {"WordEcho long word",
     given(WORDECHO, longWord + "\n"),
     {wordEchoPrompt + longWord.substr(0, 55), ""}},
    {"WordEcho marker", given(WORDECHO, "../x\n"), {wordEchoPrompt + "../x", ""}},
    {"shellRun no input", given(SHELLRUN, ""), {"", ""}},
    {"shellRun long word", given(SHELLRUN, longWord + "\n"), {"", ""}},
};

class Memcheck : public testing::TestWithParam<harness::Case> {};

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
    const harness::Case &c = GetParam();
    const harness::Fixture fx;
    const std::string log = (fx.root / "memcheck.log").string();
    harness::Invocation inv = c.invocation;
    inv.program = VALGRIND;
    inv.args = {"--quiet",           "--error-exitcode=99",
                "--leak-check=full", "--errors-for-leak-kinds=definite,possible",
                "--log-file=" + log, c.invocation.program};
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
