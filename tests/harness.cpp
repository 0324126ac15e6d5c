// Runs a built program as a user would, and captures everything it writes.
#include "harness.hpp"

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
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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

int openTerminal(int &ours, int &peer)
{
    if (const char *step = rawTerminal(ours, peer))
        fail(step);
    const int theirs = fcntl(peer, F_DUPFD_CLOEXEC, 0);
    if (theirs == -1)
        fail("fcntl");
    return theirs;
}

// Both ends of a loopback TCP connection; the program gets the accepted one.
int openSocket(int &ours, int &peer, int receiveTimeout)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    auto *const any = reinterpret_cast<sockaddr *>(&address);
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    if (listener == -1 || bind(listener, any, length) == -1 || listen(listener, 1) == -1 ||
        getsockname(listener, any, &length) == -1)
        fail("a loopback listener");
    ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ours == -1 || connect(ours, any, length) == -1)
        fail("connecting over loopback");
    const int theirs = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (theirs == -1)
        fail("accept4");
    peer = fcntl(theirs, F_DUPFD_CLOEXEC, 0);
    if (peer == -1)
        fail("fcntl");
    const timeval timeout{receiveTimeout, 0};
    if (setsockopt(theirs, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == -1)
        fail("setsockopt SO_RCVTIMEO");
    return theirs;
}

// The program's standard input, or -1 for none; `ours` is the side we write,
// and `peer`, where one is kept, a copy of the program's side.
int openInput(const Invocation &invocation, int &ours, int &peer)
{
    if (!invocation.inputPath.empty()) {
        const int fd = open(invocation.inputPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            fail("opening the input file");
        return fd;
    }
    if (invocation.inputFromFile) {
        const int fd = unnamedFile();
        const std::string &bytes = invocation.input;
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            lseek(fd, 0, SEEK_SET) != 0)
            fail("writing the input file");
        return fd;
    }
    if (invocation.closeInput)
        return -1;
    if (invocation.source == Source::terminal)
        return openTerminal(ours, peer);
    if (invocation.source == Source::socket)
        return openSocket(ours, peer, invocation.receiveTimeout);
    int fds[2];
    makePipe(fds);
    ours = fds[1];
    if (invocation.source == Source::nonBlockingPipe &&
        (fcntl(fds[0], F_SETFL, O_NONBLOCK) == -1 ||
         (peer = fcntl(fds[0], F_DUPFD_CLOEXEC, 0)) == -1))
        fail("a non-blocking pipe");
    return fds[0];
}

// How many bytes the program has read, from any file, as /proc/PID/io
// counts them; nothing where that file cannot be read, as under some
// emulators.
std::optional<unsigned long long> bytesRead(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    unsigned long long count = 0;
    if (in >> name >> count && name == "rchar:")
        return count;
    return std::nullopt;
}

// Whether the program is idle, neither running nor waiting for a disk, as
// once its start is over and it waits for input (or it has been stopped);
// also where that cannot be seen, so as never to wait for it.
bool idle(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto name = stat.rfind(") ");
    return name == std::string::npos || name + 2 >= stat.size() ||
           (stat[name + 2] != 'R' && stat[name + 2] != 'D');
}

// Whether the program is blocked in a system call on its standard input, as
// in read(0, …): its start, the loader's reads included, is then over. Being
// idle does not show that alone, since a program loaded from a FUSE file
// system sleeps while it loads. Only the call's first argument is looked at,
// since under an emulator the call's number is the host's; where the call
// cannot be seen, being idle has to do.
bool waitsForInput(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string call;
    std::string first;
    if (!(in >> call))
        return idle(pid);
    return call != "running" && call != "-1" && in >> first && first == "0x0" && idle(pid);
}

// Whether the program has read all `written` bytes of its input. A terminal
// passes what is written on our side to the program's later, from the
// kernel's own queue, so nothing waiting on the program's side does not mean
// that all of it is there; a connection's bytes are on their way too. What
// the program has read since it began to wait for input shows it. Where that
// cannot be seen, a terminal's side must stay empty for a second, and a
// connection must have nothing unsent or unread.
bool inputTaken(Child &child, std::size_t written)
{
    if (child.readBefore) {
        if (const auto count = bytesRead(child.pid))
            return *count - *child.readBefore >= written;
    }
    if (child.invocation.source == Source::terminal) {
        pollfd p{child.inPeer, POLLIN, 0};
        if (poll(&p, 1, 0) != 0) {
            child.quietSince.reset();
            return false;
        }
        const auto now = Clock::now();
        if (!child.quietSince)
            child.quietSince = now;
        return now - *child.quietSince >= std::chrono::seconds(1);
    }
    int unsent = 0;
    int unread = 0;
    if (child.invocation.source == Source::socket && ioctl(child.in, SIOCOUTQ, &unsent) == -1)
        return true;
    return ioctl(child.inPeer, FIONREAD, &unread) == -1 || (unsent == 0 && unread == 0);
}

