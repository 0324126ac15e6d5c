// DotWarden and WordEcho under strace's fault injection: every system call
// that the program's own traces show once main has started answers in turn
// with each error its manual page names and EINTR, reads and writes also
// with short counts and 0, and every allocation is refused from each point
// on; no answer costs a verdict, and no wait that fails costs processor time.
#include "harness.hpp"
#include "spin.hpp"
#include "sweep_programs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

using namespace std::chrono_literals;

using sweep::Program;

// The errors that each call's page in the Linux manual names, by the call's
// name as strace gives it; EINTR is tried for every call besides. A read
// from a socket also fails as its connection does, ECONNRESET for one that
// is reset. The page's ENOTSUP is EOPNOTSUPP on Linux, the name strace
// knows. A refused brk answers as the kernel does (see `refusal`), and a
// call that does not return is never answered.
using Errors = std::vector<const char *>;
const Errors readErrors = {"EAGAIN", "EBADF", "EFAULT", "EINVAL", "EIO", "EISDIR", "ECONNRESET"};
const Errors writeErrors = {"EAGAIN", "EBADF", "EDESTADDRREQ", "EDQUOT", "EFAULT", "EFBIG",
                            "EINVAL", "EIO",   "ENOSPC",       "EPERM",  "EPIPE"};
const Errors pollErrors = {"EFAULT", "EINVAL", "ENOMEM"};
const Errors sleepErrors = {"EFAULT", "EINVAL", "EOPNOTSUPP"};
const Errors seekErrors = {"EBADF", "EINVAL", "ENXIO", "EOVERFLOW", "ESPIPE"};
const Errors preadErrors = {"EAGAIN", "EBADF", "EFAULT",    "EINVAL", "EIO",
                            "EISDIR", "ENXIO", "EOVERFLOW", "ESPIPE"};
const Errors fcntlErrors = {"EACCES", "EAGAIN", "EBADF", "EFAULT", "EINVAL", "EPERM"};
const Errors statErrors = {"EACCES",       "EBADF",  "EFAULT", "EINVAL",  "ELOOP",
                           "ENAMETOOLONG", "ENOENT", "ENOMEM", "ENOTDIR", "EOVERFLOW"};
const Errors mapErrors = {"EACCES", "EAGAIN", "EBADF",     "EEXIST", "EINVAL", "ENFILE",
                          "ENODEV", "ENOMEM", "EOVERFLOW", "EPERM",  "ETXTBSY"};
const std::map<std::string, Errors> manualErrors = {
    {"read", readErrors},
    {"readv", readErrors},
    {"write", writeErrors},
    {"writev", writeErrors},
    {"poll", pollErrors},
    {"ppoll", pollErrors},
    {"ppoll_time64", pollErrors},
    {"nanosleep", {"EFAULT", "EINVAL"}},
    {"clock_nanosleep", sleepErrors},
    {"clock_nanosleep_time64", sleepErrors},
    {"pread64", preadErrors},
    {"fcntl", fcntlErrors},
    {"fcntl64", fcntlErrors},
    {"lseek", seekErrors},
    {"_llseek", seekErrors},
    {"rt_sigaction", {"EFAULT", "EINVAL"}},
    {"fstat", statErrors},
    {"fstat64", statErrors},
    {"newfstatat", statErrors},
    {"statx", statErrors},
    {"mmap", mapErrors},
    {"mmap2", mapErrors},
    {"munmap", {"EINVAL", "ENOMEM"}},
    {"mprotect", {"EACCES", "EINVAL", "ENOMEM"}},
    {"brk", {}},
    {"exit_group", {}},
    {"exit", {}},
};

// What a call that the table does not know fails with, such as one that a
// later release makes: the errors that the manual gives most calls.
const Errors fallbackErrors = {"EACCES", "EAGAIN", "EBADF",  "EFAULT", "EINVAL",
                               "EIO",    "ENOMEM", "ENOSPC", "EPERM"};

// The calls that make room for memory, that read, that write and that wait.
const std::set<std::string> allocating = {"brk", "mmap", "mmap2"};
const std::set<std::string> reading = {"read", "readv", "pread64"};
const std::set<std::string> writing = {"write", "writev"};
const std::set<std::string> waiting = {"poll", "ppoll", "ppoll_time64"};
const std::set<std::string> unanswered = {"exit_group", "exit"};
const std::set<std::string> seeks = {"lseek", "_llseek"};

