// Runs a built program as a user would, with given input, arguments,
// environment and directory, and captures everything it writes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace harness {

// A resource of setrlimit, such as RLIMIT_AS.
using Resource = decltype(RLIMIT_AS);

// Where the program's standard output or standard error goes.
enum class Sink {
    capture,         // a pipe the harness reads
    closed,          // the descriptor is closed
    full,            // /dev/full: every write fails with ENOSPC
    brokenPipe,      // a pipe whose reader is already gone
    fullNonBlocking, // a non-blocking pipe, full until a pause after the input ends
    file,            // a regular file, read once the program has ended
};

// What standard input is when it is neither closed nor a file, and how its
// input ends once the program has read all of it.
enum class Source {
    pipe,            // the pipe is closed: the end of input
    nonBlockingPipe, // O_NONBLOCK set, as a caller may hand it over; closed
    terminal,        // a raw pseudo-terminal, whose other side closes: EIO
    socket,          // a loopback TCP connection, which is reset: ECONNRESET
};

struct Invocation {
    std::string program;
    std::string argv0; // the program's path when empty
    std::vector<std::string> args;
    std::string input;        // bytes on standard input
    std::string endlessInput; // then repeated until the program stops reading
    std::string lateInput;    // written once the input is read and a pause has passed
    Source source = Source::pipe;
    bool closeInput = false;                     // standard input closed instead
    bool inputFromFile = false;                  // input in a regular file, not a pipe
    std::string inputPath;                       // or this existing file as standard input
    std::optional<std::vector<std::string>> env; // "NAME=value"; inherited when unset
    std::string cwd;                             // inherited when empty
    bool merged = false;                         // stdout and stderr into one file, as 2>&1
    Sink out = Sink::capture;
    Sink err = Sink::capture;
    std::map<Resource, rlim_t> limits; // each RLIMIT_* given, soft and hard, for the child
    int receiveTimeout = 0;            // SO_RCVTIMEO of a socket's side, in seconds
    bool stopInPause = false;          // stopped and continued in the pause before late input
    std::optional<uid_t> user;         // run as this uid (and its gid), root only
    bool ownGroup = false;             // the child leads a process group of its own
    int timeoutSeconds = 30;
};

struct Outcome {
    std::string out; // with merged, both streams
    std::string err;
    int status = 0; // as from waitpid
    bool timedOut = false;
    rusage usage{}; // the program's own, as from wait4
};

// A started program, for tests that act while it runs.
struct Child {
    Invocation invocation;
    pid_t pid = -1;
    int in = -1, out = -1, err = -1; // our ends; -1 where not captured
    int inPeer = -1;                 // a copy of the program's input, to see what it has read
    int mergedFile = -1, outFile = -1, errFile = -1;
    std::size_t outFiller = 0, errFiller = 0; // what filled a full output
    std::string outSoFar, errSoFar;
    std::optional<unsigned long long> readBefore; // bytes it had read when its input began
    std::optional<std::chrono::steady_clock::time_point> quietSince; // of a terminal's input
};

Child start(const Invocation &invocation);

// Reads standard output until it holds `bytes` bytes or the time runs out.
void awaitOutput(Child &child, std::size_t bytes, int timeoutSeconds = 10);

// True while the program has not ended (nothing is reaped).
bool stillRunning(const Child &child);

// Writes the rest of the input, closes it, collects everything and reaps.
Outcome finish(Child &child);

Outcome run(const Invocation &invocation);

// The bytes as a C-like literal, so that a NUL, a CR or a missing newline shows.
std::string escape(const std::string &bytes);

// "exit 0", "signal 13", ...: for messages.
std::string describeStatus(const Outcome &outcome);

bool exitedWith(const Outcome &outcome, int code);

// The processor time the program used, user and system.
std::chrono::microseconds processorTime(const Outcome &outcome);

// The invocation, changed as `change` says: for a row of a table.
Invocation with(Invocation invocation, const std::function<void(Invocation &)> &change);

// Why a raw pseudo-terminal cannot be had here, or empty.
std::string noTerminal();

