// What installing puts under a prefix, and the manual pages it installs.
#include "harness.hpp"
#include "texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> filesUnder(const std::string &prefix)
{
    std::vector<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(prefix))
        if (!entry.is_directory())
            files.push_back(fs::relative(entry.path(), prefix).string());
    std::sort(files.begin(), files.end());
    return files;
}

// The install lists what it wrote, and the README's line removes what the
// list names: every file the install put there, and nothing else.
TEST(Install, PutsTheProgramsAndTheirPagesAndNothingElse)
{
    const harness::Fixture fx;
    const std::string prefix = fx.dir("prefix").string();
    harness::Invocation inv;
    inv.program = CMAKE_COMMAND;
    // Named as a component, the install writes its list of files beside the
    // user's install_manifest.txt, which says what to remove after a real
    // install, instead of over it.
    inv.args = {"--install", BUILD_DIR, "--prefix", prefix, "--component", "Unspecified"};
    inv.timeoutSeconds = 120;
    const auto outcome = harness::run(inv);
    ASSERT_TRUE(harness::exitedWith(outcome, 0)) << outcome.out << outcome.err;

    const auto files = filesUnder(prefix);
    const std::vector<std::string> expected = {
        "bin/DotWarden",
        "bin/WordEcho",
        "bin/shellRun",
        "share/man/man1/DotWarden.1",
        "share/man/man1/WordEcho.1",
        "share/man/man1/shellRun.1",
        "share/man/man7/consoletrio.7",
    };
    EXPECT_EQ(files, expected);
    for (const char *program : {"bin/DotWarden", "bin/WordEcho", "bin/shellRun"})
        EXPECT_EQ(fs::status(fs::path(prefix) / program).permissions() & fs::perms::others_exec,
                  fs::perms::others_exec)
            << program;

    const std::string manifest = BUILD_DIR "/install_manifest_Unspecified.txt";
    std::vector<std::string> listed;
    std::ifstream in(manifest);
    for (std::string line; std::getline(in, line);)
        listed.push_back(fs::relative(line, prefix).string());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected) << "in " << manifest;

    harness::Invocation uninstall;
    uninstall.program = "/bin/sh";
    uninstall.args = {"-c", "xargs -d '\\n' rm -f -- < \"$1\"", "sh", manifest};
    EXPECT_TRUE(harness::matches(harness::run(uninstall), {"", "", 0}, uninstall));
    EXPECT_EQ(filesUnder(prefix), std::vector<std::string>{});
}

struct Page {
    const char *name;
    const char *source;
    std::vector<std::string> lines; // whole lines the rendered page must hold
    std::vector<std::string> texts; // what the program writes, which its DESCRIPTION gives
    const char *section = "1";      // and the manual's title that goes with it
    const char *manual = "User Commands";
};

// A program's line as a page shows it in its text: without the newline.
std::string asShown(const std::string &line)
{
    return line.substr(0, line.find('\n'));
}

void PrintTo(const Page &p, std::ostream *os)
{
    *os << p.name;
}

// groff's releases indent a page's text by different amounts, so lines are
// compared with their indentation taken out.
const std::vector<Page> pages = {
    {"DotWarden",
     SOURCE_DIR "/path-check/DotWarden.1",
     {"DotWarden - warn when a one-word path holds two full stops in a row",
      asShown(texts::warning), texts::dotWardenPrompt + asShown(texts::warning)},
     {texts::dotWardenPrompt, asShown(texts::warning)}},
    {"WordEcho",
     SOURCE_DIR "/word-echo/WordEcho.1",
     {"WordEcho - read one word and write it back unchanged",
      texts::wordEchoPrompt + std::string("hello")},
     {texts::wordEchoPrompt}},
    {"shellRun",
     SOURCE_DIR "/command-runner/shellRun.1",
     {"shellRun - list the current directory by running ls through the shell"},
     {}},
    {"consoletrio",
     SOURCE_DIR "/doc/consoletrio.7",
     {"consoletrio - the programs at the edges of the system"},
     {},
     "7",
     "Miscellaneous Information Manual"},
};

