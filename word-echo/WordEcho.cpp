// WordEcho: asks for a string and writes the first word back unchanged.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Direct I/O asks for memory and file offsets aligned to its device's
// block, 512 or 4096 bytes whatever the page size; each read takes up to
// `readSize` bytes.
constexpr std::size_t directAlignment = 4096;
constexpr std::size_t readSize = 1 << 13;

// The longest word that the buffer holds, with the zero byte that ends it.
constexpr std::size_t longestWord = 55;

// Waits until the descriptor is ready for `events`. A descriptor may be
// non-blocking, a flag its open file shares with whoever handed it over and
// not ours to change; it then fails with EAGAIN instead of waiting itself.
// Where poll cannot wait either, as when a limit of no open files leaves it
// no room, a short sleep stands in, so that the next try never comes at once.
void waitFor(int fd, short events)
{
    pollfd ready{fd, events, 0};
    const int polled = poll(&ready, 1, -1);
    if (polled == -1) {
        const timespec pause{0, 10'000'000};
        static_cast<void>(nanosleep(&pause, nullptr));
    }
}

// Whether a call on the descriptor that failed is made again, once it can
// go on: after a signal cut it short, at once, and where it would have
// blocked, once the descriptor is ready for `events`. Any other error is
// final.
bool goesOn(int fd, short events)
{
    const int error = errno;
    if (error == EAGAIN)
        waitFor(fd, events);
    return error == EINTR || error == EAGAIN;
}

// Whether the open file has direct I/O set now; false where that cannot be
// told.
bool hasDirect(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_DIRECT) != 0;
}

// Sets direct I/O again on the open file, alone, leaving every other flag as
// it stands now.
void setDirectBack(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        static_cast<void>(fcntl(fd, F_SETFL, flags | O_DIRECT));
}

// Makes a call that direct I/O refused (EINVAL) again, with the flag set
// aside for that one call and set back at once: a file open for direct I/O
// takes only whole blocks, and the open file is the caller's, which others
// may be using at the same moment. Where the flag is found aside already,
// another program sharing the file has set it aside for a call of its own,
// and the call is made as it stands. One refused with the flag aside is
// refused for another reason, unless other programs set the flag back, and
// aside again, in the moment of the call: it is made again while the flag is
// found back after it, and otherwise up to `tries` times in all, which costs
// little where a file refuses the call for good. Returns what the call
// returned, errno with it.
template <typename Call> ssize_t withDirectAside(int fd, Call call)
{
    constexpr int tries = 8;
    ssize_t done = -1;
    int tried = 0;
    for (bool again = true; again;) {
        const int flags = fcntl(fd, F_GETFL);
        const bool found = flags != -1 && (flags & O_DIRECT) != 0;
        const bool aside = found && fcntl(fd, F_SETFL, flags & ~O_DIRECT) != -1;
        done = call();
        const int error = errno;
        const bool cleared = aside || (flags != -1 && !found);
        ++tried;
        again = done == -1 && error == EINVAL && cleared && (hasDirect(fd) || tried < tries);
        if (aside)
            setDirectBack(fd);
        errno = error;
    }
    return done;
}

// Writes all of the text, however often a full output or a signal cuts a
// write short, and to a file open for direct I/O too. Any other answer gives
// up the rest, a write that takes nothing too: a closed or full output, or
// one past the file-size limit, has no one to be reported to. The helpers
// keep a pointer and a count rather than shorten a string_view, whose
// checked remove_prefix would pull in the C++ library.
void writeAll(int fd, std::string_view text)
{
    const char *next = text.data();
    std::size_t left = text.size();
    bool again = true;
    while (left != 0 && again) {
        ssize_t written = write(fd, next, left);
        if (written == -1 && errno == EINVAL)
            written = withDirectAside(fd, [&] { return write(fd, next, left); });
        if (written > 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
        } else {
            again = written == -1 && goesOn(fd, POLLOUT);
        }
    }
}

// A file open for direct I/O is read only from a block's start, and the
// kernel may refuse a read from the middle of one with EINVAL, as from where
// an earlier reader left the offset. The block that holds the offset is read
// instead, and the offset moved past what was taken, as the read would have
// moved it: nothing of the open file changes but its offset. Only on a
// device of blocks larger than `directAlignment` is that read refused too,
// and the flag is set aside for a read from the offset. Returns the bytes
// past the offset, moved to the block's start.
ssize_t readFromBlockStart(char *block, std::size_t size)
{
    const off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (offset == -1)
        return -1;
    const off_t skipped = offset % static_cast<off_t>(directAlignment);
    const ssize_t got = pread(STDIN_FILENO, block, size, offset - skipped);
    if (got == -1 && errno == EINVAL)
        return withDirectAside(STDIN_FILENO, [&] { return read(STDIN_FILENO, block, size); });
    if (got <= skipped)
        return got < 0 ? -1 : 0;
    const off_t taken = got - skipped;
    const off_t moved = lseek(STDIN_FILENO, taken, SEEK_CUR);
    if (moved == -1)
        return -1;
    std::memmove(block, block + skipped, static_cast<std::size_t>(taken));
    return static_cast<ssize_t>(taken);
}

// Reads the next block of standard input, and returns its size: 0 at the end
// of input, and after a read error, which ends it too. Nothing there yet, or
// a signal that cuts the read short, is not the end, and neither is a read
// that direct I/O refuses. The caller gives a block aligned to
// `directAlignment` and a size that is a multiple of it, as direct I/O asks;
// a read takes up to that size of what the kernel hands over at once, of
// which a smaller read would leave the rest of a terminal's line to the next
// reader and lose the rest of a pipe's packet or a socket's record.
std::size_t readInput(char *block, std::size_t size)
{
    ssize_t got = -1;
    bool again = true;
    while (got == -1 && again) {
        got = read(STDIN_FILENO, block, size);
        if (got == -1 && errno == EINVAL)
            got = readFromBlockStart(block, size);
        again = got == -1 && goesOn(STDIN_FILENO, POLLIN);
    }
    return got > 0 ? static_cast<std::size_t>(got) : 0;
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
    char word[longestWord + 1];
    writeAll(STDOUT_FILENO, "Enter string: ");
    // The word is taken from the block that each read fills: whitespace
    // before it is dropped, and it ends at the next whitespace, at the end of
    // input, or once it holds `longestWord` bytes, and then nothing more is
    // read. The block is static, so that it takes nothing from the stack,
    // which a limit may keep small, and cannot fail to be allocated.
    alignas(directAlignment) static char block[readSize];
    std::size_t length = 0;
    while (const std::size_t got = readInput(block, sizeof block)) {
        char *const end = block + got;
        char *const first = length == 0 ? std::find_if_not(block, end, isSpace) : block;
        const std::size_t room = longestWord - length;
        char *const last = std::find_if(
            first, first + std::min(room, static_cast<std::size_t>(end - first)), isSpace);
        length = static_cast<std::size_t>(std::copy(first, last, word + length) - word);
        if (last != end) {
            leaveUnread(static_cast<std::size_t>(end - last));
            break;
        }
        if (length == longestWord)
            break;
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
