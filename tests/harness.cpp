// Runs a built program as a user would, and captures everything it writes.
//
// start() opens the program's streams and forks it. finish() then takes
// three parts in turn: a Feed writes the input as the program takes it and
// ends it as its source ends; all the while a Drain reads the outputs as they
// come, holding a full one until its time; and reap() waits for the program
// to end, killing it at the deadline. The judges (matches() and the expect
// functions) then compare what was left with what was expected.
#include "harness.hpp"
#include "spin.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// The whole project is built with AddressSanitizer or without it.
#if defined(__SANITIZE_ADDRESS__)
#define HARNESS_ASAN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARNESS_ASAN
#endif
#endif

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A test runner started with a standard stream closed would otherwise hand
// descriptor 0, 1 or 2 to a pipe, and the child's redirections would clash.
void keepStandardDescriptorsOpen()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1)
            fail("open /dev/null");
}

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

// A stream whose flags the kernel will not take, as O_DIRECT on a terminal.
struct FlagsRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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

// ---- Standard input: each source, the program's side and the harness's.

// A raw pseudo-terminal: the program reads its input side; ours is the
// other, where we write, and `peer` is a copy of the program's side. Gives
// the step that failed, or null.
const char *rawTerminal(int &ours, int &peer)
{
    ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ours == -1 || grantpt(ours) == -1 || unlockpt(ours) == -1)
        return "posix_openpt";
    char name[64];
    if (ptsname_r(ours, name, sizeof name) != 0)
        return "ptsname_r";
    peer = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (peer == -1 || tcgetattr(peer, &raw) == -1)
        return "opening the terminal";
    cfmakeraw(&raw);
    if (tcsetattr(peer, TCSANOW, &raw) == -1)
        return "tcsetattr";
    return nullptr;
}

int openTerminal(int &ours)
{
    int peer = -1;
    if (const char *step = rawTerminal(ours, peer))
        fail(step);
    return peer;
}

// A terminal as a user types at it: in canonical mode, so that a read takes
// a line at most, whose rest waits for the next read; without echo, which
// no one here reads.
int openTypingTerminal(int &ours)
{
    const int peer = openTerminal(ours);
    termios typed{};
    if (tcgetattr(peer, &typed) == -1)
        fail("tcgetattr");
    typed.c_lflag |= ICANON;
    typed.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (tcsetattr(peer, TCSANOW, &typed) == -1)
        fail("tcsetattr");
    return peer;
}

// Both ends of a loopback TCP connection. A `room` other than 0 is the send
// and receive buffer of both, as far down as the kernel allows, set before
// the connection is made, since the window it offers is fixed then.
void loopback(int &connecting, int &accepted, int room)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connecting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == -1 || connecting == -1)
        fail("socket");
    if (room != 0)
        for (const int fd : {listener, connecting})
            for (const int buffer : {SO_SNDBUF, SO_RCVBUF})
                setOption(fd, SOL_SOCKET, buffer, &room, sizeof room, "a socket's buffer");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    auto *const any = reinterpret_cast<sockaddr *>(&address);
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    if (bind(listener, any, length) == -1 || listen(listener, 1) == -1 ||
        getsockname(listener, any, &length) == -1)
        fail("a loopback listener");
    if (connect(connecting, any, length) == -1)
        fail("connecting over loopback");
    accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (accepted == -1)
        fail("accept4");
}

// A connection for the program to read: it gets the accepted side.
int openConnection(int &ours, int receiveTimeout)
{
    int theirs = -1;
    loopback(ours, theirs, 0);
    const timeval timeout{receiveTimeout, 0};
    setOption(theirs, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout, "SO_RCVTIMEO");
    return theirs;
}

// An AF_UNIX socket of records: `type` is SOCK_SEQPACKET or SOCK_DGRAM.
// Ours sends; its send buffer, which bounds a record's size, is made as
// large as the kernel lets it be, so that a record can be far longer than a
// read takes.
int openRecords(int type, int &ours)
{
    int fds[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == -1)
        fail("socketpair");
    const int room = 1 << 20;
    setOption(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room, "SO_SNDBUF");
    ours = fds[0];
    return fds[1];
}

int fileHolding(const std::string &bytes)
{
    const int fd = unnamedFile();
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        fail("writing the input file");
    return fd;
}

// The program's standard input, or -1 for none. The harness writes to
// ends.in, and keeps in ends.inPeer a copy of the program's side: to see
// what the program has read, and what it left.
int openInput(const Input &input, Ends &ends)
{
    int theirs = -1;
    switch (input.source) {
    case Source::closed: return -1;
    case Source::file:
        theirs = input.path.empty() ? fileHolding(input.bytes)
                                    : open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (theirs == -1)
            fail("opening the input file");
        break;
    case Source::terminal: theirs = openTerminal(ends.in); break;
    case Source::typing: theirs = openTypingTerminal(ends.in); break;
    case Source::socket: theirs = openConnection(ends.in, input.receiveTimeout); break;
    case Source::packets: theirs = openRecords(SOCK_SEQPACKET, ends.in); break;
    case Source::datagrams: theirs = openRecords(SOCK_DGRAM, ends.in); break;
    case Source::pipe:
    case Source::nonBlockingPipe:
    case Source::packetPipe: {
        int fds[2];
        makePipe(fds);
        ends.in = fds[1];
        theirs = fds[0];
        if (input.source == Source::nonBlockingPipe)
            setNonBlocking(theirs, true);
        // The writer's flag makes each write a packet of its own.
        if (input.source == Source::packetPipe &&
            fcntl(ends.in, F_SETFL, fcntl(ends.in, F_GETFL) | O_DIRECT) == -1)
            fail("a pipe in packet mode");
        break;
    }
    }
    theirs = withFlags(theirs, input.flags, "standard input");
    if (input.from != 0 && lseek(theirs, static_cast<off_t>(input.from), SEEK_SET) == -1)
        fail("lseek");
    ends.inPeer = copyOf(theirs);
    return theirs;
}

// ---- Standard output and standard error.

