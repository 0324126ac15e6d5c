// Every signal that a terminal, a session or a parent sends, and whose
// default ends, stops or leaves be a process, sent to each program while it
// waits: to read, and to write to an output that stays full until then. The
// SIGNALS section of consoletrio(7) gives each program a table, in a
// subsection named for it, of what every signal does and with which status;
// the table is read from the page, so that the page cannot drift from the
// programs, and must name every signal swept here. A signal that stops the
// program is followed by SIGCONT; it, and one that does nothing, must leave
// the run as it is without a signal, to the byte. One that ends the program
// must end it by that signal, with the status the page gives, and leave what
// it had written when it began to wait.
#include "harness.hpp"
#include "sweep_programs.hpp"
#include "texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

// What a page's table says of a signal.
enum class Effect { ends, stops, continues, nothing };

struct Entry {
    Effect effect;
    int status;
};

const std::string page = SOURCE_DIR "/doc/consoletrio.7";

// The program's table in the page's SIGNALS section: the first tbl table of
// its subsection, ".SS NAME", of tab-separated rows, signal, effect and
// status, after a header row.
std::map<std::string, Entry> tableOf(const std::string &program, std::string &problem)
{
    std::ifstream in(page);
    std::map<std::string, Entry> table;
    bool inSignals = false;
    bool inSection = false;
    bool inTable = false;
    bool header = true;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0)
            inSignals = line == ".SH SIGNALS";
        if (line.rfind(".SH ", 0) == 0 || line.rfind(".SS ", 0) == 0)
            inSection = inSignals && line == ".SS " + program;
        if (!inSection)
            continue;
        if (line == ".TS") {
            inTable = true;
            continue;
        }
        if (line == ".TE")
            break;
        if (!inTable ||
            (!line.empty() && line.back() == '.' && line.find('\t') == std::string::npos))
            continue;
        std::istringstream cells(line);
        std::string name;
        std::string effect;
        std::string status;
        if (!std::getline(cells, name, '\t') || !std::getline(cells, effect, '\t') ||
            !std::getline(cells, status, '\t')) {
            problem += " a row that is not signal, effect and status: \"" + line + "\";";
            continue;
        }
        if (header) {
            header = false;
            continue;
        }
        Entry entry{Effect::nothing, 0};
        if (effect.rfind("ends it", 0) == 0)
            entry.effect = Effect::ends;
        else if (effect == "stops it")
            entry.effect = Effect::stops;
        else if (effect == "continues it")
            entry.effect = Effect::continues;
        else if (effect != "nothing")
            problem += " an effect this test does not know: \"" + effect + "\";";
        entry.status = std::stoi(status);
        table[name] = entry;
    }
    if (table.empty())
        problem += " no SIGNALS table under \".SS " + program + "\";";
    return table;
}

const std::map<std::string, int> numbers = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT},   {"SIGKILL", SIGKILL},
    {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGPIPE", SIGPIPE},   {"SIGALRM", SIGALRM},
    {"SIGTERM", SIGTERM}, {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ},   {"SIGIO", SIGIO},
    {"SIGSTOP", SIGSTOP}, {"SIGTSTP", SIGTSTP}, {"SIGTTIN", SIGTTIN},   {"SIGTTOU", SIGTTOU},
    {"SIGCONT", SIGCONT}, {"SIGURG", SIGURG},   {"SIGWINCH", SIGWINCH},
};

// A terminal, a session or a parent sends these, and by default each ends,
// stops or leaves be a process; SIGKILL, SIGSTOP, SIGPIPE, SIGXFSZ and
// SIGXCPU, which limits and other programs send, are swept too.
const std::vector<std::string> swept = {
    "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGTERM", "SIGALRM",  "SIGUSR1", "SIGUSR2",
    "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGCONT", "SIGWINCH", "SIGURG",  "SIGIO",
    "SIGKILL", "SIGSTOP", "SIGPIPE", "SIGXFSZ", "SIGXCPU",
};

