// The simulated device's JSON reader and writer helpers (see SimJson.h).
// A small recursive-descent parser over UTF-8 bytes; used only by the simulator and its tests.
#include "ql468-sim/SimJson.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sim {

namespace {

// Reads JSON text and control datagrams into owned value trees, and writes JSON text from strings,
// arrays and templates. ParseDatagram cuts the bytes at the first zero byte, checks the text and
// hands it to Parser, whose methods share one view and one read position. A parsing method starts
// on the first byte of its construct and leaves the position just behind it on success. A false
// from one of them ends the whole parse, so a half-filled value never reaches the caller. String
// parsing and the whole-text check share DecodeUtf8 and so accept the same sequences.
constexpr int kMaxDepth = 64;

// Decodes one UTF-8 sequence at p; returns its length (0 when invalid) and the code point.
size_t DecodeUtf8(std::string_view s, size_t p, uint32_t& cp) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(p);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
    // inside the view.
    if (p + len > s.size()) return 0;
    for (size_t i = 1; i < len; ++i) {
        unsigned char b = byte(p + i);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 80 decodes to 0, below the minimum 0x80, and is refused as overlong; ED A0 80 decodes to
    // 0xD800 and is refused as a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The inverse of DecodeUtf8, without its checks: the caller must pass a valid code point, which
// String ensures by sorting out surrogates first. 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes
// C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One instance parses one text: the position only moves forward and is never reset. The text is
// viewed, not copied, so it must outlive the parser, while the resulting values own their strings.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::optional<JsonValue> Document() {
        JsonValue v;
        SkipWs();
        if (!Value(v, 0)) return std::nullopt;
        SkipWs();
        // Anything but whitespace after the value, such as a second document, makes the whole text
        // invalid.
        if (p_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    bool AtEnd() const { return p_ >= s_.size(); }
    // The index is unchecked, so callers test AtEnd first.
    char Peek() const { return s_[p_]; }

    void SkipWs() {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++p_;
    }

    // On a mismatch the position stays put. Near the end substr yields a shorter view, which
    // cannot match. What follows the word is left to the caller, which refuses "truex" at the x.
    bool Literal(std::string_view word) {
        if (s_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // The first byte decides the kind of value. v must be freshly constructed, because null relies
    // on the default type and false on the default boolean.
    bool Value(JsonValue& v, int depth) {
        // The limit bounds the recursion through Object and Array. The outermost value has depth 0
        // and each container adds 1, so a number inside 64 arrays is accepted and one inside 65 is
        // refused.
        if (AtEnd() || depth > kMaxDepth) return false;
        switch (Peek()) {
            case '{':
                return Object(v, depth + 1);
            case '[':
                return Array(v, depth + 1);
            case '"':
                v.type = JsonValue::Type::String;
                return String(v.text);
            case 't':
                v.type = JsonValue::Type::Bool;
                v.boolean = true;
                return Literal("true");
            case 'f':
                v.type = JsonValue::Type::Bool;
                return Literal("false");
            case 'n':
                return Literal("null");
            default:
                return Number(v);
        }
    }

    // Members are appended as they come, duplicates included; Find decides which one counts.
    bool Object(JsonValue& v, int depth) {
        v.type = JsonValue::Type::Object;
        ++p_;  // '{'
        SkipWs();
        if (!AtEnd() && Peek() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            SkipWs();
            std::string key;
            // A key is required after each comma, so {"a":1,} fails here on the closing brace.
            if (AtEnd() || Peek() != '"' || !String(key)) return false;
            SkipWs();
            if (AtEnd() || Peek() != ':') return false;
            ++p_;
            SkipWs();
            JsonValue member;
            if (!Value(member, depth)) return false;
            v.members.emplace_back(std::move(key), std::move(member));
            SkipWs();
            if (AtEnd()) return false;
            if (Peek() == ',') {
                ++p_;
                continue;
            }
            if (Peek() == '}') {
                ++p_;
                return true;
            }
            return false;
        }
    }

    bool Array(JsonValue& v, int depth) {
        v.type = JsonValue::Type::Array;
        ++p_;  // '['
        SkipWs();
        if (!AtEnd() && Peek() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            SkipWs();
            JsonValue item;
            // In [1,] the closing bracket reaches Value, which passes it to Number as the default
            // case, and that refuses it.
            if (!Value(item, depth)) return false;
            v.items.push_back(std::move(item));
            SkipWs();
            if (AtEnd()) return false;
            if (Peek() == ',') {
                ++p_;
                continue;
            }
            if (Peek() == ']') {
                ++p_;
                return true;
            }
            return false;
        }
    }

    // Shifts in four bits per digit, so 00e9 gives 0xE9. The position moves even when a digit is
    // bad, which is harmless because the failure ends the parse.
    bool Hex4(uint32_t& out) {
        if (p_ + 4 > s_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[p_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Appends the decoded text without its quotes to out, which callers pass in empty.
    bool String(std::string& out) {
        ++p_;  // opening quote
        while (!AtEnd()) {
            unsigned char c = static_cast<unsigned char>(Peek());
            if (c == '"') {
                ++p_;
                return true;
            }
            // JSON allows control codes inside a string only as escapes.
            if (c < 0x20) return false;
            if (c != '\\') {
                uint32_t cp;
                size_t len = DecodeUtf8(s_, p_, cp);
                if (len == 0) return false;
                out.append(s_.substr(p_, len));
                p_ += len;
                continue;
            }
            ++p_;
            if (AtEnd()) return false;
            char e = s_[p_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t lo;
                        // A high surrogate must be followed directly by an escaped low one, as
                        // neither half is a character alone.
                        if (!Literal("\\u") || !Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    // Checks the JSON grammar by hand before converting, since strtod alone would also take forms
    // such as hex or "inf". A leading zero ends the integer part, so 01 leaves the 1 unread and
    // the caller refuses it.
    bool Number(JsonValue& v) {
        size_t start = p_;
        bool integral = true;
        if (!AtEnd() && Peek() == '-') ++p_;
        if (AtEnd()) return false;
        if (Peek() == '0') {
            ++p_;
        } else if (Peek() >= '1' && Peek() <= '9') {
            while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++p_;
        } else {
            return false;
        }
        if (!AtEnd() && Peek() == '.') {
            integral = false;
            ++p_;
            size_t digits = p_;
            while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++p_;
            if (p_ == digits) return false;
        }
        if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
            integral = false;
            ++p_;
            if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++p_;
            size_t digits = p_;
            while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++p_;
            if (p_ == digits) return false;
        }
        // The C conversion functions need a terminating zero, which a view into the text does not
        // have.
        std::string lit(s_.substr(start, p_ - start));
        v.type = JsonValue::Type::Number;
        v.number = std::strtod(lit.c_str(), nullptr);
        if (integral) {
            // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE
            // would be misread. 9223372036854775808 is one too large: it keeps only its
            // floating-point value and is_int stays false.
            errno = 0;
            long long i = std::strtoll(lit.c_str(), nullptr, 10);
            if (errno != ERANGE) {
                v.is_int = true;
                v.integer = i;
            }
        }
        return true;
    }

    std::string_view s_;
    size_t p_ = 0;
};

// Accepts the null that Find returns for an absent key. 1.0 and 1e3 are refused because they are
// not integer literals. out is written only on success.
bool ReadU32(const JsonValue* v, uint32_t& out) {
    if (v == nullptr || !v->IsInt() || v->integer < 0 || v->integer > std::numeric_limits<uint32_t>::max())
        return false;
    out = static_cast<uint32_t>(v->integer);
    return true;
}

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
    if (type != Type::Object) return nullptr;
    // Walking backwards makes the last duplicate win. The returned pointer refers into members and
    // lasts only while they are unchanged.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

std::optional<JsonValue> ParseJson(std::string_view text) {
    return Parser(text).Document();
}

bool IsValidUtf8(std::string_view bytes) {
    for (size_t p = 0; p < bytes.size();) {
        uint32_t cp;
        size_t len = DecodeUtf8(bytes, p, cp);
        if (len == 0) return false;
        p += len;
    }
    return true;
}

std::optional<Datagram> ParseDatagram(std::string_view bytes) {
    size_t zero = bytes.find('\0');
    // The first zero byte ends the text; later ones belong to the attachment.
    if (zero == std::string_view::npos || zero == 0) return std::nullopt;
    std::string_view text = bytes.substr(0, zero);
    if (!IsValidUtf8(text)) return std::nullopt;
    auto json = ParseJson(text);
    if (!json || !json->IsObject()) return std::nullopt;
    const JsonValue* name = json->Find("msg");
    if (name == nullptr || !name->IsString() || name->text.empty()) return std::nullopt;
    Datagram d;
    // A missing or invalid msg_id rejects the datagram, while a bad ack_msg_id merely counts as 0.
    if (!ReadU32(json->Find("msg_id"), d.msg_id)) return std::nullopt;
    if (!ReadU32(json->Find("ack_msg_id"), d.ack_msg_id)) d.ack_msg_id = 0;
    d.name = name->text;
    d.text = std::string(text);
    // When the zero byte is the last one, substr starts exactly at the end and gives an empty
    // attachment.
    d.attachment = std::string(bytes.substr(zero + 1));
    // Moved last, because name points into this tree and the lookups above read it.
    d.json = std::move(*json);
    return d;
}

std::string JsonString(std::string_view utf8) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char ch : utf8) {
        // char may be signed: without the cast, UTF-8 bytes from 0x80 up would compare as negative
        // and land in the control code branch.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// The comma goes before each element but the first, so an empty list gives [].
std::string JsonIntArray(const std::vector<int64_t>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(values[i]);
    }
    return out + "]";
}

std::string JsonStringArray(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += JsonString(values[i]);
    }
    return out + "]";
}

// Only the template is scanned, so an '@' inside an argument is copied as it is. Once the
// arguments run out, further '@' signs stay literal; surplus arguments are ignored. Arguments are
// not escaped here, so strings must already be JSON literals.
std::string Fill(std::string_view tpl, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (char c : tpl) {
        if (c == '@' && arg != args.end()) {
            out.append(*arg++);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace sim