// The end of the input, as its source has it.
void endInput(Child &child)
{
    if (child.invocation.source == Source::socket) {
        const linger reset{1, 0};
        setsockopt(child.in, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    closeFd(child.in);
    closeFd(child.inPeer);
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
    if (fd == target) {
        if (fcntl(fd, F_SETFD, 0) == -1)
            childFails("fcntl");
    } else if (dup2(fd, target) == -1) {
        childFails("dup2");
    }
}

void directOutput(Sink sink, int pipeEnd, int file, int target)
{
    switch (sink) {
    case Sink::capture:
    case Sink::brokenPipe:
    case Sink::fullNonBlocking: placeAt(pipeEnd, target); break;
    case Sink::file: placeAt(file, target); break;
    case Sink::closed: close(target); break;
    case Sink::full: {
        const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (fd == -1)
            childFails("open /dev/full");
        placeAt(fd, target);
        break;
    }
    }
}

// Makes the write end of a pipe non-blocking and fills the pipe, so that a
// write fails with EAGAIN until its reader drains it; returns how much it took.
std::size_t fillNonBlocking(int writeEnd)
{
    if (fcntl(writeEnd, F_SETFL, O_NONBLOCK) == -1)
        fail("a non-blocking pipe");
    const std::string filler(4096, '#');
    std::size_t filled = 0;
    for (std::size_t piece = filler.size(); piece > 0; piece /= 2) {
        ssize_t n = 0;
        while ((n = write(writeEnd, filler.data(), piece)) > 0)
            filled += static_cast<std::size_t>(n);
    }
    return filled;
}

void limitChild(Resource resource, rlim_t value)
{
    const rlimit limit{value, value};
    if (setrlimit(resource, &limit) == -1)
        childFails("setrlimit");
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    result.reserve(strings.size() + 1);
    std::transform(strings.begin(), strings.end(), std::back_inserter(result),
                   [](std::string &s) { return s.data(); });
    result.push_back(nullptr);
    return result;
}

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

// Appends what a file the program wrote holds, if there is one, and closes it.
void readBack(int &file, std::string &into)
{
    if (file == -1)
        return;
    lseek(file, 0, SEEK_SET);
    while (readSome(file, into) && file != -1) {
    }
}

int msUntil(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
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
    kill(child.invocation.ownGroup ? -child.pid : child.pid, SIGKILL);
}

} // namespace

Child start(const Invocation &invocation)
{
    keepStandardDescriptorsOpen();
    // Writing input to a program that has stopped reading must give EPIPE here,
    // not end the test run; the child gets the default back below.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));

    Child child;
    child.invocation = invocation;

    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    inPipe[0] = openInput(invocation, inPipe[1], child.inPeer);
    if (invocation.merged) {
        child.mergedFile = unnamedFile();
    } else {
        const auto piped = [](Sink sink) {
            return sink != Sink::closed && sink != Sink::full && sink != Sink::file;
        };
        if (piped(invocation.out))
            makePipe(outPipe);
        if (piped(invocation.err))
            makePipe(errPipe);
        if (invocation.out == Sink::file)
            child.outFile = unnamedFile();
        if (invocation.err == Sink::file)
            child.errFile = unnamedFile();
        if (invocation.out == Sink::fullNonBlocking)
            child.outFiller = fillNonBlocking(outPipe[1]);
        if (invocation.err == Sink::fullNonBlocking)
            child.errFiller = fillNonBlocking(errPipe[1]);
        if (invocation.out == Sink::brokenPipe)
            closeFd(outPipe[0]);
        if (invocation.err == Sink::brokenPipe)
            closeFd(errPipe[0]);
    }

    std::vector<std::string> argvStrings{invocation.argv0.empty() ? invocation.program
                                                                  : invocation.argv0};
    argvStrings.insert(argvStrings.end(), invocation.args.begin(), invocation.args.end());
    std::vector<std::string> envStrings;
    if (invocation.env)
        envStrings = *invocation.env;
    else
        for (char **e = environ; *e != nullptr; ++e)
            envStrings.emplace_back(*e);
    auto argv = pointers(argvStrings);
    auto envp = pointers(envStrings);

    gid_t gid = 0;
    if (invocation.user) {
        passwd entry{};
        passwd *found = nullptr;
        char buffer[4096];
        if (getpwuid_r(*invocation.user, &entry, buffer, sizeof buffer, &found) != 0)
            found = nullptr;
        gid = found != nullptr ? found->pw_gid : static_cast<gid_t>(*invocation.user);
    }

    child.pid = fork();
    if (child.pid == -1)
        fail("fork");
    if (child.pid == 0) {
        if (invocation.ownGroup)
            setpgid(0, 0);
        // A clean signal state, whatever the test runner was started with.
        for (int sig = 1; sig < NSIG; ++sig)
            static_cast<void>(std::signal(sig, SIG_DFL));
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);

        if (invocation.closeInput)
            close(0);
        else
            placeAt(inPipe[0], 0);
        if (invocation.merged) {
            placeAt(child.mergedFile, 1);
            placeAt(1, 2);
        } else {
            directOutput(invocation.out, outPipe[1], child.outFile, 1);
            directOutput(invocation.err, errPipe[1], child.errFile, 2);
        }

        for (const auto &[resource, value] : invocation.limits)
            limitChild(resource, value);
        if (invocation.user) {
            if (setgroups(0, nullptr) == -1 || setgid(gid) == -1 || setuid(*invocation.user) == -1)
                childFails("dropping privileges");
        }
        if (!invocation.cwd.empty() && chdir(invocation.cwd.c_str()) == -1)
            childFails("chdir");
        execve(invocation.program.c_str(), argv.data(), envp.data());
        childFails("execve");
    }

    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    child.in = inPipe[1];
    child.out = outPipe[0];
    child.err = errPipe[0];
    if (child.in != -1)
        fcntl(child.in, F_SETFL, O_NONBLOCK);
    return child;
}