// Makes the write end of a pipe or a connection non-blocking and fills it,
// so that a write fails with EAGAIN until its reader drains it; returns how
// much it took.
std::size_t fillNonBlocking(int writeEnd)
{
    setNonBlocking(writeEnd, true);
    const std::string filler(4096, '#');
    std::size_t filled = 0;
    for (std::size_t piece = filler.size(); piece > 0; piece /= 2) {
        ssize_t n = 0;
        while ((n = write(writeEnd, filler.data(), piece)) > 0)
            filled += static_cast<std::size_t>(n);
    }
    return filled;
}

// Waits until the receiver has acknowledged all that the sender sent: what
// the sender still holds (sent and unacknowledged, or unsent) and what the
// receiver has make up all that was written only when nothing is in flight
// or unacknowledged. TCP_INFO would say so directly, but an emulator such as
// qemu-user passes on only its first four bytes.
void awaitAcknowledged(int sender, int receiver, std::size_t written)
{
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    int held = 0;
    int received = 0;
    while (ioctl(sender, SIOCOUTQ, &held) == 0 && ioctl(receiver, FIONREAD, &received) == 0 &&
           static_cast<std::size_t>(held) + static_cast<std::size_t>(received) != written &&
           Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Fills a connection that no one reads until a byte more would wait, and
// gives the sender back blocking; returns how much it took. An
// acknowledgement frees what it acknowledges, some 40 ms after the send, so
// the filling goes on once everything sent is acknowledged, until it takes
// nothing more: then nothing can free room but a read.
std::size_t fillConnection(int sender, int receiver)
{
    std::size_t filled = 0;
    for (std::size_t took = fillNonBlocking(sender); took != 0; took = fillNonBlocking(sender)) {
        filled += took;
        awaitAcknowledged(sender, receiver, filled);
    }
    setNonBlocking(sender, false);
    return filled;
}

// A full connection for the program to write to, with a send timeout: a
// write that waits for room then returns EINTR when a stop cuts it short,
// as signal(7) says of a socket's calls with a timeout, where one without
// would be restarted unseen.
int openFullConnection(int &ours, std::size_t &filled)
{
    int theirs = -1;
    loopback(theirs, ours, 1);
    const timeval timeout{60, 0};
    setOption(theirs, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout, "SO_SNDTIMEO");
    filled = fillConnection(theirs, ours);
    return theirs;
}

// A full pipe for the program to write to, which blocks it until someone reads.
int openFullPipe(int &ours, std::size_t &filled)
{
    int fds[2];
    makePipe(fds);
    filled = fillNonBlocking(fds[1]);
    setNonBlocking(fds[1], false);
    ours = fds[0];
    return fds[1];
}

// The program's side of one of its outputs, or -1 for a closed one; the
// harness's side goes in `ours`, or in `file`, which it reads back.
int openSink(Sink sink, int &ours, int &file, std::size_t &filler)
{
    int fds[2] = {-1, -1};
    switch (sink) {
    case Sink::closed: return -1;
    case Sink::full: {
        const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (fd == -1)
            fail("open /dev/full");
        return fd;
    }
    case Sink::file: file = unnamedFile(); return copyOf(file);
    case Sink::fullSocket: return openFullConnection(ours, filler);
    case Sink::fullPipe: return openFullPipe(ours, filler);
    case Sink::terminal: return openTerminal(ours);
    case Sink::packets:
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == -1)
            fail("socketpair");
        break;
    case Sink::capture:
    case Sink::brokenPipe:
    case Sink::fullNonBlocking: makePipe(fds); break;
    }
    ours = fds[0];
    if (sink == Sink::brokenPipe)
        closeFd(ours);
    if (sink == Sink::fullNonBlocking)
        filler = fillNonBlocking(fds[1]);
    return fds[1];
}

int openOutput(Sink sink, int flags, const char *stream, int &ours, int &file, std::size_t &filler)
{
    return withFlags(openSink(sink, ours, file, filler), flags, stream);
}

// ---- The child, from fork to exec.

// What the child needs, made before the fork, where it may allocate.
struct Command {
    std::vector<std::string> argvStrings, envStrings;
    std::vector<char *> argv, envp;
    gid_t gid = 0;
};

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    result.reserve(strings.size() + 1);
    std::transform(strings.begin(), strings.end(), std::back_inserter(result),
                   [](std::string &s) { return s.data(); });
    result.push_back(nullptr);
    return result;
}

void prepare(const Invocation &invocation, Command &command)
{
    command.argvStrings = {invocation.argv0.empty() ? invocation.program : invocation.argv0};
    command.argvStrings.insert(command.argvStrings.end(), invocation.args.begin(),
                               invocation.args.end());
    if (invocation.env)
        command.envStrings = *invocation.env;
    else
        for (char **e = environ; *e != nullptr; ++e)
            command.envStrings.emplace_back(*e);
    command.argv = pointers(command.argvStrings);
    command.envp = pointers(command.envStrings);
    if (const auto &user = invocation.process.user) {
        passwd entry{};
        passwd *found = nullptr;
        char buffer[4096];
        if (getpwuid_r(*user, &entry, buffer, sizeof buffer, &found) != 0)
            found = nullptr;
        command.gid = found != nullptr ? found->pw_gid : static_cast<gid_t>(*user);
    }
}

// Only async-signal-safe calls from here on: this runs between fork and exec.
[[noreturn]] void childFails(const char *what)
{
    const char *reason = std::strerror(errno);
    // A message that cannot be written is lost: there is no one else to tell.
    for (const char *part : {"harness: ", what, ": ", reason, "\n"})
        if (write(2, part, std::strlen(part)) == -1)
            break;
    _exit(127);
}

void placeAt(int fd, int target)
{
    if (fd == -1) {
        close(target);
    } else if (fd == target) {
        if (fcntl(fd, F_SETFD, 0) == -1)
            childFails("fcntl");
    } else if (dup2(fd, target) == -1) {
        childFails("dup2");
    }
}

