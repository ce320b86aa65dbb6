// The result window of --show: after a run, the result as the console shows it and the other
// views, until the user closes it.
#pragma once

#include <string>

#include "readers/picture_file.h"
#include "results/result_layout.h"

namespace pcebg {

// Reads the results that the run put in the directory (empty: the current one) with the run's
// layout, decodes them and shows them beside the run's picture in a window titled `title`, until q,
// Escape or the close button closes it, or an interrupt comes, which then ends the process by its
// signal. Keys 1 to 5 choose a view, Tab and Space go to the next one. Without a display, or
// without SDL2, it says so on standard error and returns at once.
void ShowRunResult(const std::string& title, const std::string& directory, const Picture& picture,
                   const ResultLayout& layout);

}  // namespace pcebg
