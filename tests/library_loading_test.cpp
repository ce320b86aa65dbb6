// Tests of the libraries loaded at run time: a table of functions is bound whole or not at all,
// only the loader's want of memory is told from a missing library, and a run short of memory
// says "Cannot allocate memory" wherever it runs out (loading libturbojpeg or libspng, decoding,
// encoding the PNG of --render), never that the support is not built or the file is damaged.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "readers/shared_library.h"
#include "test_support.h"

namespace pcebg {
namespace {

using test::BinaryRun;
using test::HaveImageMagick;
using test::RunPcebg;
using test::RunSettings;
using test::RunTool;
using test::TempDir;

#ifdef PCEBG_HAVE_PNG
constexpr bool kHavePng = true;
#else
constexpr bool kHavePng = false;
#endif
#ifdef PCEBG_HAVE_JPEG
constexpr bool kHaveJpeg = true;
#else
constexpr bool kHaveJpeg = false;
#endif

TEST(LibraryLoadError, IsAWantOfMemoryOnlyWhenTheLoaderSaysSo) {
  EXPECT_EQ(StatusOfLoadError("libturbojpeg.so.0: failed to map segment from shared object"),
            LibraryStatus::kOutOfMemory);
  EXPECT_EQ(StatusOfLoadError("libspng.so.0: cannot create shared object descriptor: Cannot "
                              "allocate memory"),
            LibraryStatus::kOutOfMemory);
  EXPECT_EQ(StatusOfLoadError("libturbojpeg.so.0: cannot open shared object file: No such file "
                              "or directory"),
            LibraryStatus::kMissing);
  EXPECT_EQ(StatusOfLoadError("libspng.so.0: invalid ELF header"), LibraryStatus::kMissing);
  EXPECT_EQ(StatusOfLoadError(nullptr), LibraryStatus::kMissing);
}

// A library that is not installed, or lacks a function of the table, is missing, and the table is
// left empty; the same library binds a whole table later.
TEST(SharedLibrary, WithoutTheFileOrAFunctionIsMissing) {
  SharedLibrary absent("libpcebg-absent.so.0");
  void (*function)() = nullptr;
  EXPECT_EQ(absent.Bind({{"anything", function}}), LibraryStatus::kMissing);
  EXPECT_EQ(absent.handle(), nullptr);
  SharedLibrary c("libc.so.6");
  size_t (*length)(const char*) = nullptr;
  void (*noSuch)() = nullptr;
  EXPECT_EQ(c.Bind({{"strlen", length}, {"pcebg_no_such_function", noSuch}}),
            LibraryStatus::kMissing);
  EXPECT_EQ(length, nullptr);
  EXPECT_EQ(c.Bind({{"strlen", length}}), LibraryStatus::kLoaded);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("pcebg"), 5u);
}

// ---- Runs short of memory. ----

// The smallest address space, to 64 KiB, in which the program gets to its own code.
long SmallestAddressSpace(const std::string& directory) {
  long loads = 64L << 20;
  long fails = 0;
  while (loads - fails > (64L << 10)) {
    RunSettings settings = test::At(directory);
    settings.addressSpaceLimit = (fails + loads) / 2;
    (RunPcebg({"--version"}, settings).status == 0 ? loads : fails) = settings.addressSpaceLimit;
  }
  return loads;
}

enum class Needs { kPng, kJpeg, kArithmeticJpeg };

struct MemoryCase {
  const char* name;
  Needs needs;
  std::vector<std::string> arguments;  // the run's, in the directory of the pictures
  std::vector<std::string> named;      // the names that the line on standard error may give
};

const MemoryCase kMemoryCases[] = {
    {"Jpeg", Needs::kJpeg, {"picture.jpg"}, {"picture.jpg"}},
    {"ArithmeticProgressiveJpeg", Needs::kArithmeticJpeg, {"arithmetic.jpg"}, {"arithmetic.jpg"}},
    {"Png", Needs::kPng, {"picture.png"}, {"picture.png"}},
    {"RenderOfABmp", Needs::kPng, {"--render", "shown.png", "picture.bmp"}, {"shown.png"}},
    {"RenderOfAPng",
     Needs::kPng,
     {"--render", "shown.png", "picture.png"},
     {"picture.png", "shown.png"}},
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

// The pictures of the case, from the same BMP; a reason when they cannot be made.
std::string MakePictures(Needs needs, const TempDir& dir) {
  const std::string bmp = dir / "picture.bmp";
  test::WriteFileBytes(bmp, test::EncodeBmp(test::PhotoLikePicture(7)));
  if (needs == Needs::kPng && !kHavePng) return "PNG support not built";
  if (needs != Needs::kPng && !kHaveJpeg) return "JPEG support not built";
  if (!HaveImageMagick()) return test::kNoImageMagickReason;
  std::vector<std::string> make;
  if (needs == Needs::kPng) {
    make = {"convert", bmp, "PNG24:" + dir / "picture.png"};
  } else if (needs == Needs::kJpeg) {
    make = {"convert", bmp, "JPEG:" + dir / "picture.jpg"};
  } else {
    if (RunTool({"cjpeg", "-version"}) != 0) return "cjpeg is missing (libjpeg-turbo-progs)";
    make = {"cjpeg", "-arithmetic", "-progressive", "-outfile", dir / "arithmetic.jpg", bmp};
  }
  return RunTool(make) == 0 ? "" : make[0] + " cannot write the picture";
}

class ShortOfMemory : public testing::TestWithParam<MemoryCase> {};

// From the smallest address space that runs the program up to one that runs the whole
// conversion, every run either succeeds or stops with "Cannot allocate memory".
TEST_P(ShortOfMemory, RunSaysCannotAllocateMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address space limit";
#endif
  TempDir dir;
  if (const std::string reason = MakePictures(GetParam().needs, dir); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const long from = SmallestAddressSpace(dir.path());
  bool converted = false;
  for (long limit = from; limit <= from + (4L << 20); limit += 64L << 10) {
    SCOPED_TRACE(std::to_string(limit) + " bytes of address space");
    RunSettings settings = test::At(dir.path());
    settings.addressSpaceLimit = limit;
    const BinaryRun run = RunPcebg(GetParam().arguments, settings);
    converted = run.status == 0;
    if (converted) continue;
    EXPECT_EQ(run.status, 1);
    bool outOfMemory = run.errors == "pcebg: Cannot allocate memory\n";
    for (const std::string& name : GetParam().named) {
      outOfMemory = outOfMemory || run.errors == "pcebg: " + name + ": Cannot allocate memory\n";
    }
    EXPECT_TRUE(outOfMemory) << run.errors;
  }
  EXPECT_TRUE(converted) << "never converted: the range is too small";
}

INSTANTIATE_TEST_SUITE_P(Runs, ShortOfMemory, testing::ValuesIn(kMemoryCases), test::CaseName());

}  // namespace
}  // namespace pcebg
