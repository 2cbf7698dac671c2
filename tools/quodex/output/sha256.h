// SHA-256, the hash every sidecar and report records.
#pragma once

#include <span>
#include <string>

#include <openssl/evp.h>

namespace quodex::cli::inline output {

// Hex SHA-256 of bytes fed in pieces, through OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(std::span<const uint8_t> bytes);
  std::string Hex();

 private:
  EVP_MD_CTX* context_;
};

}  // namespace quodex::cli::inline output
