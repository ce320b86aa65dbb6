// pcebg: converts a picture into PC Engine background graphics: one of 352 x 224 pixels in the
// default run, any multiple of 8 up to 1024 x 512 with a quality mode or --indexed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "preview/preview_screen.h"
#include "preview/result_window.h"
#include "preview/window_presenter.h"
#include "run/run_driver.h"

namespace {
constexpr size_t kReserveBytes = 64 << 10;

// Memory held back from the start and given back when an allocation fails, so that the failure
// can still be reported: the exception that carries it up to the run and the report need a little
// memory, which a process at the end of its address space limit may otherwise not get.
void* reserve = nullptr;

void ReleaseReserve() {
  std::free(reserve);
  reserve = nullptr;
  std::set_new_handler(nullptr);  // the allocation is tried once more, then std::bad_alloc
}

// Prints text on standard output; a text that does not get there whole fails the command.
int PrintOrFail(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    const std::string reason = std::strerror(errno);
    std::fputs(pcebg::NoteLine(pcebg::Note::kStandardOutput, {reason}).c_str(), stderr);
    return pcebg::kExitFailure;
  }
  return pcebg::kExitSuccess;
}

int Run(int argc, char** argv) {
  reserve = std::malloc(kReserveBytes);
  if (reserve == nullptr) {
    // Not even the reserve: nothing in this process could work, not even its report.
    pcebg::WriteNoteWithoutMemory(pcebg::Note::kCannotAllocate);
    return pcebg::kExitFailure;
  }
  std::set_new_handler(ReleaseReserve);
  pcebg::RunOptions options;
  std::string error;
  if (!pcebg::ParseCommandLine(argc, argv, options, error)) {
    const std::string usage = pcebg::UsageText();
    std::fprintf(stderr, "pcebg: %s\n%sTry 'pcebg --help' for more information.\n", error.c_str(),
                 usage.substr(0, usage.find('\n') + 1).c_str());
    return pcebg::kExitUsage;
  }
  if (options.help) return PrintOrFail(pcebg::UsageText());
  if (options.version) return PrintOrFail(std::string("pcebg ") + pcebg::VersionText() + "\n");
  if (options.recover) return pcebg::RecoverDirectory(options.recoverDirectory);
  const std::string picture = pcebg::PicturePathOf(options.commandTail);
  // With --reverse nothing is converted, so there is nothing to preview; --no-window asks for
  // no preview.
  if (!options.reverse && !options.noWindow) {
    const std::string title = "pcebg - " + picture;
    pcebg::AttachPresenter(pcebg::OpenPreviewWindow(title.c_str()));
  }
  const pcebg::RunResult result = pcebg::RunConversion(options);
  if (result.status == pcebg::kExitSuccess && options.show) {
    pcebg::ShowRunResult("pcebg result - " + picture, options.outputDirectory, result.picture,
                         result.layout);
  }
  return result.status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Before the run has started (a run catches its own): nothing has been written.
    pcebg::WriteNoteWithoutMemory(pcebg::Note::kCannotAllocate);
    return pcebg::kExitFailure;
  }
}
