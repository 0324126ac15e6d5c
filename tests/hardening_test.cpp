// The run-time protections the build asks for, read back from each built
// program's ELF headers and from its compiled code: flags that a toolchain
// quietly ignores show up here. And what a fresh build with no options gets:
// every protection, in a static PIE wherever the C library makes one.
#include "harness.hpp"
#include "texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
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

// readelf shows what a symbol's st_other holds beyond its visibility in
// brackets after it, as PowerPC's "[<localentry>: 8]" or AArch64's
// "[VARIANT_PCS]"; without them, a symbol's fields fall under the names of
// the table's heading again.
std::string withoutBrackets(const std::string &line)
{
    std::string kept;
    int depth = 0;
    for (const char c : line) {
        depth += c == '[' ? 1 : 0;
        if (depth == 0)
            kept += c;
        depth -= c == ']' && depth > 0 ? 1 : 0;
    }
    return kept;
}

Elf parse(const std::string &report)
{
    Elf elf;
    enum { other, segments, symbols } section = other;
    // Where the symbol table's heading, "Num: Value Size Type Bind Vis Ndx
    // Name", puts the section index and the name.
    std::size_t ndxAt = 0;
    std::size_t nameAt = 0;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        const auto w = words(section == symbols ? withoutBrackets(line) : line);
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
        if (section == symbols && w[0] == "Num:") {
            const auto at = [&](const char *heading) {
                return static_cast<std::size_t>(std::find(w.begin(), w.end(), heading) - w.begin());
            };
            ndxAt = at("Ndx");
            nameAt = at("Name");
        }
        // 5: 0000000000000000 0 FUNC GLOBAL DEFAULT UND __stack_chk_fail@GLIBC_2.4 (2)
        if (section == symbols && w[0] != "Num:" && w[0].back() == ':' && nameAt > ndxAt &&
            w.size() > nameAt) {
            const std::string name = w[nameAt].substr(0, w[nameAt].find('@'));
            elf.symbols.insert(name);
            if (w[ndxAt] == "UND")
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
    const char *code;                      // its code linked with the shared runtimes
    bool hasBuffers;                       // a local array or address-taken local: it gets a canary
    std::vector<std::string> checkedCalls; // what fortifying turns its calls into
};

void PrintTo(const Program &p, std::ostream *os)
{
    *os << p.name;
}

const std::vector<Program> programs = {
    {"DotWarden", DOTWARDEN, CODE_DOTWARDEN, true, {}},
    {"WordEcho", WORDECHO, CODE_WORDECHO, true, {}},
    {"shellRun", SHELLRUN, CODE_SHELLRUN, false, {}},
    {"fortify probe", FORTIFY_PROBE, CODE_FORTIFY_PROBE, true, {"__read_chk"}},
};

harness::Outcome readelf(const std::vector<std::string> &args)
{
    harness::Invocation inv;
    inv.program = READELF;
    inv.args = args;
    inv.env = harness::environmentWith({"LC_ALL=C"});
    return harness::run(inv);
}

// A position-independent executable: a dynamic object, which a static one
// relocates itself. Every symbol bound at start, after which the relocations
// are read-only, and none of them in the code. The stack is never executable.
void expectProtections(const Elf &elf)
{
    EXPECT_EQ(elf.type, "DYN");
    EXPECT_TRUE(flagged(elf, "FLAGS_1", "PIE"));
    EXPECT_TRUE(flagged(elf, "FLAGS", "BIND_NOW"));
    EXPECT_TRUE(flagged(elf, "FLAGS_1", "NOW"));
    EXPECT_EQ(elf.segments.count("GNU_RELRO"), 1U);
    EXPECT_FALSE(elf.textRelocations || flagged(elf, "FLAGS", "TEXTREL"));
    ASSERT_EQ(elf.segments.count("GNU_STACK"), 1U);
    EXPECT_EQ(elf.segments.at("GNU_STACK"), "RW");
}

// The program's own code calls each of `calls`, as its code linked with the
// shared runtimes shows: it imports each, and a C program that does nothing,
// linked the same way, imports none, so that the start files do not call it.
// A static program holds the C library's code, which has canaries and
// checked calls of its own, so it cannot show that the program's are there.
void expectImports(const Elf &code, const std::string &path, const std::vector<std::string> &calls)
{
    const auto floor = readelf({"-W", "--dyn-syms", C_PROBE});
    ASSERT_TRUE(harness::exitedWith(floor, 0)) << floor.err;
    const Elf startFiles = parse(floor.out);
    for (const auto &call : calls) {
        EXPECT_EQ(startFiles.undefined.count(call), 0U)
            << C_PROBE << ", which does nothing, imports " << call << ":\n"
            << floor.out;
        EXPECT_EQ(code.undefined.count(call), 1U) << path << " does not import " << call;
    }
}

// The compiled code calls each of `calls`, as its object's symbols show.
void expectCalls(const Elf &own, const std::string &object, const std::vector<std::string> &calls)
{
    for (const auto &call : calls) {
        // 32-bit x86 position-independent code calls a local stub for it.
        EXPECT_EQ(own.undefined.count(call) + own.undefined.count(call + "_local"), 1U)
            << object << " does not call " << call;
    }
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
    const auto code = readelf({"-W", "--dyn-syms", p.code});
    ASSERT_TRUE(harness::exitedWith(code, 0)) << code.err;
    const Elf elf = parse(program.out);
    const Elf own = parse(code.out);

    expectProtections(elf);
    // A static PIE has no loader and no library to load.
    if (STATIC_PIE) {
        EXPECT_EQ(elf.segments.count("INTERP"), 0U);
        EXPECT_EQ(elf.needed, std::set<std::string>{});
    } else {
        EXPECT_EQ(elf.segments.count("INTERP"), 1U);
        EXPECT_NE(elf.needed, std::set<std::string>{});
    }
    // The program's own code checks its canaries and makes the checked calls.
    std::vector<std::string> calls = p.checkedCalls;
    if (!FORTIFIED)
        calls.clear();
    if (p.hasBuffers)
        calls.emplace_back("__stack_chk_fail");
    expectImports(own, p.code, calls);
    if (HasFailure())
        ADD_FAILURE() << "readelf says:\n" << program.out << code.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Hardening, testing::ValuesIn(programs), harness::CaseName{});

// The environment of the test run without the variables through which a user
// hands CMake flags, a build type or a generator of their own: a fresh
// configure then gets only what the project itself asks for.
std::vector<std::string> withoutUsersChoices()
{
    const std::set<std::string> choices = {"CFLAGS",
                                           "CXXFLAGS",
                                           "CPPFLAGS",
                                           "LDFLAGS",
                                           "CC",
                                           "CXX",
                                           "CMAKE_BUILD_TYPE",
                                           "CMAKE_GENERATOR",
                                           "CMAKE_TOOLCHAIN_FILE",
                                           "CMAKE_EXPORT_COMPILE_COMMANDS"};
    const std::vector<std::string> all = harness::environmentWith({});
    std::vector<std::string> env;
    std::copy_if(all.begin(), all.end(), std::back_inserter(env), [&](const std::string &entry) {
        return choices.count(entry.substr(0, entry.find('='))) == 0;
    });
    return env;
}

harness::Outcome cmake(const std::vector<std::string> &args)
{
    harness::Invocation inv;
    inv.program = CMAKE_COMMAND;
    inv.args = args;
    inv.env = withoutUsersChoices();
    inv.output.merged = true;
    inv.timeoutSeconds = 600;
    return harness::run(inv);
}

// The configure's arguments: the source, the build directory and the
// compile commands, this build's generator, and where this build is for
// another machine, what builds for that one; none is an option of the
// project's.
std::vector<std::string> freshConfigure(const std::string &dir)
{
    std::vector<std::string> args = {"-S", SOURCE_DIR, "-B", dir,
                                     "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"};
    if (const std::string generator = FRESH_GENERATOR; !generator.empty())
        args.insert(args.end(), {"-G", generator});
    const std::vector<std::pair<std::string, std::string>> toolchain = {
        {"-DCMAKE_C_COMPILER=", FRESH_C_COMPILER},
        {"-DCMAKE_CXX_COMPILER=", FRESH_CXX_COMPILER},
        {"-DCMAKE_SYSTEM_NAME=", FRESH_SYSTEM_NAME},
        {"-DCMAKE_SYSTEM_PROCESSOR=", FRESH_SYSTEM_PROCESSOR},
        {"-DCMAKE_TOOLCHAIN_FILE=", FRESH_TOOLCHAIN_FILE}};
    for (const auto &[define, value] : toolchain)
        if (!value.empty())
            args.push_back(define + value);
    return args;
}

// JSON's escapes in a string's value, of which compile commands hold \" and \\.
std::string unescaped(const std::string &value)
{
    std::string result;
    for (std::size_t i = 0; i < value.size(); ++i)
        result += value[i] == '\\' && i + 1 < value.size() ? value[++i] : value[i];
    return result;
}

// The compile commands of a build, each source's as its words: a file
// compiled for more than one target has one entry for each. CMake writes each
// entry's fields one to a line, the command before the file.
std::multimap<std::string, std::vector<std::string>> compileCommands(const std::string &file)
{
    std::ifstream in(file);
    std::multimap<std::string, std::vector<std::string>> commands;
    std::string command;
    for (std::string line; std::getline(in, line);) {
        const auto field = [&](const std::string &name) {
            const std::string key = "\"" + name + "\": \"";
            const auto at = line.find(key);
            if (at == std::string::npos)
                return std::string();
            const auto from = at + key.size();
            return unescaped(line.substr(from, line.rfind('"') - from));
        };
        if (const std::string c = field("command"); !c.empty())
            command = c;
        if (const std::string f = field("file"); !f.empty())
            commands.emplace(f, words(command));
    }
    return commands;
}

// What a program's compile command must carry, beyond what the ELF shows:
// stack clash protection, the C++ library's checked preconditions, canaries
// for every function with a buffer, position-independent code, and the C
// library's checked calls at their strictest, defined last, so that no
// earlier definition is in force. On x86, control-flow protection.
void expectHardenedCompile(const std::string &source, const std::vector<std::string> &command)
{
    std::vector<std::string> wanted = {"-fstack-clash-protection", "-D_GLIBCXX_ASSERTIONS",
                                       "-fstack-protector-strong", "-fPIE"};
#if defined(__x86_64__) || defined(__i386__)
    wanted.emplace_back("-fcf-protection=full");
#endif
    for (const auto &flag : wanted)
        EXPECT_EQ(std::count(command.begin(), command.end(), flag), 1)
            << source << " lacks " << flag;
    std::string fortify;
    for (const auto &word : command)
        if (word.find("_FORTIFY_SOURCE") != std::string::npos)
            fortify = word;
    EXPECT_EQ(fortify, "-D_FORTIFY_SOURCE=3") << source << " is compiled with " << fortify;
}

// A variable's value in a build's cache, where CMake writes NAME:TYPE=VALUE.
std::string cached(const std::string &dir, const std::string &name)
{
    std::ifstream in(dir + "/CMakeCache.txt");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0 && line.find('=') != std::string::npos)
            return line.substr(line.find('=') + 1);
    return "";
}