// The marker across two reads: its first dot is the last byte of one read
// and its second the first of the next. From a file, both programs read 8192
// bytes at a time; across 55, the marker lies where WordEcho's word is full.
std::string markerAcross(std::size_t read)
{
    return std::string(read - 1, 'a') + "../x\n";
}

const std::string longSafeWord = harness::repeat("a./", 50000);

struct Input {
    const char *name; // cppcheck-suppress unusedStructMember ; names the test
    std::string bytes;
};

const std::vector<Input> inputs = {
    {"empty", ""},
    {"a marker", "../x\n"},
    {"a long word with the marker last", longSafeWord + "../x\n"},
    {"the marker across 55", markerAcross(55)},
    {"whitespace filling the first 55", std::string(55, ' ') + "../x\n"},
    {"the marker across 8192", markerAcross(8192)},
    {"the marker across 16384", markerAcross(16384)},
    {"a long safe word", longSafeWord + "\n"},
    {"two words, the marker in the second", "safe ../x\n"},
    {"no final newline", "dir/../x"},
};

// How the input comes. From a regular file each read returns a full block,
// so the blocks fall where the input's marker straddles them, and every run
// takes the same course up to its fault; through a pipe the reads return
// what the pipe holds at the time. A non-blocking pipe with a pause makes
// the program wait for input, and a full non-blocking output makes it wait
// to write. A file open for direct I/O, read from the middle of its first
// block where an earlier reader left it, is read from that block's start,
// and both outputs are such files too, which take the text only with the
// flag set aside.
enum class Way { file, pipe, pause, fullOutput, direct };

// What an earlier reader of the direct file took, which holds the marker,
// so that a program that read it again would show it.
const std::string readBefore = "../";

struct Row {
    std::string name;
    Program program;
    std::string path;
    std::string input;
    std::string lateInput;
    Way way;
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
            {sweep::dotWarden,
             {{copies ? "static" : "shared", DOTWARDEN}, {"shared", sharedDotWarden}}},
            {sweep::wordEcho,
             {{copies ? "static" : "shared", WORDECHO}, {"shared", sharedWordEcho}}},
        };
    std::vector<Row> all;
    for (const auto &[program, paths] : builds)
        for (const auto &[build, path] : paths) {
            if (path.empty())
                continue;
            const std::string prefix = std::string(program.name) + " " + build + " ";
            for (const Input &input : inputs) {
                all.push_back({prefix + input.name, program, path, input.bytes, "", Way::file});
                all.push_back({prefix + input.name + " through a pipe", program, path, input.bytes,
                               "", Way::pipe});
                all.push_back({prefix + input.name + " in files open for direct I/O", program, path,
                               input.bytes, "", Way::direct});
            }
            all.push_back({prefix + "a marker after a pause on a non-blocking pipe", program, path,
                           "abc.", "./x\n", Way::pause});
            all.push_back({prefix + "a marker into a full non-blocking output", program, path,
                           "abc../x\n", "", Way::fullOutput});
        }
    return all;
}

// One system call as strace shows it, with -xx: every byte of a string as
// \xHH, so that a string's end is its closing quote.
struct Call {
    std::string name;
    long long fd = -1;    // the first argument, for reads and writes
    long long count = -1; // the last, for reads and writes
    long long ret = 0;    // -1 with errorName when it failed
    std::string errorName;
    bool injected = false;
    std::string bytes; // the strings among its arguments, one after another
    std::vector<std::string> arguments;
};

// The nth argument of a call, from 0; the count of a pread is its third and
// its offset the last.
long long argument(const Call &call, std::size_t n)
{
    return n < call.arguments.size() ? std::strtoll(call.arguments[n].c_str(), nullptr, 0) : -1;
}

struct Trace {
    std::vector<Call> calls;
    std::string ending; // "+++ exited with 0 +++", "+++ killed by SIGSEGV +++"
};

int hexDigit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

