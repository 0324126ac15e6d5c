// WordEcho: asks for a string and writes the first word back unchanged.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>

#include <poll.h>
#include <unistd.h>

// Waits until the descriptor is ready for `events`. A descriptor may be
// non-blocking, a flag its open file shares with whoever handed it over and
// not ours to change; it then fails with EAGAIN instead of waiting itself.
void waitFor(int fd, short events)
{
    pollfd ready{fd, events, 0};
    static_cast<void>(poll(&ready, 1, -1));
}

// Writes all of the text, however often a full output or a signal cuts a
// write short. Any other failure gives up the rest: a closed or full output,
// or one past the file-size limit, has no one to be reported to.
void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written >= 0)
            text.remove_prefix(static_cast<std::size_t>(written));
        else if (errno == EAGAIN)
            waitFor(fd, POLLOUT);
        else if (errno != EINTR)
            return;
    }
}

// Reads the next block of standard input, and returns its size: 0 at the end
// of input, and after a read error, which ends it too. Nothing there yet, or
// a signal that cuts the read short, is not the end: the read is made again.
std::size_t readInput(char *block, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, block, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno == EAGAIN)
            waitFor(STDIN_FILENO, POLLIN);
        else if (errno != EINTR)
            return 0;
    }
}

// Whitespace as the classic locale has it, whatever locale the user sets.
bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A read takes a whole block, of which the word may be only the start. A
// file takes back what follows the word, so that the next to read it, a
// command after this one in a script, finds it there; nothing else can.
void leaveUnread(std::size_t count)
{
    static_cast<void>(lseek(STDIN_FILENO, -static_cast<off_t>(count), SEEK_CUR));
}

void wordEcho()
{
    // Zeroed, so that the word ends in a zero byte wherever it stops, and
    // input ending before any word echoes nothing.
    char word[56] = {};
    writeAll(STDOUT_FILENO, "Enter string: ");
    // Whitespace before the word is skipped; the word ends at the next
    // whitespace, at the end of input, or when it fills all but the last
    // place.
    std::size_t length = 0;
    char block[4096];
    while (const std::size_t got = readInput(block, sizeof block)) {
        const char *first = block;
        const char *const end = block + got;
        if (length == 0)
            first = std::find_if_not(first, end, isSpace);
        const auto room = static_cast<std::ptrdiff_t>(sizeof word - 1 - length);
        const char *const last = std::find_if(first, first + std::min(room, end - first), isSpace);
        length = static_cast<std::size_t>(std::copy(first, last, word + length) - word);
        if (last != end || length == sizeof word - 1) {
            leaveUnread(static_cast<std::size_t>(end - last));
            break;
        }
    }
    // The word is text, written as it was read up to its first zero byte.
    writeAll(STDOUT_FILENO, word);
}

int main()
{
    // A reader that has gone, or a file grown to its size limit, makes a
    // write fail as a full disk does, and the program goes on to its end.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    wordEcho();
    return 0;
}
