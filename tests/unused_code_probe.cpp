// Code and data that main uses, beside a function and a table that nothing
// calls or reads. Each has external linkage, so that the compiler must emit
// it; linked as the programs are, the program holds the used ones alone.
#include <cstddef>

extern "C" int usedFunction(int x)
{
    return x * 3 + 1;
}

extern "C" int unusedFunction(int x)
{
    return x * 5 + 2;
}

extern "C" const char usedTable[] = "a table that main reads";
extern "C" const char unusedTable[] = "a table that no code reads";

int main(int argc, char ** /*argv*/)
{
    // Called through a pointer that the compiler cannot see through, so that
    // the code refers to the function itself, not to a copy inlined here.
    int (*volatile call)(int) = usedFunction;
    return call(argc) + usedTable[static_cast<std::size_t>(argc) % sizeof usedTable];
}
