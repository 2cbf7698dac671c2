// The page's files, built into the binary (see embed_web.cmake).
#pragma once

#include <cstddef>
#include <span>

namespace quodex::cli::view {

struct WebAsset {
  const char* url;
  const char* type;
  const unsigned char* data;
  size_t size;
};

std::span<const WebAsset> WebAssets();

}  // namespace quodex::cli::view