// One way for a program to wait, and what it has written once it waits.
struct Wait {
    std::string name;
    harness::Invocation invocation;
    harness::Expected quiet; // without a signal
    std::string outBefore;   // of the program's own; for shellRun, its command's go on
    std::string errBefore;
    bool commandGoesOn = false;
};

const std::string warning = texts::warning;

harness::Invocation of(const std::string &path)
{
    harness::Invocation inv;
    inv.program = path;
    // The program leads a process group, whose parent is this test: a
    // group that no parent in its session outside it holds is orphaned,
    // and the kernel drops the stop signals of the terminal for it.
    inv.process.ownGroup = true;
    // SIGQUIT and SIGXCPU would dump core where the program runs.
    inv.limits[RLIMIT_CORE] = 0;
    inv.pause = std::chrono::milliseconds(50);
    return inv;
}

// Each way a reading program waits: to read the rest of a word that comes
// late on a pipe, and to write its prompt to a full pipe; DotWarden also to
// write its warning.
std::vector<Wait> readerWaits(const sweep::Program &program, const std::string &path)
{
    auto reading = of(path);
    reading.input.bytes = "ab";
    reading.input.late = "c../x\n";
    auto writingPrompt = of(path);
    writingPrompt.input.bytes = "../x\n";
    writingPrompt.output.out = harness::Sink::fullPipe;
    std::vector<Wait> waits = {
        {"to read", reading, sweep::expectedFor(program, "abc../x\n"), program.prompt, ""},
        {"to write its prompt", writingPrompt, sweep::expectedFor(program, "../x\n"), "", ""},
    };
    if (!program.echoes) {
        auto writingWarning = writingPrompt;
        writingWarning.output.out = harness::Sink::capture;
        writingWarning.output.err = harness::Sink::fullPipe;
        waits.push_back({"to write its warning", writingWarning,
                         sweep::expectedFor(program, "../x\n"), program.prompt, ""});
    }
    return waits;
}

// shellRun waits for ls, which waits to write its listing to a full pipe.
std::vector<Wait> runnerWaits(const std::string &path, const std::string &directory)
{
    auto listing = of(path);
    listing.cwd = directory;
    listing.output.out = harness::Sink::fullPipe;
    return {{"for its command", listing, {"listed\n", ""}, "", "", true}};
}