// Whether a static PIE links and runs in the tree that this test runs in,
// found apart from the configure's own probe: the fresh build's compiled
// DotWarden, linked by the fresh build's compiler with -static-pie and
// nothing of the project's, must have no loader to name and judge a path
// as DotWarden does. Empty where it does, else what it did instead. A tree
// whose start file for one comes from another build of the C library than
// its static library links one that dies as it starts.
std::string noStaticPie(const std::string &dir, const std::string &object)
{
    const std::string program = dir + "/DotWarden-linked-by-hand";
    harness::Invocation link;
    link.program = cached(dir, "CMAKE_CXX_COMPILER");
    for (const char *flags : {"CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS"})
        for (const auto &word : words(cached(dir, flags)))
            link.args.push_back(word);
    if (const std::string target = cached(dir, "CMAKE_CXX_COMPILER_TARGET"); !target.empty())
        link.args.push_back("--target=" + target);
    if (const std::string sysroot = cached(dir, "CMAKE_SYSROOT"); !sysroot.empty())
        link.args.push_back("--sysroot=" + sysroot);
    link.args.insert(link.args.end(), {"-static-pie", object, "-o", program});
    link.env = withoutUsersChoices();
    link.output.merged = true;
    link.timeoutSeconds = 600;
    const auto linked = harness::run(link);
    if (!harness::exitedWith(linked, 0))
        return "it cannot be linked: " + harness::describe(link) + " says\n" + linked.out;
    if (!std::string(READELF).empty()) {
        const auto report = readelf({"-W", "-h", "-l", "-d", program});
        if (!harness::exitedWith(report, 0))
            return "readelf cannot read it: " + report.err;
        const Elf elf = parse(report.out);
        if (elf.type != "DYN" || elf.segments.count("INTERP") != 0 || !elf.needed.empty())
            return "the compiler made no static PIE of it; readelf says\n" + report.out;
    }
    harness::Invocation run;
    run.program = program;
    run.input.bytes = "../x\n";
    const auto ran = harness::run(run);
    if (const auto right = harness::matches(ran, {texts::dotWardenPrompt, texts::warning}, run);
        !right)
        return "it links and does not run:" + std::string(right.message());
    return "";
}

