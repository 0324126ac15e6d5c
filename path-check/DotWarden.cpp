// DotWarden: asks for a file path and warns when it holds the parent-directory marker "..".
#include <iostream>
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
    std::string path;
    // No flush needed: std::cin is tied to std::cout, so the prompt goes out
    // before the read waits.
    std::cout << "Enter file path: ";
    std::cin >> path;
    dotWarden(path);
    return 0;
}
