// Runs a built program as a user would, with given input, arguments,
// environment and directory, and captures everything it writes.
//
// An Invocation says what to run and how: its command line, its standard
// input (Input), where its outputs go (Output) and how its process stands
// (Process). run() starts it, feeds the input as the program takes it, reads
// what it writes and reaps it, and gives the Outcome; matches() judges an
// outcome against what was Expected, to the byte. A table's row is a Case.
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

// What standard input is, and how it ends once the harness has written all
// that the input holds.
enum class Source {
    pipe,            // a pipe, which is closed: the end of input
    nonBlockingPipe, // the same with O_NONBLOCK set, as a caller may hand it over
    packetPipe,      // a pipe in packet mode (written with O_DIRECT): each part one packet
    file,            // a regular file: Input::path, or one that holds the bytes
    closed,          // descriptor 0 closed
    terminal,        // a raw pseudo-terminal, whose other side closes: EIO
    typing,          // a pseudo-terminal in canonical mode, as a user types at a
                     // shell's prompt: a read takes one line at most; closes as above
    socket,          // a loopback TCP connection, which is reset: ECONNRESET
    packets,         // an AF_UNIX sequenced-packet socket, each part one record; closed
    datagrams,       // an AF_UNIX datagram socket, each part one datagram; then an empty one
};

// What the program reads on standard input. The bytes go at once; the late
// bytes follow a pause, once the program has read the first; a terminal or a
// socket ends only once the program has read everything, as either drops
// what it still holds. Through packets or datagrams, the records go first,
// and then the bytes and the late bytes are a record each.
struct Input {
    Source source = Source::pipe;
    std::vector<std::string> records; // Source::packets or datagrams, an empty one too
    std::string bytes;
    std::string endless;             // after the bytes, repeated until the program stops reading
    std::string late;                // written after the invocation's pause
    bool stopInPause = false;        // the program is stopped and continued in that pause
    std::vector<int> signalsInPause; // sent in turn as it waits in its read in that pause
    bool lateAfterEnd = false;       // the pause lasts until the program has ended, as the
                                     // sleep of a writer that pauses longer than it runs
    bool collectUnread = false;      // a pipe's, a file's or a terminal's rest, for Outcome::unread
    std::string path;                // Source::file: this existing file, not one of the bytes
    std::size_t from = 0;   // Source::file: where reading starts, as an earlier reader of the
                            // same open file left it
    int receiveTimeout = 0; // Source::socket: SO_RCVTIMEO of the program's side, seconds
    // Status flags of the program's open file, as fcntl's F_SETFL sets them
    // (O_APPEND, O_ASYNC, O_DIRECT, O_NOATIME, O_NONBLOCK); a file is opened
    // with them, and may also have O_SYNC or O_DSYNC, which only an open sets.
    int flags = 0;
};

// Where the program's standard output or standard error goes.
enum class Sink {
    capture,         // a pipe the harness reads
    closed,          // the descriptor is closed
    full,            // /dev/full: every write fails with ENOSPC
    brokenPipe,      // a pipe whose reader is already gone
    fullNonBlocking, // a non-blocking pipe, full until a pause after the input ends
    fullSocket,      // a loopback TCP connection with a send timeout, full until
                     // the program waits in a write to it
    fullPipe,        // a pipe, full until the program waits in a write to it, or,
                     // where it leads a process group, one that it started does
    terminal,        // a raw pseudo-terminal of its own, which reports no size
    packets,         // an AF_UNIX sequenced-packet socket: each write one record
    file,            // a regular file, read once the program has ended
};

struct Output {
    Sink out = Sink::capture;
    Sink err = Sink::capture;
    bool merged = false;             // both into one file, as 2>&1
    bool onTerminal = false;         // with merged, one raw terminal instead, as a user sees both
    bool stopInWrite = false;        // stopped and continued as it waits in a write to a full one
    std::vector<int> signalsInWrite; // sent in turn as it waits in a write to a full one
    // Status flags of the program's open files, as Input::flags; a merged
    // file has outFlags.
    int outFlags = 0;
    int errFlags = 0;
};

// How the program's process stands apart from the test's.
struct Process {
    std::optional<uid_t> user; // run as this uid (and its gid), root only
    bool ownGroup = false;     // the program leads a process group of its own
    // The program leads a session of its own, whose controlling terminal is
    // the terminal on its standard input, as a program that `ssh -t` starts:
    // the terminal's hang-up sends it SIGHUP.
    bool leadsSession = false;
    bool realTime = false;     // runs under the real-time policy SCHED_FIFO
    std::vector<int> ignoring; // starts with these signals ignored, as nohup leaves SIGHUP
};

struct Invocation {
    std::string program;
    std::string argv0; // the program's path when empty
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env; // "NAME=value"; inherited when unset
    std::string cwd;                             // inherited when empty
    std::map<Resource, rlim_t> limits;           // each RLIMIT_* given, soft and hard
    Input input;
    Output output;
    Process process;
    // The pause before the late bytes, and after the input ends before a
    // full non-blocking output drains.
    std::chrono::milliseconds pause{300};
    int timeoutSeconds = 30;
};