// A fresh configure of the source tree with no options, as a user's first
// build is, whatever this build was configured with: the programs are
// compiled with every protection, linked as its configure chose, a static
// PIE where one links and runs here and the shared runtimes elsewhere, and
// one built there starts and has every protection in its ELF, as does the
// probe's checked call.
TEST(FreshBuild, IsHardenedAndAStaticPieWhereItCanBe)
{
    const harness::Fixture fixture;
    const std::string dir = (fixture.root / "build").string();
    const auto configured = cmake(freshConfigure(dir));
    ASSERT_TRUE(harness::exitedWith(configured, 0)) << configured.out;

    const auto commands = compileCommands(dir + "/compile_commands.json");
    for (const char *source : {"path-check/DotWarden.cpp", "word-echo/WordEcho.cpp",
                               "command-runner/shellRun.cpp", "tests/fortify_probe.cpp"}) {
        const std::string path = std::string(SOURCE_DIR) + "/" + source;
        const auto [first, last] = commands.equal_range(path);
        EXPECT_NE(first, last) << "no compile command for " << path;
        for (auto it = first; it != last; ++it)
            expectHardenedCompile(source, it->second);
    }
    const std::string link = cached(dir, "CONSOLETRIO_LINK");

    const auto built = cmake({"--build", dir, "--target", "DotWarden", "fortify_probe"});
    ASSERT_TRUE(harness::exitedWith(built, 0)) << built.out;
    if (const std::string why = noStaticPie(dir, dir + "/" FRESH_DOTWARDEN_OBJECT); why.empty())
        EXPECT_EQ(link, "static-pie")
            << "a static PIE links and runs here, and the configure chose otherwise:\n"
            << configured.out;
    else
        EXPECT_EQ(link, "shared") << "no static PIE runs here: " << why
                                  << "\nand the configure chose otherwise:\n"
                                  << configured.out;
    const std::string program = dir + "/" FRESH_DOTWARDEN;
    harness::Invocation inv;
    inv.program = program;
    inv.input.bytes = "../x\n";
    EXPECT_TRUE(harness::matches(harness::run(inv), {texts::dotWardenPrompt, texts::warning}, inv));

    if (std::string(READELF).empty())
        GTEST_SKIP() << "readelf is not installed: the fresh build's compile commands are "
                        "checked, its ELF is not";
    const auto report = readelf({"-W", "-h", "-l", "-d", "--dyn-syms", program});
    ASSERT_TRUE(harness::exitedWith(report, 0)) << report.err;
    SCOPED_TRACE("readelf says:\n" + report.out);
    const Elf elf = parse(report.out);
    expectProtections(elf);
    if (link == "static-pie") {
        EXPECT_EQ(elf.segments.count("INTERP"), 0U) << program << " is not static";
        EXPECT_EQ(elf.needed, std::set<std::string>{}) << program << " is not static";
    } else {
        EXPECT_EQ(elf.segments.count("INTERP"), 1U) << program << " is not dynamic";
        EXPECT_NE(elf.needed, std::set<std::string>{}) << program << " is not dynamic";
    }
    for (const auto &[object, call] : std::vector<std::pair<std::string, std::string>>{
             {dir + "/" FRESH_DOTWARDEN_OBJECT, "__stack_chk_fail"},
             {dir + "/" FRESH_FORTIFY_PROBE_OBJECT, "__read_chk"}}) {
        const auto code = readelf({"-W", "-s", object});
        ASSERT_TRUE(harness::exitedWith(code, 0)) << code.err;
        SCOPED_TRACE("readelf says:\n" + code.out);
        expectCalls(parse(code.out), object, {call});
    }
}

