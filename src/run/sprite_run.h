// The sprite run (--sprites WxH): a sheet of frames to "spr.pat", "spr.pal" and "spr.tab", with
// the PNG of --render and the header of --header, all results of one commit; and --reverse
// --sprites, the three files rendered back. It writes no working files and needs no preview.
#pragma once

#include <string>

#include "readers/picture_file.h"
#include "run/command_line.h"
#include "run/messages.h"

namespace pcebg {

class Console;
class ResultSet;

// The names of the sprite files in the output directory, in the order of the commit.
constexpr const char* kSpritePatternFileName = "spr.pat";
constexpr const char* kSpritePaletteFileName = "spr.pal";
constexpr const char* kSpriteTableFileName = "spr.tab";

// In the output directory, open as directoryFd, locked, with any earlier commit recovered: the
// sheet at path read (alpha kept), checked against the run's names, converted, and the results
// stored for the commit. Converts and stores nothing on any failure.
[[nodiscard]] RunFailure ConvertSpriteSheet(const RunOptions& options, const std::string& path,
                                            int directoryFd, Picture& picture, Console& console,
                                            ResultSet& results);

// --reverse DIR --sprites WxH FILE: the three files of DIR decoded with the layout of the options
// and drawn, --columns frames to a row (default 8), as the PNG FILE, the only result of the set.
[[nodiscard]] RunFailure RenderSpriteDirectory(const RunOptions& options, ResultSet& results);

}  // namespace pcebg
