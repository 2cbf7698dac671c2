#include "export/sidecar.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "export/raw_writers.h"

namespace quodex::cli {

std::string Sha256OfFile(const std::string& path, Progress& progress) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error(path + ": cannot be read for its checksum");
  }
  std::unique_ptr<AVSHA, void (*)(void*)> sha(av_sha_alloc(), av_free);
  av_sha_init(sha.get(), 256);
  std::vector<char> chunk(1 << 20);
  double done = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = in.gcount();
    av_sha_update(sha.get(), reinterpret_cast<const uint8_t*>(chunk.data()),
                  static_cast<size_t>(got));
    done += static_cast<double>(got);
    progress.Update(done);
  }
  uint8_t digest[32];
  av_sha_final(sha.get(), digest);
  std::string hex;
  for (uint8_t byte : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

void WriteSidecar(const std::string& path, const nlohmann::json& content) {
  std::ofstream out = OpenOutput(path);
  out << content.dump(2) << "\n";
  out.flush();
  if (!out) {
    throw std::runtime_error(path + ": write failed");
  }
}

}  // namespace quodex::cli
