// Listings are written as they are produced; what they write must be what the
// whole-tree serialisation writes, paths that are not UTF-8 included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "json_text.h"

namespace quodex::cli {
namespace {

// What the writer put out, once it is finished.
template <class Write>
std::string Written(int indent, Write write) {
  // The writer works on a real FILE, so a temporary file stands in for the listing's output and is
  // read back whole.
  std::FILE* file = std::tmpfile();
  {
    // The inner scope destroys the writer before the file is measured, so anything its destructor
    // still puts out is counted.
    JsonWriter out(file, indent);
    write(out);
  }
  // The position after the last write is the length. It must be taken before the rewind; the count
  // fread returns then trims the string if less was read.
  std::string text(static_cast<size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  return text;
}

// The byte 0xff never occurs in UTF-8, so this path cannot stand in JSON as it is.
const std::string kBadPath =
    "/cards/st\xff"
    "ore\\20210125\\1611561600.dat";

TEST(JsonWriter, WritesWhatTheWholeTreeWrites) {
  for (const int indent : {1, 2}) {
    nlohmann::json tree = {{"fragments", nlohmann::json::array()},
                           {"list",
                            {{{"a", -5}, {"b", 1.5}, {"c", 600.0}, {"d", nullptr}},
                             {{"e", nlohmann::json::object()}, {"f", "tab\there \"q\" \\ \x01"}}}},
                           {"text", "grüße"},
                           {"u", uint64_t{18446744073709551615u}}};
    PutPath(tree, "root", kBadPath);
    // The tree keeps its keys sorted, while the writer puts them out in the order of the calls.
    // The calls must therefore run fragments, list, root, text, u, or the texts would differ.
    const std::string streamed = Written(indent, [](JsonWriter& out) {
      out.BeginObject().Key("fragments").BeginArray().EndArray();
      out.Key("list").BeginArray();
      out.BeginObject().Key("a").Int(-5).Key("b").Double(1.5).Key("c").Double(600.0);
      out.Key("d").Null().EndObject();
      out.Value({{"e", nlohmann::json::object()}, {"f", "tab\there \"q\" \\ \x01"}});
      out.EndArray();
      out.Path("root", kBadPath).Key("text").String("grüße");
      out.Key("u").Unsigned(18446744073709551615u).EndObject();
    });
    EXPECT_EQ(streamed, DumpJson(tree, indent) + "\n") << "indent " << indent;
  }
}

TEST(JsonWriter, WritesNumbersAsTheWholeTreeWrites) {
  // NaN and infinity have no form in JSON; the library's dump writes them as null.
  const double values[] = {0.0,  -0.0, 0.0001, 0.00001, 59.96,  4294967.295,  1.0 / 3,
                           1e14, 1e15, 1e20,   -2.5,    1e-300, std::nan(""), INFINITY};
  for (const double value : values) {
    const std::string streamed =
        Written(2, [&](JsonWriter& out) { out.BeginArray().Double(value).EndArray(); });
    EXPECT_EQ(streamed, DumpJson(nlohmann::json::array({value})) + "\n") << value;
  }
}

TEST(JsonWriter, KeepsAPathThatIsNotUtf8ReadableAndExact) {
  const std::string text = Written(2, [](JsonWriter& out) {
    out.BeginObject().Path("path", kBadPath).Path("root", "/cards/store").EndObject();
  });
  const nlohmann::json parsed = nlohmann::json::parse(text);
  // One U+FFFD takes the place of the one bad byte, while path_bytes keeps it: the hex reads 7374,
  // ff, 6f7265 around it.
  EXPECT_EQ(parsed["path"], "/cards/st\xEF\xBF\xBDore\\20210125\\1611561600.dat");
  EXPECT_EQ(parsed["path_bytes"],
            "2f63617264732f7374ff6f72655c32303231303132355c313631313536313630302e646174");
  EXPECT_EQ(parsed["root"], "/cards/store");
  EXPECT_FALSE(parsed.contains("root_bytes"));
}

}  // namespace
}  // namespace quodex::cli
