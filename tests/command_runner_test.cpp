// shellRun, driven with stand-in and real ls commands in fixture directories.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using harness::Fixture;

harness::Invocation shellRun(const fs::path &cwd, const std::string &path)
{
    harness::Invocation inv;
    inv.program = SHELLRUN;
    inv.cwd = cwd.string();
    inv.env = harness::environmentWith({"PATH=" + path, "LC_ALL=C"});
    return inv;
}

// What the shell itself makes of "ls" in the same setting.
harness::Outcome shellLs(harness::Invocation inv)
{
    inv.program = "/bin/sh";
    inv.argv0 = "sh"; // as system names it
    inv.args = {"-c", "ls"};
    return harness::run(inv);
}

const std::string systemPath = "/usr/local/bin:/usr/bin:/bin";

// The command is exactly "ls": no arguments are passed on, and the command
// inherits the environment, the working directory and all three streams.
TEST(ShellRunCommand, IsPlainLsWithEverythingInherited)
{
    Fixture fx;
    fx.dir("bin");
    fx.file("bin/ls",
            "#!/bin/sh\n"
            "printf 'args=%s\\n' \"$#\"\n"
            "printf 'cwd=%s\\n' \"$(pwd)\"\n"
            "printf 'marker=%s\\n' \"$SHELLRUN_MARKER\"\n"
            "read -r line\n"
            "printf 'stdin=%s\\n' \"$line\"\n"
            "printf 'to stderr\\n' >&2\n"
            "exit 3\n",
            0755);
    const auto work = fx.dir("work dir");
    auto inv = shellRun(work, (fx.root / "bin").string() + ":" + systemPath);
    inv.env->push_back("SHELLRUN_MARKER=inherited value");
    inv.input.bytes = "typed line\n";
    const std::string listing =
        "args=0\ncwd=" + work.string() + "\nmarker=inherited value\nstdin=typed line\n";
    for (const auto &args : std::vector<std::vector<std::string>>{
             {}, {"-la"}, {"/etc", "; echo injected"}, {"$(echo x)", "*"}}) {
        inv.args = args;
        harness::expectApartAndMerged(inv, {listing, "to stderr\n"});
    }
}

