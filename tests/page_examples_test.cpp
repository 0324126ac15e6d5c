// Every "$" example on the manual pages, run as the page shows it, and the
// README's, run as the README shows them.
//
// The examples are read from the pages' roff source, so that a page cannot
// drift from its programs and no formatter's layout comes between. An example
// is an .EX/.EE block whose first line begins with "$ ". Each "$ " line is a
// command; the lines after it, up to the next command or the end of the
// block, are what a terminal shows of it: standard output and standard error
// as one stream, each line ended by a newline. The commands of a block run in
// order in one shell, as typed at one prompt, in a fresh directory, with the
// built programs first on PATH and nothing on standard input; the last must
// exit 0. The README's are read from its Markdown, below, and run the same
// way, at a terminal.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Page {
    const char *name;
    const char *source;
};

void PrintTo(const Page &page, std::ostream *os)
{
    *os << page.name;
}

const std::vector<Page> pages = {
    {"DotWarden", SOURCE_DIR "/path-check/DotWarden.1"},
    {"WordEcho", SOURCE_DIR "/word-echo/WordEcho.1"},
    {"shellRun", SOURCE_DIR "/command-runner/shellRun.1"},
    {"consoletrio", SOURCE_DIR "/doc/consoletrio.7"},
};

// The escapes an example may hold, as the man(7) pages write them. Any other,
// or a request inside a block, fails the test rather than being guessed at.
const std::vector<std::pair<std::string, std::string>> escapes = {
    {"\\e", "\\"},  {"\\(rs", "\\"}, {"\\-", "-"},   {"\\(aq", "'"}, {"\\(dq", "\""},
    {"\\(ga", "`"}, {"\\(ti", "~"},  {"\\(ha", "^"}, {"\\&", ""},
};

// What stands in the way of reading a page, one line each.
using Problems = std::vector<std::string>;

void complain(Problems &problems, std::string where, const char *what, const std::string &line)
{
    where += ": ";
    where += what;
    where += ": ";
    where += line;
    problems.push_back(std::move(where));
}

std::string unescape(const std::string &line, const std::string &where, Problems &problems)
{
    std::string text;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != '\\') {
            text += line[i++];
            continue;
        }
        const auto known = std::find_if(escapes.begin(), escapes.end(), [&](const auto &e) {
            return line.compare(i, e.first.size(), e.first) == 0;
        });
        if (known == escapes.end()) {
            complain(problems, where, "an escape the test cannot read", line);
            return text;
        }
        text += known->second;
        i += known->first.size();
    }
    return text;
}

// One .EX block read as an example.
struct Example {
    std::string commands; // one a line, as the shell reads them
    std::string shows;    // every line after them
};

bool isCommand(const std::string &line)
{
    return line.rfind("$ ", 0) == 0;
}

// A page's source: its .EX blocks, and the lines outside them.
struct Source {
    std::vector<std::vector<std::string>> blocks;
    std::vector<std::string> outside;
};

Source sourceOf(const char *path, Problems &problems)
{
    Source source;
    std::ifstream file(path);
    if (!file)
        complain(problems, path, "cannot read", "");
    std::vector<std::string> *block = nullptr;
    for (std::string line; std::getline(file, line);) {
        if (line == ".EX")
            block = &source.blocks.emplace_back();
        else if (line == ".EE")
            block = nullptr;
        else
            (block != nullptr ? *block : source.outside).push_back(line);
    }
    return source;
}

std::vector<Example> examplesOf(const char *path, Problems &problems)
{
    const Source source = sourceOf(path, problems);
    for (const auto &line : source.outside)
        if (isCommand(line))
            complain(problems, path, "a command outside .EX", line);

    std::vector<Example> examples;
    for (const auto &block : source.blocks) {
        if (block.empty() || !isCommand(block.front()))
            continue;
        const std::string where = std::string(path) + ", \"" + block.front() + "\"";
        Example &example = examples.emplace_back();
        for (const auto &raw : block) {
            if (raw.rfind('.', 0) == 0 || raw.rfind('\'', 0) == 0) {
                complain(problems, where, "a request inside an example", raw);
                continue;
            }
            const std::string line = unescape(raw, where, problems);
            if (isCommand(line))
                example.commands += line.substr(2) + "\n";
            else
                example.shows += line + "\n";
        }
    }
    return examples;
}

