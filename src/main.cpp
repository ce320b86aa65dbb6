// pcebg: converts one 352 x 224 picture into PC Engine background graphics.
#include <cstdio>
#include <string>

#include "convert/run_driver.h"
#include "preview/preview_screen.h"
#include "preview/window_presenter.h"

int main(int argc, char** argv) {
  pcebg::RunOptions options;
  std::string error;
  if (!pcebg::ParseCommandLine(argc, argv, options, error)) {
    std::fprintf(stderr, "pcebg: %s\n%s", error.c_str(), pcebg::UsageText().c_str());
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
  const std::string title = "pcebg - " + pcebg::PicturePathOf(options.commandTail);
  pcebg::AttachPresenter(pcebg::OpenPreviewWindow(title.c_str()));
  return pcebg::RunConversion(options);
}