// A page as man shows it at a terminal 80 columns wide, or as wide as asked.
harness::Outcome render(const char *source, int columns = 80)
{
    harness::Invocation inv;
    inv.program = MAN_COMMAND;
    inv.args = {"--warnings", "-l", source};
    inv.env = harness::environmentWith(
        {"MANWIDTH=" + std::to_string(columns), "LC_ALL=C.UTF-8", "MANPAGER=cat", "PAGER=cat"});
    return harness::run(inv);
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::size_t indentOf(const std::string &line)
{
    return std::min(line.find_first_not_of(' '), line.size());
}

class ManualPage : public testing::TestWithParam<Page> {};

TEST_P(ManualPage, RendersWithoutWarnings)
{
    if (std::string(MAN_COMMAND).empty())
        GTEST_SKIP() << "man is not installed";
    const Page &page = GetParam();
    const std::string file = fs::relative(page.source, SOURCE_DIR).string();
    const auto outcome = render(page.source);
    EXPECT_TRUE(harness::exitedWith(outcome, 0))
        << file << ": " << harness::describeStatus(outcome);
    EXPECT_EQ(harness::escape(outcome.err), harness::escape("")) << "man's warnings on " << file;

    const auto lines = linesOf(outcome.out);
    std::vector<std::string> rendered(lines.size());
    std::transform(lines.begin(), lines.end(), rendered.begin(),
                   [](const std::string &line) { return line.substr(indentOf(line)); });
    for (const auto &line : page.lines)
        if (std::find(rendered.begin(), rendered.end(), line) == rendered.end())
            ADD_FAILURE() << file << ", rendered at 80 columns, has no line "
                          << harness::escape(line) << " (indentation aside)";
}

// A section of a rendered page: from the line of its heading, which stands
// at the left margin, to the next such line, each line without its
// indentation and joined to the next by a blank.
std::string sectionOf(const std::string &rendered, const std::string &heading)
{
    std::string section;
    bool inside = false;
    for (const auto &line : linesOf(rendered)) {
        if (!line.empty() && indentOf(line) == 0) {
            if (inside)
                break;
            inside = line == heading;
        } else if (inside && indentOf(line) < line.size()) {
            section += line.substr(indentOf(line)) + " ";
        }
    }
    return section;
}

// The DESCRIPTION gives each text the program writes, its prompt and its
// warning, as the program writes it now, trailing blank and all. Rendered
// wider than any paragraph, so that no line breaks, pads or hyphenates one.
TEST_P(ManualPage, DescriptionGivesTheProgramsTexts)
{
    if (std::string(MAN_COMMAND).empty())
        GTEST_SKIP() << "man is not installed";
    const Page &page = GetParam();
    const std::string file = fs::relative(page.source, SOURCE_DIR).string();
    const auto outcome = render(page.source, 10000);
    ASSERT_TRUE(harness::exitedWith(outcome, 0))
        << file << ": " << harness::describeStatus(outcome);
    const std::string description = sectionOf(outcome.out, "DESCRIPTION");
    ASSERT_NE(description, "") << file << " has no .SH DESCRIPTION, or nothing under it";
    for (const auto &text : page.texts)
        if (description.find(text) == std::string::npos)
            ADD_FAILURE() << file << ": its DESCRIPTION does not give " << harness::escape(text)
                          << ", which the program writes (tests/texts.hpp)";
}

// The README's Using the programs gives the prompts and the warning in
// backquotes, as the programs write them now; a line's end within a code
// span is a blank, as Markdown shows it.
TEST(Readme, UsingTheProgramsGivesTheirTexts)
{
    std::ifstream in(SOURCE_DIR "/README.md");
    std::string section;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0 || line.rfind("# ", 0) == 0) {
            if (inside)
                break;
            inside = line == "## Using the programs";
        } else if (inside) {
            section += line + " ";
        }
    }
    ASSERT_NE(section, "") << "README.md has no \"## Using the programs\", or nothing under it";
    const std::vector<std::string> given = {texts::dotWardenPrompt, texts::wordEchoPrompt,
                                            asShown(texts::warning)};
    for (const auto &text : given)
        if (section.find("`" + text + "`") == std::string::npos)
            ADD_FAILURE() << "README.md's \"## Using the programs\" does not give `" << text
                          << "`, which a program writes (tests/texts.hpp)";
}