// Whether a child's RLIMIT_AS, or its RLIMIT_DATA, really stops an
// allocation larger than the limit. An emulator may accept the limit and not
// enforce it.
bool addressSpaceLimitHolds();
bool dataLimitHolds();

// Whether the run ended before the program's own code began: the kernel
// could not finish the exec, or the dynamic loader or the C library's start
// gave up. They exit with 127, or the process is killed by SIGSEGV or SIGKILL
// before anything is written, and none writes to standard output.
bool neverStarted(const Outcome &outcome);

// The environment of the test run, minus any NAME= entries given, plus extra.
std::vector<std::string> environmentWith(const std::vector<std::string> &extra);

// The same, for a program that `shell` runs. Under AddressSanitizer the
// check for leaks at exit stops the program's threads with ptrace, and under
// zsh on a loaded machine it was seen to wait for ever for one that did not
// stop; so what zsh runs is not checked for leaks. Every other run is.
std::vector<std::string> environmentFor(const std::string &shell,
                                        const std::vector<std::string> &extra);

// A temporary directory, open to every user, removed with everything in it.
struct Fixture {
    std::filesystem::path root;

    Fixture();
    ~Fixture();
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    std::filesystem::path dir(const std::string &name) const;
    std::filesystem::path file(const std::string &name, const std::string &content,
                               int mode = 0644) const;
};

// What a run must leave, exactly.
struct Expected {
    std::string out;
    std::string err;
    int code = 0;
};

// A run with a standard stream closed or failing, and what it must leave.
struct Fault {
    const char *name;
    std::string input;
    bool closeInput;
    Sink out, err;
    Expected expected;
};

void PrintTo(const Fault &fault, std::ostream *os);

// The invocation with the fault's input and streams.
Invocation withFault(Invocation invocation, const Fault &fault);

// Compares to the byte; a failure shows the input and both sides escaped.
::testing::AssertionResult matches(const Outcome &outcome, const Expected &expected,
                                   const Invocation &invocation);

// Runs the program twice: with its streams apart, which must match exactly,
// and with both into one file, which must hold the output and then the errors.
void expectApartAndMerged(Invocation invocation, const Expected &expected);

// A row of a table: a run and what it must leave, exactly.
struct Scenario {
    const char *name; // cppcheck-suppress unusedStructMember ; names the test
    Invocation invocation;
    Expected expected;
};

void PrintTo(const Scenario &scenario, std::ostream *os);

// Runs the program on a non-blocking pipe twice: with `input` and `late` at
// once, and with `late` written after a pause once `input` is read. Both
// must leave what is expected, and the pause of 300 ms must cost next to no
// more processor time than the run without it, where a loop that asks again
// at once would take all of the pause. The run without one says what
// starting costs here, which an emulator makes far more.
void expectPauseCostsNoProcessorTime(Invocation invocation, const std::string &late,
                                     const Expected &expected);

// Why a limit on memory (RLIMIT_AS or RLIMIT_DATA) cannot be relied on here,
// or null when it can.
const char *noMemoryLimit(Resource limit);

// Runs the program under each value of a limit on memory (RLIMIT_AS or
// RLIMIT_DATA), in steps of a page unless told, from the lowest at which it
// starts, as neverStarted tells, to 2 MiB above it, where every limit at
// which what these programs can have beyond their loading changes their
// course lies. `check` judges each outcome, in rising order of the limits;
// the first that fails is shown, and the limits of all. Skips where such a
// limit does not hold.
using LimitCheck = std::function<::testing::AssertionResult(rlim_t, const Outcome &)>;
void expectUnderEveryLimit(const Invocation &invocation, Resource limit, const LimitCheck &check,
                           rlim_t step = 4096);

// The same, where every run must leave exactly what is expected.
void expectUnderEveryLimit(const Invocation &invocation, Resource limit, const Expected &expected,
                           rlim_t step = 4096);

std::string repeat(const std::string &piece, std::size_t times);

// The name of a table row as a test name: its `name` with every other
// character than a letter or digit turned into '_'.
std::string identifier(const std::string &name);

struct CaseName {
    template <class Row> std::string operator()(const testing::TestParamInfo<Row> &row) const
    {
        return identifier(row.param.name);
    }
};

} // namespace harness
