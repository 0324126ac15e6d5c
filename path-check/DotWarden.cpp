// DotWarden: asks for a file path and warns when it holds the parent-directory marker "..".
#include <algorithm>
#include <iostream>
#include <new>
#include <string>

bool dotWarden(const std::string &path)
{
    // Only the text is judged; the path is never opened or resolved, so a
    // marker anywhere in the word counts, whether or not it is a component.
    if (path.find("..") == std::string::npos)
        return true;
    std::cerr << "Potential directory traversal attack!" << std::endl;
    return false;
}

int main()
{
    // Only the stream objects are used, so they need no synchronisation with
    // stdio; without it std::cin reads in blocks rather than a call per byte.
    std::ios::sync_with_stdio(false);

    std::string path;
    // Room up front for what is already waiting (the rest of the file, when
    // standard input is one) spares copying a long word each time the string
    // grows. If there is no such room, the string grows as it reads.
    try {
        path.reserve(static_cast<std::string::size_type>(
            std::max<std::streamsize>(0, std::cin.rdbuf()->in_avail())));
    } catch (const std::bad_alloc &) {
    }

    // No flush needed: std::cin is tied to std::cout, so the prompt goes out
    // before the read waits.
    std::cout << "Enter file path: ";
    std::cin >> path;
    dotWarden(path);
    return 0;
}
