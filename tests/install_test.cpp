// What installing puts under a prefix, and the manual pages it installs.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(Install, PutsTheProgramsAndTheirPagesAndNothingElse)
{
    const harness::Fixture fx;
    const std::string prefix = fx.dir("prefix").string();
    harness::Invocation inv;
    inv.program = CMAKE_COMMAND;
    inv.args = {"--install", BUILD_DIR, "--prefix", prefix};
    inv.timeoutSeconds = 120;
    const auto outcome = harness::run(inv);
    ASSERT_TRUE(harness::exitedWith(outcome, 0)) << outcome.out << outcome.err;

    std::vector<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(prefix))
        if (!entry.is_directory())
            files.push_back(fs::relative(entry.path(), prefix).string());
    std::sort(files.begin(), files.end());
    const std::vector<std::string> expected = {
        "bin/DotWarden",
        "bin/WordEcho",
        "bin/shellRun",
        "share/man/man1/DotWarden.1",
        "share/man/man1/WordEcho.1",
        "share/man/man1/shellRun.1",
    };
    EXPECT_EQ(files, expected);
    for (const char *program : {"bin/DotWarden", "bin/WordEcho", "bin/shellRun"})
        EXPECT_EQ(fs::status(fs::path(prefix) / program).permissions() & fs::perms::others_exec,
                  fs::perms::others_exec)
            << program;
}

struct Page {
    const char *name;
    const char *source;
    std::vector<std::string> lines; // whole lines the rendered page must hold
};

void PrintTo(const Page &p, std::ostream *os)
{
    *os << p.name;
}

const std::vector<Page> pages = {
    {"DotWarden",
     SOURCE_DIR "/path-check/DotWarden.1",
     {"       DotWarden - warn when a file path holds two full stops in a row",
      "              Potential directory traversal attack!",
      "       Enter file path: Potential directory traversal attack!"}},
    {"WordEcho",
     SOURCE_DIR "/word-echo/WordEcho.1",
     {"       WordEcho - read one word and write it back unchanged", "       Enter string: hello"}},
    {"shellRun",
     SOURCE_DIR "/command-runner/shellRun.1",
     {"       shellRun - list the current directory by running ls through the shell"}},
};

class ManualPage : public testing::TestWithParam<Page> {};

TEST_P(ManualPage, RendersWithoutWarnings)
{
    if (std::string(MAN_COMMAND).empty())
        GTEST_SKIP() << "man is not installed";
    const Page &page = GetParam();
    harness::Invocation inv;
    inv.program = MAN_COMMAND;
    inv.args = {"--warnings", "-l", page.source};
    inv.env =
        harness::environmentWith({"MANWIDTH=80", "LC_ALL=C.UTF-8", "MANPAGER=cat", "PAGER=cat"});
    const auto outcome = harness::run(inv);
    EXPECT_TRUE(harness::exitedWith(outcome, 0)) << harness::describeStatus(outcome);
    EXPECT_EQ(harness::escape(outcome.err), harness::escape(""));

    std::vector<std::string> rendered;
    std::istringstream text(outcome.out);
    for (std::string line; std::getline(text, line);)
        rendered.push_back(line);
    for (const auto &line : page.lines)
        EXPECT_NE(std::find(rendered.begin(), rendered.end(), line), rendered.end())
            << "no line " << harness::escape(line) << " in\n"
            << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManualPage, testing::ValuesIn(pages), harness::CaseName{});

} // namespace
