// DotWarden: asks for a file path and warns when it holds the parent-directory marker "..".
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string_view>

#include <fcntl.h>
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

// A file open for direct I/O is read and written only in whole blocks, from
// a multiple of its device's block size and to or from aligned memory, and
// the kernel refuses any other call with EINVAL: a write of any text here,
// or a read from where another reader of the same open file left it. Sets
// the flag aside for such a call, and returns the flags to set again after
// it, since the open file is the caller's; -1 where the descriptor is no
// such file, or the flag cannot be set aside.
int setDirectAside(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_DIRECT) == 0)
        return -1;
    if (fcntl(fd, F_SETFL, flags & ~O_DIRECT) == -1)
        return -1;
    return flags;
}

// Writes all of the text, however often a full output or a signal cuts a
// write short, and to a file open for direct I/O too. Any other answer gives
// up the rest, a write that takes nothing too: a closed or full output, or
// one past the file-size limit, has no one to be reported to.
void writeAll(int fd, std::string_view text)
{
    const char *next = text.data();
    std::size_t left = text.size();
    int directFlags = -1;
    while (left != 0) {
        const ssize_t written = write(fd, next, left);
        if (written > 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
        } else if (written == -1 && errno == EINVAL && directFlags == -1) {
            directFlags = setDirectAside(fd);
            if (directFlags == -1)
                break;
        } else if (written == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        } else if (errno == EAGAIN) {
            waitFor(fd, POLLOUT);
        }
    }
    if (directFlags != -1)
        static_cast<void>(fcntl(fd, F_SETFL, directFlags));
}

// Reads the next block of standard input, and returns its size: 0 at the end
// of input, and after a read error, which ends it too. Nothing there yet, or
// a signal that cuts the read short, is not the end: the read is made again,
// as is one that direct I/O refuses, with the flag set aside. The block
// takes as much as the kernel hands over at once, of which a smaller read
// would leave the rest of a terminal's line to the next reader and lose the
// rest of a pipe's packet or a socket's record; it is aligned and sized as
// direct I/O asks, in whole blocks of 512 or 4096 bytes.
std::size_t readInput(char *block, std::size_t size)
{
    ssize_t got = -1;
    int directFlags = -1;
    for (;;) {
        got = read(STDIN_FILENO, block, size);
        if (got >= 0)
            break;
        if (errno == EINVAL && directFlags == -1) {
            directFlags = setDirectAside(STDIN_FILENO);
            if (directFlags == -1)
                break;
        } else if (errno == EAGAIN) {
            waitFor(STDIN_FILENO, POLLIN);
        } else if (errno != EINTR) {
            break;
        }
    }
    if (directFlags != -1)
        static_cast<void>(fcntl(STDIN_FILENO, F_SETFL, directFlags));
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

bool dotWarden(std::string_view path)
{
    // Only the text is judged; the path is never opened or resolved, so a
    // marker anywhere in the word counts, whether or not it is a component.
    if (path.find("..") == std::string_view::npos)
        return true;
    writeAll(STDERR_FILENO, "Potential directory traversal attack!\n");
    return false;
}

int main()
{
    // A reader that has gone, or a file grown to its size limit, makes a
    // write fail as a full disk does, and the verdict still goes where it can.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    writeAll(STDOUT_FILENO, "Enter file path: ");

    // The word is judged as it is read, a block at a time, so that no word
    // is too long for memory: each block's piece of it is judged behind the
    // byte before it, the last of the piece before, kept just ahead of the
    // block, with which its first may form the marker. Whitespace before the
    // word is skipped; the word ends at the next whitespace or at the end of
    // input, and a marker settles the verdict wherever it stands. The block
    // is static, so that it takes nothing from the stack, which a limit may
    // keep small, and cannot fail to be allocated. Reads go to its second
    // page, aligned as direct I/O asks, so that the byte kept stands just
    // ahead of them, and take no more than 8 KiB, so that with the block the
    // program needs no more memory to start than a plain C++ program needs
    // for its streams.
    constexpr std::size_t page = 4096;
    alignas(page) static char block[page + (1 << 13)];
    char *const start = block + page;
    bool begun = false;
    while (const std::size_t got = readInput(start, sizeof block - page)) {
        char *const end = start + got;
        char *const first = begun ? start : std::find_if_not(start, end, isSpace);
        char *const last = std::find_if(first, end, isSpace);
        begun = first != end;
        const std::string_view piece(first - 1, static_cast<std::size_t>(last - first) + 1);
        if (!dotWarden(piece) || last != end) {
            leaveUnread(static_cast<std::size_t>(end - last));
            break;
        }
        start[-1] = end[-1];
    }
    // The verdict shows only in what was written; the status stays 0.
    return 0;
}
