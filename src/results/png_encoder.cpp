// The PNG encoder: 8-bit RGB rows into a PNG file in memory, with libspng.
#include "results/png_encoder.h"

#include <spng.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "readers/spng_library.h"

namespace pcebg {
namespace {

constexpr uint8_t kEightBits = 8;
constexpr size_t kRgbChannels = 3;

struct SpngEncoder {
  decltype(&spng_ctx_new) ctxNew = nullptr;
  decltype(&spng_ctx_free) ctxFree = nullptr;
  decltype(&spng_set_option) setOption = nullptr;
  decltype(&spng_set_ihdr) setIhdr = nullptr;
  decltype(&spng_encode_image) encodeImage = nullptr;
  decltype(&spng_get_png_buffer) getPngBuffer = nullptr;
};

// The encoder's functions, bound the first time they are asked for.
const BoundLibrary<SpngEncoder>& LoadEncoder() {
  static const BoundLibrary<SpngEncoder> encoder = [] {
    BoundLibrary<SpngEncoder> bound;
    SpngEncoder& f = bound.functions;
    bound.status = SpngLibraryFile().Bind({{"spng_ctx_new", f.ctxNew},
                                           {"spng_ctx_free", f.ctxFree},
                                           {"spng_set_option", f.setOption},
                                           {"spng_set_ihdr", f.setIhdr},
                                           {"spng_encode_image", f.encodeImage},
                                           {"spng_get_png_buffer", f.getPngBuffer}});
    return bound;
  }();
  return encoder;
}

struct ContextDeleter {
  void operator()(spng_ctx* context) const { LoadEncoder().functions.ctxFree(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// The encoder's buffer is the caller's to free, with the C library's free.
struct BufferDeleter {
  void operator()(void* buffer) const { std::free(buffer); }
};

RunFailure OutOfMemory(int32_t slot) {
  RunFailure failure = Fail(Failure::kOutOfMemory, slot);
  failure.systemError = ENOMEM;
  return failure;
}

}  // namespace

RunFailure CheckPngEncoder(int32_t slot) {
  const LibraryStatus status = LoadEncoder().status;
  if (status == LibraryStatus::kOutOfMemory) return OutOfMemory(slot);
  if (status != LibraryStatus::kLoaded) return Fail(Failure::kNoPngEncoder, slot);
  return {};
}

RunFailure EncodePng(int32_t width, int32_t height, std::span<const uint8_t> rgb,
                     std::vector<uint8_t>& png, int32_t slot) {
  if (RunFailure failure = CheckPngEncoder(slot)) return failure;
  const SpngEncoder* spng = &LoadEncoder().functions;
  const RunFailure refused = Fail(Failure::kNoPngEncoder, slot);
  if (width <= 0 || height <= 0 ||
      rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * kRgbChannels) {
    return refused;
  }
  Context context(spng->ctxNew(SPNG_CTX_ENCODER));
  if (!context) return OutOfMemory(slot);  // it fails only to allocate
  spng_ctx* ctx = context.get();
  spng_ihdr header{};
  header.width = static_cast<uint32_t>(width);
  header.height = static_cast<uint32_t>(height);
  header.bit_depth = kEightBits;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (spng->setOption(ctx, SPNG_ENCODE_TO_BUFFER, 1) != 0 || spng->setIhdr(ctx, &header) != 0) {
    return refused;
  }
  // The header and the rows are valid by construction: when libspng takes them and then fails
  // to encode them (for want of memory itself, in zlib's start, or in a state its failed
  // allocation left), the want is of memory.
  if (spng->encodeImage(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    return OutOfMemory(slot);
  }
  size_t size = 0;
  int error = 0;
  const std::unique_ptr<void, BufferDeleter> buffer(spng->getPngBuffer(ctx, &size, &error));
  if (error == SPNG_EMEM) return OutOfMemory(slot);
  if (buffer == nullptr || error != 0) return refused;
  const auto* bytes = static_cast<const uint8_t*>(buffer.get());
  png.assign(bytes, bytes + size);
  return {};
}

}  // namespace pcebg
