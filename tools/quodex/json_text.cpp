/*
 * Turns values and store texts into JSON, either through nlohmann::json or streamed by JsonWriter.
 * Each value the writer emits first passes BeforeValue, which adds the comma, line feed and indent
 * its position calls for, and is then appended to one string buffer. The layout state is empty_, a
 * flag per open container, and after_key_, set while a member name waits for its value. The buffer
 * goes to the FILE when a container closes with enough pending, and in the destructor. Calls must
 * nest: End pops what Begin pushed, and in an object each value follows its Key.
 */
#include "json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace quodex::cli {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80)
    return 1;
  size_t length = 0;
  // Bounds of the second byte, narrowed for four leads: after E0 and F0 lower values would be
  // overlong, after ED higher ones would be surrogates, after F4 higher ones would pass U+10FFFF.
  uint8_t low = 0x80, high = 0xBF;
  // C0 and C1 could only begin overlong forms, so they end in the final else with the stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return 0;
  }
  // Tested before a continuation byte is read, so a sequence cut off by the end of the text is
  // invalid and nothing past it is touched.
  if (i + length > text.size())
    return 0;
  if (byte(i + 1) < low || byte(i + 1) > high)
    return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
      return 0;
  }
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0)
      return false;
    i += length;
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    hex += kDigits[static_cast<uint8_t>(c) >> 4];
    hex += kDigits[static_cast<uint8_t>(c) & 0xF];
  }
  return hex;
}

void AppendEscape(std::string& out, char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto byte = static_cast<uint8_t>(c);
  out += '\\';
  switch (c) {
    case '"':
    case '\\':
      out += c;
      break;
    case '\b':
      out += 'b';
      break;
    case '\f':
      out += 'f';
      break;
    case '\n':
      out += 'n';
      break;
    case '\r':
      out += 'r';
      break;
    case '\t':
      out += 't';
      break;
    default:
      out += "u00";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
  }
}

// As nlohmann::json escapes, non-ASCII left as it is; plain runs in one go.
void AppendEscaped(std::string& out, std::string_view text) {
  out += '"';
  // Start of the run not yet copied. For a"b the loop copies a, writes \" and moves plain to 2;
  // the append after the loop adds b.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x20 || byte == '"' || byte == '\\') {
      out.append(text.substr(plain, i - plain));
      AppendEscape(out, text[i]);
      plain = i + 1;
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

template <class Number>
void AppendNumber(std::string& out, Number value) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars has room and its
  // error code need not be looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Compared only in End, so values written in a row stay buffered until some container closes.
constexpr size_t kFlushAt = 64 * 1024;

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    // Only one byte is given up before scanning resumes, so a cut-off E2 82 yields two replacement
    // characters and a valid sequence right after a bad byte survives.
    if (length == 0) {
      valid += "\xEF\xBF\xBD";
      ++i;
    } else {
      valid.append(text.substr(i, length));
      i += length;
    }
  }
  return valid;
}

void PutPath(nlohmann::json& object, const std::string& key, std::string_view path) {
  object[key] = ValidUtf8(path);
  if (!IsValidUtf8(path))
    object[key + "_bytes"] = Hex(path);
}

std::string DumpJson(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonWriter::JsonWriter(std::FILE* out, int indent) : out_(out), indent_(indent) {}

// Closes no container and leaves the FILE open; both are up to the caller.
JsonWriter::~JsonWriter() {
  buffer_ += '\n';
  Flush();
}

// A value after its key stays on the key's line, and a top-level value needs no separator.
// Otherwise, with indent 2 and two open containers, a second element gets a comma, a line feed and
// four spaces.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) {
    return;
  }
  if (!empty_.back()) {
    buffer_ += ',';
  }
  empty_.back() = false;
  buffer_ += '\n';
  buffer_.append(empty_.size() * static_cast<size_t>(indent_), ' ');
}

// Needs an open container. Popping first puts the bracket one level left of the members; an empty
// container closes on its own line as [] or {}.
JsonWriter& JsonWriter::End(char close) {
  const bool empty = empty_.back();
  empty_.pop_back();
  if (!empty) {
    buffer_ += '\n';
    buffer_.append(empty_.size() * static_cast<size_t>(indent_), ' ');
  }
  buffer_ += close;
  if (buffer_.size() >= kFlushAt) {
    Flush();
  }
  return *this;
}

void JsonWriter::Flush() {
  std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
  buffer_.clear();
}

JsonWriter& JsonWriter::Begin(char open) {
  // Must run before the push, since it reads and clears the parent's flag and indents by the
  // parent's depth.
  BeforeValue();
  buffer_ += open;
  empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  buffer_ += '"';
  buffer_ += key;
  buffer_ += "\": ";
  // Set only after BeforeValue, which would otherwise take the key itself for a value and leave
  // out its comma and indent.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  BeforeValue();
  if (IsValidUtf8(text)) {
    AppendEscaped(buffer_, text);
  } else {
    AppendEscaped(buffer_, ValidUtf8(text));
  }
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  AppendNumber(buffer_, value);
  return *this;
}

JsonWriter& JsonWriter::Unsigned(uint64_t value) {
  BeforeValue();
  AppendNumber(buffer_, value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  // nlohmann::json writes these magnitudes in fixed notation with at least
  // one decimal ("600.0"); it writes the others itself.
  const double magnitude = std::fabs(value);
  // NaN and the infinities fail the range test too and go to nlohmann::json, which writes them as
  // null. Zero stays on the fixed path and becomes 0.0.
  if (value != 0 && !(magnitude >= 1e-4 && magnitude < 1e15)) {
    return Value(nlohmann::json(value));
  }
  BeforeValue();
  char digits[48];
  const char* end =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed).ptr;
  const std::string_view text(digits, static_cast<size_t>(end - digits));
  buffer_ += text;
  if (text.find('.') == std::string_view::npos) {
    buffer_ += ".0";
  }
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  buffer_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::json& value) {
  BeforeValue();
  // Nested lines take this writer's depth.
  const std::string text = DumpJson(value, indent_);
  // DumpJson indents from column zero, so each line after the first is moved right by the current
  // depth. Line feeds inside strings are escaped by then, so those found here are layout only.
  const std::string margin(empty_.size() * static_cast<size_t>(indent_), ' ');
  for (size_t from = 0;;) {
    const size_t line_end = text.find('\n', from);
    buffer_.append(text, from, line_end == std::string::npos ? line_end : line_end - from);
    if (line_end == std::string::npos) {
      break;
    }
    buffer_ += '\n';
    buffer_ += margin;
    from = line_end + 1;
  }
  return *this;
}

JsonWriter& JsonWriter::Path(std::string_view key, std::string_view path) {
  Key(key).String(path);
  if (!IsValidUtf8(path)) {
    Key(std::string(key) + "_bytes").String(Hex(path));
  }
  return *this;
}

}  // namespace quodex::cli
