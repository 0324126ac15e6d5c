// Reaping, and what is left once the program has ended.
#include "harness_internal.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness::detail {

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

} // namespace harness::detail
