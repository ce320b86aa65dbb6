// The PNG encoder of a build without a PNG library: there is none.
#include "results/png_encoder.h"

namespace pcebg {

RunFailure CheckPngEncoder(int32_t slot) { return Fail(Failure::kNoPngEncoder, slot); }

RunFailure EncodePng(int32_t /*width*/, int32_t /*height*/, std::span<const uint8_t> /*rgb*/,
                     std::vector<uint8_t>& /*png*/, int32_t slot) {
  return CheckPngEncoder(slot);
}

}  // namespace pcebg