// One version everywhere: the build's, the top entry of debian/changelog, and
// each page's footer, which also carries that entry's date.
struct Release {
    std::string version;
    std::string date; // as a page's footer gives it: 2026-12-25
};

Release topOfChangelog()
{
    Release release;
    std::ifstream in(SOURCE_DIR "/debian/changelog");
    std::string line;
    std::getline(in, line);
    const auto open = line.find(" (");
    const auto close = line.find(") ");
    if (open != std::string::npos && close != std::string::npos && open < close)
        release.version = line.substr(open + 2, close - open - 2);
    // The first trailer line: " -- NAME <EMAIL>  Fri, 25 Dec 2026 02:00:00 +0000".
    const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string trailer;
    for (std::string next; std::getline(in, next);)
        if (next.rfind(" -- ", 0) == 0) {
            trailer = next;
            break;
        }
    std::istringstream when(trailer.substr(std::min(trailer.find(">  "), trailer.size())));
    std::string mark;
    std::string weekday;
    std::string day;
    std::string month;
    std::string year;
    when >> mark >> weekday >> day >> month >> year;
    const auto m = std::find(months.begin(), months.end(), month);
    if (m != months.end() && day.size() <= 2 && year.size() == 4) {
        const auto number = std::to_string(m - months.begin() + 1);
        release.date = year + "-" + std::string(2 - number.size(), '0') + number + "-" +
                       std::string(2 - day.size(), '0') + day;
    }
    return release;
}

// A page's .TH line, its first but for a first line of '\" t, which asks
// man to run tbl for the page's tables.
std::string thLineOf(const char *source)
{
    std::ifstream in(source);
    std::string line;
    std::getline(in, line);
    if (line.rfind("'\\\"", 0) == 0)
        std::getline(in, line);
    return line;
}

// The version that a page's .TH line gives: .TH DOTWARDEN 1 YYYY-MM-DD
// "consoletrio VERSION" "User Commands", and the same on the section 7 page.
std::string footerVersion(const char *source)
{
    const std::string th = thLineOf(source);
    const std::string mark = "\"consoletrio ";
    const auto begin = th.find(mark);
    if (begin == std::string::npos)
        return "";
    const auto from = begin + mark.size();
    return th.substr(from, th.find('"', from) - from);
}

// Each of the places that a release gives its version, as a file of the
// source tree and the version that it gives now.
struct Place {
    std::string file;
    const char *where; // in that file
    std::string version;
};

std::vector<Place> releasePlaces()
{
    std::vector<Place> places = {
        {"CMakeLists.txt", "project(consoletrio VERSION ...)", PROJECT_VERSION},
        {"debian/changelog", "the top entry", topOfChangelog().version},
    };
    std::transform(pages.begin(), pages.end(), std::back_inserter(places), [](const Page &page) {
        return Place{fs::relative(page.source, SOURCE_DIR).string(), "the .TH line",
                     footerVersion(page.source)};
    });
    return places;
}

// Whether version a comes before b, number by number: 1.0.9 before 1.0.10.
bool before(const std::string &a, const std::string &b)
{
    const std::string digits = "0123456789";
    const auto numbers = [&](const std::string &version) {
        std::vector<std::string> found; // each without its leading zeros
        for (auto i = version.find_first_of(digits); i != std::string::npos;
             i = version.find_first_of(digits, i)) {
            const auto end = std::min(version.find_first_not_of(digits, i), version.size());
            const auto first = std::min(version.find_first_not_of('0', i), end);
            found.push_back(version.substr(first, end - first));
            i = end;
        }
        return found;
    };
    const auto smaller = [](const std::string &x, const std::string &y) {
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    };
    const auto x = numbers(a);
    const auto y = numbers(b);
    if (x == y)
        return a < b;
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), smaller);
}