// Becomes the program: its streams are `streams` (0, 1 and 2; -1 closes
// one), in a clean signal state, whatever the test runner was started with.
[[noreturn]] void becomeProgram(const Invocation &invocation, const int (&streams)[3],
                                const Command &command)
{
    const Process &process = invocation.process;
    if (process.leadsSession ? setsid() == -1 : process.ownGroup && setpgid(0, 0) == -1)
        childFails("a process group of its own");
    if (process.realTime) {
        const sched_param priority{1};
        if (sched_setscheduler(0, SCHED_FIFO, &priority) == -1)
            childFails("sched_setscheduler");
    }
    for (int sig = 1; sig < NSIG; ++sig)
        static_cast<void>(std::signal(sig, SIG_DFL));
    for (const int sig : process.ignoring)
        static_cast<void>(std::signal(sig, SIG_IGN));
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd <= 2; ++fd)
        placeAt(streams[fd], fd);
    if (process.leadsSession && ioctl(0, TIOCSCTTY, 0) == -1)
        childFails("a controlling terminal");
    for (const auto &[resource, value] : invocation.limits) {
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) == -1)
            childFails("setrlimit");
    }
    if (const auto &user = process.user)
        if (setgroups(0, nullptr) == -1 || setgid(command.gid) == -1 || setuid(*user) == -1)
            childFails("dropping privileges");
    if (!invocation.cwd.empty() && chdir(invocation.cwd.c_str()) == -1)
        childFails("chdir");
    execve(invocation.program.c_str(), command.argv.data(), command.envp.data());
    childFails("execve");
}

// ---- Watching the program run.

// A file of /proc/PID/, or empty where it cannot be read, as once the
// process has gone: the kernel then fails the read itself, which a stream
// would throw for.
std::string procFile(const std::string &pid, const char *name)
{
    const std::string path = "/proc/" + pid + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    if (fd == -1)
        return text;
    char buffer[4096];
    for (ssize_t n = 0; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

std::string procFile(pid_t pid, const char *name)
{
    return procFile(std::to_string(pid), name);
}

// What the kernel runs as process `pid`, started as `program`, where that is
// not the program itself, or empty: an emulator that runs it, as binfmt_misc
// hands another machine's programs to qemu-user.
std::string runningInstead(pid_t pid, const std::string &program)
{
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    const auto itself = std::filesystem::canonical(program, error);
    return exe.empty() || exe == itself ? "" : exe.string();
}

// How many bytes the program has read, from any file, as /proc/PID/io
// counts them; nothing where that file cannot be read, as under some
// emulators.
std::optional<unsigned long long> bytesRead(pid_t pid)
{
    std::istringstream in(procFile(pid, "io"));
    std::string name;
    unsigned long long count = 0;
    if (in >> name >> count && name == "rchar:")
        return count;
    return std::nullopt;
}

// The program's state as /proc/PID/stat shows it ('R' running, 'S'
// sleeping, 'T' stopped, ...), or 0 where that cannot be seen.
char stateOf(pid_t pid)
{
    const std::string stat = procFile(pid, "stat");
    const auto name = stat.rfind(") ");
    return name == std::string::npos || name + 2 >= stat.size() ? '\0' : stat[name + 2];
}

// Whether the program is idle, neither running nor waiting for a disk, as
// once its start is over and it waits for input (or it has been stopped);
// also where that cannot be seen, so as never to wait for it.
bool idle(pid_t pid)
{
    const char state = stateOf(pid);
    return state != 'R' && state != 'D';
}

// Whether the program is blocked in a system call on descriptor `fd`, as in
// read(0, …) or write(1, …). Being idle does not show that alone, since a
// program loaded from a FUSE file system sleeps while it loads. Only the
// call's first argument is looked at, since under an emulator the call's
// number is the host's; where the call cannot be seen, being idle has to do.
bool blockedOn(pid_t pid, int fd)
{
    std::istringstream in(procFile(pid, "syscall"));
    std::string call;
    std::string first;
    if (!(in >> call))
        return idle(pid);
    return call != "running" && call != "-1" && in >> first && first == "0x" + std::to_string(fd) &&
           idle(pid);
}

// Whether any process of the process group `group` is blocked in a system
// call on descriptor `fd`, as a command that the program started may be.
bool groupBlockedOn(pid_t group, int fd)
{
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = procFile(name, "stat");
        const auto after = stat.rfind(") ");
        std::istringstream fields(after == std::string::npos ? "" : stat.substr(after + 2));
        std::string state;
        long long parent = 0;
        long long pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group &&
            blockedOn(static_cast<pid_t>(std::stoll(name)), fd))
            return true;
    }
    return false;
}

// Stops the program, as Ctrl-Z or SIGSTOP does, and continues it, as fg or
// SIGCONT does, once it has stopped.
void stopAndContinue(pid_t pid)
{
    siginfo_t info{};
    if (kill(pid, SIGSTOP) == -1 ||
        waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) == -1 ||
        kill(pid, SIGCONT) == -1)
        fail("stopping and continuing the program");
}

void killChild(const Child &child)
{
    const Process &process = child.invocation.process;
    kill(process.ownGroup || process.leadsSession ? -child.pid : child.pid, SIGKILL);
}

struct Deadline {
    Clock::time_point at;

    bool passed() const { return Clock::now() >= at; }

    // Milliseconds until `until`, or the deadline if that comes first.
    int msLeft(Clock::time_point until) const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min(until, at) - Clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    }

    int msLeft(int atMost) const
    {
        return msLeft(Clock::now() + std::chrono::milliseconds(atMost));
    }
};

bool isStopSignal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// Whether the signal, or the SIGKILL that a fatal one becomes, waits for the
// program to take it, as /proc/PID/status shows; nullopt where that cannot
// be read.
std::optional<bool> pending(pid_t pid, int sig)
{
    std::istringstream in(procFile(pid, "status"));
    std::optional<bool> waiting;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0)
            continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        const auto has = [mask](int number) { return ((mask >> (number - 1)) & 1U) != 0; };
        waiting = waiting.value_or(false) || has(sig) || has(SIGKILL);
    }
    return waiting;
}