struct Outcome {
    std::string out; // with merged, both streams
    std::string err;
    std::vector<std::string> outRecords, errRecords; // each write to a Sink::packets
    std::string unread;       // what the program left of its input, with Input::collectUnread
    std::string flagsChanged; // which of its open files' status flags the program left changed
    int status = 0;           // as from waitpid
    bool timedOut = false;
    rusage usage{}; // the program's own, as from wait4
};

// The harness's descriptors for a started program; -1 where there is none.
struct Ends {
    int in = -1;     // where the harness writes the input
    int inPeer = -1; // a copy of the program's input, to see what it has read
    int out = -1, err = -1;
    int outFile = -1, errFile = -1, mergedFile = -1;
    std::size_t outFiller = 0, errFiller = 0; // what filled a full output
    // Copies of the program's own open files, where they are regular files
    // or its input, and their status flags as given, which it must leave so.
    int outPeer = -1, errPeer = -1;
    int flagsGiven[3] = {-1, -1, -1};
};

// A started program, for tests that act while it runs.
struct Child {
    Invocation invocation;
    pid_t pid = -1;
    std::string outSoFar;    // what awaitOutput has read of standard output
    std::string unreadSoFar; // what a terminal held once the program had ended
    Ends ends;
};

Child start(const Invocation &invocation);

// Reads standard output until it holds `bytes` bytes or the time runs out.
void awaitOutput(Child &child, std::size_t bytes, int timeoutSeconds = 10);

// True while the program has not ended (nothing is reaped).
bool stillRunning(const Child &child);

// Feeds the rest of the input and ends it, reads the outputs to their end
// and reaps the program.
Outcome finish(Child &child);

Outcome run(const Invocation &invocation);

// The bytes as a C-like literal, so that a NUL, a CR or a missing newline shows.
std::string escape(const std::string &bytes);

// The program, its arguments and its input, for messages.
std::string describe(const Invocation &invocation);

// "exit 0", "signal 13", ...: for messages.
std::string describeStatus(const Outcome &outcome);

bool exitedWith(const Outcome &outcome, int code);

// Whether the program was ended by the signal.
bool endedBy(const Outcome &outcome, int signal);

// The processor time the program used, user and system.
std::chrono::microseconds processorTime(const Outcome &outcome);

// The invocation, changed as `change` says: for a row of a table.
Invocation with(Invocation invocation, const std::function<void(Invocation &)> &change);

// The invocation with standard input and both outputs as given.
Invocation withStreams(Invocation invocation, Source in, Sink out, Sink err);

// Why a raw pseudo-terminal cannot be had here, or empty.
std::string noTerminal();

// Why a program cannot be run under a real-time policy here, or empty.
std::string noRealTime();

// What a stream's flags do not allow here, or empty where the kernel takes
// them: it refuses some flags for some kinds of file, as O_DIRECT for a
// terminal or a socket.
std::string refusedFlags(const Invocation &invocation);

// Why the invocation cannot be run here, or empty: a terminal that it reads
// or writes cannot be had, or the kernel refuses its streams' flags.
std::string cannotRunHere(const Invocation &invocation);

// The program as built and, where that is static, its copy linked with the
// shared runtimes, which is empty where there is none.
std::vector<std::string> builds(const std::string &asBuilt, const std::string &sharedCopy);

// What the kernel runs when it is asked to run `program`, where that is not
// the program itself, or empty: binfmt_misc hands another machine's programs
// to an emulator such as qemu-user, which then makes every system call, and
// writes its own messages to the program's standard error.
std::string interpreterOf(const std::string &program);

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

// Turns address randomisation off for every program started from now on, so
// that each run's layout is the same as the last; false where it cannot be.
bool fixAddressLayout();

// The environment of the test run, minus any NAME= entries given, plus extra.
std::vector<std::string> environmentWith(const std::vector<std::string> &extra);

// Takes the variable `name` out of an environment of NAME=value entries.
void unset(std::vector<std::string> &env, const std::string &name);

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
    std::optional<std::string> unread{}; // of the input, where Input::collectUnread asks
    int signal = 0; // ended by this signal, where it is not 0, instead of exiting with code
};

// Compares to the byte; a failure shows the invocation and both sides escaped.
::testing::AssertionResult matches(const Outcome &outcome, const Expected &expected,
                                   const Invocation &invocation);

// Runs the program twice: with its streams apart, which must match exactly,
// and with both into one file, which must hold the output and then the errors.
void expectApartAndMerged(Invocation invocation, const Expected &expected);

// A row of a table: a run and what it must leave. The tables of DotWarden,
// WordEcho and the memory checks are all made of these.
struct Case {
    std::string name; // names the test, as identifier() makes it
    Invocation invocation;
    Expected expected;
};

void PrintTo(const Case &row, std::ostream *os);

// Runs the row's invocation once and compares, as matches() does.
::testing::AssertionResult runsAsExpected(const Case &row);

// Runs the program on a non-blocking pipe twice: with `input` and `late` at
// once, and with `late` written after a pause once `input` is read. Both
// must leave what is expected, and the wait must cost less than half of what
// a spin through the same pause costs the probe beside it (spin::Bound),
// where a loop that asks again at once would take all of it. The pause is
// as long as spin::pauseFor makes it for what the run at once costs here,
// which an emulator makes far more.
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
                           rlim_t step = 0);

// The same, where every run must leave exactly what is expected.
void expectUnderEveryLimit(const Invocation &invocation, Resource limit, const Expected &expected,
                           rlim_t step = 0);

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
