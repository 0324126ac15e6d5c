// Feed: the input, written as the program takes it.
#include "harness_internal.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness::detail {

namespace {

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

} // namespace

void feed(Child &child, Drain &drain, const Deadline &deadline)
{
    Feed(child, drain, deadline).run();
}

} // namespace harness::detail
