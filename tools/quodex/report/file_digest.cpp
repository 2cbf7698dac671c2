/*
 * Hashes a file in blocks of 1 MiB through OpenSSL and returns the digest as hex text, or nothing
 * as soon as a step fails.
 */
#include "report/file_digest.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace quodex::cli::report {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string Hex(const unsigned char* bytes, unsigned int size) {
  std::string text;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

}  // namespace

std::optional<std::string> Sha256Hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!in || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually falls short and fails the stream, but gcount still gives its bytes, so
    // they are hashed before the loop ends. An empty file adds 0 bytes.
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1) {
      return std::nullopt;
    }
  }
  // A read error ends the loop too; without this test a partial digest would be returned.
  if (!in.eof()) {
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    return std::nullopt;
  }
  return Hex(digest, size);
}

}  // namespace quodex::cli::report