// The link drops what nothing uses, as each function and each datum in a
// section of its own allows, even where what is used shares a file with it:
// the probe's compiled code defines a function and a table that main uses
// and one of each that nothing uses, and the program holds the used ones
// alone.
TEST(Link, DropsWhatNothingUses)
{
#ifdef CONSOLETRIO_SANITIZE
    GTEST_SKIP() << "AddressSanitizer registers every global with its runtime, which keeps a "
                    "table that nothing else uses";
#endif
    if (std::string(READELF).empty())
        GTEST_SKIP() << "readelf is not installed";
    const auto program = readelf({"-W", "-s", UNUSED_CODE_PROBE});
    ASSERT_TRUE(harness::exitedWith(program, 0)) << program.err;
    const auto code = readelf({"-W", "-s", UNUSED_CODE_PROBE_OBJECT});
    ASSERT_TRUE(harness::exitedWith(code, 0)) << code.err;
    const Elf elf = parse(program.out);
    const Elf own = parse(code.out);
    for (const auto &[symbol, used] :
         std::vector<std::pair<std::string, bool>>{{"usedFunction", true},
                                                   {"usedTable", true},
                                                   {"unusedFunction", false},
                                                   {"unusedTable", false}}) {
        EXPECT_EQ(own.symbols.count(symbol) - own.undefined.count(symbol), 1U)
            << UNUSED_CODE_PROBE_OBJECT << " does not define " << symbol;
        EXPECT_EQ(elf.symbols.count(symbol), used ? 1U : 0U)
            << UNUSED_CODE_PROBE << (used ? " lacks " : " holds ") << symbol;
    }
    if (HasFailure())
        ADD_FAILURE() << "readelf says:\n" << program.out << code.out;
}