void awaitOutput(Child &child, std::size_t bytes, int timeoutSeconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (child.out != -1 && child.outSoFar.size() < bytes) {
        pollfd p{child.out, POLLIN, 0};
        const int ready = poll(&p, 1, msUntil(deadline));
        if (ready == 0)
            return;
        if (ready > 0)
            readSome(child.out, child.outSoFar);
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
    const Invocation &inv = child.invocation;
    const auto deadline = Clock::now() + std::chrono::seconds(inv.timeoutSeconds);
    Outcome outcome;
    outcome.out = std::move(child.outSoFar);
    outcome.err = std::move(child.errSoFar);

    // The input goes in parts: the input, then the late input once the
    // program has read the first and a pause has passed. After the last, a
    // terminal or a socket is ended only once the program has read it all, as
    // either would drop what it still holds.
    std::string part = inv.input;
    std::string late = inv.lateInput;
    std::size_t written = 0;
    std::string endless = inv.endlessInput;
    if (!endless.empty())
        while (endless.size() < 65536)
            endless += inv.endlessInput;
    std::size_t endlessAt = 0;
    const bool waitsToEnd = inv.source == Source::terminal || inv.source == Source::socket;
    bool waiting = false; // for the program to read what was written
    std::size_t sent = 0; // of the input and the late input

    // What the program reads before it waits for input, such as the dynamic
    // loader's libraries, is not input: the count starts once it waits for
    // input, and nothing is written before.
    if (waitsToEnd && child.in != -1) {
        while (!waitsForInput(child.pid) && stillRunning(child) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        child.readBefore = bytesRead(child.pid);
    }

    const auto partWritten = [&] {
        if (!endless.empty())
            return;
        if (late.empty() && !waitsToEnd)
            endInput(child);
        else
            waiting = true;
    };
    if (child.in != -1 && part.empty())
        partWritten();

    // A full output is drained only a pause after the input has ended, so
    // that the program meets it full with everything it has to write.
    std::optional<Clock::time_point> drainFrom;
    const auto held = [&](Sink sink) {
        return sink == Sink::fullNonBlocking && (!drainFrom || Clock::now() < *drainFrom);
    };

    while (child.in != -1 || child.out != -1 || child.err != -1) {
        if (child.in == -1 && !drainFrom)
            drainFrom = Clock::now() + std::chrono::milliseconds(300);
        const bool holding = held(inv.out) || held(inv.err);
        pollfd fds[3] = {{waiting ? -1 : child.in, POLLOUT, 0},
                         {held(inv.out) ? -1 : child.out, POLLIN, 0},
                         {held(inv.err) ? -1 : child.err, POLLIN, 0}};
        // With a copy of the program's input kept, writing to it never fails
        // once the program has gone; so whether it has is looked at often.
        const int often = waiting ? 1 : child.inPeer != -1 || holding ? 10 : msUntil(deadline);
        const int ready = poll(fds, 3, std::min(often, msUntil(deadline)));
        if (ready == 0 && Clock::now() >= deadline) {
            outcome.timedOut = true;
            break;
        }
        if (ready < 0)
            continue;
        if (fds[0].revents != 0) {
            const bool fixed = written < part.size();
            const char *from = fixed ? part.data() + written : endless.data() + endlessAt;
            const std::size_t count = fixed ? part.size() - written : endless.size() - endlessAt;
            const ssize_t n = write(child.in, from, count);
            if (n >= 0) {
                if (fixed) {
                    written += static_cast<std::size_t>(n);
                    sent += static_cast<std::size_t>(n);
                } else {
                    endlessAt = (endlessAt + static_cast<std::size_t>(n)) % endless.size();
                }
                if (written == part.size())
                    partWritten();
            } else if (errno != EAGAIN && errno != EINTR) {
                endInput(child); // EPIPE: the program has stopped reading
            }
        }
        if (fds[1].revents != 0)
            readSome(child.out, outcome.out);
        if (fds[2].revents != 0)
            readSome(child.err, outcome.err);
        if (child.inPeer != -1 && !stillRunning(child)) {
            endInput(child);
        } else if (waiting && inputTaken(child, sent)) {
            waiting = false;
            if (late.empty()) {
                endInput(child);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (inv.stopInPause)
                    stopAndContinue(child.pid);
                part = std::exchange(late, std::string());
                written = 0;
            }
        }
    }

    // The program has closed its output and is most likely gone; poll for it
    // briefly at first, then less often, until the deadline.
    auto pause = std::chrono::microseconds(20);
    while (!outcome.timedOut) {
        if (wait4(child.pid, &outcome.status, WNOHANG, &outcome.usage) == child.pid)
            break;
        if (Clock::now() >= deadline)
            outcome.timedOut = true;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
    if (outcome.timedOut) {
        killChild(child);
        wait4(child.pid, &outcome.status, 0, &outcome.usage);
    }
    outcome.out.erase(0, child.outFiller);
    outcome.err.erase(0, child.errFiller);
    endInput(child);
    closeFd(child.out);
    closeFd(child.err);

    readBack(child.mergedFile, outcome.out);
    readBack(child.outFile, outcome.out);
    readBack(child.errFile, outcome.err);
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

void PrintTo(const Scenario &scenario, std::ostream *os)
{
    *os << escape(scenario.invocation.input) << " then " << escape(scenario.invocation.lateInput);
}

void expectPauseCostsNoProcessorTime(Invocation invocation, const std::string &late,
                                     const Expected &expected)
{
    invocation.source = Source::nonBlockingPipe;
    const std::string early = invocation.input;
    invocation.input += late;
    const Outcome atOnce = run(invocation);
    EXPECT_TRUE(matches(atOnce, expected, invocation));
    invocation.input = early;
    invocation.lateInput = late;
    const Outcome paused = run(invocation);
    EXPECT_TRUE(matches(paused, expected, invocation));
    EXPECT_LT(processorTime(paused), processorTime(atOnce) + std::chrono::milliseconds(100));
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
    constexpr rlim_t page = 4096;
    constexpr rlim_t span = rlim_t{2} << 20;
    // Where it starts does not hang on its input, which it reads only once
    // it has started; with none, each try is quick.
    Invocation bare = invocation;
    bare.input = bare.endlessInput = bare.lateInput = bare.inputPath = "";
    bare.inputFromFile = bare.closeInput = false;
    bare.source = Source::pipe;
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

void PrintTo(const Fault &fault, std::ostream *os)
{
    *os << fault.name;
}

Invocation withFault(Invocation invocation, const Fault &fault)
{
    invocation.input = fault.input;
    invocation.closeInput = fault.closeInput;
    invocation.out = fault.out;
    invocation.err = fault.err;
    return invocation;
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
    compare(invocation.merged ? "stdout+stderr" : "stdout", outcome.out, expected.out);
    compare("stderr", outcome.err, expected.err);
    if (!exitedWith(outcome, expected.code))
        problems += "\n  status: expected exit " + std::to_string(expected.code) + ", actual " +
                    describeStatus(outcome);
    if (problems.empty())
        return ::testing::AssertionSuccess();
    std::string args;
    for (const auto &a : invocation.args)
        args += " " + escape(a);
    return ::testing::AssertionFailure()
           << invocation.program << args << " with input " << escape(invocation.input) << problems;
}

void expectApartAndMerged(Invocation invocation, const Expected &expected)
{
    invocation.merged = false;
    EXPECT_TRUE(matches(run(invocation), expected, invocation));
    invocation.merged = true;
    EXPECT_TRUE(
        matches(run(invocation), {expected.out + expected.err, "", expected.code}, invocation));
}

} // namespace harness
