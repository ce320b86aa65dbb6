// The shared run (--shared PICTURE...): pictures of one size on one palette file and one tile
// set, "bmp.pal" and "bmp.set", and a map for each, named after it ("level1.png" gives
// "level1.map"), with the header of --header, all results of one commit. Like a sprite run, it
// writes no working files and opens no preview.
#pragma once

#include <string>
#include <vector>

#include "results/result_layout.h"
#include "run/command_line.h"
#include "run/messages.h"

namespace pcebg {

class Console;
class ResultSet;

// The map of the picture at path: its base name without its last extension, then ".map" (and
// ".zx0" where the map is compressed).
std::string SharedMapName(const std::string& path, Compression compression);

// In the output directory, open as directoryFd, locked, with any earlier commit recovered: the
// pictures read, checked (one size, a map name each, none of them one of the run's files),
// reduced together in the options' mode, and the results stored for the commit. Stores nothing on
// any failure.
[[nodiscard]] RunFailure ConvertSharedPictures(const RunOptions& options, int directoryFd,
                                               Console& console, ResultSet& results);

}  // namespace pcebg
