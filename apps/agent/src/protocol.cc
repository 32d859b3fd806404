#include "protocol.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "text.h"

namespace protocol {
namespace {

// The library's own tree builder, with counts in front of it: the parse
// stops at the first container that goes too deep and at the first value
// beyond the limit.
class LimitedBuilder {
 public:
  explicit LimitedBuilder(json& result) : builder_(result, false) {}

  bool null() { return counted() && builder_.null(); }
  bool boolean(bool value) { return counted() && builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) {
    return counted() && builder_.number_integer(value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return counted() && builder_.number_unsigned(value);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return counted() && builder_.number_float(value, text);
  }
  bool string(json::string_t& value) { return counted() && builder_.string(value); }
  bool binary(json::binary_t& value) { return counted() && builder_.binary(value); }
  bool key(json::string_t& value) { return builder_.key(value); }
  bool start_object(std::size_t size) {
    return counted() && ++depth_ <= MAX_REQUEST_DEPTH && builder_.start_object(size);
  }
  bool start_array(std::size_t size) {
    return counted() && ++depth_ <= MAX_REQUEST_DEPTH && builder_.start_array(size);
  }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  bool counted() { return ++values_ <= MAX_REQUEST_VALUES; }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
};

// Writes what the library's serialiser writes (compact, invalid UTF-8
// replaced), byte for byte, but faster for the strings that make up nearly
// every reply: the library decodes each string character by character to
// find invalid sequences, while a string known to be valid UTF-8 needs only
// its quotation marks, reverse solidi and control characters escaped, and
// is otherwise copied in runs. Every other value, and a string that is not
// valid UTF-8, goes to the library itself.
class Serializer {
 public:
  Serializer(std::string& out, const json* slot, std::string_view raw)
      : out_(out),
        slot_(slot),
        raw_(raw),
        library_(std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(out),
                 ' ', json::error_handler_t::replace) {}

  void write(const json& value) {
    if (&value == slot_) {
      out_ += raw_;
      return;
    }
    switch (value.type()) {
      case json::value_t::object:
        return write_object(value);
      case json::value_t::array:
        return write_array(value);
      case json::value_t::string:
        return write_string(value.get_ref<const std::string&>());
      default:
        return library_.dump(value, false, false, 0);
    }
  }

 private:
  void write_object(const json& value) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out_ += ',';
      first = false;
      write_string(key);
      out_ += ':';
      write(member);
    }
    out_ += '}';
  }

  void write_array(const json& value) {
    out_ += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out_ += ',';
      first = false;
      write(element);
    }
    out_ += ']';
  }

  // One pass that both finds the bytes to escape and checks the UTF-8:
  // eight bytes at a time while they are plain ASCII, byte by byte from the
  // first one that is not. A string found invalid is written again, whole,
  // by the library.
  void write_string(const std::string& text) {
    const std::size_t start = out_.size();
    out_.reserve(start + text.size() + 2);
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet written
    std::size_t i = 0;
    while (i < text.size()) {
      if (text.size() - i >= sizeof(std::uint64_t)) {
        const std::size_t plain = plain_prefix(text.data() + i);
        i += plain;
        if (plain == sizeof(std::uint64_t)) continue;
      }
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x80) {
        const std::size_t length = text::valid_sequence_length(text, i);
        if (length == 0) {
          out_.resize(start);
          return library_.dump(json(text), false, false, 0);
        }
        i += length;
        continue;
      }
      if (byte >= 0x20 && byte != '"' && byte != '\\') {
        ++i;
        continue;
      }
      out_.append(text, run, i - run);
      append_escaped(byte);
      run = ++i;
    }
    out_.append(text, run, text.size() - run);
    out_ += '"';
  }

  // How many of the eight bytes at `bytes` lead the word as plain ASCII
  // (not a control character, quotation mark, reverse solidus or a byte of
  // a multi-byte sequence): 8 when all are. Each test below sets the top bit
  // of every byte it is true for, and may set it in a false one too, but
  // only through a borrow, which runs from a true byte towards the more
  // significant end. In little-endian order that is later in memory, so the
  // first flag is exact; in big-endian it can be early, never late, and the
  // byte-by-byte step that follows passes over a false one.
  static std::size_t plain_prefix(const char* bytes) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    const auto is_zero = [&](std::uint64_t x) { return (x - ONES) & ~x; };
    const std::uint64_t below_space = (word - 0x20 * ONES) & ~word;
    const std::uint64_t flagged =
        (below_space | is_zero(word ^ ('"' * ONES)) | is_zero(word ^ ('\\' * ONES)) | word) &
        HIGH;
    if (flagged == 0) return sizeof word;
    if constexpr (std::endian::native == std::endian::little) {
      return static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
    } else {
      return static_cast<std::size_t>(std::countl_zero(flagged)) / 8;
    }
  }

  // The library's escapes: the short forms where JSON has them, else
  // \u00 and two lower-case hexadecimal digits; appended at once.
  void append_escaped(unsigned char byte) {
    static constexpr char HEX[] = "0123456789abcdef";
    char escape[2] = {'\\', 0};
    switch (byte) {
      case '"': escape[1] = '"'; break;
      case '\\': escape[1] = '\\'; break;
      case '\b': escape[1] = 'b'; break;
      case '\f': escape[1] = 'f'; break;
      case '\n': escape[1] = 'n'; break;
      case '\r': escape[1] = 'r'; break;
      case '\t': escape[1] = 't'; break;
      default:
        out_.append({'\\', 'u', '0', '0', HEX[byte >> 4], HEX[byte & 0x0F]});
        return;
    }
    out_.append(escape, 2);
  }

  std::string& out_;
  const json* slot_;  // written as raw_, when not null
  std::string_view raw_;
  nlohmann::detail::serializer<json> library_;
};

}  // namespace

std::optional<json> parse_request(std::string_view text) {
  json result;
  LimitedBuilder builder(result);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return result;
}

std::string request_id(const json& request) {
  if (!request.is_object()) return {};
  const auto it = request.find("id");
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

json reply(const std::string& id, Result result) {
  json envelope = json::object();
  if (result.ok()) {
    envelope.emplace("data", result.take_data());
  } else {
    envelope.emplace("error", result.message());
  }
  envelope.emplace("id", id);
  envelope.emplace("ok", result.ok());
  envelope.emplace("type", "fs_result");
  return envelope;
}

std::string serialize(const json& value) {
  std::string out;
  Serializer(out, nullptr, {}).write(value);
  return out;
}

std::string serialize(const json& value, const json& slot, std::string_view raw) {
  std::string out;
  Serializer(out, &slot, raw).write(value);
  return out;
}

}  // namespace protocol
