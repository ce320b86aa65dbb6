// The names at which a run puts a result of its own choosing (the PNG of --render, the header
// of --header): checked before anything is written.
#pragma once

#include <string>
#include <vector>

#include "readers/picture_file.h"
#include "run/messages.h"

namespace pcebg {

// The path's directory exists, nothing but a file or a link stands at its name, and it names none
// of the files the run reads or writes in its directory (its five, in either form, the commit
// record and one on its way in), nor one of `others`, nor a name of the run's temporary files
// there: `isRunFile` where it does.
[[nodiscard]] RunFailure CheckOutputPath(const std::string& path, const std::string& runDirectory,
                                         Failure isRunFile, const std::vector<std::string>& others);

// Whether the path names the picture that the run reads (under any name).
bool IsThePicture(const std::string& path, const Picture& picture);

// Whether the name in the directory is the picture (also through a hard link); a symbolic link
// there is not followed, since a run replaces it rather than writing through it.
bool IsThePictureIn(int directoryFd, const char* name, const Picture& picture);

}  // namespace pcebg
