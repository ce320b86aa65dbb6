// pcebg: converts one 352 x 224 picture into PC Engine background graphics.
#include <malloc.h>

#include <cstdio>
#include <string>

#include "convert/run_driver.h"
#include "preview/preview_screen.h"
#include "preview/result_window.h"
#include "preview/window_presenter.h"

namespace {
constexpr int kKeepInHeapBytes = 64 << 20;  // above any buffer of a run
}  // namespace

int main(int argc, char** argv) {
  // The files' buffers come from the heap and go back to it, so that the second stage's buffers
  // take over the first stage's pages instead of new ones that the system must clear first.
  mallopt(M_MMAP_THRESHOLD, kKeepInHeapBytes);
  mallopt(M_TRIM_THRESHOLD, kKeepInHeapBytes);
  pcebg::RunOptions options;
  std::string error;
  if (!pcebg::ParseCommandLine(argc, argv, options, error)) {
    const std::string usage = pcebg::UsageText();
    std::fprintf(stderr, "pcebg: %s\n%sTry 'pcebg --help' for more information.\n", error.c_str(),
                 usage.substr(0, usage.find('\n') + 1).c_str());
    return pcebg::kExitUsage;
  }
  if (options.help) {
    std::fputs(pcebg::UsageText().c_str(), stdout);
    return pcebg::kExitSuccess;
  }
  if (options.version) {
    std::printf("pcebg %s\n", pcebg::VersionText());
    return pcebg::kExitSuccess;
  }
  const std::string picture = pcebg::PicturePathOf(options.commandTail);
  // With --reverse nothing is converted, so there is nothing to preview; --no-window asks for
  // no preview.
  if (!options.reverse && !options.noWindow) {
    const std::string title = "pcebg - " + picture;
    pcebg::AttachPresenter(pcebg::OpenPreviewWindow(title.c_str()));
  }
  const int status = pcebg::RunConversion(options);
  if (status == pcebg::kExitSuccess && options.show) {
    pcebg::ShowRunResult("pcebg result - " + picture, options.outputDirectory);
  }
  return status;
}
