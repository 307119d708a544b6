// The simulated device's own JSON reader and template writer, and its datagram reader.
// Used by Ql468Sim and by the simulator's tests. Deliberately separate from the library's JSON code so
// that a fault in the library's codec is not mirrored by the peer it is tested against.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// One parsed JSON value. Strings are held as UTF-8; numbers keep whether they were written as integers.
struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    bool is_int = false;  // the number was an integer literal that fits in 64 bits
    int64_t integer = 0;
    double number = 0.0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in the order received

    bool IsString() const { return type == Type::String; }
    bool IsArray() const { return type == Type::Array; }
    bool IsObject() const { return type == Type::Object; }
    bool IsInt() const { return type == Type::Number && is_int; }

    // The last member with this key, or null when absent (or when this is not an object).
    const JsonValue* Find(std::string_view key) const;
};

// Strict parse of one JSON document (RFC 8259): valid UTF-8 only (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF), escape pairs joined, lone surrogate escapes refused, nesting
// bounded. Returns nothing on any error; never throws on bad input.
std::optional<JsonValue> ParseJson(std::string_view text);

// True when the bytes are well-formed UTF-8 by the same rules.
bool IsValidUtf8(std::string_view bytes);

// The envelope of one received control datagram: JSON text, one zero byte, optional attachment.
struct Datagram {
    JsonValue json;           // the whole object
    std::string text;         // the JSON text as received
    std::string name;         // "msg"
    uint32_t msg_id = 0;      // "msg_id"
    uint32_t ack_msg_id = 0;  // "ack_msg_id", 0 when absent or not a valid unsigned 32-bit number
    std::string attachment;   // bytes after the zero byte
};

// Reads a datagram: it needs a zero byte after at least one byte of text, a JSON object, a non-empty
// string "msg" and an integer "msg_id" from 0 to 4294967295. Anything else gives nothing.
std::optional<Datagram> ParseDatagram(std::string_view bytes);

// JSON string literal (with quotes) of UTF-8 text: quote, backslash and slash get a backslash, the
// usual short escapes, other control codes \u00XX; every other character raw.
std::string JsonString(std::string_view utf8);

// JSON arrays of integers and of strings.
std::string JsonIntArray(const std::vector<int64_t>& values);
std::string JsonStringArray(const std::vector<std::string>& values);

// Fills a literal template: each '@' is replaced by the next argument, in order.
std::string Fill(std::string_view tpl, std::initializer_list<std::string_view> args);

}  // namespace sim
