// Standard output and standard error.
#include "harness_internal.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness::detail {

namespace {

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

} // namespace

int openOutput(Sink sink, int flags, const char *stream, int &ours, int &file, std::size_t &filler)
{
    return withFlags(openSink(sink, ours, file, filler), flags, stream);
}

} // namespace harness::detail
