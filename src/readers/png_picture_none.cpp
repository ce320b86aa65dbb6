// The PNG decoder of a build without a PNG library: every PNG picture is refused.
#include "readers/picture_file.h"

namespace pcebg {

bool PngDecoderBuilt() { return false; }

RunFailure DecodePngPicture(const uint8_t* /*bytes*/, size_t /*size*/, Picture& /*picture*/,
                            SizeRule /*rule*/) {
  return BadPicture(Failure::kPictureNoPngSupport);
}

}  // namespace pcebg