// The README's examples, from its Markdown. A ```console block holds
// commands, each line that begins with "$ " the user's and "# " root's, and
// after each command the lines that it prints. The blocks run here are those
// that show what they print and need no root, the first screen's among them,
// which runs the programs by name, as installed: here the built programs
// come first on PATH, as for the pages. The others are left out:
// the blocks with a "#" line need root, to set the system up, install or
// remove; the "$" blocks that show nothing build the source tree or the
// package, install into or remove from the home directory or a staging
// tree, open a page in the pager or write the source package beside the
// tree, so that a test would build the project again, or write outside its
// own directory, to see nothing printed.
std::vector<Example> readmeExamples(Problems &problems)
{
    const char *path = SOURCE_DIR "/README.md";
    std::ifstream file(path);
    if (!file)
        complain(problems, path, "cannot read", "");
    std::vector<std::vector<std::string>> blocks;
    std::vector<std::string> *block = nullptr;
    for (std::string line; std::getline(file, line);) {
        if (block == nullptr && line == "```console")
            block = &blocks.emplace_back();
        else if (block != nullptr && line == "```")
            block = nullptr;
        else if (block != nullptr)
            block->push_back(line);
        else if (isCommand(line))
            complain(problems, path, "a command outside a console block", line);
    }

    const auto asRoot = [](const std::string &line) { return line.rfind("# ", 0) == 0; };
    std::vector<Example> examples;
    for (const auto &lines : blocks) {
        const std::string where =
            std::string(path) + ", the block of \"" + (lines.empty() ? "" : lines.front()) + "\"";
        const bool needsRoot = std::any_of(lines.begin(), lines.end(), asRoot);
        const bool shows = std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
            return !isCommand(line) && !asRoot(line);
        });
        if (needsRoot || !shows) {
            if (&lines == &blocks.front())
                complain(problems, where, "the first screen's examples are not run", "");
            continue;
        }
        if (!isCommand(lines.front()))
            complain(problems, where, "a block that does not begin with a command", lines.front());
        Example &example = examples.emplace_back();
        for (const auto &line : lines) {
            if (isCommand(line))
                example.commands += line.substr(2) + "\n";
            else
                example.shows += line + "\n";
        }
    }
    return examples;
}

// The block of a page that begins with the given line, as the shell reads it.
std::string blockStartingWith(const char *path, const std::string &first, Problems &problems)
{
    for (const auto &block : sourceOf(path, problems).blocks) {
        if (block.empty() || unescape(block.front(), path, problems) != first)
            continue;
        std::string text;
        for (const auto &line : block)
            text += unescape(line, path, problems) + "\n";
        return text;
    }
    complain(problems, path, "no block starts with", first);
    return "";
}

std::string programsPath()
{
    std::string path;
    for (const char *program : {DOTWARDEN, WORDECHO, SHELLRUN})
        path += fs::path(program).parent_path().string() + ":";
    return path + "/usr/local/bin:/usr/bin:/bin";
}

struct Shell {
    std::string program;
    std::string argv0;
};

// /bin/sh, as system() and a script run it, and the shells a user is likely
// to type an example into, where they are installed.
std::vector<Shell> shells()
{
    std::vector<Shell> found;
    for (const Shell &shell : std::vector<Shell>{{"/bin/sh", "sh"},
                                                 {"/bin/bash", "bash"},
                                                 {"/bin/dash", "dash"},
                                                 {"/bin/busybox", "sh"}})
        if (fs::exists(shell.program))
            found.push_back(shell);
    return found;
}

