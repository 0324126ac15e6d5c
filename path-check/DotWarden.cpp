// DotWarden: asks for a file path and warns when it holds the parent-directory marker "..".
#include <algorithm>
#include <iostream>
#include <new>
#include <stdexcept>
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
    // grows. If there is no such room, or more is waiting than a string can
    // hold, the string grows as it reads.
    try {
        path.reserve(static_cast<std::string::size_type>(
            std::max<std::streamsize>(0, std::cin.rdbuf()->in_avail())));
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }

    // No flush needed: std::cin is tied to std::cout, so the prompt goes out
    // before the read waits.
    std::cout << "Enter file path: ";
    std::cin >> path;
    // The word may go on past what was stored: when memory ran out, which
    // leaves the stream bad, or when the string reached the longest a string
    // can be (1 GiB on a 32-bit system), where the extraction stops as if the
    // word ended.
    const bool wholeWord = !std::cin.bad() && path.size() < path.max_size();
    if (!dotWarden(path) || wholeWord)
        return 0;

    // The extraction leaves in the stream what it did not store, so the rest
    // of the word is read from there, as much at a time as the string's room
    // holds less one place, and each piece is judged behind the last byte
    // before it, since a marker may span the two. Nothing more is allocated.
    // Whitespace is no longer skipped, so a read that takes nothing means the
    // word has ended.
    const auto room = static_cast<std::streamsize>(path.capacity() - 1);
    char last = path.empty() ? ' ' : path.back();
    std::cin.clear();
    std::cin >> std::noskipws;
    do {
        std::cin.width(room);
        if (!(std::cin >> path))
            break;
        path.insert(path.begin(), last);
        last = path.back();
    } while (dotWarden(path));
    return 0;
}
