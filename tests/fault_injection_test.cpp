// DotWarden and WordEcho under strace's fault injection: each system call the
// program makes once main has started fails in turn, and none costs a verdict.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/personality.h>

namespace {

const std::string warning = "Potential directory traversal attack!\n";
const std::string whitespace = " \t\n\v\f\r";

struct Program {
    const char *name; // cppcheck-suppress unusedStructMember ; names the rows
    std::string prompt;
    bool echoes; // WordEcho writes back its first word; DotWarden judges it
};

const Program dotWarden{"DotWarden", "Enter file path: ", false};
const Program wordEcho{"WordEcho", "Enter string: ", true};

struct Input {
    const char *name; // cppcheck-suppress unusedStructMember ; names the test
    std::string bytes;
};

// The marker across two reads: its first dot is the last byte of one block
// and its second the first of the next. WordEcho reads 4096 bytes at a time,
// DotWarden 65536, and the C++ library's file buffer, which they once read
// through, 8191.
std::string markerAcross(std::size_t block)
{
    return std::string(block - 1, 'a') + "../x\n";
}

const std::string longSafeWord = harness::repeat("a./", 50000);

const std::vector<Input> inputs = {
    {"empty", ""},
    {"a marker", "../x\n"},
    {"a long word with the marker last", longSafeWord + "../x\n"},
    {"the marker across 4096", markerAcross(4096)},
    {"the marker across 8191", markerAcross(8191)},
    {"the marker across 65536", markerAcross(65536)},
    // With no memory to grow past 65536 bytes, DotWarden judges the rest of
    // the word in windows of the room it has, each behind the last byte of
    // the one before: its second window ends at the marker's first dot.
    {"the marker across the second window of 65536", markerAcross(131071)},
    {"a long safe word", longSafeWord + "\n"},
    {"two words, the marker in the second", "safe ../x\n"},
    {"no final newline", "dir/../x"},
};

struct Row {
    std::string name;
    Program program;
    std::string path;
    std::string input;
    bool throughPipe; // or from a regular file
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// Each program as built, and its copy linked with the shared runtimes where
// the programs themselves are static.
std::vector<Row> rows()
{
    const std::string sharedDotWarden = SHARED_DOTWARDEN;
    const std::string sharedWordEcho = SHARED_WORDECHO;
    const bool copies = !sharedDotWarden.empty();
    const std::vector<std::pair<Program, std::vector<std::pair<std::string, std::string>>>> builds =
        {
            {dotWarden, {{copies ? "static" : "shared", DOTWARDEN}, {"shared", sharedDotWarden}}},
            {wordEcho, {{copies ? "static" : "shared", WORDECHO}, {"shared", sharedWordEcho}}},
        };
    std::vector<Row> all;
    for (const auto &[program, paths] : builds)
        for (const auto &[build, path] : paths)
            for (const Input &input : inputs)
                for (const bool throughPipe : {false, true})
                    if (!path.empty())
                        all.push_back({std::string(program.name) + " " + build + " " + input.name +
                                           (throughPipe ? " through a pipe" : ""),
                                       program, path, input.bytes, throughPipe});
    return all;
}

// One system call as strace shows it, with -xx: every byte of a string as
// \xHH, so that a string's end is its closing quote.
struct Call {
    std::string name;
    long long fd = -1; // the first argument, for reads and writes
    long long ret = 0; // -1 with errorName when it failed
    std::string errorName;
    bool injected = false;
    std::string bytes; // the strings among its arguments, one after another
};

struct Trace {
    std::vector<Call> calls;
    std::string ending; // "+++ exited with 0 +++", "+++ killed by SIGSEGV +++"
};

std::string decoded(const std::string &args)
{
    std::string bytes;
    bool quoted = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == '"')
            quoted = !quoted;
        else if (quoted && args.compare(i, 2, "\\x") == 0 && i + 3 < args.size()) {
            bytes += static_cast<char>(std::stoi(args.substr(i + 2, 2), nullptr, 16));
            i += 3;
        }
    }
    return bytes;
}

