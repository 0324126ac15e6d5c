// WordEcho's job done the plain way, with the C++ streams: the least that a
// C++ program linked as WordEcho is needs in order to start and echo.
#include "texts.hpp"

#include <cstdio>
#include <iomanip>
#include <iostream>

int main()
{
    // Zeroed, since nothing is stored when the input ends before any word.
    char word[56] = {};
    std::cout << texts::wordEchoPrompt;
    std::cin >> std::setw(56) >> word;
    std::printf("%s", word);
}
