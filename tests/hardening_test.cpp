// The run-time protections the build asks for, read back from each built
// program's ELF headers and from its compiled code: flags that a toolchain
// quietly ignores show up here.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What readelf -W -h -l -d and -s or --dyn-syms tell of one file.
struct Elf {
    std::string type;                                     // "DYN", "EXEC", ...
    std::map<std::string, std::string> segments;          // program header type -> flags
    std::map<std::string, std::set<std::string>> dynamic; // "FLAGS", "FLAGS_1" -> names
    std::set<std::string> needed;                         // shared libraries it loads
    bool textRelocations = false;                         // code written to at load
    std::set<std::string> symbols;                        // without versions
    std::set<std::string> undefined;                      // symbols it uses from elsewhere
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
        // 0x1 (NEEDED) Shared library: [libc.so.6]
        if (w.size() > 2 && w[1] == "(NEEDED)")
            elf.needed.insert(w.back());
        if (w.size() > 1 && w[1] == "(TEXTREL)")
            elf.textRelocations = true;
        // TYPE OFFSET VADDR PADDR FILESZ MEMSZ FLAGS... ALIGN, flags such as "R E"
        if (section == segments && w.size() >= 8 && w[1].rfind("0x", 0) == 0)
            elf.segments[w[0]] = join(w.begin() + 6, w.end() - 1);
        // NUM: VALUE SIZE TYPE BIND VIS NDX NAME@VERSION (N)
        if (section == symbols && w.size() >= 8 && w[0].back() == ':') {
            const std::string name = w[7].substr(0, w[7].find('@'));
            elf.symbols.insert(name);
            if (w[6] == "UND")
                elf.undefined.insert(name);
        }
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
    const char *object;                    // its compiled code, before the C library is linked in
    bool hasBuffers;                       // a local array or address-taken local: it gets a canary
    std::vector<std::string> checkedCalls; // what fortifying turns its calls into
};

void PrintTo(const Program &p, std::ostream *os)
{
    *os << p.name;
}

const std::vector<Program> programs = {
    {"DotWarden", DOTWARDEN, DOTWARDEN_OBJECT, true, {}},
    {"WordEcho", WORDECHO, WORDECHO_OBJECT, true, {}},
    {"shellRun", SHELLRUN, SHELLRUN_OBJECT, false, {}},
    {"fortify probe", FORTIFY_PROBE, FORTIFY_PROBE_OBJECT, true, {"__read_chk"}},
};

harness::Outcome readelf(const std::vector<std::string> &args)
{
    harness::Invocation inv;
    inv.program = READELF;
    inv.args = args;
    inv.env = harness::environmentWith({"LC_ALL=C"});
    return harness::run(inv);
}

class Hardening : public testing::TestWithParam<Program> {};

TEST_P(Hardening, ProtectionsAreInTheProgram)
{
    if (!HARDENED)
        GTEST_SKIP() << "built with CONSOLETRIO_HARDENING=OFF";
    if (std::string(READELF).empty())
        GTEST_SKIP() << "readelf is not installed";
    const Program &p = GetParam();
    const auto program = readelf({"-W", "-h", "-l", "-d", "--dyn-syms", p.path});
    ASSERT_TRUE(harness::exitedWith(program, 0)) << program.err;
    const auto code = readelf({"-W", "-s", p.object});
    ASSERT_TRUE(harness::exitedWith(code, 0)) << code.err;
    const Elf elf = parse(program.out);
    const Elf own = parse(code.out);

    // A position-independent executable: a dynamic object, which a static
    // one relocates itself, with no loader and no library to load.
    EXPECT_EQ(elf.type, "DYN");
    EXPECT_TRUE(flagged(elf, "FLAGS_1", "PIE"));
    if (STATIC_PIE) {
        EXPECT_EQ(elf.segments.count("INTERP"), 0U);
        EXPECT_EQ(elf.needed, std::set<std::string>{});
    } else {
        EXPECT_EQ(elf.segments.count("INTERP"), 1U);
        EXPECT_NE(elf.needed, std::set<std::string>{});
    }
    // Every symbol bound at start, after which the relocations are read-only,
    // and none of them in the code.
    EXPECT_TRUE(flagged(elf, "FLAGS", "BIND_NOW"));
    EXPECT_TRUE(flagged(elf, "FLAGS_1", "NOW"));
    EXPECT_EQ(elf.segments.count("GNU_RELRO"), 1U);
    EXPECT_FALSE(elf.textRelocations || flagged(elf, "FLAGS", "TEXTREL"));
    // The stack is never executable.
    ASSERT_EQ(elf.segments.count("GNU_STACK"), 1U);
    EXPECT_EQ(elf.segments.at("GNU_STACK"), "RW");
    // The program's own code checks its canaries and makes the checked calls.
    // A static program holds the C library's code, which has canaries of its
    // own, so only the compiled code can show that the program's do.
    std::vector<std::string> calls = p.checkedCalls;
    if (!FORTIFIED)
        calls.clear();
    if (p.hasBuffers)
        calls.emplace_back("__stack_chk_fail");
    for (const auto &call : calls) {
        // 32-bit x86 position-independent code calls a local stub for it.
        EXPECT_EQ(own.undefined.count(call) + own.undefined.count(call + "_local"), 1U)
            << p.object << " does not call " << call;
        if (!STATIC_PIE) {
            EXPECT_EQ(elf.symbols.count(call), 1U) << p.path << " does not import " << call;
        }
    }
    if (HasFailure())
        ADD_FAILURE() << "readelf says:\n" << program.out << code.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Hardening, testing::ValuesIn(programs), harness::CaseName{});

} // namespace