std::string decoded(const std::string &args)
{
    std::string bytes;
    bool quoted = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == '"')
            quoted = !quoted;
        else if (quoted && args.compare(i, 2, "\\x") == 0 && i + 3 < args.size()) {
            bytes += static_cast<char>(hexDigit(args[i + 2]) * 16 + hexDigit(args[i + 3]));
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
    const std::string args = line.substr(open + 1, line.rfind(')', equals) - open - 1);
    call.fd = std::strtoll(args.c_str(), nullptr, 0);
    const auto last = args.rfind(", ");
    if (last != std::string::npos)
        call.count = std::strtoll(args.c_str() + last + 2, nullptr, 0);
    std::istringstream result(line.substr(equals + 3));
    std::string value;
    result >> value;
    call.ret = value == "?" ? -1 : std::strtoll(value.c_str(), nullptr, 0);
    if (call.ret == -1)
        result >> call.errorName;
    call.injected = line.find("(INJECTED)", equals) != std::string::npos;
    call.bytes = decoded(args);
    // With -xx a string holds no comma of its own, so the arguments part at
    // each comma and blank.
    for (std::size_t from = 0; from <= args.size();) {
        const auto comma = std::min(args.find(", ", from), args.size());
        call.arguments.push_back(args.substr(from, comma - from));
        from = comma + 2;
    }
    if (call.name == "pread64")
        call.count = argument(call, 2);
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

// An answer to one call: what it returns, and whether every call of its name
// from it on answers so. A wait that fails once shows nothing; one that
// cannot wait, as poll under a limit of no open files, fails every time. A
// write that takes nothing is answered so from then on, as one that makes no
// progress would be.
struct Answer {
    std::string label;
    std::string action;
    bool fromHere;
};

std::vector<Answer> answers(const Call &call, unsigned long long breakAt)
{
    if (call.name == "brk")
        return {{"refused", refusal("brk", breakAt), false}};
    if (unanswered.count(call.name) != 0)
        return {};
    const auto known = manualErrors.find(call.name);
    Errors errors = known != manualErrors.end() ? known->second : fallbackErrors;
    errors.push_back("EINTR");
    const bool waits = waiting.count(call.name) != 0;
    std::vector<Answer> all;
    std::transform(errors.begin(), errors.end(), std::back_inserter(all), [&](const char *error) {
        return Answer{std::string(error) + (waits ? " from then on" : ""),
                      std::string("error=") + error, waits};
    });
    const bool reads = reading.count(call.name) != 0;
    const bool writes = writing.count(call.name) != 0;
    if ((reads || writes) && call.count > 0) {
        all.push_back({writes ? "0 from then on" : "0", "retval=0", writes});
        const std::set<long long> counts = {1, call.count - 1};
        for (const long long count : counts)
            if (count > 0 && count < call.count)
                all.push_back({std::to_string(count) + " of " + std::to_string(call.count),
                               "retval=" + std::to_string(count), false});
    }
    return all;
}

// The points for each call after main that is named in `names`, or for every
// one when `names` is empty, each with the injections of `base` too.
void answerEach(std::vector<Point> &all, const Trace &trace, const std::set<std::string> &names,
                const Point &base)
{
    const std::size_t start = mainStart(trace);
    std::map<std::string, std::size_t> count;
    unsigned long long breakAt = 0;
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        const Call &call = trace.calls[i];
        const std::size_t n = ++count[call.name];
        if (i >= start && (names.empty() || names.count(call.name) != 0)) {
            const bool io = reading.count(call.name) != 0 || writing.count(call.name) != 0;
            const std::string where = io ? " of fd " + std::to_string(call.fd) : "";
            for (const Answer &answer : answers(call, breakAt)) {
                Point point = base;
                point.label += (base.label.empty() ? "" : ", then ") + call.name + " " +
                               ordinal(n) + where + ": " + answer.label;
                point.injections.push_back(
                    {call.name, std::to_string(n) + (answer.fromHere ? "+" : ""), answer.action});
                all.push_back(point);
            }
        }
        if (call.name == "brk" && call.ret > 0)
            breakAt = static_cast<unsigned long long>(call.ret);
    }
}

