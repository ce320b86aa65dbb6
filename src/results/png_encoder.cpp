// The PNG encoder: 8-bit RGB rows into a PNG file in memory, with libspng.
#include "results/png_encoder.h"

#include <spng.h>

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

// The encoder's functions, or nullptr when the library or one of them is missing.
const SpngEncoder* LoadEncoder() {
  static const SpngEncoder* const encoder = []() -> const SpngEncoder* {
    static SpngEncoder loaded;
    const bool complete = ResolveSpng("spng_ctx_new", loaded.ctxNew) &&
                          ResolveSpng("spng_ctx_free", loaded.ctxFree) &&
                          ResolveSpng("spng_set_option", loaded.setOption) &&
                          ResolveSpng("spng_set_ihdr", loaded.setIhdr) &&
                          ResolveSpng("spng_encode_image", loaded.encodeImage) &&
                          ResolveSpng("spng_get_png_buffer", loaded.getPngBuffer);
    return complete ? &loaded : nullptr;
  }();
  return encoder;
}

struct ContextDeleter {
  void operator()(spng_ctx* context) const { LoadEncoder()->ctxFree(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// The encoder's buffer is the caller's to free, with the C library's free.
struct BufferDeleter {
  void operator()(void* buffer) const { std::free(buffer); }
};

}  // namespace

bool HavePngEncoder() { return LoadEncoder() != nullptr; }

bool EncodePng(int32_t width, int32_t height, std::span<const uint8_t> rgb,
               std::vector<uint8_t>& png) {
  const SpngEncoder* spng = LoadEncoder();
  if (spng == nullptr || width <= 0 || height <= 0 ||
      rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * kRgbChannels) {
    return false;
  }
  Context context(spng->ctxNew(SPNG_CTX_ENCODER));
  if (!context) return false;
  spng_ctx* ctx = context.get();
  spng_ihdr header{};
  header.width = static_cast<uint32_t>(width);
  header.height = static_cast<uint32_t>(height);
  header.bit_depth = kEightBits;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (spng->setOption(ctx, SPNG_ENCODE_TO_BUFFER, 1) != 0 || spng->setIhdr(ctx, &header) != 0 ||
      spng->encodeImage(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    return false;
  }
  size_t size = 0;
  int error = 0;
  const std::unique_ptr<void, BufferDeleter> buffer(spng->getPngBuffer(ctx, &size, &error));
  if (buffer == nullptr || error != 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer.get());
  png.assign(bytes, bytes + size);
  return true;
}

}  // namespace pcebg