struct Row {
    std::string name;
    std::string program;
    std::string signal;
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<Row> rows()
{
    std::vector<Row> all;
    for (const char *program : {"DotWarden", "WordEcho", "shellRun"})
        std::transform(swept.begin(), swept.end(), std::back_inserter(all),
                       [program](const std::string &signal) {
                           return Row{std::string(program) + " " + signal, program, signal};
                       });
    return all;
}

// Each build of the program: as built, and its copy with the shared runtimes.
std::vector<std::string> buildsOf(const std::string &program)
{
    if (program == "DotWarden")
        return harness::builds(DOTWARDEN, SHARED_DOTWARDEN);
    if (program == "WordEcho")
        return harness::builds(WORDECHO, SHARED_WORDECHO);
    return harness::builds(SHELLRUN, SHARED_SHELLRUN);
}

// An emulator that runs the programs writes a line of its own for a signal
// that dumps core.
bool dumpsCore(int sig)
{
    return sig == SIGQUIT || sig == SIGXCPU || sig == SIGXFSZ;
}

class SignalSweep : public testing::TestWithParam<Row> {};

TEST_P(SignalSweep, DoesAsThePageSays)
{
    const Row &row = GetParam();
    std::string problem;
    const auto table = tableOf(row.program, problem);
    ASSERT_EQ(problem, "") << page << ":" << problem;
    const auto found = table.find(row.signal);
    ASSERT_NE(found, table.end()) << page << "'s SIGNALS table for " << row.program
                                  << " has no row for " << row.signal;
    const Entry entry = found->second;
    const int sig = numbers.at(row.signal);
#if !defined(__mips__)
    EXPECT_EQ(entry.status, entry.effect == Effect::ends ? 128 + sig : 0)
        << "the page's status for " << row.signal;
#endif
    const harness::Fixture fx;
    fx.file("listed", "");
    for (const std::string &path : buildsOf(row.program)) {
        if (const auto emulator = harness::interpreterOf(path); !emulator.empty() && dumpsCore(sig))
            GTEST_SKIP() << emulator << " runs the program and writes a line of its own when "
                         << row.signal << " ends it";
        const sweep::Program &reader =
            row.program == "DotWarden" ? sweep::dotWarden : sweep::wordEcho;
        const auto waits = row.program == "shellRun" ? runnerWaits(path, fx.root.string())
                                                     : readerWaits(reader, path);
        for (const Wait &wait : waits) {
            ASSERT_TRUE(
                harness::matches(harness::run(wait.invocation), wait.quiet, wait.invocation))
                << "without a signal";
            harness::Expected expected = wait.quiet;
            auto inv = wait.invocation;
            std::vector<int> &sent =
                inv.input.late.empty() ? inv.output.signalsInWrite : inv.input.signalsInPause;
            sent = {sig};
            if (entry.effect == Effect::stops)
                sent.push_back(SIGCONT);
            if (entry.effect == Effect::ends) {
                if (!wait.commandGoesOn)
                    expected = {wait.outBefore, wait.errBefore};
                expected.signal = sig;
            }
            EXPECT_TRUE(harness::matches(harness::run(inv), expected, inv))
                << row.signal << " as " << path << " waits " << wait.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalSweep, testing::ValuesIn(rows()), harness::CaseName{});

Entry entryFor(const std::string &program, const std::string &signal)
{
    std::string problem;
    const auto table = tableOf(program, problem);
    const auto found = table.find(signal);
    EXPECT_EQ(problem, "") << page << ":" << problem;
    EXPECT_NE(found, table.end()) << page << " says nothing of " << signal << " for " << program;
    return found == table.end() ? Entry{Effect::nothing, 0} : found->second;
}

// The hang-up of the controlling terminal, as when the connection of
// `ssh -t host WordEcho` drops and the program leads the terminal's session,
// sends it SIGHUP, which ends it as the page's table says. The kernel also
// ends the read as the terminal's other side closes, a moment before it
// sends the signal, so WordEcho may echo the word typed so far first, and a
// run may even end in that moment, as it ends with SIGHUP ignored. Started
// so, as after the shell's `trap '' HUP`, the program keeps it ignored: the
// hang-up ends the input, and the run goes on to its end.
TEST(HangUp, OfTheControllingTerminalDoesAsThePageSays)
{
    if (const auto why = harness::noTerminal(); !why.empty())
        GTEST_SKIP() << why;
    struct Reader {
        const char *name;
        std::string typed;
        std::vector<std::string> outsWhenEnded;
        harness::Expected ignored;
    };
    const std::string &dotWarden = sweep::dotWarden.prompt;
    const std::string &wordEcho = sweep::wordEcho.prompt;
    const std::vector<Reader> readers = {
        {"DotWarden", "safe", {dotWarden}, {dotWarden, ""}},
        {"WordEcho", "hel", {wordEcho, wordEcho + "hel"}, {wordEcho + "hel", ""}},
    };
    for (const Reader &reader : readers) {
        const Entry entry = entryFor(reader.name, "SIGHUP");
        ASSERT_EQ(entry.effect, Effect::ends) << reader.name << "'s page";
        for (const std::string &path : buildsOf(reader.name)) {
            auto inv = of(path);
            inv.process.ownGroup = false;
            inv.process.leadsSession = true;
            inv.input.source = harness::Source::terminal;
            inv.input.bytes = reader.typed;
            const harness::Outcome ended = harness::run(inv);
            const auto &outs = reader.outsWhenEnded;
            const bool byTheSignal = harness::endedBy(ended, SIGHUP) &&
                                     std::find(outs.begin(), outs.end(), ended.out) != outs.end() &&
                                     ended.err.empty();
            EXPECT_TRUE(byTheSignal || harness::matches(ended, reader.ignored, inv))
                << harness::describe(inv) << ": " << harness::describeStatus(ended) << ", stdout "
                << harness::escape(ended.out) << ", stderr " << harness::escape(ended.err);
            RecordProperty(std::string(reader.name) + (byTheSignal ? " by SIGHUP" : " first"),
                           path);
            inv.process.ignoring = {SIGHUP};
            EXPECT_TRUE(harness::matches(harness::run(inv), reader.ignored, inv))
                << "with SIGHUP ignored";
        }
    }
}

// The tables say that SIGTSTP, SIGTTIN and SIGTTOU stop a program, as they
// stop a shell's job, which the sweep runs it as. Leading a session of its
// own, as under setsid(1), the program's process group has no parent in its
// session outside it, so it is orphaned, and the page says that the kernel
// drops these signals then: sent while the program waits to read a line not
// yet typed, each leaves the run as it is without a signal. Were it stopped,
// it would never read the line, and the run would not end. The program
// starts with SIGHUP ignored, as after `trap '' HUP`, since the test's end
// of the typed input is the terminal's hang-up.
TEST(OrphanedGroup, TheStopSignalsOfATerminalDoNothing)
{
    if (const auto why = harness::noTerminal(); !why.empty())
        GTEST_SKIP() << why;
    const std::string typed = "../x\n";
    for (const sweep::Program *program : {&sweep::dotWarden, &sweep::wordEcho}) {
        for (const char *signal : {"SIGTSTP", "SIGTTIN", "SIGTTOU"}) {
            ASSERT_EQ(entryFor(program->name, signal).effect, Effect::stops)
                << program->name << ", " << signal;
            for (const std::string &path : buildsOf(program->name)) {
                auto inv = of(path);
                inv.process.ownGroup = false;
                inv.process.leadsSession = true;
                inv.process.ignoring = {SIGHUP};
                inv.input.source = harness::Source::terminal;
                inv.input.bytes = typed;
                inv.timeoutSeconds = 20;
                auto child = harness::start(inv);
                harness::awaitOutput(child, program->prompt.size());
                ASSERT_EQ(kill(child.pid, numbers.at(signal)), 0);
                EXPECT_TRUE(harness::matches(harness::finish(child),
                                             sweep::expectedFor(*program, typed), inv))
                    << signal << " as " << path << " waits to read";
            }
        }
    }
}

// Under the real-time policy, a limit of no time to run without blocking
// (RLIMIT_RTTIME, ulimit -R) kills the program at the first clock tick that
// it runs through, by SIGKILL, the hard limit's signal, which the page says
// ends it: DotWarden reads a word of 1 GiB from a sparse file, which takes
// many ticks, and is killed after its prompt or before it.
TEST(RealTimeLimit, EndsTheRunAsThePageSays)
{
    if (const auto why = harness::noRealTime(); !why.empty())
        GTEST_SKIP() << why;
    const Entry entry = entryFor("DotWarden", "SIGKILL");
    ASSERT_EQ(entry.effect, Effect::ends);
    const harness::Fixture fx;
    const auto word = fx.file("word", "");
    std::filesystem::resize_file(word, std::uintmax_t{1} << 30);
    for (const std::string &path : buildsOf("DotWarden")) {
        auto inv = of(path);
        inv.process.realTime = true;
        inv.limits[RLIMIT_RTTIME] = 0;
        inv.input.source = harness::Source::file;
        inv.input.path = word.string();
        const harness::Outcome outcome = harness::run(inv);
        EXPECT_TRUE(harness::endedBy(outcome, SIGKILL))
            << path << ": " << harness::describeStatus(outcome);
        EXPECT_TRUE(outcome.out.empty() || outcome.out == sweep::dotWarden.prompt)
            << harness::escape(outcome.out);
        EXPECT_EQ(harness::escape(outcome.err), harness::escape(""));
    }
}

} // namespace
