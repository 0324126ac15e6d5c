// A program that waits the wrong way: whatever would block is tried again at
// once, so that its processor time through a wait is what a spin through that
// wait costs on this machine, at this moment. The tests hold the programs'
// waits against it.
#include <cerrno>

#include <unistd.h>

namespace {

bool tryAgain(ssize_t result)
{
    return result == -1 && (errno == EAGAIN || errno == EINTR);
}

// A line on the descriptor, written however often a full output refuses it.
void put(int fd)
{
    for (;;) {
        const ssize_t written = write(fd, "\n", 1);
        if (!tryAgain(written))
            return;
    }
}

} // namespace

// As the programs do: a line out, all of the input read, a line on standard
// error; each of them through whatever the harness makes it wait for.
int main()
{
    put(STDOUT_FILENO);
    static char block[1 << 13];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, block, sizeof block);
        if (got == 0 || (got < 0 && !tryAgain(got)))
            break;
    }
    put(STDERR_FILENO);
    return 0;
}
