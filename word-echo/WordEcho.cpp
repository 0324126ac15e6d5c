// WordEcho: asks for a string and writes the first word back unchanged.
#include <csignal>
#include <cstdio>
#include <iomanip>
#include <iostream>

void wordEcho()
{
    // Zeroed, so that input ending before any word echoes nothing rather
    // than whatever the stack held.
    char word[56] = {};
    std::cout << "Enter string: ";
    // The width bounds the read to 55 bytes and the terminating zero; the rest
    // of a longer word stays unread.
    std::cin >> std::setw(sizeof word) >> word;
    // The stream objects stay synchronised with stdio, so the echo follows the
    // prompt. fputs, not printf: the word is text, never a format. A failed
    // write has no one to be reported to.
    static_cast<void>(std::fputs(word, stdout));
}

int main()
{
    // A reader that has gone makes a write fail, as a full disk does, and the
    // program goes on to its end.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    wordEcho();
    return 0;
}
