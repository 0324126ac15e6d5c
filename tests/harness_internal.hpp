// The harness's own parts that more than one of its files uses; tests use
// harness.hpp alone. Each group's functions are defined in the file it names.
#pragma once

#include "harness.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

namespace harness::detail {

using Clock = std::chrono::steady_clock;

// harness.cpp: descriptors, and what fails with them.
[[noreturn]] void fail(const std::string &what);
int unnamedFile();
void makePipe(int fds[2]);
void closeFd(int &fd);
void closeAll(Ends &ends);
int copyOf(int fd);
void setOption(int fd, int level, int name, const void *value, socklen_t size, const char *what);
void setNonBlocking(int fd, bool on);
int withFlags(int fd, int flags, const char *stream);
bool readSome(int &fd, std::string &into);
bool available(int fd);
void readToEnd(int &fd, std::string &into);

// harness_sources.cpp: standard input.
const char *rawTerminal(int &ours, int &peer);
int openTerminal(int &ours);
void loopback(int &connecting, int &accepted, int room);
int openInput(const Input &input, Ends &ends);

// harness_sinks.cpp: standard output and standard error.
int openOutput(Sink sink, int flags, const char *stream, int &ours, int &file, std::size_t &filler);

// harness_child.cpp: the child, from fork to exec.

// What the child needs, made before the fork, where it may allocate.
struct Command {
    std::vector<std::string> argvStrings, envStrings;
    std::vector<char *> argv, envp;
    gid_t gid = 0;
};

void prepare(const Invocation &invocation, Command &command);
[[noreturn]] void becomeProgram(const Invocation &invocation, const int (&streams)[3],
                                const Command &command);

// harness_watch.cpp: watching the program run.
std::string runningInstead(pid_t pid, const std::string &program);
std::optional<unsigned long long> bytesRead(pid_t pid);
bool idle(pid_t pid);
bool blockedOn(pid_t pid, int fd);
bool groupBlockedOn(pid_t group, int fd);
void stopAndContinue(pid_t pid);
void killChild(const Child &child);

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

void deliver(const Child &child, const std::vector<int> &signals, int fd, const Deadline &deadline);

// harness_drain.cpp: the outputs, read as they come.

// The program's standard output and standard error, read as they come. A
// full output is held, unread, until its time: a full pipe until a pause
// after the input has ended, so that the program meets it full with all it
// has to write; a full connection until the program waits in a write to it,
// where it is stopped and continued if the invocation says so.
class Drain {
  public:
    Drain(Child &started, Outcome &into, const Deadline &until);

    bool pump(int in, int ms);

    // Whether anything has come on standard output.
    bool outputBegun() const { return !streams[0].bytes->empty(); }

    // From now on a pause, and then a full pipe drains.
    void inputEnded() { drainFrom = Clock::now() + child.invocation.pause; }

    void toEnd();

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

    bool release(Stream &stream);
    static void take(Stream &stream);

    Child &child;
    const Deadline &deadline;
    Stream streams[2];
    std::optional<Clock::time_point> drainFrom;
};

// harness_feed.cpp: the input, written as the program takes it.
void feed(Child &child, Drain &drain, const Deadline &deadline);

// harness_reap.cpp: reaping, and what is left once the program has ended.
void reap(const Child &child, const Deadline &deadline, Outcome &outcome);
void collect(Child &child, Outcome &outcome);

} // namespace harness::detail