Call parsed(const std::string &line)
{
    Call call;
    const auto open = line.find('(');
    const auto equals = line.rfind(" = ");
    call.name = line.substr(0, open);
    if (open == std::string::npos || equals == std::string::npos)
        return call;
    const std::string args = line.substr(open + 1, equals - open - 1);
    call.fd = std::strtoll(args.c_str(), nullptr, 0);
    std::istringstream result(line.substr(equals + 3));
    std::string value;
    result >> value;
    call.ret = value == "?" ? -1 : std::strtoll(value.c_str(), nullptr, 0);
    if (call.ret == -1)
        result >> call.errorName;
    call.injected = line.find("(INJECTED)", equals) != std::string::npos;
    call.bytes = decoded(args);
    return call;
}

Trace readTrace(const std::filesystem::path &path)
{
    Trace trace;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("+++", 0) == 0)
            trace.ending = line;
        else if (line.rfind("---", 0) != 0)
            trace.calls.push_back(parsed(line));
    }
    return trace;
}

// The calls that make room for memory, that read and that write.
const std::set<std::string> allocating = {"brk", "mmap", "mmap2"};
const std::set<std::string> reading = {"read", "readv"};
const std::set<std::string> writing = {"write", "writev"};

// Where main starts: its first act is to ignore a signal, and neither the
// dynamic loader nor the C library's start does so.
std::size_t mainStart(const Trace &trace)
{
    std::size_t exec = 0;
    for (std::size_t i = 0; i < trace.calls.size(); ++i)
        if (trace.calls[i].name == "execve")
            exec = i;
    for (std::size_t i = exec; i < trace.calls.size(); ++i)
        if (trace.calls[i].name == "rt_sigaction")
            return i;
    return trace.calls.size();
}

// One rule for strace's -e inject=: which call of a name (its count from the
// exec, as strace counts) and what it returns in place of running.
struct Injection {
    std::string name;
    std::string when;
    std::string action;
};

struct Point {
    std::string label;
    std::vector<Injection> injections;
    bool beforeMain = false; // the first refusal comes before main starts
};

std::string ordinal(std::size_t n)
{
    return "#" + std::to_string(n);
}

// A refused brk does not return an error: the kernel leaves the break where
// it is and returns it, and the C library reads the refusal from that. So an
// injected brk returns the break as it stood, which is the same in every run
// because address randomisation is off.
std::string refusal(const std::string &name, unsigned long long breakAt)
{
    return name == "brk" ? "retval=" + std::to_string(breakAt) : "error=ENOMEM";
}

// A point for each error that the nth call of a name fails with.
void failEach(std::vector<Point> &all, const std::string &name, std::size_t n,
              const std::string &where, std::initializer_list<const char *> errors)
{
    std::transform(errors.begin(), errors.end(), std::back_inserter(all), [&](const char *error) {
        return Point{name + " " + ordinal(n) + where + ": " + error,
                     {{name, std::to_string(n), std::string("error=") + error}}};
    });
}

// Every point of a clean run: each allocating call from it on, before main
// as well, and in a window of three, each read of standard input and each
// write, after main. Refused before main, memory may be short for what the
// C++ runtime sets aside as it starts, such as what it throws with.
std::vector<Point> points(const Trace &clean)
{
    const std::size_t start = mainStart(clean);
    std::map<std::string, std::size_t> count;
    unsigned long long breakAt = 0;
    std::vector<Point> all;
    std::vector<Point> windows;
    for (std::size_t i = 0; i < clean.calls.size(); ++i) {
        const Call &call = clean.calls[i];
        const std::size_t n = ++count[call.name];
        if (allocating.count(call.name) != 0) {
            Point fromHere{
                "every allocation from " + call.name + " " + ordinal(n) + " on", {}, i < start};
            for (const std::string &name : allocating)
                fromHere.injections.push_back(
                    {"?" + name, std::to_string(count[name] + (name == call.name ? 0 : 1)) + "+",
                     refusal(name, breakAt)});
            all.push_back(fromHere);
        }
        if (i >= start && allocating.count(call.name) != 0) {
            windows.push_back({call.name + " " + ordinal(n) + " to " + ordinal(n + 2) + " refused",
                               {{call.name, std::to_string(n) + ".." + std::to_string(n + 2),
                                 refusal(call.name, breakAt)}}});
        }
        if (i >= start && reading.count(call.name) != 0 && call.fd == 0)
            failEach(all, call.name, n, " of fd 0", {"EIO", "ECONNRESET", "EAGAIN", "EINTR"});
        if (i >= start && writing.count(call.name) != 0)
            failEach(all, call.name, n, " to fd " + std::to_string(call.fd),
                     {"EAGAIN", "EIO", "ENOSPC", "EPIPE", "EFBIG"});
        if (call.name == "brk" && call.ret > 0)
            breakAt = static_cast<unsigned long long>(call.ret);
    }
    all.insert(all.end(), windows.begin(), windows.end());
    return all;
}