// What the shell says when the command search path holds no ls, called as
// system() calls it, with the arguments {"sh", "-c", "ls"} and nothing after.
harness::Outcome noLs(const std::string &shell)
{
    const harness::Fixture fx;
    harness::Invocation inv;
    inv.program = shell;
    inv.argv0 = "sh";
    inv.args = {"-c", "ls"};
    inv.cwd = fx.root.string();
    inv.env = harness::environmentWith({"PATH=" + fx.dir("nothing").string(), "LC_ALL=C.UTF-8"});
    return harness::run(inv);
}

// A page quotes the shell's message in the words of dash, Debian's /bin/sh.
// shellRun runs /bin/sh, so an example shows whatever /bin/sh says there.
const std::string dashNoLs = "sh: 1: ls: not found\n";

std::string inTheWords(const std::string &words, std::string shows)
{
    for (std::size_t at = 0; (at = shows.find(dashNoLs, at)) != std::string::npos;) {
        const bool wholeLine = at == 0 || shows[at - 1] == '\n';
        if (wholeLine)
            shows.replace(at, dashNoLs.size(), words);
        at += wholeLine ? words.size() : 1;
    }
    return shows;
}

std::string joined(const Problems &problems)
{
    std::string text;
    for (const auto &problem : problems)
        text += problem + "\n";
    return text;
}

// zsh, in its own mode rather than as sh, is a shell many users type at. It
// is needed neither to build nor to test, so without it its tests skip.
const Shell zsh = {"/bin/zsh", "zsh"};

// Where an example's shell writes: one file for both streams, as the pages'
// examples are read, or a terminal, as the README's show them.
enum class Screen { file, terminal };

void runEach(const std::vector<Example> &examples, const std::vector<Shell> &in, Screen screen)
{
    const std::string binShNoLs = noLs("/bin/sh").err;
    for (const Shell &shell : in) {
        for (const Example &example : examples) {
            SCOPED_TRACE(shell.program + " as " + shell.argv0);
            const harness::Fixture fx;
            harness::Invocation inv;
            inv.program = shell.program;
            inv.argv0 = shell.argv0;
            inv.args = {"-c", example.commands};
            inv.cwd = fx.root.string();
            inv.env = harness::environmentFor(shell.program,
                                              {"PATH=" + programsPath(), "LC_ALL=C.UTF-8"});
            inv.output.merged = true;
            inv.output.onTerminal = screen == Screen::terminal;
            // A terminal that reports no width leaves ls to COLUMNS, as an
            // unset one leaves it to its own 80.
            harness::unset(*inv.env, "COLUMNS");
            EXPECT_TRUE(harness::matches(harness::run(inv),
                                         {inTheWords(binShNoLs, example.shows), "", 0}, inv));
        }
    }
}

void runExamples(const Page &page, const std::vector<Shell> &in)
{
    Problems problems;
    const auto examples = examplesOf(page.source, problems);
    ASSERT_EQ(joined(problems), "");
    ASSERT_FALSE(examples.empty()) << "no \"$ \" example in " << page.source;
    runEach(examples, in, Screen::file);
}

void runReadmeExamples(const std::vector<Shell> &in)
{
    if (const auto why = harness::noTerminal(); !why.empty())
        GTEST_SKIP() << why;
    Problems problems;
    const auto examples = readmeExamples(problems);
    ASSERT_EQ(joined(problems), "");
    ASSERT_FALSE(examples.empty()) << "no example in the README to run";
    runEach(examples, in, Screen::terminal);
}

class PageExamples : public testing::TestWithParam<Page> {};

TEST_P(PageExamples, RunAsShown)
{
    runExamples(GetParam(), shells());
}

TEST_P(PageExamples, RunAsShownInZsh)
{
    if (!fs::exists(zsh.program))
        GTEST_SKIP() << "zsh is not installed";
    runExamples(GetParam(), {zsh});
}

INSTANTIATE_TEST_SUITE_P(Pages, PageExamples, testing::ValuesIn(pages), harness::CaseName{});

TEST(ReadmeExamples, RunAsShown)
{
    runReadmeExamples(shells());
}

TEST(ReadmeExamples, RunAsShownInZsh)
{
    if (!fs::exists(zsh.program))
        GTEST_SKIP() << "zsh is not installed";
    runReadmeExamples({zsh});
}

