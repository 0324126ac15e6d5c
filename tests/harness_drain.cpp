// Drain: the outputs, read as they come. The class is in
// harness_internal.hpp.
#include "harness_internal.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include <poll.h>

namespace harness::detail {

Drain::Drain(Child &started, Outcome &into, const Deadline &until) : child(started), deadline(until)
{
    const Output &output = started.invocation.output;
    streams[0] = {&started.ends.out, output.out, 1, &into.out, &into.outRecords};
    streams[1] = {&started.ends.err, output.err, 2, &into.err, &into.errRecords};
}

// Waits up to `ms` for output, and for `in` to take more unless it is
// -1, and reads what came. Returns whether `in` can take more.
bool Drain::pump(int in, int ms)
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

// Reads both outputs until the program has closed them, or to the deadline.
void Drain::toEnd()
{
    while ((*streams[0].fd != -1 || *streams[1].fd != -1) && !deadline.passed())
        pump(-1, deadline.msLeft(deadline.at));
}

// Whether the stream may be read now: a full connection or pipe once the
// program waits in a write to it, or has ended.
bool Drain::release(Stream &stream)
{
    if (!stream.held)
        return true;
    if (stream.sink == Sink::fullNonBlocking) {
        stream.held = !drainFrom || Clock::now() < *drainFrom;
        return !stream.held;
    }
    const Process &process = child.invocation.process;
    const bool waits =
        blockedOn(child.pid, stream.target) || (stream.sink == Sink::fullPipe && process.ownGroup &&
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
void Drain::take(Stream &stream)
{
    const std::size_t before = stream.bytes->size();
    if (readSome(*stream.fd, *stream.bytes) && stream.sink == Sink::packets &&
        stream.bytes->size() > before)
        stream.records->push_back(stream.bytes->substr(before));
}

} // namespace harness::detail