struct Traced {
    harness::Outcome outcome;
    Trace trace;
};

// strace says before it starts the program that a break address will not fit
// a 32-bit program's return value; the line is its own, on the stderr it
// shares with the program.
std::string withoutStraceNotes(std::string err)
{
    while (err.rfind("strace: ", 0) == 0 && err.find('\n') != std::string::npos)
        err.erase(0, err.find('\n') + 1);
    return err;
}

Traced traced(const Row &row, const std::filesystem::path &input,
              const std::filesystem::path &trace, const std::vector<Injection> &injections)
{
    harness::Invocation inv;
    inv.program = STRACE;
    inv.argv0 = "strace";
    inv.args = {"-o", trace.string(), "-xx", "-s", "256"};
    for (const Injection &injection : injections) {
        inv.args.emplace_back("-e");
        inv.args.push_back("inject=" + injection.name + ":" + injection.action +
                           ":when=" + injection.when);
    }
    inv.args.emplace_back("--");
    inv.args.push_back(row.path);
    // From a regular file each read returns a full block, so the blocks fall
    // where the input's marker straddles them, and every run takes the same
    // course up to its fault. DotWarden makes room for a file's word at once;
    // through a pipe its string grows as it reads, and the reads return what
    // the pipe holds at the time.
    if (row.throughPipe) {
        inv.input.bytes = row.input;
    } else {
        inv.input.source = harness::Source::file;
        inv.input.path = input.string();
    }
    inv.timeoutSeconds = 60;
    Traced run{harness::run(inv), readTrace(trace)};
    run.outcome.err = withoutStraceNotes(run.outcome.err);
    return run;
}

std::string firstWord(const std::string &bytes)
{
    const auto begin = bytes.find_first_not_of(whitespace);
    if (begin == std::string::npos)
        return "";
    return bytes.substr(begin, bytes.find_first_of(whitespace, begin) - begin);
}

// Whether a stream holds what it must, or what it must less the bytes of the
// one write that failed outright, which the program gives up.
bool holds(const std::string &actual, const std::string &expected, const std::string *lost)
{
    if (actual == expected)
        return true;
    if (lost == nullptr || actual.size() + lost->size() != expected.size())
        return false;
    for (std::size_t at = 0; at <= actual.size(); ++at)
        if (actual.substr(0, at) + *lost + actual.substr(at) == expected)
            return true;
    return false;
}

// A long input as its start and its end, where the marker may be.
std::string shown(const std::string &input)
{
    if (input.size() <= 80)
        return harness::escape(input);
    return harness::escape(input.substr(0, 40)) + " ... " +
           harness::escape(input.substr(input.size() - 40)) + " (" + std::to_string(input.size()) +
           " bytes)";
}

// What was wrong with a run, or empty.
//
// An injected call does not run, so a failed read takes no bytes. A read
// that fails with EIO or ECONNRESET ends the input; the verdict then covers
// exactly the bytes that the reads which succeeded returned, as the trace
// counts them, and a marker beyond them was never read. After any other
// fault the program reads on, and the verdict covers the first word of the
// whole input. A write that fails with an error other than EAGAIN is given up,
// and its bytes alone may be missing from its stream.
std::string wrongIn(const Row &row, const Traced &run)
{
    std::string wrong;
    if (!harness::exitedWith(run.outcome, 0) || run.trace.ending != "+++ exited with 0 +++")
        wrong += " " + harness::describeStatus(run.outcome) + ", trace ending \"" +
                 run.trace.ending + "\";";
    bool inputEnded = false;
    std::size_t delivered = 0;
    const std::string *lostOut = nullptr;
    const std::string *lostErr = nullptr;
    for (const Call &call : run.trace.calls) {
        if (reading.count(call.name) != 0 && call.fd == 0 && call.ret > 0)
            delivered += static_cast<std::size_t>(call.ret);
        if (!call.injected)
            continue;
        if (reading.count(call.name) != 0)
            inputEnded = inputEnded || call.errorName == "EIO" || call.errorName == "ECONNRESET";
        if (writing.count(call.name) != 0 && call.errorName != "EAGAIN")
            (call.fd == 1 ? lostOut : lostErr) = &call.bytes;
    }
    const std::string word = firstWord(inputEnded ? row.input.substr(0, delivered) : row.input);
    const std::string out = row.program.prompt + (row.program.echoes ? word.substr(0, 55) : "");
    const std::string err =
        !row.program.echoes && word.find("..") != std::string::npos ? warning : "";
    if (!holds(run.outcome.out, out, lostOut))
        wrong +=
            " stdout " + harness::escape(run.outcome.out) + ", not " + harness::escape(out) + ";";
    if (!holds(run.outcome.err, err, lostErr))
        wrong +=
            " stderr " + harness::escape(run.outcome.err) + ", not " + harness::escape(err) + ";";
    return wrong;
}

