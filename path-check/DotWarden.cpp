// DotWarden: asks for a file path and warns when it holds the parent-directory marker "..".
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// Growing the string throws when memory runs out, and throwing takes memory
// of its own, which the C++ runtime sets aside as the program starts, if it
// can. Started with too little for that, the program would end in an abort;
// so the string grows only where a trial mapping of far more succeeds.
bool mayGrow()
{
    constexpr std::size_t room = std::size_t{1} << 20;
    constexpr int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping has no file
    void *const trial = mmap(nullptr, room, PROT_READ | PROT_WRITE, anonymous, -1, 0);
    if (trial == MAP_FAILED)
        return false;
    munmap(trial, room);
    return true;
}

// A word in a regular file can run to the file's end: room for all of that
// up front spares copying a long word each time the string grows, and keeps
// the memory it takes to the word's own size. Without that room, the string
// grows as it reads.
void reserveRestOfFile(std::string &path)
{
    struct stat input {};
    if (fstat(STDIN_FILENO, &input) != 0 || !S_ISREG(input.st_mode))
        return;
    const off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (offset < 0 || offset >= input.st_size)
        return;
    try {
        path.reserve(static_cast<std::size_t>(input.st_size - offset));
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
}

// Adds a piece of the word to the path, and says whether the rest of the
// word can still change the verdict. Where the string may not grow, or
// cannot, for want of memory or past its longest, the word is judged as it
// comes: once the path holds the marker, nothing more can change that; until
// then the path keeps only its last byte, with which the next may form the
// marker, and fills its room with the piece, again and again until it is in.
bool append(std::string &path, const char *first, const char *last, bool grows)
{
    if (grows) {
        try {
            path.append(first, static_cast<std::size_t>(last - first));
            return true;
        } catch (const std::bad_alloc &) {
        } catch (const std::length_error &) {
        }
    }
    for (;;) {
        if (path.find("..") != std::string::npos)
            return false;
        if (first == last)
            return true;
        path.erase(0, path.size() - 1);
        const auto taken =
            std::min(path.capacity() - path.size(), static_cast<std::size_t>(last - first));
        path.append(first, taken);
        first += taken;
    }
}

// A read takes a whole block, of which the word may be only the start. A
// file takes back what follows the word, so that the next to read it, a
// command after this one in a script, finds it there; nothing else can.
void leaveUnread(std::size_t count)
{
    static_cast<void>(lseek(STDIN_FILENO, -static_cast<off_t>(count), SEEK_CUR));
}

bool dotWarden(const std::string &path)
{
    // Only the text is judged; the path is never opened or resolved, so a
    // marker anywhere in the word counts, whether or not it is a component.
    if (path.find("..") == std::string::npos)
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

    // The word's bytes go from each block read into the path: whitespace
    // before the word is skipped, and the word ends at the next whitespace
    // or at the end of input.
    std::string path;
    const bool grows = mayGrow();
    if (grows)
        reserveRestOfFile(path);
    char block[1 << 16];
    while (const std::size_t got = readInput(block, sizeof block)) {
        const char *first = block;
        const char *const end = block + got;
        if (path.empty())
            first = std::find_if_not(first, end, isSpace);
        const char *const last = std::find_if(first, end, isSpace);
        const bool settled = !append(path, first, last, grows);
        if (settled || last != end) {
            leaveUnread(static_cast<std::size_t>(end - last));
            break;
        }
    }
    // The verdict shows only in what was written; the status stays 0.
    dotWarden(path);
    return 0;
}
