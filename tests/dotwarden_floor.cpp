// DotWarden's job done the plain way, with the C++ streams: the least that a
// C++ program linked as DotWarden is needs in order to start and judge.
#include "texts.hpp"

#include <iostream>
#include <string>

int main()
{
    std::string path;
    std::cout << texts::dotWardenPrompt;
    std::cin >> path;
    if (path.find("..") != std::string::npos)
        std::cerr << texts::warning;
}