// The caller's flags, as debhelper hands Debian's to CMake: CPPFLAGS, which
// CMake does not read, appended to CFLAGS and CXXFLAGS. These are Debian 12's
// from dpkg-buildflags with hardening=+all, less the map of the build's own
// directory; CPPFLAGS sets a fortify level of its own.
const std::string debianCxxflags =
    "-g -O2 -fstack-protector-strong -Wformat -Werror=format-security";
const std::string debianCppflags = "-Wdate-time -D_FORTIFY_SOURCE=2";

// Configures the source afresh in `dir`, with the build type that debhelper
// gives and `flags` as CFLAGS and CXXFLAGS, and builds the programs there:
// what the build wrote, with `dir` as BUILD, and the compile commands.
struct FlaggedBuild {
    std::string output;
    std::multimap<std::string, std::vector<std::string>> commands;
};

FlaggedBuild buildWithFlags(const std::string &dir, const std::string &flags)
{
    harness::Invocation inv;
    inv.program = CMAKE_COMMAND;
    inv.args = freshConfigure(dir);
    inv.args.emplace_back("-DCMAKE_BUILD_TYPE=None");
    inv.env = withoutUsersChoices();
    inv.env->insert(inv.env->end(), {"CFLAGS=" + flags, "CXXFLAGS=" + flags});
    inv.output.merged = true;
    inv.timeoutSeconds = 600;
    const auto configured = harness::run(inv);
    EXPECT_TRUE(harness::exitedWith(configured, 0)) << configured.out;
    // One job at a time, so that the two builds write in the same order.
    const auto built =
        cmake({"--build", dir, "--parallel", "1", "--target", "DotWarden", "WordEcho", "shellRun"});
    EXPECT_TRUE(harness::exitedWith(built, 0)) << built.out;
    std::string output = built.out;
    for (auto at = output.find(dir); at != std::string::npos; at = output.find(dir, at))
        output.replace(at, dir.size(), "BUILD");
    return {output, compileCommands(dir + "/compile_commands.json")};
}