// The release's version is the newest that any place gives, and a place
// that gives another is behind: a release that forgets one place leaves that
// place alone behind the five others.
std::string releaseVersion(const std::vector<Place> &places)
{
    std::string release;
    for (const Place &place : places)
        if (before(release, place.version))
            release = place.version;
    return release;
}

// For each of the named files that is behind the release, what was expected
// of it and what it gives, and what to edit; empty where none is behind.
std::string behindTheRelease(const std::vector<std::string> &files)
{
    const auto places = releasePlaces();
    const std::string release = releaseVersion(places);
    std::vector<std::string> agree;
    for (const Place &place : places)
        if (place.version == release)
            agree.push_back(place.file);
    std::string as;
    for (std::size_t i = 0; i < agree.size(); ++i)
        as += (i == 0 ? "" : i + 1 == agree.size() ? " and " : ", ") + agree[i];
    std::string report;
    for (const Place &place : places) {
        if (place.version == release ||
            std::find(files.begin(), files.end(), place.file) == files.end())
            continue;
        report += place.file + " is behind the release: edit " + place.where + " of ";
        report += place.file + "\n  expected " + release;
        report += ", as " + as + (agree.size() == 1 ? " gives it" : " give it");
        report += "\n  actual   " + (place.version.empty() ? "no version" : place.version) + "\n";
    }
    return report;
}

TEST(Changelog, TopEntryIsTheBuildsVersion)
{
    const Release release = topOfChangelog();
    if (const std::string behind = behindTheRelease({"CMakeLists.txt", "debian/changelog"});
        !behind.empty())
        ADD_FAILURE() << behind;
    EXPECT_NE(release.date, "") << "no date in the top entry of debian/changelog";
}