// Every allocation refused from each allocating call on, before main as
// well, and in a window of three after main. Refused before main, memory
// may be short for what the C library and the C++ runtime set up as they
// start.
std::vector<Point> allocationPoints(const Trace &clean)
{
    const std::size_t start = mainStart(clean);
    std::map<std::string, std::size_t> count;
    unsigned long long breakAt = 0;
    std::vector<Point> all;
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
            if (i >= start)
                all.push_back({call.name + " " + ordinal(n) + " to " + ordinal(n + 2) + " refused",
                               {{call.name, std::to_string(n) + ".." + std::to_string(n + 2),
                                 refusal(call.name, breakAt)}}});
        }
        if (call.name == "brk" && call.ret > 0)
            breakAt = static_cast<unsigned long long>(call.ret);
    }
    return all;
}

std::set<std::string> namesAfterMain(const Trace &trace)
{
    std::set<std::string> names;
    for (std::size_t i = mainStart(trace); i < trace.calls.size(); ++i)
        names.insert(trace.calls[i].name);
    return names;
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

// Long enough to tell a wait that spins through it from one that sleeps,
// where a run costs little; where it costs more, the wait is longer, as
// spin::pauseFor says.
constexpr auto leastPause = 100ms;

harness::Invocation tracedRun(const Row &row, const std::filesystem::path &input,
                              const std::filesystem::path &trace,
                              const std::vector<Injection> &injections,
                              std::chrono::milliseconds pause)
{
    harness::Invocation inv;
    inv.program = STRACE;
    inv.argv0 = "strace";
    // Every byte a read returns is shown, DotWarden's 8192 too.
    inv.args = {"-o", trace.string(), "-xx", "-s", "8192"};
    for (const Injection &injection : injections) {
        inv.args.emplace_back("-e");
        inv.args.push_back("inject=" + injection.name + ":" + injection.action +
                           ":when=" + injection.when);
    }
    inv.args.emplace_back("--");
    inv.args.push_back(row.path);
    if (row.way == Way::file || row.way == Way::fullOutput || row.way == Way::direct) {
        inv.input.source = harness::Source::file;
        inv.input.path = input.string();
    } else {
        inv.input.bytes = row.input;
    }
    if (row.way == Way::pause) {
        inv.input.source = harness::Source::nonBlockingPipe;
        inv.input.late = row.lateInput;
    }
    if (row.way == Way::fullOutput)
        inv.output.out = inv.output.err = harness::Sink::fullNonBlocking;
    if (row.way == Way::direct) {
        inv.input.flags = inv.output.outFlags = inv.output.errFlags = O_DIRECT;
        inv.input.from = readBefore.size();
        inv.output.out = inv.output.err = harness::Sink::file;
    }
    inv.pause = pause;
    // A program that loops is ended with strace, which would leave it be.
    inv.process.ownGroup = true;
    inv.timeoutSeconds =
        10 + static_cast<int>(std::chrono::ceil<std::chrono::seconds>(pause).count());
    return inv;
}

Traced traced(const Row &row, const std::filesystem::path &input,
              const std::filesystem::path &trace, const std::vector<Injection> &injections,
              std::chrono::milliseconds pause)
{
    std::filesystem::remove(trace);
    Traced run{harness::run(tracedRun(row, input, trace, injections, pause)), readTrace(trace)};
    run.outcome.err = withoutStraceNotes(run.outcome.err);
    return run;
}

// The processor time of a run, under strace as the row runs the program.
std::chrono::microseconds timeOf(const harness::Invocation &inv)
{
    return harness::processorTime(harness::run(inv));
}

// A long string as its start and its end, where the marker may be.
std::string shown(const std::string &bytes)
{
    if (bytes.size() <= 80)
        return harness::escape(bytes);
    return harness::escape(bytes.substr(0, 40)) + " ... " +
           harness::escape(bytes.substr(bytes.size() - 40)) + " (" + std::to_string(bytes.size()) +
           " bytes)";
}

// Where a seek left the offset: lseek returns it, and _llseek, which 32-bit
// systems call, gives it in brackets as its third argument.
long long offsetAfter(const Call &call)
{
    if (call.name == "lseek")
        return call.ret;
    const std::string given = call.arguments.size() > 2 ? call.arguments[2] : "";
    return given.rfind('[', 0) == 0 ? std::strtoll(given.c_str() + 1, nullptr, 0) : -1;
}

bool retried(const std::string &error)
{
    return error == "EAGAIN" || error == "EINTR";
}

// Whether a write that failed, or took nothing, is made again: the next
// write to its descriptor carries the same bytes.
bool madeAgain(const std::vector<Call> &calls, std::size_t i)
{
    for (std::size_t next = i + 1; next < calls.size(); ++next)
        if (writing.count(calls[next].name) != 0 && calls[next].fd == calls[i].fd)
            return calls[next].bytes == calls[i].bytes;
    return false;
}

// What was wrong with a run, or empty.
//
// An injected call does not run. What the program read is what the reads
// returned, as the trace shows them: an injected count is of the bytes that
// were in the buffer already. A read that direct I/O refuses (EINVAL) is made
// again from the start of the block that holds the offset, which the
// program asks first: of what that returns, the bytes before the offset were
// read before, and the rest counts once the offset is moved past it. A read
// that fails otherwise, other than for EAGAIN or EINTR, or returns 0 ends
// the input, and none may follow it, and so does a read from a block's start
// that returns nothing past the offset, or whose offset cannot be asked or
// moved; one that fails for EAGAIN or EINTR does not, and another must
// follow it. The verdict or echo is of the first word of what was read.
// What the program meant to write is, write by write, what each took, and
// all of a write that failed or took nothing and was not made again, which
// the program gives up; that must be what it has to write, and what reached
// each stream is what the writes took. The open files' flags must be left
// as given, unless an injected fcntl failed, which may be the one that sets
// a flag back; and the input's flag is set aside only for a read that
// follows a read from a block's start that an injected EINVAL refused.
std::string wrongIn(const Row &row, const Traced &run)
{
    std::string wrong;
    if (!harness::exitedWith(run.outcome, 0) || run.trace.ending != "+++ exited with 0 +++")
        wrong += " " + harness::describeStatus(run.outcome) + ", trace ending \"" +
                 run.trace.ending + "\";";
    std::string delivered;
    bool ended = false;
    bool readOwed = false; // the last read failed for EAGAIN or EINTR
    long long offset = -1; // where the program last found its input's offset
    std::string pending;   // read from a block's start, until the offset is moved past it
    bool fcntlFailed = false;
    bool lastRefusedFromBlock = false;
    bool refusalInjected = false; // only then may the input's flag be set aside
    std::map<long long, std::string> meant;
    std::map<long long, std::string> took;
    const std::vector<Call> &calls = run.trace.calls;
    for (std::size_t i = mainStart(run.trace); i < calls.size(); ++i) {
        const Call &call = calls[i];
        fcntlFailed = fcntlFailed || (call.injected && call.name.rfind("fcntl", 0) == 0);
        const bool setsFlags = call.name.rfind("fcntl", 0) == 0 && call.arguments.size() > 1 &&
                               call.arguments[1] == "F_SETFL";
        if (setsFlags && call.fd == 0 && !refusalInjected)
            wrong += " the input's flags set aside, where a read from a block's start needs "
                     "none;";
        if (seeks.count(call.name) != 0 && call.fd == 0 && !ended) {
            // Asked where the offset stands, or moved past a block's start.
            const bool moving = !pending.empty();
            if (call.ret >= 0 && moving)
                delivered += pending;
            if (call.ret >= 0 && !moving)
                offset = offsetAfter(call);
            if (call.ret < 0 && (moving || readOwed)) {
                ended = !retried(call.errorName);
                readOwed = !ended;
            }
            pending.clear();
        }
        if (reading.count(call.name) != 0 && call.fd == 0) {
            if (ended)
                wrong += " a read after the end of the input;";
            if (call.ret > 0 && call.bytes.size() != static_cast<std::size_t>(call.ret))
                wrong += " the trace shows " + std::to_string(call.bytes.size()) + " of the " +
                         std::to_string(call.ret) + " bytes read;";
            // A read from the offset after one from a block's start that
            // direct I/O refused too is made with the flag aside, and its
            // EINVAL is final.
            const bool fromBlock = call.name == "pread64";
            const bool refused =
                call.ret < 0 && call.errorName == "EINVAL" && !lastRefusedFromBlock;
            lastRefusedFromBlock = fromBlock && call.ret < 0 && call.errorName == "EINVAL";
            refusalInjected = refusalInjected || (lastRefusedFromBlock && call.injected);
            const long long before = fromBlock ? std::max(offset - argument(call, 3), 0LL) : 0;
            if (fromBlock && offset < argument(call, 3))
                wrong += " a read from a block's start past the offset asked before it;";
            if (fromBlock && call.ret > before)
                pending = call.bytes.substr(static_cast<std::size_t>(before));
            else if (call.ret > 0 && !fromBlock)
                delivered += call.bytes;
            else if (call.ret >= 0 || (!retried(call.errorName) && !refused))
                ended = true;
            readOwed = call.ret < 0 && (retried(call.errorName) || refused);
        }
        if (writing.count(call.name) != 0) {
            const bool real = !call.injected && call.ret > 0;
            if (real)
                took[call.fd] += call.bytes.substr(0, static_cast<std::size_t>(call.ret));
            if (call.ret > 0)
                meant[call.fd] += call.bytes.substr(0, static_cast<std::size_t>(call.ret));
            else if (!madeAgain(calls, i))
                meant[call.fd] += call.bytes;
        }
    }
    if (readOwed)
        wrong += " no read after the last, which failed for EAGAIN, EINTR or EINVAL: the input "
                 "had not ended;";
    const harness::Expected expected = sweep::expectedFor(row.program, delivered);
    const std::string &out = expected.out;
    const std::string &err = expected.err;
    if (meant[1] != out)
        wrong +=
            " expected the writes to stdout of " + shown(out) + ", actual " + shown(meant[1]) + ";";
    if (meant[2] != err)
        wrong +=
            " expected the writes to stderr of " + shown(err) + ", actual " + shown(meant[2]) + ";";
    if (run.outcome.out != took[1])
        wrong += " expected stdout to hold what the writes took, " + shown(took[1]) + ", actual " +
                 shown(run.outcome.out) + ";";
    if (run.outcome.err != took[2])
        wrong += " expected stderr to hold what the writes took, " + shown(took[2]) + ", actual " +
                 shown(run.outcome.err) + ";";
    if (!run.outcome.flagsChanged.empty() && !fcntlFailed)
        wrong += " the flags left changed: " + run.outcome.flagsChanged + ";";
    return wrong;
}

// Why strace cannot make this program's calls fail here, or empty: ptrace
// may be refused (a chroot or container that forbids it) or missing (an
// emulator such as qemu-user, run by strace), and then strace stops at once
// and says why. Where the kernel hands the program to an emulator, strace
// traces the emulator, whose own calls would fail in the program's place.
std::string noInjection(const std::string &program)
{
    if (const std::string emulator = harness::interpreterOf(program); !emulator.empty())
        return "the kernel runs " + program + " through " + emulator +
               ", an emulator: strace would fail its calls, not the program's";
    harness::Invocation inv;
    inv.program = STRACE;
    inv.argv0 = "strace";
    inv.args = {"-o", "/dev/null", "-e", "inject=write:error=EIO:when=1+", "--", program};
    // A program that retries the failed write for ever is ended with strace,
    // which would leave it running, detached.
    inv.process.ownGroup = true;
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
    if (!harness::fixAddressLayout())
        GTEST_SKIP() << "address randomisation cannot be turned off, and a refused brk must "
                        "return the break as it stands";
    if (const std::string why = noInjection(row.path); !why.empty())
        GTEST_SKIP() << why;

    const harness::Fixture fx;
    const auto input = fx.file("input", (row.way == Way::direct ? readBefore : "") + row.input);
    const auto trace = fx.root / "trace";
    const bool waits = row.way == Way::pause || row.way == Way::fullOutput;
    const auto unwaited = spin::withNothingToWaitFor(tracedRun(row, input, trace, {}, leastPause));
    const auto pause = waits ? spin::pauseFor(timeOf(unwaited), leastPause) : leastPause;
    const Traced clean = traced(row, input, trace, {}, pause);
    ASSERT_LT(mainStart(clean.trace), clean.trace.calls.size())
        << "no start of main in the trace: the program ignores no signal";
    const auto cleanTime = harness::processorTime(clean.outcome);
    std::string failed = shown(row.input) + " then " + shown(row.lateInput) + ":\n";
    std::size_t failures = 0;
    const std::string cleanWrong = wrongIn(row, clean);
    // Where the program waits, the wait is held against a spin through it,
    // the probe's under the same strace: the run without a fault beyond the
    // same run with nothing to wait for, so that a program that spins fails,
    // and each run with a fault beyond the run without one, so that no
    // fault makes it spin. A program that spins without a fault fails at
    // once: its trace holds a call for every try, and answering each of them
    // would take hours.
    harness::Invocation spinner = tracedRun(row, input, fx.root / "spin-trace", {}, pause);
    spinner.args.back() = spin::probe();
    spin::Bound bound(spinner);
    if (waits) {
        const harness::Invocation cleanRun = tracedRun(row, input, trace, {}, pause);
        const auto held = bound.holds([&] { return timeOf(cleanRun) - timeOf(unwaited); });
        ASSERT_TRUE(held) << "without a fault, for the input " << shown(row.input) << " then "
                          << shown(row.lateInput);
    }
    if (!cleanWrong.empty()) {
        failed += "  no fault:" + cleanWrong + "\n";
        ++failures;
    }

    // The points: every allocation from each on, and every call after main
    // with each answer. A call that only a fault brings, as a sleep where a
    // wait fails, is answered in the run that first shows it, with that fault.
    std::set<std::string> answered = namesAfterMain(clean.trace);
    std::vector<Point> first = allocationPoints(clean.trace);
    answerEach(first, clean.trace, {}, {});
    std::deque<Point> points(first.begin(), first.end());
    std::size_t faulted = 0;
    while (!points.empty()) {
        const Point point = points.front();
        points.pop_front();
        const auto [run, held] = bound.firstOf(
            waits, [&] { return traced(row, input, trace, point.injections, pause); },
            [&](const Traced &once) { return harness::processorTime(once.outcome) - cleanTime; });
        // Refused memory before main may stop the dynamic loader or the C
        // library's start, and then the program's own code never runs.
        if (point.beforeMain && mainStart(run.trace) == run.trace.calls.size())
            continue;
        std::set<std::string> fresh;
        for (const std::string &name : namesAfterMain(run.trace))
            if (answered.insert(name).second)
                fresh.insert(name);
        if (!fresh.empty()) {
            std::vector<Point> more;
            answerEach(more, run.trace, fresh, point);
            points.insert(points.end(), more.begin(), more.end());
        }
        // A count to answer with is planned from the clean run's call. Where
        // a run's course differs, as the waits on a full output may from one
        // run to the next, it can fall on a shorter call; a read or write
        // that returns more than it was asked for is no answer the kernel
        // gives, and such a run is not judged.
        const bool impossible =
            std::any_of(run.trace.calls.begin(), run.trace.calls.end(), [](const Call &call) {
                return call.injected && call.count >= 0 && call.ret > call.count;
            });
        if (impossible)
            continue;
        std::string wrong = wrongIn(row, run);
        if (!held)
            wrong += std::string(" ") + held.message() + ", " + std::to_string(cleanTime.count()) +
                     " without the fault;";
        // From a file the course up to the point is the clean run's, so its
        // call comes. Through a pipe the reads may split otherwise, and a
        // point past the run's last such call leaves a run without a fault.
        const bool came = std::any_of(run.trace.calls.begin(), run.trace.calls.end(),
                                      [](const Call &call) { return call.injected; });
        faulted += came ? 1 : 0;
        if (!came && row.way == Way::file)
            wrong += " the call never failed;";
        if (!wrong.empty()) {
            failed += "  " + point.label + ":" + wrong + "\n";
            ++failures;
        }
    }
    std::string names;
    for (const std::string &name : answered)
        names += " " + name;
    std::printf("%s: %zu runs with a fault; the calls after main:%s\n", row.name.c_str(), faulted,
                names.c_str());
    if (const auto spun = bound.last())
        std::printf("%s: a spin through the wait of %lld ms took %lld microseconds of processor "
                    "time, the run without a fault %lld\n",
                    row.name.c_str(), static_cast<long long>(pause.count()),
                    static_cast<long long>(spun->count()),
                    static_cast<long long>(cleanTime.count()));
    RecordProperty("points", static_cast<int>(faulted));
    RecordProperty("failed", static_cast<int>(failures));
    EXPECT_EQ(failures, 0U) << failures << " runs went wrong, of " << faulted
                            << " with a fault and one without, for the input " << failed;
}

INSTANTIATE_TEST_SUITE_P(Points, FaultInjection, testing::ValuesIn(rows()), harness::CaseName{});

} // namespace
