// A read into a buffer whose size the compiler knows, of a length it does
// not: fortified, it becomes a call of the C library's checked read.
#include <cstddef>

#include <unistd.h>

int main(int argc, char ** /*argv*/)
{
    char buffer[16];
    return static_cast<int>(read(STDIN_FILENO, buffer, static_cast<std::size_t>(argc)));
}
