// WordEcho: asks for a string and writes the first word back unchanged.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string_view>

#include <poll.h>
#include <unistd.h>

// Waits until the descriptor is ready for `events`. A descriptor may be
// non-blocking, a flag its open file shares with whoever handed it over and
// not ours to change; it then fails with EAGAIN instead of waiting itself.
// Where poll cannot wait either, as when a limit of no open files leaves it
// no room, a short sleep stands in, so that the next try never comes at once.
void waitFor(int fd, short events)
{
    pollfd ready{fd, events, 0};
    if (poll(&ready, 1, -1) == -1) {
        const timespec pause{0, 10'000'000};
        static_cast<void>(nanosleep(&pause, nullptr));
    }
}

// Writes all of the text, however often a full output or a signal cuts a
// write short. Any other answer gives up the rest, a write that takes nothing
// too: a closed or full output, or one past the file-size limit, has no one
// to be reported to.
void writeAll(int fd, std::string_view text)
{
    const char *next = text.data();
    std::size_t left = text.size();
    while (left != 0) {
        const ssize_t written = write(fd, next, left);
        if (written > 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
        } else if (written == 0 || (errno != EAGAIN && errno != EINTR)) {
            return;
        } else if (errno == EAGAIN) {
            waitFor(fd, POLLOUT);
        }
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
    char word[56];
    writeAll(STDOUT_FILENO, "Enter string: ");
    // The word is read straight into its place, never more than the room
    // left: whitespace before it is dropped, and it ends at the next
    // whitespace, at the end of input, or when it fills all but the last
    // place, and then nothing more is read.
    std::size_t length = 0;
    while (length < sizeof word - 1) {
        char *const first = word + length;
        const std::size_t got = readInput(first, sizeof word - 1 - length);
        if (got == 0)
            break;
        char *end = first + got;
        if (length == 0)
            end = std::copy(std::find_if_not(first, end, isSpace), end, first);
        char *const last = std::find_if(first, end, isSpace);
        length = static_cast<std::size_t>(last - word);
        if (last != end) {
            leaveUnread(static_cast<std::size_t>(end - last));
            break;
        }
    }
    // The word is text, ended after its length, which is 0 when the input
    // ends before any word; it is written as it was read up to its first
    // zero byte.
    word[length] = '\0';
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
