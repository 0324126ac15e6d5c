// DotWarden and WordEcho as the sweeps judge them: what each writes for a
// given input, read to its end.
#pragma once

#include "harness.hpp"
#include "texts.hpp"

#include <string>

namespace sweep {

struct Program {
    const char *name; // cppcheck-suppress unusedStructMember ; names the rows
    std::string prompt;
    bool echoes; // WordEcho writes back its first word; DotWarden judges it
};

inline const Program dotWarden{"DotWarden", texts::dotWardenPrompt, false};
inline const Program wordEcho{"WordEcho", texts::wordEchoPrompt, true};

// The prompt, then the echo of the first word's first 55 bytes up to any
// zero byte, or the warning when the first word holds the marker. Whitespace
// is the classic locale's, as both programs have it.
inline harness::Expected expectedFor(const Program &program, const std::string &input)
{
    const std::string blanks = " \t\n\v\f\r";
    const auto begin = input.find_first_not_of(blanks);
    const std::string word = begin == std::string::npos
                                 ? ""
                                 : input.substr(begin, input.find_first_of(blanks, begin) - begin);
    if (program.echoes) {
        std::string echo = word.substr(0, 55);
        if (const auto zero = echo.find('\0'); zero != std::string::npos)
            echo.resize(zero);
        return {program.prompt + echo, ""};
    }
    const bool warns = word.find("..") != std::string::npos;
    return {program.prompt, warns ? texts::warning : ""};
}

} // namespace sweep