// Sends the signals in turn, as a terminal, a session or a parent would,
// once the program waits on descriptor `fd` (-1: it waits already). Each is
// followed only once the program has taken it, and, for one that stops it,
// has stopped; a fatal one stays pending until the program has left the call
// it waited in, so that nothing it waited for can still come in after it.
void deliver(const Child &child, const std::vector<int> &signals, int fd, const Deadline &deadline)
{
    if (signals.empty())
        return;
    while (fd != -1 && !blockedOn(child.pid, fd) && stillRunning(child) && !deadline.passed())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Where what waits cannot be seen, a tenth of a second has to do; an
    // emulator takes every signal into a handler of its own at once, and
    // passes it on to the program later, so there a whole second.
    const bool emulated = !runningInstead(child.pid, child.invocation.program).empty();
    for (const int sig : signals) {
        if (!stillRunning(child))
            return;
        if (kill(child.pid, sig) == -1)
            fail("sending signal " + std::to_string(sig));
        const auto unseen = Clock::now() + std::chrono::milliseconds(emulated ? 1000 : 100);
        const auto taken = [&] {
            const auto waiting = emulated ? std::nullopt : pending(child.pid, sig);
            return waiting ? !*waiting : Clock::now() >= unseen;
        };
        while (stillRunning(child) && !deadline.passed() &&
               !(taken() && (!isStopSignal(sig) || stateOf(child.pid) == 'T')))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- Drain: the outputs, read as they come.

// The program's standard output and standard error, read as they come. A
// full output is held, unread, until its time: a full pipe until a pause
// after the input has ended, so that the program meets it full with all it
// has to write; a full connection until the program waits in a write to it,
// where it is stopped and continued if the invocation says so.
class Drain {
  public:
    Drain(Child &started, Outcome &into, const Deadline &until) : child(started), deadline(until)
    {
        const Output &output = started.invocation.output;
        streams[0] = {&started.ends.out, output.out, 1, &into.out, &into.outRecords};
        streams[1] = {&started.ends.err, output.err, 2, &into.err, &into.errRecords};
    }

    // Waits up to `ms` for output, and for `in` to take more unless it is
    // -1, and reads what came. Returns whether `in` can take more.
    bool pump(int in, int ms)
    {
        bool holding = false;
        for (Stream &stream : streams)
            if (!release(stream))
                holding = true;
        pollfd fds[3] = {{in, POLLOUT, 0},
                         {streams[0].held ? -1 : *streams[0].fd, POLLIN, 0},
                         {streams[1].held ? -1 : *streams[1].fd, POLLIN, 0}};
        if (poll(fds, 3, deadline.msLeft(holding ? std::min(ms, 10) : ms)) <= 0)
            return false;
        for (std::size_t i = 0; i < 2; ++i)
            if (fds[i + 1].revents != 0)
                take(streams[i]);
        return fds[0].revents != 0;
    }

    // Whether anything has come on standard output.
    bool outputBegun() const { return !streams[0].bytes->empty(); }

    // From now on a pause, and then a full pipe drains.
    void inputEnded() { drainFrom = Clock::now() + child.invocation.pause; }

    // Reads both outputs until the program has closed them, or to the deadline.
    void toEnd()
    {
        while ((*streams[0].fd != -1 || *streams[1].fd != -1) && !deadline.passed())
            pump(-1, deadline.msLeft(deadline.at));
    }

    // What went wrong with a full connection: the program ended without
    // ever waiting in a write to it, so the run did not test what it was for.
    std::string problem;

  private:
    struct Stream {
        int *fd = nullptr; // ours, -1 once it has ended or where nothing is read
        Sink sink = Sink::capture;
        int target = 1; // the program's descriptor
        std::string *bytes = nullptr;
        std::vector<std::string> *records = nullptr;
        bool held =
            sink == Sink::fullNonBlocking || sink == Sink::fullSocket || sink == Sink::fullPipe;
    };

    // Whether the stream may be read now: a full connection or pipe once the
    // program waits in a write to it, or has ended.
    bool release(Stream &stream)
    {
        if (!stream.held)
            return true;
        if (stream.sink == Sink::fullNonBlocking) {
            stream.held = !drainFrom || Clock::now() < *drainFrom;
            return !stream.held;
        }
        const Process &process = child.invocation.process;
        const bool waits = blockedOn(child.pid, stream.target) ||
                           (stream.sink == Sink::fullPipe && process.ownGroup &&
                            groupBlockedOn(child.pid, stream.target));
        if (!waits && stillRunning(child))
            return false;
        const Output &output = child.invocation.output;
        if (!waits)
            problem = "the program ended without waiting in a write to its full output on "
                      "descriptor " +
                      std::to_string(stream.target);
        else if (output.stopInWrite)
            stopAndContinue(child.pid);
        if (waits)
            deliver(child, output.signalsInWrite, -1, deadline);
        stream.held = false;
        return true;
    }

    // Reads what the stream holds; each read of a socket of records is one record.
    static void take(Stream &stream)
    {
        const std::size_t before = stream.bytes->size();
        if (readSome(*stream.fd, *stream.bytes) && stream.sink == Sink::packets &&
            stream.bytes->size() > before)
            stream.records->push_back(stream.bytes->substr(before));
    }

    Child &child;
    const Deadline &deadline;
    Stream streams[2];
    std::optional<Clock::time_point> drainFrom;
};

// ---- Feed: the input, written as the program takes it.

// The program's input, written part by part as the program takes it, and
// then ended as its source ends. A terminal or a connection drops what it
// still holds when it ends, so either ends only once the program has read
// all that was written. What the program reads before it waits for input,
// such as the dynamic loader's libraries, is not input: for them the count
// of what it has read starts once it blocks reading standard input, and
// nothing is written before.
class Feed {
  public:
    Feed(Child &started, Drain &outputs, const Deadline &until)
        : child(started), input(started.invocation.input), drain(outputs), deadline(until)
    {
    }

    void run()
    {
        if (child.ends.in == -1)
            return;
        const bool dropsUnread = input.source == Source::terminal ||
                                 input.source == Source::typing || input.source == Source::socket;
        if (dropsUnread)
            startCounting();
        bool open = true;
        for (auto record = input.records.begin(); open && record != input.records.end(); ++record)
            open = send(*record);
        open = open && write(input.bytes);
        if (open && input.lateAfterEnd) {
            awaitEnd();
            leaveForTheNextReader(input.late);
        } else if (open && !input.late.empty()) {
            awaitTaken();
            pause(child.invocation.pause);
            if (input.stopInPause)
                stopAndContinue(child.pid);
            deliver(child, input.signalsInPause, 0, deadline);
            open = write(input.late);
        }
        if (open && !input.endless.empty())
            writeEndlessly(input.endless);
        if (open && dropsUnread)
            awaitTaken();
        end();
    }

  private:
    // Whether the program is no longer there to read, or the time is up.
    bool over() const { return deadline.passed() || !stillRunning(child); }

    // Writes the part as the input takes it, a record at a time to a socket
    // of records; false once it takes no more: the program has ended, or
    // its side is gone.
    bool write(const std::string &part)
    {
        std::size_t done = 0;
        while (done < part.size()) {
            if (over())
                return false;
            if (!drain.pump(child.ends.in, 10))
                continue;
            const ssize_t n = ::write(child.ends.in, part.data() + done, part.size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                sent += static_cast<std::size_t>(n);
            } else if (errno == EMSGSIZE) {
                fail("a record of " + std::to_string(part.size()) + " bytes");
            } else if (errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    // Sends one record, an empty one too, which a write of nothing would not.
    bool send(const std::string &record)
    {
        for (;;) {
            if (over())
                return false;
            if (!drain.pump(child.ends.in, 10))
                continue;
            if (::send(child.ends.in, record.data(), record.size(), 0) >= 0)
                return true;
            if (errno != EAGAIN && errno != EINTR)
                return false;
        }
    }

    // Writes the piece again and again until the program stops reading.
    void writeEndlessly(const std::string &piece)
    {
        std::string block = piece;
        while (block.size() < 65536)
            block += piece;
        std::size_t at = 0;
        while (!over()) {
            if (!drain.pump(child.ends.in, 10))
                continue;
            const ssize_t n = ::write(child.ends.in, block.data() + at, block.size() - at);
            if (n >= 0)
                at = (at + static_cast<std::size_t>(n)) % block.size();
            else if (errno != EAGAIN && errno != EINTR)
                return;
        }
    }

    // What the program never waited for: written once it has ended, where
    // the next to read the input will find it.
    void leaveForTheNextReader(const std::string &late) const
    {
        if (!late.empty() && ::write(child.ends.in, late.data(), late.size()) == -1)
            fail("writing what the program left for the next reader");
    }

    // A program whose input is non-blocking waits for it in poll, whose
    // first argument is no descriptor; its prompt shows that its own code
    // runs, past the loader's reads.
    void startCounting()
    {
        const bool polls = (input.flags & O_NONBLOCK) != 0;
        while (!blockedOn(child.pid, 0) && !(polls && drain.outputBegun() && idle(child.pid)) &&
               !over())
            drain.pump(-1, 1);
        readBefore = bytesRead(child.pid);
    }

    void pause(std::chrono::milliseconds length)
    {
        const auto until = Clock::now() + length;
        while (Clock::now() < until && !deadline.passed())
            drain.pump(-1, deadline.msLeft(until));
    }

    void awaitTaken()
    {
        while (!over() && !taken())
            drain.pump(-1, 1);
    }

    void awaitEnd()
    {
        while (!over())
            drain.pump(-1, 10);
    }

    // Whether the program has read all that was sent. A terminal passes what
    // is written on our side to the program's later, from the kernel's own
    // queue, so nothing waiting on the program's side does not mean that all
    // of it is there; a connection's bytes are on their way too. What the
    // program has read since it began to wait for input shows it. Where that
    // cannot be seen, a terminal's side must stay empty for a second, and a
    // connection must have nothing unsent or unread.
    bool taken()
    {
        if (readBefore) {
            if (const auto count = bytesRead(child.pid))
                return *count - *readBefore >= sent;
        }
        if (input.source == Source::terminal) {
            pollfd p{child.ends.inPeer, POLLIN, 0};
            if (poll(&p, 1, 0) != 0) {
                quietSince.reset();
                return false;
            }
            const auto now = Clock::now();
            if (!quietSince)
                quietSince = now;
            return now - *quietSince >= std::chrono::seconds(1);
        }
        int unsent = 0;
        int unread = 0;
        if (input.source == Source::socket && ioctl(child.ends.in, SIOCOUTQ, &unsent) == -1)
            return true;
        return ioctl(child.ends.inPeer, FIONREAD, &unread) == -1 || (unsent == 0 && unread == 0);
    }

    // The end of the input, as its source has it: a connection is reset; a
    // datagram socket has no end of its own, and an empty datagram reads as
    // one; everything else is closed.
    void end()
    {
        if (input.source == Source::socket) {
            // Where it cannot be reset, a closed connection ends the input too.
            const linger reset{1, 0};
            static_cast<void>(
                setsockopt(child.ends.in, SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
        }
        if (input.source == Source::datagrams)
            while (::send(child.ends.in, "", 0, 0) == -1 && errno == EAGAIN && !over())
                drain.pump(child.ends.in, 10);
        // What a terminal still holds once the program has ended is there for
        // the next to read it, such as the shell that started the program;
        // its hang-up would drop it.
        const bool terminal = input.source == Source::terminal || input.source == Source::typing;
        if (terminal && input.collectUnread) {
            awaitEnd();
            while (available(child.ends.inPeer) && readSome(child.ends.inPeer, child.unreadSoFar)) {
            }
        }
        closeFd(child.ends.in);
    }

    Child &child;
    const Input &input;
    Drain &drain;
    const Deadline &deadline;
    std::size_t sent = 0; // of the bytes and the late bytes
    std::optional<unsigned long long> readBefore;
    std::optional<Clock::time_point> quietSince; // of a terminal's input
};

// ---- Reaping, and what is left once the program has ended.

// Waits for the program to end, often at first, since it has most likely
// closed its outputs by ending, then less often, until the deadline, where
// it is killed.
void reap(const Child &child, const Deadline &deadline, Outcome &outcome)
{
    auto pause = std::chrono::microseconds(20);
    while (wait4(child.pid, &outcome.status, WNOHANG, &outcome.usage) != child.pid) {
        if (deadline.passed()) {
            outcome.timedOut = true;
            killChild(child);
            wait4(child.pid, &outcome.status, 0, &outcome.usage);
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

// Takes what filled a full output off its front, and adds what the files
// hold; then, if asked, what the program left of its input, read from where
// it left it, as the next reader would. Closes every end.
void collect(Child &child, Outcome &outcome)
{
    Ends &ends = child.ends;
    const int peers[3] = {ends.inPeer, ends.outPeer, ends.errPeer};
    const char *const names[3] = {"standard input", "standard output", "standard error"};
    // A terminal's hang-up takes O_ASYNC off each of its open files.
    const Source source = child.invocation.input.source;
    const int hungUp = source == Source::terminal || source == Source::typing ? O_ASYNC : 0;
    for (int i = 0; i < 3; ++i) {
        const int now = peers[i] == -1 ? -1 : fcntl(peers[i], F_GETFL);
        const int unseen = i == 0 ? hungUp : 0;
        if ((now | unseen) != (ends.flagsGiven[i] | unseen))
            outcome.flagsChanged += std::string(outcome.flagsChanged.empty() ? "" : ", ") +
                                    names[i] + " from " + std::to_string(ends.flagsGiven[i]) +
                                    " to " + std::to_string(now);
    }
    outcome.out.erase(0, ends.outFiller);
    outcome.err.erase(0, ends.errFiller);
    for (int *const file : {&ends.mergedFile, &ends.outFile})
        if (*file != -1 && lseek(*file, 0, SEEK_SET) == 0)
            readToEnd(*file, outcome.out);
    if (ends.errFile != -1 && lseek(ends.errFile, 0, SEEK_SET) == 0)
        readToEnd(ends.errFile, outcome.err);
    if (child.invocation.input.collectUnread) {
        outcome.unread = std::move(child.unreadSoFar);
        // Direct I/O would refuse the reads here, to an unaligned buffer or
        // from where the program left off; its flag is the program's no more.
        const int flags = ends.inPeer == -1 ? -1 : fcntl(ends.inPeer, F_GETFL);
        if (flags != -1 && (flags & O_DIRECT) != 0)
            static_cast<void>(fcntl(ends.inPeer, F_SETFL, flags & ~O_DIRECT));
        const bool terminal = isatty(ends.inPeer) == 1;
        if (!terminal)
            readToEnd(ends.inPeer, outcome.unread);
    }
    closeAll(ends);
}

// Values in steps of `step`, as ranges in KiB: "3000-3032 3100".
std::string ranges(const std::vector<rlim_t> &values, rlim_t step)
{
    std::string result;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const bool first = i == 0 || values[i - 1] + step != values[i];
        const bool last = i + 1 == values.size() || values[i] + step != values[i + 1];
        if (first)
            result += (result.empty() ? "" : " ") + std::to_string(values[i] / 1024);
        if (last && !first)
            result += "-" + std::to_string(values[i] / 1024);
    }
    return result;
}

} // namespace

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

std::string cannotRunHere(const Invocation &invocation)
{
    const Input &input = invocation.input;
    const Output &output = invocation.output;
    const bool terminal = input.source == Source::terminal || input.source == Source::typing ||
                          output.out == Sink::terminal || output.err == Sink::terminal ||
                          (output.merged && output.onTerminal);
    if (std::string why = terminal ? noTerminal() : ""; !why.empty())
        return why;
    return refusedFlags(invocation);
}

std::vector<std::string> builds(const std::string &asBuilt, const std::string &sharedCopy)
{
    std::vector<std::string> all = {asBuilt};
    if (!sharedCopy.empty())
        all.push_back(sharedCopy);
    return all;
}

std::string noRealTime()
{
    const pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        const sched_param priority{1};
        _exit(sched_setscheduler(0, SCHED_FIFO, &priority) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            fail("waitpid");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0
               ? ""
               : "a process here may not take the real-time policy SCHED_FIFO";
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
    Feed(child, drain, deadline).run();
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

std::string escape(const std::string &bytes)
{
    constexpr std::size_t shown = 600;
    std::string result = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\0': result += "\\0"; break;
        case '\t': result += "\\t"; break;
        case '\n': result += "\\n"; break;
        case '\v': result += "\\v"; break;
        case '\f': result += "\\f"; break;
        case '\r': result += "\\r"; break;
        case '"': result += "\\\""; break;
        case '\\': result += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                result += static_cast<char>(c);
            } else {
                char hex[8];
                static_cast<void>(std::snprintf(hex, sizeof hex, "\\x%02x", c));
                result += hex;
            }
        }
    }
    result += "\"";
    if (bytes.size() > shown)
        result += "... (" + std::to_string(bytes.size()) + " bytes in all)";
    return result;
}

std::chrono::microseconds processorTime(const Outcome &outcome)
{
    const auto time = [](const timeval &t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return time(outcome.usage.ru_utime) + time(outcome.usage.ru_stime);
}

Invocation with(Invocation invocation, const std::function<void(Invocation &)> &change)
{
    change(invocation);
    return invocation;
}

Invocation withStreams(Invocation invocation, Source in, Sink out, Sink err)
{
    invocation.input.source = in;
    invocation.output.out = out;
    invocation.output.err = err;
    return invocation;
}

namespace {

const char *nameOf(Source source)
{
    switch (source) {
    case Source::pipe: return "a pipe";
    case Source::nonBlockingPipe: return "a non-blocking pipe";
    case Source::packetPipe: return "a pipe in packet mode";
    case Source::typing: return "a terminal typed at";
    case Source::file: return "a file";
    case Source::closed: return "nothing";
    case Source::terminal: return "a terminal";
    case Source::socket: return "a connection";
    case Source::packets: return "a sequenced-packet socket";
    case Source::datagrams: return "a datagram socket";
    }
    return "?";
}

} // namespace

std::string describe(const Invocation &invocation)
{
    std::string text = invocation.program;
    for (const auto &a : invocation.args)
        text += " " + escape(a);
    const Input &input = invocation.input;
    text += std::string(" with input from ") + nameOf(input.source);
    if (!input.path.empty())
        text += " " + input.path;
    else if (input.source != Source::closed)
        text += " " + escape(input.bytes);
    if (!input.endless.empty())
        text += " then " + escape(input.endless) + " endlessly";
    if (!input.late.empty() || input.lateAfterEnd)
        text += (input.lateAfterEnd ? " then, once the program has ended, " : " then ") +
                escape(input.late);
    for (const std::string &record : input.records)
        text += " after the record " + escape(record);
    const Output &output = invocation.output;
    const auto flags = [&](const char *stream, int value) {
        if (value != 0)
            text += std::string(", flags ") + std::to_string(value) + " on " + stream;
    };
    flags("standard input", input.flags);
    flags("standard output", output.outFlags);
    flags("standard error", output.errFlags);
    const auto signals = [&](const char *when, const std::vector<int> &list) {
        for (const int sig : list)
            text += std::string(", ") + sigabbrev_np(sig) + " " + when;
    };
    signals("as it waits to read", input.signalsInPause);
    signals("as it waits to write", output.signalsInWrite);
    if (invocation.process.leadsSession)
        text += ", leading a session";
    if (invocation.process.realTime)
        text += ", under SCHED_FIFO";
    return text;
}

void PrintTo(const Case &row, std::ostream *os)
{
    *os << describe(row.invocation);
}

::testing::AssertionResult runsAsExpected(const Case &row)
{
    return matches(run(row.invocation), row.expected, row.invocation);
}

void expectPauseCostsNoProcessorTime(Invocation invocation, const std::string &late,
                                     const Expected &expected)
{
    invocation.input.source = Source::nonBlockingPipe;
    const std::string early = invocation.input.bytes;
    invocation.input.bytes += late;
    const Outcome atOnce = run(invocation);
    EXPECT_TRUE(matches(atOnce, expected, invocation));
    invocation.input.bytes = early;
    invocation.input.late = late;
    invocation.pause = spin::pauseFor(processorTime(atOnce), invocation.pause);
    Invocation spinner = invocation;
    spinner.program = spin::probe();
    spinner.argv0.clear();
    spinner.args.clear();
    spin::Bound bound(spinner);
    const auto [paused, held] = bound.firstOf(
        true, [&] { return run(invocation); },
        [&](const Outcome &outcome) { return processorTime(outcome) - processorTime(atOnce); });
    EXPECT_TRUE(matches(paused, expected, invocation));
    EXPECT_TRUE(held) << describe(invocation);
}

std::string describeStatus(const Outcome &outcome)
{
    if (outcome.timedOut)
        return "timed out";
    if (WIFEXITED(outcome.status))
        return "exit " + std::to_string(WEXITSTATUS(outcome.status));
    if (WIFSIGNALED(outcome.status))
        return "signal " + std::to_string(WTERMSIG(outcome.status));
    return "status " + std::to_string(outcome.status);
}

bool endedBy(const Outcome &outcome, int signal)
{
    return !outcome.timedOut && WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signal;
}

bool exitedWith(const Outcome &outcome, int code)
{
    return !outcome.timedOut && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == code;
}

namespace {

// Whether a mapping of 1 GiB fails in a child limited to 16 MiB. Inaccessible
// pages count against the address space but commit no memory, and writable
// ones that are not reserved count against the data limit without committing
// it either; so without the limit the mapping succeeds on any machine.
bool limitHolds(Resource resource, int protection)
{
    const pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        constexpr rlim_t small = rlim_t{16} << 20;
        const rlimit limit{small, small};
        if (setrlimit(resource, &limit) == -1)
            _exit(2);
        constexpr std::size_t large = std::size_t{1} << 30;
        constexpr int unreserved = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
        // cppcheck-suppress invalidFunctionArg ; an anonymous mapping has no file
        void *mapped = mmap(nullptr, large, protection, unreserved, -1, 0);
        _exit(mapped == MAP_FAILED ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            fail("waitpid");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

std::string noTerminal()
{
    int ours = -1;
    int peer = -1;
    const char *step = rawTerminal(ours, peer);
    std::string why;
    if (step != nullptr)
        why = std::string("no raw pseudo-terminal here, as under an emulator (") + step + ": " +
              std::strerror(errno) + ")";
    closeFd(ours);
    closeFd(peer);
    return why;
}

std::string interpreterOf(const std::string &program)
{
    // The child's copy of `exec` closes when its exec succeeds: from then on
    // /proc/PID/exe names what the kernel runs, while the program waits for
    // input. An emulator that runs this test too shows its own
    // /proc/self/exe as the program's, but not another process's.
    int input[2];
    int exec[2];
    makePipe(input);
    makePipe(exec);
    std::string name = program;
    std::vector<char *> argv = {name.data(), nullptr};
    const pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (dup2(input[0], 0) == -1 || dup2(null, 1) == -1 || dup2(null, 2) == -1)
            _exit(127);
        execve(name.c_str(), argv.data(), environ);
        _exit(127);
    }
    closeFd(input[0]);
    closeFd(exec[1]);
    char byte = 0;
    while (read(exec[0], &byte, 1) == -1 && errno == EINTR) {
    }
    std::string emulator = runningInstead(pid, program);
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    closeFd(input[1]);
    closeFd(exec[0]);
    return emulator;
}

bool addressSpaceLimitHolds()
{
    static const bool holds = limitHolds(RLIMIT_AS, PROT_NONE);
    return holds;
}

bool dataLimitHolds()
{
    static const bool holds = limitHolds(RLIMIT_DATA, PROT_READ | PROT_WRITE);
    return holds;
}

bool neverStarted(const Outcome &outcome)
{
    if (outcome.timedOut || !outcome.out.empty())
        return false;
    if (WIFEXITED(outcome.status))
        return WEXITSTATUS(outcome.status) == 127;
    const int sig = WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0;
    return (sig == SIGSEGV || sig == SIGKILL) && outcome.err.empty();
}

bool fixAddressLayout()
{
    const int persona = personality(0xffffffff);
    return persona != -1 &&
           personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE) != -1;
}

std::vector<std::string> environmentWith(const std::vector<std::string> &extra)
{
    std::vector<std::string> result;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string &x) {
            return x.compare(0, name.size(), name) == 0;
        });
        if (!replaced)
            result.push_back(entry);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

void unset(std::vector<std::string> &env, const std::string &name)
{
    const std::string entry = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string &e) { return e.rfind(entry, 0) == 0; }),
              env.end());
}

std::vector<std::string> environmentFor(const std::string &shell,
                                        const std::vector<std::string> &extra)
{
#ifdef HARNESS_ASAN
    if (std::filesystem::path(shell).filename() == "zsh") {
        const char *options = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> unchecked = extra;
        unchecked.push_back("ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") +
                            ":detect_leaks=0");
        return environmentWith(unchecked);
    }
#else
    static_cast<void>(shell);
#endif
    return environmentWith(extra);
}

const char *noMemoryLimit(Resource limit)
{
#ifdef HARNESS_ASAN
    static_cast<void>(limit);
    return "AddressSanitizer reserves more memory than such a limit allows";
#else
    if (limit == RLIMIT_DATA)
        return dataLimitHolds()
                   ? nullptr
                   : "RLIMIT_DATA is accepted here but not enforced, as under an emulator";
    return addressSpaceLimitHolds()
               ? nullptr
               : "RLIMIT_AS is accepted here but not enforced, as under an emulator";
#endif
}

void expectUnderEveryLimit(const Invocation &invocation, Resource limit, const LimitCheck &check,
                           rlim_t step)
{
    if (const char *why = noMemoryLimit(limit))
        GTEST_SKIP() << why;
    // A limit counts whole pages, which are 64 KiB on some kernels.
    const auto page = static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    if (step == 0)
        step = page;
    constexpr rlim_t span = rlim_t{2} << 20;
    // Where it starts does not hang on its input, which it reads only once
    // it has started; with none, each try is quick.
    Invocation bare = invocation;
    bare.input = Input{};
    const auto startsAt = [&](rlim_t value) {
        bare.limits[limit] = value;
        return !neverStarted(run(bare));
    };
    // It cannot start with no room at all; halve the range between a limit
    // at which it does not and one at which it does, down to a page.
    rlim_t low = 0;
    rlim_t high = rlim_t{1} << 30;
    ASSERT_TRUE(startsAt(high)) << invocation.program << " does not start under 1 GiB";
    while (high - low > page) {
        const rlim_t middle = (low + high) / 2 / page * page;
        if (startsAt(middle))
            high = middle;
        else
            low = middle;
    }
    Invocation limited = invocation;
    std::vector<rlim_t> wrong;
    for (rlim_t value = high; value <= high + span; value += step) {
        limited.limits[limit] = value;
        const auto result = check(value, run(limited));
        if (!result && wrong.empty())
            ADD_FAILURE() << "under a limit of " << value / 1024 << " KiB: " << result.message();
        if (!result)
            wrong.push_back(value);
    }
    EXPECT_TRUE(wrong.empty()) << "it went wrong under limits of " << ranges(wrong, step)
                               << " KiB, in steps of " << step / 1024
                               << " KiB from its lowest start at " << high / 1024 << " KiB";
}

void expectUnderEveryLimit(const Invocation &invocation, Resource limit, const Expected &expected,
                           rlim_t step)
{
    expectUnderEveryLimit(
        invocation, limit,
        [&](rlim_t, const Outcome &outcome) { return matches(outcome, expected, invocation); },
        step);
}

std::string repeat(const std::string &piece, std::size_t times)
{
    std::string result;
    result.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        result += piece;
    return result;
}

std::string identifier(const std::string &name)
{
    std::string result;
    for (const char c : name)
        result += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    return result;
}

Fixture::Fixture()
{
    std::string name = (std::filesystem::temp_directory_path() / "harness-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr)
        fail("mkdtemp");
    root = name;
    std::filesystem::permissions(root, std::filesystem::perms(0755));
}

Fixture::~Fixture()
{
    // A test may have locked a directory; give it back to be removed.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_directory())
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
    std::filesystem::remove_all(root);
}

std::filesystem::path Fixture::dir(const std::string &name) const
{
    std::filesystem::create_directories(root / name);
    return root / name;
}

std::filesystem::path Fixture::file(const std::string &name, const std::string &content,
                                    int mode) const
{
    std::ofstream(root / name, std::ios::binary) << content;
    std::filesystem::permissions(root / name, std::filesystem::perms(mode));
    return root / name;
}

::testing::AssertionResult matches(const Outcome &outcome, const Expected &expected,
                                   const Invocation &invocation)
{
    std::string problems;
    const auto compare = [&](const char *what, const std::string &actual, const std::string &want) {
        if (actual != want)
            problems += std::string("\n  ") + what + ": expected " + escape(want) + "\n" +
                        std::string(std::strlen(what) + 4, ' ') + "actual   " + escape(actual);
    };
    compare(invocation.output.merged ? "stdout+stderr" : "stdout", outcome.out, expected.out);
    compare("stderr", outcome.err, expected.err);
    if (expected.unread)
        compare("unread", outcome.unread, *expected.unread);
    if (!outcome.flagsChanged.empty())
        problems += "\n  flags: expected as given, actual changed: " + outcome.flagsChanged;
    if (expected.signal != 0 ? !endedBy(outcome, expected.signal)
                             : !exitedWith(outcome, expected.code))
        problems += "\n  status: expected " +
                    (expected.signal != 0 ? "signal " + std::to_string(expected.signal)
                                          : "exit " + std::to_string(expected.code)) +
                    ", actual " + describeStatus(outcome);
    if (problems.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(invocation) << problems;
}

void expectApartAndMerged(Invocation invocation, const Expected &expected)
{
    invocation.output.merged = false;
    EXPECT_TRUE(matches(run(invocation), expected, invocation));
    invocation.output.merged = true;
    EXPECT_TRUE(
        matches(run(invocation),
                {expected.out + expected.err, "", expected.code, expected.unread, expected.signal},
                invocation));
}

} // namespace harness