// A fortify level in the caller's flags, as in a Debian package build,
// brings no warning: the build of the programs with Debian's CPPFLAGS writes
// exactly what it writes without them, and the level in force is the
// project's own, defined last.
TEST(FreshBuild, TakesDebiansFortifyLevelWithoutAWarning)
{
    const harness::Fixture fixture;
    const std::string plainDir = (fixture.root / "plain").string();
    const std::string debianDir = (fixture.root / "debian").string();
    const FlaggedBuild plain = buildWithFlags(plainDir, debianCxxflags);
    const FlaggedBuild debian = buildWithFlags(debianDir, debianCxxflags + " " + debianCppflags);
    EXPECT_EQ(debian.output, plain.output);

    for (const char *source :
         {"path-check/DotWarden.cpp", "word-echo/WordEcho.cpp", "command-runner/shellRun.cpp"}) {
        const std::string path = std::string(SOURCE_DIR) + "/" + source;
        const auto [first, last] = debian.commands.equal_range(path);
        EXPECT_NE(first, last) << "no compile command for " << path;
        for (auto it = first; it != last; ++it) {
            std::string fortify;
            for (const auto &word : it->second)
                if (word.find("_FORTIFY_SOURCE") != std::string::npos)
                    fortify = word;
            EXPECT_EQ(fortify, "-D_FORTIFY_SOURCE=3") << source << " is compiled with " << fortify;
        }
    }
}

// A static PIE relocates itself as it starts, and with its relative
// relocations packed it walks a table of a few hundred bytes instead of an
// entry of 24 bytes for each pointer: for DotWarden on x86-64, 312 bytes in
// place of 1293 entries. The C library reads packed ones from glibc 2.36 on,
// and binutils packs them for x86 from 2.38 on, so there every static
// program has a RELR table.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 36)) &&          \
    (defined(__x86_64__) || defined(__i386__))
constexpr bool packedHere = true;
#else
constexpr bool packedHere = false;
#endif

TEST_P(Hardening, RelativeRelocationsArePacked)
{
    if (!HARDENED)
        GTEST_SKIP() << "built with CONSOLETRIO_HARDENING=OFF: not position independent, so "
                        "never relocated";
    if (!STATIC_PIE)
        GTEST_SKIP() << "linked with the shared runtimes, which the dynamic loader relocates";
    if (!packedHere)
        GTEST_SKIP() << "packed relocations need glibc 2.36 and binutils 2.38 on x86; this "
                        "test knows of no other place where both are sure";
    if (std::string(READELF).empty())
        GTEST_SKIP() << "readelf is not installed";
    const Program &p = GetParam();
    const auto report = readelf({"-W", "-d", p.path});
    ASSERT_TRUE(harness::exitedWith(report, 0)) << report.err;
    bool packed = false;
    std::istringstream in(report.out);
    for (std::string line; std::getline(in, line);) {
        // 0x0000000000000024 (RELR) 0x5c8
        const auto w = words(line);
        packed = packed || (w.size() > 1 && w[1] == "(RELR)");
    }
    EXPECT_TRUE(packed) << p.path << " has no packed relocations; readelf says:\n" << report.out;
}

} // namespace