// A footer that gives another version than the release's is behind it; one
// that gives the release's carries the date of its changelog entry, unless
// the changelog itself is behind, which the page cannot fix.
TEST_P(ManualPage, NamesThisReleaseInItsFooter)
{
    const Page &page = GetParam();
    const std::string file = fs::relative(page.source, SOURCE_DIR).string();
    if (const std::string behind = behindTheRelease({file}); !behind.empty()) {
        ADD_FAILURE() << behind;
        return;
    }
    const Release release = topOfChangelog();
    std::string title = page.name;
    std::transform(title.begin(), title.end(), title.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string expected = ".TH " + title + " " + page.section + " " + release.date +
                                 " \"consoletrio " + footerVersion(page.source) + "\" \"" +
                                 page.manual + "\"";
    const std::string th = thLineOf(page.source);
    if (th == expected)
        return;
    if (const std::string behind = behindTheRelease({"debian/changelog"}); !behind.empty())
        ADD_FAILURE() << "the date on " << file << "'s .TH line is the top changelog entry's, "
                      << "and " << behind;
    else
        ADD_FAILURE() << "edit the .TH line of " << file << "\n  expected " << expected
                      << "\n  actual   " << th;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManualPage, testing::ValuesIn(pages), harness::CaseName{});

// Every release's version, newest first, as the changelog's entries give them.
std::vector<std::string> changelogVersions()
{
    std::vector<std::string> versions;
    std::ifstream in(SOURCE_DIR "/debian/changelog");
    for (std::string line; std::getline(in, line);) {
        const auto open = line.find(" (");
        const auto close = line.find(") ");
        if (!line.empty() && line[0] != ' ' && open != std::string::npos &&
            close != std::string::npos && open < close)
            versions.push_back(line.substr(open + 2, close - open - 2));
    }
    return versions;
}

// The files of the source tree: not a build directory, which holds
// CMakeCache.txt wherever it is, nor git's files, nor what debhelper makes
// in debian/ while it builds the package.
std::vector<fs::path> sourceFiles()
{
    const fs::path top = SOURCE_DIR;
    const auto madeByDebhelper = [&](const fs::path &path, bool directory) {
        if (path.parent_path() != top / "debian")
            return false;
        const std::string name = path.filename().string();
        const auto endsWith = [&](const std::string &end) {
            return name.size() >= end.size() &&
                   name.compare(name.size() - end.size(), end.size(), end) == 0;
        };
        if (directory)
            return name != "source" && name != "tests";
        return name == "files" || endsWith(".substvars") || endsWith(".log") || endsWith("-stamp");
    };
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path &path = it->path();
        const std::string name = path.filename().string();
        if (it->is_directory()) {
            if ((name[0] == '.' && name != ".ci") || fs::exists(path / "CMakeCache.txt") ||
                madeByDebhelper(path, true))
                it.disable_recursion_pending();
        } else if (it->is_regular_file() && name != ".git" && !madeByDebhelper(path, false)) {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Each run of digits and full stops that a line holds, with no full stop at
// either end: "2.36" of "glibc 2.36.", of "v2.36" and of "libc_2.36_amd64".
std::vector<std::string> versionsIn(const std::string &line)
{
    std::vector<std::string> found;
    const auto digit = [&](std::size_t i) {
        return std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!digit(i) || (i > 0 && (digit(i - 1) || line[i - 1] == '.')))
            continue;
        std::size_t end = i;
        while (end < line.size() && (digit(end) || line[end] == '.'))
            ++end;
        while (line[end - 1] == '.')
            --end;
        found.push_back(line.substr(i, end - i));
    }
    return found;
}

// Every file of the source but the changelog, which keeps each release's
// entry, names no earlier release, so that a bump of the version leaves no
// README or guide naming the last one; and where it names this package with
// a version, after "consoletrio " or in a package's file name, that version
// is the release's, which is the build's once no place is behind. No version
// is written here, which would be one more to bump.
TEST(Versions, EveryFileNamesThisRelease)
{
    const auto versions = changelogVersions();
    ASSERT_FALSE(versions.empty()) << "no entry in debian/changelog";
    // The release's version, though one of its places be behind it: the
    // tests of those places name the one, and this test the other files.
    const std::string release = releaseVersion(releasePlaces());
    const auto earlier = [&](const std::string &version) {
        return version != release &&
               std::find(versions.begin(), versions.end(), version) != versions.end();
    };
    const std::regex named("consoletrio[-a-z]*[_ (]+v?([0-9]+(\\.[0-9]+)+)", std::regex::icase);
    std::size_t read = 0;
    for (const auto &file : sourceFiles()) {
        if (file == fs::path(SOURCE_DIR) / "debian" / "changelog")
            continue;
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find('\0') != std::string::npos)
            continue;
        ++read;
        std::istringstream lines(text);
        std::size_t number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            const std::string where = file.string() + ":" + std::to_string(number) + ": ";
            for (const auto &version : versionsIn(line))
                if (earlier(version))
                    ADD_FAILURE() << where << "names " << version
                                  << ", an earlier release, not this release, " << release << ":\n"
                                  << line;
            for (std::sregex_iterator it(line.begin(), line.end(), named), end; it != end; ++it)
                if ((*it)[1] != release && !earlier((*it)[1]))
                    ADD_FAILURE() << where << "names " << (*it)[1] << ", not this release, "
                                  << release << ":\n"
                                  << line;
        }
    }
    EXPECT_GT(read, 0U) << "no file read under " << SOURCE_DIR;
}

// The script in DotWarden's EXAMPLES, copied from the rendered page as a user
// would, without the indentation that the page gives the whole block, run by
// sh, by bash and by zsh on paths with the marker where the first word alone
// would hide it, and on paths that must pass.
struct ScriptCase {
    const char *name; // cppcheck-suppress unusedStructMember ; names the case
    std::string path;
    bool refused;
};

