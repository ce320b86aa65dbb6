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

#include "run/console.h"
#include "run/messages.h"
#include "run/run_driver.h"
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

// A message of the table as the manual page shows it: each argument by its name ("{W}" as "W").
std::string AsOnThePage(std::string_view text) {
  std::string page;
  for (const char c : text) {
    if (c != '{' && c != '}') page.push_back(c);
  }
  return page;
}

// The console's own texts and the usage error, as the page shows them.
const char* const kConsoleTexts[] = {
    "MESSAGE in module PCEBG at address SSSS:FFFF",
    "Hit any key to return to system",
    "colors 16",
    "pcebg: option -o needs a directory",
};

// ---- Tests -------------------------------------------------------------------------------

TEST(Install, PutsEveryFileInItsPlace) {
  const InstalledTree& tree = InstallOnce();
  ASSERT_EQ(tree.install.status, 0) << tree.install.output;

  // Installed file -> the source file it is a copy of (empty for the binary, and for the
  // files made from a source, checked below); a ".gz" is the source compressed.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"usr/bin/pcebg", ""},
      {"usr/share/man/man1/pcebg.1.gz", "doc/pcebg.1"},
      {std::string(kDocDir) + "/changelog.gz", "packaging/changelog"},
      {std::string(kDocDir) + "/copyright", ""},
  };
  if (FileExists(SourcePath("README.md"))) {
    expected.emplace_back(std::string(kDocDir) + "/README.md", "README.md");
  }
  if (FileExists(SourcePath("doc/games.md"))) {
    expected.emplace_back(std::string(kDocDir) + "/games.md", "doc/games.md");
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
    const bool binary = installed == "usr/bin/pcebg";
    EXPECT_EQ(info.st_mode & 0777, binary ? 0755u : 0644u) << installed;
    if (source.empty()) continue;
    if (installed.ends_with(".gz")) {
      const CommandResult unpacked = RunCommand("gzip -dc " + QuoteForShell(tree / installed));
      EXPECT_EQ(unpacked.status, 0) << installed;
      const std::vector<uint8_t> bytes = ReadFileBytes(SourcePath(source));
      EXPECT_TRUE(unpacked.output == std::string(bytes.begin(), bytes.end()))
          << installed << " is not " << source << " compressed";
    } else {
      EXPECT_EQ(ReadFileBytes(tree / installed), ReadFileBytes(SourcePath(source))) << installed;
    }
  }

  // The copyright file in Debian's machine-readable form holds the licence's text, and the
  // changelog's latest entry is this version.
  const std::vector<uint8_t> copyright =
      ReadFileBytes(tree / (std::string(kDocDir) + "/copyright"));
  const std::string copyrightText(copyright.begin(), copyright.end());
  EXPECT_TRUE(copyrightText.starts_with("Format: https://www.debian.org/doc/packaging-manuals/"))
      << copyrightText;
  EXPECT_NE(copyrightText.find("\n THE SOFTWARE IS PROVIDED \"AS IS\""), std::string::npos)
      << copyrightText;
  const std::vector<uint8_t> changelog = ReadFileBytes(SourcePath("packaging/changelog"));
  EXPECT_TRUE(std::string(changelog.begin(), changelog.end())
                  .starts_with(std::string("pcebg (") + VersionText() + ") "))
      << "packaging/changelog does not begin with version " << VersionText();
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
  ExpectSameFiles(files, expected);
  std::string problem;
  EXPECT_TRUE(DecodePicture(files.palette, files.tileSet, files.map, problem)) << problem;
}

#ifdef PCEBG_STATIC_CXX_RUNTIME
// The C++ runtime is linked into the converter, so that a run loads the C library and the dynamic
// loader alone: linked against the shared runtime the same code takes a quarter more wall time
// (bench/README.md).
TEST(Install, BinaryNeedsNoSharedCxxRuntime) {
  const CommandResult dynamic = RunCommand("readelf -d " + QuoteForShell(PCEBG_BINARY));
  ASSERT_EQ(dynamic.status, 0) << dynamic.output;
  const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  int32_t libraries = 0;
  for (auto it = std::sregex_iterator(dynamic.output.begin(), dynamic.output.end(), needed);
       it != std::sregex_iterator(); ++it, ++libraries) {
    const std::string name = (*it)[1];
    EXPECT_TRUE(name.starts_with("libc.so") || name.starts_with("ld-")) << name;
  }
  EXPECT_GT(libraries, 0) << dynamic.output;
}
#endif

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
  EXPECT_NE(shown.output.find("pcebg - convert a picture into PC Engine"), std::string::npos)
      << shown.output;
}

TEST(ManualPage, NamesEveryMessage) {
  if (!HaveTool("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff)";
  const PageText page = RenderPage();
  ASSERT_EQ(page.render.status, 0);
  EXPECT_EQ(std::string(kKeyPrompt), kConsoleTexts[1]);
  for (const char* text : kConsoleTexts) {
    EXPECT_NE(page.text.find(text), std::string::npos)
        << "doc/pcebg.1 does not show \"" << text << "\"";
  }
  for (const MessageText& message : MessageTable()) {
    if (message.text.empty()) continue;  // an interrupt prints nothing
    const std::string text = AsOnThePage(message.text);
    EXPECT_NE(page.text.find(text), std::string::npos)
        << "doc/pcebg.1 does not show \"" << text << "\" (" << message.cause << ")";
  }
  for (const NoteText& note : NoteTable()) {
    const std::string text = "pcebg: " + AsOnThePage(note.text);
    EXPECT_NE(page.text.find(text), std::string::npos)
        << "doc/pcebg.1 does not show \"" << text << "\" (" << note.cause << ")";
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
