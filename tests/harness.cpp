// Runs a built program as a user would, and captures everything it writes.
//
// start() opens the program's streams and forks it. finish() then takes
// three parts in turn: a Feed writes the input as the program takes it and
// ends it as its source ends; all the while a Drain reads the outputs as they
// come, holding a full one until its time; and reap() waits for the program
// to end, killing it at the deadline. The judges (matches() and the expect
// functions) then compare what was left with what was expected.
//
// Each part has a file of its own: harness_sources.cpp and harness_sinks.cpp
// open the streams, harness_child.cpp runs from fork to exec,
// harness_watch.cpp watches the program run, harness_feed.cpp,
// harness_drain.cpp and harness_reap.cpp are finish()'s three parts,
// harness_judge.cpp holds the judges, harness_describe.cpp the words for
// messages and a table's rows, and harness_machine.cpp what the machine here
// allows. This file holds the helpers for descriptors that all of them use,
// and start() and finish().
#include "harness_internal.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace detail {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

namespace {

// A test runner started with a standard stream closed would otherwise hand
// descriptor 0, 1 or 2 to a pipe, and the child's redirections would clash.
void keepStandardDescriptorsOpen()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1)
            fail("open /dev/null");
}

} // namespace

// A read-write file with no name, gone when its last descriptor closes.
int unnamedFile()
{
    char name[] = "/tmp/harness-XXXXXX";
    const int fd = mkostemp(name, O_CLOEXEC);
    if (fd == -1)
        fail("mkostemp");
    unlink(name);
    return fd;
}

void makePipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) == -1)
        fail("pipe2");
}

void closeFd(int &fd)
{
    if (fd != -1)
        close(fd);
    fd = -1;
}

void closeAll(Ends &ends)
{
    for (int *const fd : {&ends.in, &ends.inPeer, &ends.out, &ends.err, &ends.mergedFile,
                          &ends.outFile, &ends.errFile, &ends.outPeer, &ends.errPeer})
        closeFd(*fd);
}

int copyOf(int fd)
{
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy == -1)
        fail("fcntl F_DUPFD_CLOEXEC");
    return copy;
}

void setOption(int fd, int level, int name, const void *value, socklen_t size, const char *what)
{
    if (setsockopt(fd, level, name, value, size) == -1)
        fail(what);
}

// Makes a descriptor's open file, which the program's copies share,
// non-blocking, or blocking again.
void setNonBlocking(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == -1)
        fail("fcntl F_SETFL");
}

namespace {

// A stream whose flags the kernel will not take, as O_DIRECT on a terminal.
struct FlagsRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

// The descriptor with `flags` added to its open file's status flags, as a
// caller that hands it over may have set them: a regular file is opened
// again with them, as a new open file of its own, since O_SYNC and O_DSYNC
// can only be given so; anything else takes them with F_SETFL, which must
// keep them. The descriptor given is closed where another replaces it.
int withFlags(int fd, int flags, const char *stream)
{
    if (flags == 0 || fd == -1)
        return fd;
    const std::string where = std::string("the flags ") + std::to_string(flags) + " on " + stream;
    const auto refuse = [&](const std::string &why) {
        close(fd);
        throw FlagsRefused(where + ": " + why);
    };
    struct stat status {};
    if (fstat(fd, &status) == -1)
        fail("fstat");
    if (S_ISREG(status.st_mode)) {
        const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int reopened = open(path.c_str(), mode | flags | O_CLOEXEC);
        if (reopened == -1)
            refuse(std::strerror(errno));
        close(fd);
        return reopened;
    }
    if ((flags & (O_SYNC | O_DSYNC)) != 0)
        refuse("only an open gives O_SYNC or O_DSYNC, and only a regular file is opened here");
    const int before = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, before | flags) == -1)
        refuse(std::strerror(errno));
    if ((fcntl(fd, F_GETFL) & flags) != flags)
        refuse("the kernel did not keep them");
    return fd;
}

// Reads what is there; false once the descriptor has ended, which closes it.
bool readSome(int &fd, std::string &into)
{
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n == -1 && (errno == EINTR || errno == EAGAIN))
        return true;
    closeFd(fd);
    return false;
}

