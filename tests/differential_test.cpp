// Random inputs through DotWarden and WordEcho, against a model of the word
// rule written here from its definition. Set CONSOLETRIO_SEED to replay a
// run and CONSOLETRIO_RANDOM_INPUTS to change how many inputs each program gets.
// And every byte that a locale may call a space, under a locale that does.
#include "harness.hpp"
#include "texts.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>

namespace {

bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first word: leading whitespace skipped, then every byte up to the next
// whitespace byte or the end of the input.
std::string firstWord(const std::string &input)
{
    std::size_t begin = 0;
    while (begin < input.size() && isWhitespace(input[begin]))
        ++begin;
    std::size_t end = begin;
    while (end < input.size() && !isWhitespace(input[end]))
        ++end;
    return input.substr(begin, end - begin);
}

std::string expectedWarning(const std::string &input)
{
    return firstWord(input).find("..") != std::string::npos ? texts::warning : "";
}

std::string expectedEcho(const std::string &input)
{
    const std::string word = firstWord(input).substr(0, 55);
    return word.substr(0, word.find('\0'));
}

unsigned long setting(const char *name, unsigned long fallback)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

// Inputs weighted toward the bytes and lengths where the word rule and the
// 55-byte bound can go wrong.
std::string randomInput(std::mt19937_64 &rng)
{
    static const std::string interesting = std::string(" \t\n\v\f\r") + "./" + '\0' + "\r%\\";
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    std::size_t length;
    switch (pick(4)) {
    case 0: length = pick(8); break;
    case 1: length = 50 + pick(12); break;
    case 2: length = pick(130); break;
    default: length = pick(600); break;
    }
    std::string input;
    if (pick(3) == 0)
        for (std::size_t n = pick(5); n > 0; --n)
            input += " \t\n\v\f\r"[pick(6)];
    while (input.size() < length) {
        switch (pick(10)) {
        case 0:
        case 1:
        case 2: input += interesting[pick(interesting.size())]; break;
        case 3: input += static_cast<char>(0x80 + pick(0x80)); break;
        case 4: input += ".."; break;
        case 5: input.append(pick(60), "abcdefghijklmnopqrstuvwxyz"[pick(26)]); break;
        default: input += static_cast<char>(0x21 + pick(0x5e)); break;
        }
    }
    return input;
}

TEST(Differential, BothProgramsFollowTheWordRule)
{
    const unsigned long seed = setting("CONSOLETRIO_SEED", 20261222);
    const unsigned long count = setting("CONSOLETRIO_RANDOM_INPUTS", 2000);
    std::cout << "seed " << seed << ", " << count << " random inputs per program"
              << " (CONSOLETRIO_SEED replays)\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed);
    int failures = 0; // a broken rule fails every input; ten show it
    for (unsigned long i = 0; i < count && failures < 10; ++i) {
        const std::string input = randomInput(rng);
        harness::Invocation path;
        path.program = DOTWARDEN;
        path.input.bytes = input;
        if (i % 2 == 1) // DotWarden reads a file ahead
            path.input.source = harness::Source::file;
        harness::Invocation echo;
        echo.program = WORDECHO;
        echo.input.bytes = input;
        const auto pathResult = harness::matches(
            harness::run(path), {texts::dotWardenPrompt, expectedWarning(input)}, path);
        const auto echoResult = harness::matches(
            harness::run(echo), {texts::wordEchoPrompt + expectedEcho(input), ""}, echo);
        EXPECT_TRUE(pathResult) << "input " << i << " of seed " << seed;
        EXPECT_TRUE(echoResult) << "input " << i << " of seed " << seed;
        if (!pathResult || !echoResult)
            ++failures;
    }
}

// A locale of the test's own, "spaced" in the fixture's directory, built by
// localedef: each byte is the code point of its value, and every one from
// 0x80 on is a space. It defines the character classes alone, which are all
// that isspace reads.
void makeSpacedLocale(const harness::Fixture &fx)
{
    std::ostringstream charmap;
    charmap << "CHARMAP\n" << std::hex << std::uppercase << std::setfill('0');
    for (int byte = 0; byte < 256; ++byte)
        charmap << "<U" << std::setw(4) << byte << "> \\x" << std::setw(2) << byte << "\n";
    charmap << "END CHARMAP\n";
    fx.file("charmap", charmap.str());
    fx.file("source", "LC_CTYPE\nspace <U0009>..<U000D>;<U0020>;<U0080>..<U00FF>\nEND LC_CTYPE\n");
    harness::Invocation inv;
    inv.program = LOCALEDEF;
    // Forced: it warns of each category that the source leaves out.
    inv.args = {"--no-archive",
                "--force",
                "--charmap",
                (fx.root / "charmap").string(),
                "--inputfile",
                (fx.root / "source").string(),
                (fx.root / "spaced").string()};
    inv.timeoutSeconds = 120;
    harness::run(inv);
}

// Whether the locale in `dir` loads and calls byte 0xa0 a space, as the C
// library reads it. The test's own locale is put back at once.
bool callsHighBytesSpaces(const std::string &dir)
{
    const char *const old = std::getenv("LOCPATH");
    const std::string savedPath = old != nullptr ? old : "";
    const std::string savedLocale = std::setlocale(LC_CTYPE, nullptr);
    setenv("LOCPATH", dir.c_str(), 1);
    const bool loaded = std::setlocale(LC_CTYPE, "spaced") != nullptr;
    const bool spaces = loaded && std::isspace(0xa0) != 0;
    static_cast<void>(std::setlocale(LC_CTYPE, savedLocale.c_str()));
    if (old != nullptr)
        setenv("LOCPATH", savedPath.c_str(), 1);
    else
        unsetenv("LOCPATH");
    return spaces;
}

// No locale changes the word rule: under one that calls every byte from 0x80
// on a space, such a byte is neither skipped before the word nor ends it, in
// DotWarden's verdict and in WordEcho's echo.
TEST(DifferentialLocale, SpacesOfTheUsersLocaleBelongToTheWord)
{
    if (std::string(LOCALEDEF).empty())
        GTEST_SKIP() << "localedef is not installed";
    const harness::Fixture fx;
    makeSpacedLocale(fx);
    if (!callsHighBytesSpaces(fx.root.string()))
        GTEST_SKIP() << "the locale that localedef built here does not load, or has no spaces "
                        "beyond ASCII";
    const auto env = harness::environmentWith(
        {"LOCPATH=" + fx.root.string(), "LC_ALL=spaced", "LC_CTYPE=spaced", "LANG=spaced"});
    int failures = 0; // a locale that reaches the rule fails every byte; ten show it
    for (int byte = 0x80; byte < 0x100 && failures < 10; ++byte) {
        const char space = static_cast<char>(byte);
        std::string input(1, space);
        input += 'x';
        input += space;
        input += "..\n";
        harness::Invocation path;
        path.program = DOTWARDEN;
        path.input.bytes = input;
        path.env = env;
        harness::Invocation echo = path;
        echo.program = WORDECHO;
        const auto pathResult = harness::matches(
            harness::run(path), {texts::dotWardenPrompt, expectedWarning(input)}, path);
        const auto echoResult = harness::matches(
            harness::run(echo), {texts::wordEchoPrompt + expectedEcho(input), ""}, echo);
        EXPECT_TRUE(pathResult);
        EXPECT_TRUE(echoResult);
        if (!pathResult || !echoResult)
            ++failures;
    }
}

} // namespace