// At a terminal that reports no width, COLUMNS reaches ls and sets the
// width of its columns, and one that is not a number draws ls's warning:
// shellRun writes what the shell's own "ls" writes there, and the width
// changes the listing, as the page says.
TEST(ShellRunListing, TakesItsWidthFromColumnsAtATerminalWithNone)
{
    if (const auto why = harness::noTerminal(); !why.empty())
        GTEST_SKIP() << why;
    Fixture fx;
    const auto work = fx.dir("work");
    for (const char *name : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"})
        fx.file(std::string("work/") + name, "");
    std::vector<harness::Outcome> references;
    for (const std::string columns : {"", "COLUMNS=20", "COLUMNS=wide"}) {
        auto inv = shellRun(work, systemPath);
        harness::unset(*inv.env, "COLUMNS");
        if (!columns.empty())
            inv.env->push_back(columns);
        inv.output.out = harness::Sink::terminal;
        references.push_back(shellLs(inv));
        EXPECT_TRUE(harness::matches(harness::run(inv),
                                     {references.back().out, references.back().err}, inv));
    }
    EXPECT_NE(references[0].out, references[1].out) << "COLUMNS=20 did not change the listing";
    EXPECT_NE(references[2].err, "") << "COLUMNS=wide drew no warning";
}

// The real ls lists the directory as the shell's own "ls" does.
TEST(ShellRunListing, MatchesTheShellsOwnLs)
{
    Fixture fx;
    const auto work = fx.dir("work");
    for (const char *name : {"b c", "a", "Z", ".hidden"})
        fx.file(std::string("work/") + name, "");
    fx.dir("work/sub");
    const auto inv = shellRun(work, systemPath);
    const auto reference = shellLs(inv);
    EXPECT_EQ(harness::escape(reference.out), harness::escape("Z\na\nb c\nsub\n"));
    harness::expectApartAndMerged(inv, {reference.out, reference.err});
}

TEST(ShellRunListing, EmptyDirectoryWritesNothing)
{
    Fixture fx;
    harness::expectApartAndMerged(shellRun(fx.dir("empty"), systemPath), {"", ""});
}

// ls's own complaint reaches stderr and shellRun still succeeds. Root reads
// every directory, so then the program runs as an unprivileged user.
TEST(ShellRunFailures, UnreadableDirectoryGivesLsMessage)
{
    Fixture fx;
    const auto locked = fx.dir("locked");
    fs::copy_file(SHELLRUN, fx.root / "shellRun");
    auto inv = shellRun(locked, systemPath);
    inv.program = (fx.root / "shellRun").string();
    if (geteuid() == 0)
        inv.process.user = 65534;
    fs::permissions(locked, fs::perms(0111));
    const auto reference = shellLs(inv);
    if (reference.err.rfind("harness: dropping privileges", 0) == 0)
        GTEST_SKIP() << "cannot run as an unprivileged user here: " << reference.err;
    EXPECT_EQ(harness::escape(reference.err),
              harness::escape("ls: cannot open directory '.': Permission denied\n"));
    harness::expectApartAndMerged(inv, {"", reference.err});
}

TEST(ShellRunFailures, NoLsOnTheSearchPathGivesTheShellsMessage)
{
    Fixture fx;
    const auto inv = shellRun(fx.dir("work"), fx.dir("nothing").string());
    const auto reference = shellLs(inv);
    EXPECT_EQ(reference.out, "");
    EXPECT_NE(reference.err, "") << "the shell said nothing about a missing ls";
    harness::expectApartAndMerged(inv, {"", reference.err});
}

// An interrupt or quit typed at the terminal reaches the whole foreground
// group: the command ends, shellRun waits it out and succeeds. The stand-in
// is perl, which Debian always has, so that no shell stands between the
// line it prints and its wait: bash ignores SIGQUIT until it execs.
struct Keystroke {
    const char *name; // cppcheck-suppress unusedStructMember ; names the case
    int sig;          // cppcheck-suppress unusedStructMember ; read through GetParam
};

class ShellRunSignals : public testing::TestWithParam<Keystroke> {};

TEST_P(ShellRunSignals, EndTheCommandOnly)
{
    Fixture fx;
    fx.dir("bin");
    fx.file("bin/ls", "#!/usr/bin/perl\n$| = 1;\nprint \"listing\\n\";\nsleep 60;\n", 0755);
    fx.file("bin/ignored", "#!/usr/bin/perl\nprint $SIG{QUIT} eq 'IGNORE' ? 'yes' : 'no';\n", 0755);
    auto inv = shellRun(fx.dir("work"), (fx.root / "bin").string() + ":" + systemPath);
    if (GetParam().sig == SIGQUIT) {
        // Such an emulator writes its own line to standard error for each
        // program that dies of a signal that dumps core.
        for (const char *program : {"/bin/sh", "/usr/bin/perl"})
            if (const std::string emulator = harness::interpreterOf(program); !emulator.empty())
                GTEST_SKIP() << "the kernel runs " << program << " through " << emulator
                             << ", an emulator, which says on standard error that the quit "
                                "dumped core";
        auto probe = inv;
        probe.program = "/bin/sh";
        probe.argv0 = "sh";
        probe.args = {"-c", "ignored"};
        if (harness::run(probe).out == "yes")
            GTEST_SKIP() << "/bin/sh -c hands its command SIGQUIT ignored (as busybox does), "
                            "so no quit reaches ls";
    }
    inv.process.ownGroup = true;
    inv.timeoutSeconds = 20;
    auto child = harness::start(inv);
    harness::awaitOutput(child, 8);
    ASSERT_EQ(child.outSoFar, "listing\n");
    kill(-child.pid, GetParam().sig);
    EXPECT_TRUE(harness::matches(harness::finish(child), {"listing\n", ""}, inv));
}

INSTANTIATE_TEST_SUITE_P(Keystrokes, ShellRunSignals,
                         testing::Values(Keystroke{"interrupt", SIGINT},
                                         Keystroke{"quit", SIGQUIT}),
                         harness::CaseName{});

// A reader that has gone away ends ls; shellRun says nothing and succeeds.
TEST(ShellRunFailures, ClosedPipeOnStandardOutput)
{
    Fixture fx;
    const auto work = fx.dir("many");
    for (int i = 0; i < 2000; ++i)
        fx.file("many/file" + std::to_string(i), "");
    auto inv = shellRun(work, systemPath);
    inv.output.out = harness::Sink::brokenPipe;
    EXPECT_TRUE(harness::matches(harness::run(inv), {"", ""}, inv));
}

// The same for the shell's complaint about a missing ls, on a standard error
// whose reader has gone.
TEST(ShellRunFailures, ClosedPipeOnStandardError)
{
    Fixture fx;
    auto inv = shellRun(fx.dir("work"), fx.dir("nothing").string());
    inv.output.err = harness::Sink::brokenPipe;
    EXPECT_TRUE(harness::matches(harness::run(inv), {"", ""}, inv));
}

// Under any limit on memory at which shellRun starts at all, it exits 0,
// never by a signal, and leaves what the shell's own "ls" leaves under the
// same limit: the listing, or the shell's or ls's complaint. Only below the
// limits at which there is room for system to start the shell at all does
// it end with nothing written; the listing here is never empty.
void expectAsTheShellsLsUnderEveryLimit(harness::Resource limit)
{
    Fixture fx;
    const auto work = fx.dir("work");
    for (const char *name : {"a", "b c"})
        fx.file(std::string("work/") + name, "");
    const auto inv = shellRun(work, systemPath);
    bool shellStarted = false;
    harness::expectUnderEveryLimit(inv, limit, [&](rlim_t value, const harness::Outcome &outcome) {
        shellStarted = shellStarted || !outcome.out.empty() || !outcome.err.empty();
        auto reference = inv;
        reference.limits[limit] = value;
        const auto shell = shellLs(reference);
        return harness::matches(
            outcome, shellStarted ? harness::Expected{shell.out, shell.err} : harness::Expected{},
            inv);
    });
}

TEST(ShellRunSqueeze, UnderEveryAddressSpaceLimit)
{
    expectAsTheShellsLsUnderEveryLimit(RLIMIT_AS);
}

TEST(ShellRunSqueeze, UnderEveryDataLimit)
{
    expectAsTheShellsLsUnderEveryLimit(RLIMIT_DATA);
}

} // namespace
