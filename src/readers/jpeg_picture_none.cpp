// The JPEG decoder of a build without libjpeg-turbo's header: every JPEG picture is refused.
#include "readers/picture_file.h"

namespace pcebg {

bool JpegDecoderBuilt() { return false; }

RunFailure DecodeJpegPicture(const uint8_t* /*bytes*/, size_t /*size*/, Picture& /*picture*/,
                             SizeRule /*rule*/) {
  return BadPicture(Failure::kPictureNoJpegSupport);
}

}  // namespace pcebg
