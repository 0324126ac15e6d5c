// bench/run's statuses when it cannot start measuring: 2 for arguments it
// refuses, 3 with the step named when it cannot make its working files. All
// of these end before anything is built or timed.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

harness::Invocation benchRun(const harness::Fixture &fx, std::vector<std::string> args)
{
    harness::Invocation inv;
    inv.program = SOURCE_DIR "/bench/run";
    inv.args = std::move(args);
    inv.cwd = fx.root.string();
    inv.env = harness::environmentWith({"LC_ALL=C.UTF-8"});
    return inv;
}

std::string usage()
{
    const harness::Fixture fx;
    return harness::run(benchRun(fx, {"--help"})).out;
}

TEST(BenchRunHelp, GoesToStandardOutput)
{
    const harness::Fixture fx;
    const auto inv = benchRun(fx, {"--help"});
    const auto outcome = harness::run(inv);
    EXPECT_TRUE(harness::exitedWith(outcome, 0)) << harness::describeStatus(outcome);
    EXPECT_EQ(harness::escape(outcome.err), harness::escape(""));
    // The usage line first; the lines after it are prose.
    const std::string line = "usage: bench/run [--smoke] [--] [BUILD_DIR]\n";
    EXPECT_EQ(harness::escape(outcome.out.substr(0, line.size())), harness::escape(line))
        << "in\n"
        << outcome.out;
}

// Each row runs in a directory that holds "build", a build directory as far as
// bench/run looks before it builds (it has a CMakeCache.txt), and "plain",
// which has none.
struct Refusal {
    const char *name;
    std::vector<std::string> args;
    std::string message; // then the usage, when withUsage
    bool withUsage;
};

void PrintTo(const Refusal &r, std::ostream *os)
{
    *os << r.name;
}

const std::vector<Refusal> refusals = {
    {"unknown option", {"--bogus"}, "bench/run: unknown option: --bogus\n", true},
    {"empty build directory", {""}, "bench/run: the build directory named is empty\n", true},
    {"empty build directory after an option",
     {"--smoke", ""},
     "bench/run: the build directory named is empty\n",
     true},
    {"empty build directory after the end of options",
     {"--", ""},
     "bench/run: the build directory named is empty\n",
     true},
    {"two build directories",
     {"build", "plain"},
     "bench/run: one build directory only, not also plain\n",
     true},
    {"missing build directory",
     {"missing"},
     "bench/run: missing: no such build directory; cmake -S " SOURCE_DIR " -B missing makes one\n",
     false},
    {"a name after the end of options",
     {"--smoke", "--", "-x"},
     "bench/run: -x: no such build directory; cmake -S " SOURCE_DIR " -B -x makes one\n",
     false},
    {"no CMake cache", {"--", "plain"}, "bench/run: plain: not a CMake build directory\n", false},
};

class BenchRunRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(BenchRunRefuses, WithStatus2)
{
    const Refusal &r = GetParam();
    const harness::Fixture fx;
    fx.dir("build");
    fx.file("build/CMakeCache.txt", "");
    fx.dir("plain");
    const auto inv = benchRun(fx, r.args);
    const std::string err = r.message + (r.withUsage ? usage() : "");
    EXPECT_TRUE(harness::matches(harness::run(inv), {"", err, 2}, inv));
}

INSTANTIATE_TEST_SUITE_P(Arguments, BenchRunRefuses, testing::ValuesIn(refusals),
                         harness::CaseName{});

// A TMPDIR that cannot hold the working directory: bench/run passes on
// mktemp's own message, in mktemp's words, and names the step, before it
// builds anything; --smoke does not change the status.
struct NoWorkDir {
    const char *name;
    const char *tmpdir; // under the fixture
    bool asFile;
    std::vector<std::string> args;
};

void PrintTo(const NoWorkDir &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<NoWorkDir> noWorkDirs = {
    {"missing TMPDIR", "missing", false, {"build"}},
    {"missing TMPDIR, smoke", "missing", false, {"--smoke", "build"}},
    {"TMPDIR a regular file, smoke", "file", true, {"--smoke", "--", "build"}},
};

class BenchRunWorkDir : public testing::TestWithParam<NoWorkDir> {};

TEST_P(BenchRunWorkDir, FailsWithStatus3)
{
    const NoWorkDir &c = GetParam();
    const harness::Fixture fx;
    fx.dir("build");
    fx.file("build/CMakeCache.txt", "");
    if (c.asFile)
        fx.file(c.tmpdir, "");
    const std::string tmpdir = (fx.root / c.tmpdir).string();

    harness::Invocation mktemp;
    mktemp.program = "/bin/sh";
    mktemp.args = {"-c", "mktemp -d"};
    mktemp.env = harness::environmentWith({"LC_ALL=C.UTF-8", "TMPDIR=" + tmpdir});
    const std::string mktempSays = harness::run(mktemp).err;
    ASSERT_NE(mktempSays, "") << "mktemp -d made a directory in " << tmpdir;

    auto inv = benchRun(fx, c.args);
    inv.env = harness::environmentWith({"LC_ALL=C.UTF-8", "TMPDIR=" + tmpdir});
    const std::string err =
        mktempSays + "bench/run: cannot make a working directory in " + tmpdir + "\n";
    EXPECT_TRUE(harness::matches(harness::run(inv), {"", err, 3}, inv));
}

INSTANTIATE_TEST_SUITE_P(Setup, BenchRunWorkDir, testing::ValuesIn(noWorkDirs),
                         harness::CaseName{});

} // namespace