// Why strace cannot make this program's calls fail here, or empty: ptrace
// may be refused (a chroot or container that forbids it) or missing (an
// emulator such as qemu-user), and then strace stops at once and says why.
std::string noInjection(const std::string &program)
{
    harness::Invocation inv;
    inv.program = STRACE;
    inv.argv0 = "strace";
    inv.args = {"-o", "/dev/null", "-e", "inject=write:error=EIO:when=1+", "--", program};
    const harness::Outcome outcome = harness::run(inv);
    if (outcome.err.rfind("strace: ", 0) == 0)
        return "strace cannot trace here: " + outcome.err.substr(0, outcome.err.find('\n'));
    if (harness::exitedWith(outcome, 0) && !outcome.out.empty())
        return "strace runs the program, but a failed write still writes";
    return "";
}

class FaultInjection : public testing::TestWithParam<Row> {};

TEST_P(FaultInjection, CostsNoVerdictAtAnyPoint)
{
    const Row &row = GetParam();
#ifdef CONSOLETRIO_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime maps memory of its own and stops when refused";
#endif
    if (std::string(STRACE).empty())
        GTEST_SKIP() << "strace is not installed";
    const int persona = personality(0xffffffff);
    if (persona == -1 || personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE) == -1)
        GTEST_SKIP() << "address randomisation cannot be turned off, and a refused brk must "
                        "return the break as it stands";
    if (const std::string why = noInjection(row.path); !why.empty())
        GTEST_SKIP() << why;

    const harness::Fixture fx;
    const auto input = fx.file("input", row.input);
    const auto trace = fx.root / "trace";
    const Traced clean = traced(row, input, trace, {});
    ASSERT_LT(mainStart(clean.trace), clean.trace.calls.size())
        << "no start of main in the trace: the program ignores no signal";
    std::string failed = shown(row.input) + ":\n";
    std::size_t failures = 0;
    if (const std::string wrong = wrongIn(row, clean); !wrong.empty()) {
        failed += "  no fault:" + wrong + "\n";
        ++failures;
    }
    std::size_t faulted = 0;
    for (const Point &point : points(clean.trace)) {
        const Traced run = traced(row, input, trace, point.injections);
        // Refused memory before main may stop the dynamic loader or the C
        // library's start, and then the program's own code never runs.
        if (point.beforeMain && mainStart(run.trace) == run.trace.calls.size())
            continue;
        std::string wrong = wrongIn(row, run);
        // From a file the course up to the point is the clean run's, so its
        // call comes. Through a pipe the reads may split otherwise, and a
        // point past the run's last such call leaves a run without a fault.
        const bool came = std::any_of(run.trace.calls.begin(), run.trace.calls.end(),
                                      [](const Call &call) { return call.injected; });
        faulted += came ? 1 : 0;
        if (!came && !row.throughPipe)
            wrong += " the call never failed;";
        if (!wrong.empty()) {
            failed += "  " + point.label + ":" + wrong + "\n";
            ++failures;
        }
    }
    RecordProperty("points", static_cast<int>(faulted));
    RecordProperty("failed", static_cast<int>(failures));
    EXPECT_EQ(failures, 0U) << failures << " runs went wrong, of " << faulted
                            << " with a fault and one without, for the input " << failed;
}

INSTANTIATE_TEST_SUITE_P(Points, FaultInjection, testing::ValuesIn(rows()), harness::CaseName{});

} // namespace
