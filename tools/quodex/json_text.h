// Texts from the store in JSON: a path need not be valid UTF-8 (a card's
// folder names come from whatever wrote them), so it is kept twice, readable
// and exact.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quodex::cli {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// Sets object[key] to the readable form and, when the bytes are not valid
// UTF-8, object[key + "_bytes"] to their exact hex.
void PutPath(nlohmann::json& object, const std::string& key, std::string_view path);

// Serialises without ever throwing on invalid UTF-8 (replaced by U+FFFD).
std::string DumpJson(const nlohmann::json& value, int indent = 2);

// Writes JSON as it is produced, laid out as DumpJson lays it out, so that a
// listing of a large store never stands whole in memory. Member names are
// the caller's own ASCII; texts from the store go through String or Path.
class JsonWriter {
 public:
  JsonWriter(std::FILE* out, int indent);
  // Ends with a line feed, as PrintJson does.
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& BeginObject() { return Begin('{'); }
  JsonWriter& EndObject() { return End('}'); }
  JsonWriter& BeginArray() { return Begin('['); }
  JsonWriter& EndArray() { return End(']'); }
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view text);
  JsonWriter& Int(int64_t value);
  JsonWriter& Unsigned(uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Null();
  // A value built whole: for members too small to be worth streaming.
  JsonWriter& Value(const nlohmann::json& value);
  // key and, when the bytes are not valid UTF-8, key + "_bytes", as PutPath.
  JsonWriter& Path(std::string_view key, std::string_view path);

 private:
  void BeforeValue();
  JsonWriter& Begin(char open);
  JsonWriter& End(char close);
  void Flush();

  std::FILE* out_;
  int indent_;
  std::string buffer_;
  std::vector<bool> empty_;  // per open container: nothing in it yet
  bool after_key_ = false;
};

}  // namespace quodex::cli
