// Watching the program run.
#include "harness_internal.hpp"

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness::detail {

namespace {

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

} // namespace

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

namespace {

// The program's state as /proc/PID/stat shows it ('R' running, 'S'
// sleeping, 'T' stopped, ...), or 0 where that cannot be seen.
char stateOf(pid_t pid)
{
    const std::string stat = procFile(pid, "stat");
    const auto name = stat.rfind(") ");
    return name == std::string::npos || name + 2 >= stat.size() ? '\0' : stat[name + 2];
}

} // namespace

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

namespace {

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

} // namespace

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

} // namespace harness::detail
