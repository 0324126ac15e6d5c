// DotWarden: asks for a file path and warns when it holds the parent-directory marker "..".
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

bool dotWarden(const std::string &path)
{
    // Only the text is judged; the path is never opened or resolved, so a
    // marker anywhere in the word counts, whether or not it is a component.
    if (path.find("..") == std::string::npos)
        return true;
    std::cerr << "Potential directory traversal attack!" << std::endl;
    return false;
}

// Only the stream objects are used, so they need no synchronisation with
// stdio; without it std::cin reads in blocks rather than a call per byte.
// But the buffers come from the heap, and the library cannot fail to get them
// cleanly: it throws part way, leaving the standard streams with none, or has
// no memory to throw with. So this is done only where a trial mapping of far
// more than they need succeeds, and says whether it was.
bool fasterStreams()
{
    constexpr std::size_t room = std::size_t{1} << 20;
    constexpr int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping has no file
    void *const trial = mmap(nullptr, room, PROT_READ | PROT_WRITE, anonymous, -1, 0);
    if (trial == MAP_FAILED)
        return false;
    munmap(trial, room);
    std::ios::sync_with_stdio(false);
    return true;
}

// Standard input may be non-blocking, a flag its open file shares with
// whoever handed it over, and then a read that finds nothing yet fails with
// EAGAIN. That is not the end of the input: this waits, flags untouched,
// until there is more, and says whether it waited.
bool waitedForInput()
{
    if (errno != EAGAIN)
        return false;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    static_cast<void>(poll(&in, 1, -1));
    std::clearerr(stdin);
    std::cin.clear();
    return true;
}

// Whether the word may go on past the last read, which stored `stored`
// bytes: the read stopped short of the end of input (for want of memory, at
// its width, or before whitespace still to be taken) or found nothing yet. A
// read that fails leaves the faster streams bad rather than at the end, and
// the next read fails again or finds the end, as after a hang-up or a reset.
bool goesOn(std::size_t stored)
{
    return waitedForInput() || (stored > 0 && !std::cin.eof());
}

int main()
{
    // A reader that has gone makes a write fail, as a full disk does, and the
    // verdict still goes where it can.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    // The prompt goes out before anything that needs memory, and on its own,
    // so that errno after a read tells of the read alone.
    std::cout << "Enter file path: " << std::flush;

    std::string path;
    std::streamsize width = 0;
    if (fasterStreams()) {
        // Room up front for what is already waiting (the rest of the file,
        // when standard input is one) spares copying a long word each time
        // the string grows. If there is no such room, or more is waiting
        // than a string can hold, the string grows as it reads.
        try {
            path.reserve(static_cast<std::string::size_type>(
                std::max<std::streamsize>(0, std::cin.rdbuf()->in_avail())));
        } catch (const std::bad_alloc &) {
        } catch (const std::length_error &) {
        }
    } else {
        // Memory too short for the streams' buffers is too short to store a
        // word in: it is judged in pieces the string already holds, and
        // nothing needs to throw.
        width = static_cast<std::streamsize>(path.capacity());
    }
    do {
        std::cin.width(width);
        errno = 0;
        std::cin >> path;
    } while (path.empty() && waitedForInput());
    if (path.empty() || !dotWarden(path) || !goesOn(path.size()))
        return 0;

    // The word may go on past what was stored: memory ran out, the string is
    // as long as a string can be, the width was reached, or input is late.
    // The rest is read as much at a time as the string's room holds less one
    // place, and each piece is judged behind the last byte before it, since a
    // marker may span the two. Nothing more is allocated. Whitespace is no
    // longer skipped, so a read that takes nothing means the word has ended,
    // as it has at once when the first read stopped at whitespace.
    const auto room = static_cast<std::streamsize>(path.capacity() - 1);
    char last = path.back();
    std::size_t stored = 0;
    std::cin >> std::noskipws;
    do {
        std::cin.clear();
        std::cin.width(room);
        errno = 0;
        std::cin >> path;
        stored = path.size();
        path.insert(path.begin(), last);
        last = path.back();
    } while (dotWarden(path) && goesOn(stored));
    return 0;
}
