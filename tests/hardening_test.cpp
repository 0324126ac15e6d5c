// The run-time protections the build asks for, read back from each built
// program's ELF headers: flags that a toolchain quietly ignores show up here.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What readelf -W -h -l -d --dyn-syms tells of one file.
struct Elf {
    std::string type;                                     // "DYN", "EXEC", ...
    std::map<std::string, std::string> segments;          // program header type -> flags
    std::map<std::string, std::set<std::string>> dynamic; // "FLAGS", "FLAGS_1" -> names
    std::set<std::string> symbols;                        // dynamic symbols, without versions
};

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> all;
    for (std::string w; in >> w;)
        all.push_back(w);
    return all;
}

std::string join(std::vector<std::string>::const_iterator first,
                 std::vector<std::string>::const_iterator last)
{
    std::string joined;
    for (; first != last; ++first)
        joined += (joined.empty() ? "" : " ") + *first;
    return joined;
}

Elf parse(const std::string &report)
{
    Elf elf;
    enum { other, segments, symbols } section = other;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        const auto w = words(line);
        if (w.empty())
            continue;
        if (w[0] == "Type:" && w.size() > 1)
            elf.type = w[1];
        else if (w[0] == "Program" && w.size() > 1 && w[1] == "Headers:")
            section = segments;
        else if (w[0] == "Symbol" && w.size() > 1 && w[1] == "table")
            section = symbols;
        else if (w[0] == "Section" || w[0] == "Dynamic")
            section = other;
        // 0x1e (FLAGS) BIND_NOW / 0x6ffffffb (FLAGS_1) Flags: NOW PIE
        if (w.size() > 2 && (w[1] == "(FLAGS)" || w[1] == "(FLAGS_1)")) {
            auto &names = elf.dynamic[w[1].substr(1, w[1].size() - 2)];
            for (auto it = w.begin() + 2; it != w.end(); ++it)
                if (*it != "Flags:")
                    names.insert(*it);
        }
        // TYPE OFFSET VADDR PADDR FILESZ MEMSZ FLAGS... ALIGN, flags such as "R E"
        if (section == segments && w.size() >= 8 && w[1].rfind("0x", 0) == 0)
            elf.segments[w[0]] = join(w.begin() + 6, w.end() - 1);
        // NUM: VALUE SIZE TYPE BIND VIS NDX NAME@VERSION (N)
        if (section == symbols && w.size() >= 8 && w[0].back() == ':')
            elf.symbols.insert(w[7].substr(0, w[7].find('@')));
    }
    return elf;
}

bool flagged(const Elf &elf, const std::string &entry, const std::string &flag)
{
    const auto names = elf.dynamic.find(entry);
    return names != elf.dynamic.end() && names->second.count(flag) == 1;
}

struct Program {
    const char *name;
    const char *path;
    bool hasBuffers; // a local array or address-taken local: it gets a canary
};

void PrintTo(const Program &p, std::ostream *os)
{
    *os << p.name;
}

const std::vector<Program> programs = {
    {"DotWarden", DOTWARDEN, true},
    {"WordEcho", WORDECHO, true},
    {"shellRun", SHELLRUN, false},
};

class Hardening : public testing::TestWithParam<Program> {};

TEST_P(Hardening, ProtectionsAreInTheProgram)
{
    if (!HARDENED)
        GTEST_SKIP() << "built with CONSOLETRIO_HARDENING=OFF";
    if (std::string(READELF).empty())
        GTEST_SKIP() << "readelf is not installed";
    const Program &p = GetParam();
    harness::Invocation inv;
    inv.program = READELF;
    inv.args = {"-W", "-h", "-l", "-d", "--dyn-syms", p.path};
    inv.env = harness::environmentWith({"LC_ALL=C"});
    const auto outcome = harness::run(inv);
    ASSERT_TRUE(harness::exitedWith(outcome, 0)) << outcome.err;
    const Elf elf = parse(outcome.out);

    // A position-independent executable: a dynamic object with an interpreter.
    EXPECT_EQ(elf.type, "DYN");
    EXPECT_EQ(elf.segments.count("INTERP"), 1U);
    EXPECT_TRUE(flagged(elf, "FLAGS_1", "PIE"));
    // Every symbol bound at start, after which the relocations are read-only.
    EXPECT_TRUE(flagged(elf, "FLAGS", "BIND_NOW"));
    EXPECT_TRUE(flagged(elf, "FLAGS_1", "NOW"));
    EXPECT_EQ(elf.segments.count("GNU_RELRO"), 1U);
    // The stack is never executable.
    ASSERT_EQ(elf.segments.count("GNU_STACK"), 1U);
    EXPECT_EQ(elf.segments.at("GNU_STACK"), "RW");
    if (p.hasBuffers) {
        EXPECT_EQ(elf.symbols.count("__stack_chk_fail"), 1U) << "no stack canary";
    }
    if (HasFailure())
        ADD_FAILURE() << "readelf says:\n" << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Hardening, testing::ValuesIn(programs), harness::CaseName{});

} // namespace