const std::vector<ScriptCase> scriptCases = {
    {"marker", "../x", true},
    {"marker inside a name", "a..b", true},
    {"marker after a blank", "my docs/../../etc/passwd", true},
    {"marker on a second line", "ok\n../../etc/shadow", true},
    {"marker after a tab", "a\tb/..", true},
    {"marker after a carriage return", "ok\r..", true},
    {"marker after a vertical tab and a form feed", "a\v\f..", true},
    {"marker after bytes that are not UTF-8", "\xff\xfe../x", true},
    {"blank between bytes that are not UTF-8", "\xff \xfe", true},
    {"marker after backslashes", "\\t\\n/..", true},
    {"leading blank", " ok", true},
    {"trailing newline", "ok\n", true},
    {"plain path", "./etc/passwd", false},
    {"encoded full stops", "%2e%2e/x", false},
    {"format characters and backslashes", "%s%n\\n\\", false},
    {"leading hyphen", "-n", false},
    {"empty", "", false},
};

void refusesEveryPathWithTheMarker(const std::vector<const char *> &shells)
{
    const auto page = render(SOURCE_DIR "/path-check/DotWarden.1");
    const auto lines = linesOf(page.out);
    auto line = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.compare(indentOf(l), 8, "passes()") == 0;
    });
    ASSERT_NE(line, lines.end()) << "no script in\n" << page.out;
    const std::size_t indent = indentOf(*line);
    std::string script;
    for (; line != lines.end() && !line->empty(); ++line) {
        ASSERT_GE(indentOf(*line), indent) << "a line of the script left of its first in\n"
                                           << page.out;
        script += line->substr(indent) + "\n";
    }

    const std::string programs = fs::path(DOTWARDEN).parent_path().string();
    for (const char *shell : shells) {
        harness::Invocation inv;
        inv.program = shell;
        inv.args = {"-c", script};
        for (const auto &c : scriptCases) {
            SCOPED_TRACE(std::string(shell) + ", " + c.name);
            inv.env = harness::environmentFor(
                shell,
                {"target=" + c.path, "PATH=" + programs + ":/usr/bin:/bin", "LC_ALL=C.UTF-8"});
            const harness::Expected expected =
                c.refused ? harness::Expected{"", "refused: " + c.path + "\n", 1}
                          : harness::Expected{"", "", 0};
            EXPECT_TRUE(harness::matches(harness::run(inv), expected, inv));
        }
        // Nothing passes without a verdict: when there is no DotWarden to ask,
        // or it fails before it can answer. The search path is the one
        // directory alone, since the system's may hold an installed DotWarden;
        // what the script runs besides is built into every shell.
        const harness::Fixture fx;
        fx.dir("fails");
        fx.file("fails/DotWarden", "#!/bin/sh\nexit 1\n", 0755);
        for (const fs::path &dir : {fx.dir("empty"), fx.root / "fails"}) {
            SCOPED_TRACE(std::string(shell) + ", DotWarden in " + dir.string());
            inv.env = harness::environmentFor(
                shell, {"target=ok", "PATH=" + dir.string(), "LC_ALL=C.UTF-8"});
            EXPECT_TRUE(harness::matches(harness::run(inv), {"", "refused: ok\n", 1}, inv));
        }
    }
}

TEST(ManualPageExample, DotWardenScriptRefusesEveryPathWithTheMarker)
{
    if (std::string(MAN_COMMAND).empty())
        GTEST_SKIP() << "man is not installed";
    refusesEveryPathWithTheMarker({"/bin/sh", "/bin/bash"});
}

// zsh, in its own mode, where a variable named path would be PATH; it is
// needed neither to build nor to test.
TEST(ManualPageExample, DotWardenScriptRefusesEveryPathWithTheMarkerInZsh)
{
    if (std::string(MAN_COMMAND).empty())
        GTEST_SKIP() << "man is not installed";
    if (!fs::exists("/bin/zsh"))
        GTEST_SKIP() << "zsh is not installed";
    refusesEveryPathWithTheMarker({"/bin/zsh"});
}

} // namespace
