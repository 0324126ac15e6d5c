// DotWarden's job done the plain way, with the C++ streams: the least that a
// C++ program linked as DotWarden is needs in order to start and judge.
#include <iostream>
#include <string>

int main()
{
    std::string path;
    std::cout << "Enter file path: ";
    std::cin >> path;
    if (path.find("..") != std::string::npos)
        std::cerr << "Potential directory traversal attack!\n";
}
