// shellRun: lists the current directory by running "ls" through the shell.
#include <cstdlib>

void execExample()
{
    // Running the fixed line through the shell is the whole job. The shell and
    // ls report their own failures on standard error; there is nothing to add,
    // so the status from system is not examined.
    [[maybe_unused]] const int status = std::system("ls"); // NOLINT(cert-env33-c)
}

int main()
{
    execExample();
    return 0;
}
