// Runs a program with a terminal of 80 columns as its standard output and
// standard error, and copies what the terminal shows to standard output:
//     on_terminal PROGRAM ARGV0 [ARG...]
// The terminal is raw, so the bytes are the program's own, with no carriage
// return added. It is not the program's controlling terminal, and standard
// input is left as it is.
#include <cerrno>
#include <cstdio>

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool writeAll(const char *bytes, ssize_t size)
{
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, bytes, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= n;
    }
    return true;
}

// Once every descriptor of the terminal's other side is closed, a read
// returns what is still there, then fails with EIO.
bool copyUntilClosed(int terminal)
{
    char block[4096];
    for (;;) {
        const ssize_t n = read(terminal, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 || errno == EIO;
        if (!writeAll(block, n))
            return false;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        static_cast<void>(std::fputs("usage: on_terminal PROGRAM ARGV0 [ARG...]\n", stderr));
        return 2;
    }
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int terminal = -1;
    int program = -1;
    const int opened = openpty(&terminal, &program, nullptr, &raw, &size);
    if (opened != 0) {
        std::perror("on_terminal: openpty");
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("on_terminal: fork");
        return 2;
    }
    if (pid == 0) {
        const bool ready = dup2(program, STDOUT_FILENO) >= 0 && dup2(program, STDERR_FILENO) >= 0;
        if (!ready)
            _exit(126);
        close(program);
        close(terminal);
        execv(argv[1], argv + 2);
        _exit(127);
    }
    close(program);
    const bool copied = copyUntilClosed(terminal);
    if (!copied)
        std::perror("on_terminal: copying the terminal");
    int status = 0;
    pid_t reaped = -1;
    do
        reaped = waitpid(pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    if (!copied || reaped < 0)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