// The words the pages quote are dash's own, called as system() calls it.
TEST(PageShellWords, AreDashsOwn)
{
    if (!fs::exists("/bin/dash"))
        GTEST_SKIP() << "dash is not installed";
    const auto outcome = noLs("/bin/dash");
    EXPECT_EQ(harness::escape(outcome.out), harness::escape(""));
    EXPECT_EQ(harness::escape(outcome.err), harness::escape(dashNoLs));
    EXPECT_TRUE(harness::exitedWith(outcome, 127)) << harness::describeStatus(outcome);
}

// Runs the script with the arguments one and two in the fixture, whose bin
// holds the stand-in ls, interrupts its process group once the first round
// has listed, and checks what the run left.
void interruptTheFirstRound(const Shell &shell, const harness::Fixture &fx,
                            const std::string &script, const harness::Expected &expected)
{
    harness::Invocation inv;
    inv.program = shell.program;
    inv.argv0 = shell.argv0;
    inv.args = {"-c", script, "script", "one", "two"};
    inv.cwd = fx.root.string();
    inv.env = harness::environmentFor(
        shell.program,
        {"PATH=" + (fx.root / "bin").string() + ":" + programsPath(), "LC_ALL=C.UTF-8"});
    inv.process.ownGroup = true;
    inv.timeoutSeconds = 20;
    auto child = harness::start(inv);
    harness::awaitOutput(child, std::string("listing one\n").size());
    ASSERT_EQ(child.outSoFar, "listing one\n");
    kill(-child.pid, SIGINT);
    EXPECT_TRUE(harness::matches(harness::finish(child), expected, inv));
}

// The script in shellRun(1) that traps an interrupt: typed at the terminal
// while a listing runs, it reaches the whole foreground group, and the loop
// goes no further, in every shell.
void stopsAtTheFirstInterrupt(const std::vector<Shell> &in)
{
    Problems problems;
    const std::string script =
        blockStartingWith(SOURCE_DIR "/command-runner/shellRun.1", "trap 'exit 130' INT", problems);
    ASSERT_EQ(joined(problems), "");

    const harness::Fixture fx;
    fx.dir("bin");
    fx.file("bin/ls", "#!/bin/sh\nprintf 'listing %s\\n' \"${PWD##*/}\"\nexec sleep 60\n", 0755);
    fx.dir("one");
    fx.dir("two");
    for (const Shell &shell : in) {
        SCOPED_TRACE(shell.program + " as " + shell.argv0);
        interruptTheFirstRound(shell, fx, script, {"listing one\n", "", 130});
    }
}

TEST(ShellRunPageScript, StopsTheLoopAtTheFirstInterrupt)
{
    stopsAtTheFirstInterrupt(shells());
}

// shellRun(1) says that in dash, as in bash, a script whose trap for the
// interrupt does not exit runs the trap and goes on with the next round.
TEST(ShellRunPageTrap, ThatDoesNotExitLetsTheLoopGoOn)
{
    const harness::Fixture fx;
    fx.dir("bin");
    fx.file("bin/ls",
            "#!/bin/sh\nprintf 'listing %s\\n' \"${PWD##*/}\"\n"
            "case ${PWD##*/} in one) exec sleep 60 ;; esac\n",
            0755);
    fx.dir("one");
    fx.dir("two");
    const std::string script = "trap 'echo trapped' INT\n"
                               "for dir in \"$@\"; do\n"
                               "    (cd -- \"$dir\" && shellRun)\n"
                               "done\n";
    for (const char *shell : {"/bin/dash", "/bin/bash"}) {
        if (!fs::exists(shell))
            continue;
        SCOPED_TRACE(shell);
        interruptTheFirstRound({shell, ""}, fx, script,
                               {"listing one\ntrapped\nlisting two\n", "", 0});
    }
}

TEST(ShellRunPageScript, StopsTheLoopAtTheFirstInterruptInZsh)
{
    if (!fs::exists(zsh.program))
        GTEST_SKIP() << "zsh is not installed";
    stopsAtTheFirstInterrupt({zsh});
}

} // namespace
