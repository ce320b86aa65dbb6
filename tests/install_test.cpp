// The installed tree and the manual page: where `cmake --install` puts each file, that the
// installed converter works, that the page renders, and that it names every message and option.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "convert/run_driver.h"
#include "test_support.h"

#ifndef PCEBG_CMAKE_COMMAND
#define PCEBG_CMAKE_COMMAND "cmake"
#endif

namespace pcebg::test {
namespace {

constexpr const char* kPrefix = "/usr";
constexpr const char* kDocDir = "usr/share/doc/pcebg";
constexpr const char* kViewerDir = "usr/share/doc/pcebg/examples/viewer";

std::string FindBuildDirectory() {
#ifdef PCEBG_BUILD_DIR
  return PCEBG_BUILD_DIR;
#else
  // The binary is built at the top of the build tree.
  const std::string binary = PCEBG_BINARY;
  return binary.substr(0, binary.rfind('/'));
#endif
}

std::string SourcePath(const std::string& name) {
  return std::string(PCEBG_SOURCE_DIR) + "/" + name;
}

std::string ManualPagePath() { return SourcePath("doc/pcebg.1"); }

std::string QuoteForShell(const std::string& text) { return "'" + text + "'"; }

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every regular file under root, as paths relative to it, sorted.
std::vector<std::string> ListFilesUnder(const std::string& root) {
  std::vector<std::string> files;
  std::istringstream lines(
      RunCommand("cd " + QuoteForShell(root) + " && find . -type f | sort").output);
  for (std::string line; std::getline(lines, line);) files.push_back(line.substr(2));
  return files;
}

// The build tree installed into a temporary DESTDIR with prefix /usr, once per test process.
struct InstalledTree {
  TempDir root;
  CommandResult install;
  InstalledTree()
      : install(RunCommand("DESTDIR=" + QuoteForShell(root.path()) + " " +
                           QuoteForShell(PCEBG_CMAKE_COMMAND) + " --install " +
                           QuoteForShell(FindBuildDirectory()) + " --prefix " + kPrefix)) {}
  std::string operator/(const std::string& name) const { return root / name; }
};

const InstalledTree& InstallOnce() {
  static const InstalledTree tree;
  return tree;
}

struct PageText {
  CommandResult render;
  std::string text;  // every run of white space one blank
};

// The page as a reader sees it, in plain text. The lines are long enough that no paragraph is
// broken, so no word is hyphenated.
PageText RenderPage() {
  PageText page;
  page.render =
      RunCommand("groff -man -Tascii -P-c -P-b -P-u -rLL=4000n " + QuoteForShell(ManualPagePath()));
  bool blank = false;
  for (const char c : page.render.output) {
    const bool space = c == ' ' || c == '\t' || c == '\n';
    if (space && !blank) page.text.push_back(' ');
    if (!space) page.text.push_back(c);
    blank = space;
  }
  return page;
}

// ---- The messages the program can print ----------------------------------------------------

struct Message {
  const char* source;  // as the sources make it, "#" standing for a part made at run time
  const char* page;    // as the manual page shows it
};

const Message kMessages[] = {
    // The failure report and the key prompt.
    {"PCEBG", "MESSAGE in module PCEBG at address SSSS:FFFF"},
    {"Hit any key to return to system", "Hit any key to return to system"},
    // The failures.
    {"Illegal function call", "Illegal function call"},
    {"Bad file name or number", "Bad file name or number"},
    {"Bad file name", "Bad file name"},
    {"File not found", "File not found"},
    {"Path not found", "Path not found"},
    {"Path/File access error", "Path/File access error"},
    {"Permission denied", "Permission denied"},
    {"Too many files", "Too many files"},
    {"Disk full", "Disk full"},
    {"Bad picture: ", "Bad picture: DETAIL"},
    {"cry", "cry"},
    // The details after "Bad picture: ".
    {"not a BMP file", "not a BMP file"},
    {"# x # pixels, not # x #", "W x H pixels, not 352 x 224"},
    {"# bits per pixel, not #", "B bits per pixel, not 24"},
    {"compressed", "compressed"},
    {"file ends inside the pixel data", "file ends inside the pixel data"},
    {"it is one of the output files", "it is one of the output files"},
    {"transparent pixels", "transparent pixels"},
    {"damaged PNG", "damaged PNG"},
    {"PNG support not built", "PNG support not built"},
    // The console lines and the misuse of the command line.
    {"colors", "colors 16"},
    {"option # needs a directory", "pcebg: option -o needs a directory"},
};

// Texts of the failure messages that no run prints: a run ended by a signal prints no report.
const char* const kNeverPrinted[] = {"Interrupted"};

// The text that an expression of string literals joined with "+" makes, "#" for each other part;
// empty when it holds no literal.
std::string MakeTemplate(const std::string& expression) {
  std::string text;
  std::string term;
  bool hasLiteral = false;
  int depth = 0;
  const auto endTerm = [&] {
    static const std::regex kLiteral(R"re(^\s*"((?:[^"\\]|\\.)*)"\s*$)re");
    std::smatch match;
    if (std::regex_match(term, match, kLiteral)) {
      text += match[1].str();
      hasLiteral = true;
    } else {
      text += "#";
    }
    term.clear();
  };
  for (size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    // A literal is copied whole, so that a "+" or a bracket in it counts for nothing.
    if (c == '"') {
      const size_t end = expression.find('"', i + 1);
      term += expression.substr(i, end - i + 1);
      i = end;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == '+' && depth == 0) {
      endTerm();
      continue;
    }
    term.push_back(c);
  }
  endTerm();
  return hasLiteral ? text : "";
}

// The expression from `from` up to the bracket that closes the one before it.
std::string ReadArgument(const std::string& code, size_t from) {
  int depth = 1;
  for (size_t i = from; i < code.size(); ++i) {
    if (code[i] == '"') i = code.find('"', i + 1);
    if (code[i] == '(') ++depth;
    if (code[i] == ')' && --depth == 0) return code.substr(from, i - from);
  }
  return "";
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Every message that the converter's sources can print, as templates.
std::set<std::string> CollectSourceMessages() {
  std::set<std::string> messages;
  const auto add = [&messages](const std::string& text) {
    if (!Trim(text).empty()) messages.insert(Trim(text));
  };
  const auto each = [](const std::string& code, const std::regex& pattern, auto&& use) {
    for (std::sregex_iterator it(code.begin(), code.end(), pattern), end; it != end; ++it) use(*it);
  };

  // The failure messages and the console's own texts.
  const std::string console = ReadText(SourcePath("src/convert/console.cpp"));
  const size_t start = console.find("std::string MessageOf(");
  const std::string messageOf = console.substr(start, console.find("\n}\n", start) - start);
  each(messageOf, std::regex(R"re(return\s+"([^"]+)")re"),
       [&](const std::smatch& m) { add(m[1]); });
  each(console, std::regex(R"re(std::string_view\s+k\w+\s*=\s*"([^"]+)")re"),
       [&](const std::smatch& m) { add(m[1]); });

  std::vector<std::string> paths;
  for (const std::string directory : {"src", "src/convert"}) {
    for (const std::string& name : ListDirectory(SourcePath(directory))) {
      if (name.ends_with(".cpp")) paths.push_back(SourcePath(directory + "/" + name));
    }
  }
  // Helpers that make a "Bad picture" failure from a detail text, wherever they are defined, and
  // their calls in every file.
  std::set<std::string> helpers;
  for (const std::string& path : paths) {
    const std::string code = ReadText(path);
    each(code,
         std::regex(
             R"re(RunFailure\s+(\w+)\s*\(\s*(?:const\s+)?(?:std::string(?:_view)?|char)\b)re"),
         [&](const std::smatch& m) {
           const size_t body = code.find('{', static_cast<size_t>(m.position(0)));
           if (body != std::string::npos &&
               code.substr(body, code.find("\n}", body) - body).find("detail") !=
                   std::string::npos) {
             helpers.insert(m[1]);
           }
         });
  }
  for (const std::string& path : paths) {
    const std::string code = ReadText(path);
    for (const std::string& helper : helpers) {
      each(code, std::regex("(RunFailure\\s+)?\\b" + helper + "\\("), [&](const std::smatch& m) {
        if (m[1].matched) return;  // the definition
        add(MakeTemplate(ReadArgument(code, static_cast<size_t>(m.position(0) + m.length(0)))));
      });
    }
    // Details, usage errors and console lines given directly.
    each(code, std::regex(R"re(\b(detail|error)\s*=\s*([^;]+);)re"),
         [&](const std::smatch& m) { add(MakeTemplate(m[2])); });
    if (path.find("console.cpp") == std::string::npos) {
      each(code, std::regex(R"re(PrintText\(\s*"([^"]*)"\s*\))re"),
           [&](const std::smatch& m) { add(m[1]); });
    }
  }
  return messages;
}

// ---- Tests -------------------------------------------------------------------------------

TEST(Install, PutsEveryFileInItsPlace) {
  const InstalledTree& tree = InstallOnce();
  ASSERT_EQ(tree.install.status, 0) << tree.install.output;

  // Installed file -> the source file it is a copy of (empty for the binary).
  std::vector<std::pair<std::string, std::string>> expected = {
      {"usr/bin/pcebg", ""},
      {"usr/share/man/man1/pcebg.1", "doc/pcebg.1"},
      {std::string(kDocDir) + "/LICENSE", "LICENSE"},
  };
  if (FileExists(SourcePath("README.md"))) {
    expected.emplace_back(std::string(kDocDir) + "/README.md", "README.md");
  }
  static const std::regex kViewerFile(R"re(.*\.(s|inc|cfg)|rom\.mk|README\.md)re");
  for (const std::string& name : ListDirectory(SourcePath("viewer"))) {
    if (std::regex_match(name, kViewerFile)) {
      expected.emplace_back(std::string(kViewerDir) + "/" + name, "viewer/" + name);
    }
  }
  ASSERT_GT(expected.size(), 5u) << "the viewer ROM source is missing";

  std::vector<std::string> names;
  for (const auto& [installed, source] : expected) names.push_back(installed);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(ListFilesUnder(tree.root.path()), names);

  for (const auto& [installed, source] : expected) {
    struct stat info {};
    ASSERT_EQ(stat((tree / installed).c_str(), &info), 0) << installed;
    if (source.empty()) {
      EXPECT_EQ(info.st_mode & 0777, 0755u) << installed;
    } else {
      EXPECT_EQ(info.st_mode & 0777, 0644u) << installed;
      EXPECT_EQ(ReadFileBytes(tree / installed), ReadFileBytes(SourcePath(source))) << installed;
    }
  }
}

TEST(Install, InstalledBinaryConvertsAPicture) {
  const InstalledTree& tree = InstallOnce();
  ASSERT_EQ(tree.install.status, 0) << tree.install.output;
  const std::string binary = tree / "usr/bin/pcebg";

  const CommandResult version = RunCommand(QuoteForShell(binary) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("pcebg ") + VersionText() + "\n");

  // The same picture through the installed binary and the built one gives the same run.
  const std::vector<uint8_t> bmp = EncodeBmp(PhotoLikePicture(11));
  TempDir installedRun;
  TempDir builtRun;
  WriteFileBytes(installedRun / "title.bmp", bmp);
  WriteFileBytes(builtRun / "title.bmp", bmp);
  ASSERT_EQ(mkdir((installedRun / "out").c_str(), 0755), 0);
  const CommandResult converted = RunCommand(
      "cd " + QuoteForShell(installedRun.path()) + " && env -u DISPLAY -u WAYLAND_DISPLAY " +
      QuoteForShell(binary) + " -o out title.bmp </dev/null");
  RunSettings settings;
  settings.directory = builtRun.path();
  const BinaryRun reference = RunPcebg({"title.bmp"}, settings);
  ASSERT_EQ(converted.status, 0) << converted.output;
  ASSERT_EQ(reference.status, 0) << reference.output;
  EXPECT_EQ(converted.output, reference.output);
  EXPECT_EQ(Lines(converted.output).size(), 1u + kRegionCount);

  const RunFiles files = ReadRunFiles(installedRun / "out");
  const RunFiles expected = ReadRunFiles(builtRun.path());
  EXPECT_EQ(files.colourCodes, expected.colourCodes);
  EXPECT_EQ(files.palette, expected.palette);
  EXPECT_EQ(files.rawTiles, expected.rawTiles);
  EXPECT_EQ(files.tileSet, expected.tileSet);
  EXPECT_EQ(files.map, expected.map);
  std::string problem;
  EXPECT_TRUE(DecodePicture(files.palette, files.tileSet, files.map, problem)) << problem;
}

TEST(ManualPage, RendersWithoutWarnings) {
  if (!HaveTool("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff)";
  const CommandResult check = RunCommand("groff -man -ww -z " + QuoteForShell(ManualPagePath()));
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.output, "") << "groff warnings";

  // The sections, in the order a reader expects them.
  const std::string text = RenderPage().text;
  size_t at = 0;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS",
                              "DIAGNOSTICS", "EXAMPLES", "SEE ALSO"}) {
    const size_t found = text.find(std::string(" ") + section + " ", at);
    ASSERT_NE(found, std::string::npos) << section << " missing or out of order";
    at = found;
  }
}

TEST(ManualPage, ManShowsIt) {
  if (!HaveTool("man")) GTEST_SKIP() << "man is not installed (Debian package man-db)";
  const CommandResult shown = RunCommand("MANWIDTH=80 man -l " + QuoteForShell(ManualPagePath()));
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("pcebg - convert a 352 x 224 picture"), std::string::npos)
      << shown.output;
}

TEST(ManualPage, MessageListMatchesTheSources) {
  std::set<std::string> listed(std::begin(kNeverPrinted), std::end(kNeverPrinted));
  for (const Message& message : kMessages) listed.insert(Trim(message.source));
  const std::set<std::string> found = CollectSourceMessages();
  for (const std::string& message : found) {
    EXPECT_TRUE(listed.count(message) != 0)
        << "the sources can print \"" << message
        << "\": describe it in doc/pcebg.1 and add it to kMessages";
  }
  for (const std::string& message : listed) {
    EXPECT_TRUE(found.count(message) != 0)
        << "\"" << message << "\" is no longer in the sources: drop it from the list and the page";
  }
}

TEST(ManualPage, NamesEveryMessage) {
  if (!HaveTool("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff)";
  const PageText page = RenderPage();
  ASSERT_EQ(page.render.status, 0);
  for (const Message& message : kMessages) {
    EXPECT_NE(page.text.find(message.page), std::string::npos)
        << "doc/pcebg.1 does not show \"" << message.page << "\"";
  }
}

TEST(ManualPage, NamesEveryOptionOfTheUsage) {
  if (!HaveTool("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff)";
  const PageText page = RenderPage();
  ASSERT_EQ(page.render.status, 0);
  const std::string usage = UsageText();
  static const std::regex kOption(R"re((?:^|\s)(--?[a-z][a-z-]*))re");
  int32_t options = 0;
  for (std::sregex_iterator it(usage.begin(), usage.end(), kOption), end; it != end; ++it) {
    ++options;
    const std::string option = (*it)[1];
    EXPECT_NE(page.text.find(" " + option), std::string::npos)
        << "doc/pcebg.1 does not describe " << option;
  }
  EXPECT_GE(options, 5) << usage;
}

}  // namespace
}  // namespace pcebg::test