// Whether a read of the descriptor would take something now.
bool available(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return fd != -1 && poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

// Reads the rest of a file or a pipe that has ended, and closes it.
void readToEnd(int &fd, std::string &into)
{
    while (fd != -1 && readSome(fd, into)) {
    }
}

} // namespace detail

using namespace detail;

namespace {

// Opens the program's standard streams, `streams`, and the harness's ends.
void openStreams(Child &child, int (&streams)[3])
{
    const Invocation &invocation = child.invocation;
    const Output &output = invocation.output;
    Ends &ends = child.ends;
    streams[0] = openInput(invocation.input, ends);
    if (output.merged && output.onTerminal) {
        streams[1] = withFlags(openTerminal(ends.out), output.outFlags, "the merged output");
        streams[2] = copyOf(streams[1]);
    } else if (output.merged) {
        ends.mergedFile = unnamedFile();
        streams[1] = withFlags(copyOf(ends.mergedFile), output.outFlags, "the merged output");
        streams[2] = copyOf(streams[1]);
    } else {
        streams[1] = openOutput(output.out, output.outFlags, "standard output", ends.out,
                                ends.outFile, ends.outFiller);
        streams[2] = openOutput(output.err, output.errFlags, "standard error", ends.err,
                                ends.errFile, ends.errFiller);
    }
    // A copy of a pipe's or a socket's writing end would keep it from ending.
    const auto regular = [](int fd) {
        struct stat status {};
        return fd != -1 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    };
    if (regular(streams[1]))
        ends.outPeer = copyOf(streams[1]);
    if (regular(streams[2]))
        ends.errPeer = copyOf(streams[2]);
    const int peers[3] = {ends.inPeer, ends.outPeer, ends.errPeer};
    for (int i = 0; i < 3; ++i)
        ends.flagsGiven[i] = peers[i] == -1 ? -1 : fcntl(peers[i], F_GETFL);
}

} // namespace

Child start(const Invocation &invocation)
{
    keepStandardDescriptorsOpen();
    // Writing input to a program that has stopped reading must give EPIPE here,
    // not end the test run; and a terminal given O_ASYNC signals the process
    // that set it, this one, when input comes. The child gets the defaults back.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGIO, SIG_IGN));

    Child child;
    child.invocation = invocation;
    int streams[3] = {-1, -1, -1};
    openStreams(child, streams);
    Command command;
    prepare(invocation, command);

    child.pid = fork();
    if (child.pid == -1)
        fail("fork");
    if (child.pid == 0)
        becomeProgram(invocation, streams, command);

    for (int &fd : streams)
        closeFd(fd);
    if (child.ends.in != -1)
        setNonBlocking(child.ends.in, true);
    return child;
}

std::string refusedFlags(const Invocation &invocation)
{
    keepStandardDescriptorsOpen();
    Child child;
    child.invocation = invocation;
    int streams[3] = {-1, -1, -1};
    std::string why;
    try {
        openStreams(child, streams);
    } catch (const FlagsRefused &refused) {
        why = refused.what();
    }
    for (int &fd : streams)
        closeFd(fd);
    closeAll(child.ends);
    return why;
}

void awaitOutput(Child &child, std::size_t bytes, int timeoutSeconds)
{
    const Deadline deadline{Clock::now() + std::chrono::seconds(timeoutSeconds)};
    while (child.ends.out != -1 && child.outSoFar.size() < bytes) {
        pollfd p{child.ends.out, POLLIN, 0};
        const int ready = poll(&p, 1, deadline.msLeft(deadline.at));
        if (ready == 0)
            return;
        if (ready > 0)
            readSome(child.ends.out, child.outSoFar);
    }
}

bool stillRunning(const Child &child)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1)
        return false;
    return info.si_pid == 0;
}

Outcome finish(Child &child)
{
    const Deadline deadline{Clock::now() + std::chrono::seconds(child.invocation.timeoutSeconds)};
    Outcome outcome;
    outcome.out = std::move(child.outSoFar);
    Drain drain(child, outcome, deadline);
    feed(child, drain, deadline);
    drain.inputEnded();
    drain.toEnd();
    reap(child, deadline, outcome);
    collect(child, outcome);
    if (!drain.problem.empty())
        throw std::runtime_error(drain.problem);
    return outcome;
}

Outcome run(const Invocation &invocation)
{
    Child child = start(invocation);
    return finish(child);
}

} // namespace harness
