// JSON push parser (JSON::Parser), document builder (JSON::ParsingBuilder), FeedParser and Parse.
// Every received datagram passes through here on a service thread: input is never trusted, nesting
// is bounded, numbers are converted once and exactly.
#include "json/JsonParser.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <typeinfo>

#include "core/Utf8.h"

namespace JSON {

namespace {

// Stored in Container::kind; ValueDone picks the next state from it and CloseContainer compares it
// with the closing bracket.
constexpr uint32_t kObject = 1;
constexpr uint32_t kArray = 2;

// Character classes of the code points below 128 (see the class list in the parser's states).
constexpr uint8_t kNul = 0, kControl = 1, kTab = 2, kLineFeed = 3, kReturn = 4, kSpace = 5, kQuote = 6, kColon = 7,
                  kSolidus = 8, kBackslash = 9, kComma = 10, kPoint = 11, kPlus = 12, kMinus = 13, kLeftSquare = 14,
                  kRightSquare = 15, kLeftCurly = 16, kRightCurly = 17, kZero = 18, kDigit = 19, kHexLetter = 20,
                  kLetter = 21, kOther = 22, kHigh = 23;

// Built at compile time. The order of the tests matters: NUL, tab, line feed and return must come
// before the general c < 0x20 test, or they would become kControl. Only the capitals A-F get
// kHexLetter; a-f are kLetter, so states that care about hex digits or an exponent letter look at
// the character instead.
constexpr auto kClassTable = [] {
    struct Table {
        uint8_t v[128];
    } t{};
    for (int c = 0; c < 128; ++c) {
        uint8_t k = kOther;
        if (c == 0)
            k = kNul;
        else if (c == '\t')
            k = kTab;
        else if (c == '\n')
            k = kLineFeed;
        else if (c == '\r')
            k = kReturn;
        else if (c < 0x20)
            k = kControl;
        else if (c == ' ')
            k = kSpace;
        else if (c == '"')
            k = kQuote;
        else if (c == ':')
            k = kColon;
        else if (c == '/')
            k = kSolidus;
        else if (c == '\\')
            k = kBackslash;
        else if (c == ',')
            k = kComma;
        else if (c == '.')
            k = kPoint;
        else if (c == '+')
            k = kPlus;
        else if (c == '-')
            k = kMinus;
        else if (c == '[')
            k = kLeftSquare;
        else if (c == ']')
            k = kRightSquare;
        else if (c == '{')
            k = kLeftCurly;
        else if (c == '}')
            k = kRightCurly;
        else if (c == '0')
            k = kZero;
        else if (c >= '1' && c <= '9')
            k = kDigit;
        else if (c >= 'A' && c <= 'F')
            k = kHexLetter;
        else if ((c >= 'G' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            k = kLetter;
        t.v[c] = k;
    }
    return t;
}();

// Code points from 128 up share one class, which also keeps the index inside the 128 entries.
inline unsigned Classify(unsigned ch) {
    return ch < 128 ? kClassTable.v[ch] : kHigh;
}
// Depends on the numbering of the classes: tab, line feed, return and space are the contiguous
// values 2 to 5, with kControl just below and kQuote just above.
inline bool IsWhite(unsigned cls) {
    return cls >= kTab && cls <= kSpace;
}
inline bool IsDigitClass(unsigned cls) {
    return cls == kZero || cls == kDigit;
}

// ASCII bytes that a string takes as they stand: printable, not a quotation mark or reverse solidus.
constexpr auto kPlainTable = [] {
    struct Table {
        bool v[128];
    } t{};
    for (int c = 0x20; c < 128; ++c) t.v[c] = c != '"' && c != '\\';
    return t;
}();

// Adds a decimal digit to a 64-bit accumulator; extra admits 9223372036854775808 (a negative
// integer part). False on overflow.
bool AddDigit(uint64_t& a, unsigned digit, bool extra) {
    constexpr uint64_t kMax = 9223372036854775807ULL;
    // Tested before multiplying, so a * 10 cannot pass the limit: kMax / 10 is 922337203685477580.
    if (a > kMax / 10) return false;
    a *= 10;
    const uint64_t room = kMax - a;
    // With a = 922337203685477580 the product ends in 5800 and room is 7. Digit 7 fits, 8 fits
    // only with extra, 9 fails. On this failure a has already been multiplied, so the caller must
    // drop the number.
    if (room < digit && !(extra && room + 1 >= digit)) return false;
    a += digit;
    return true;
}

// Zero counts as one digit. Leading zeros of a fraction are not in v, so the caller compares this
// count with fractionDigits to find them.
unsigned DecimalDigits(uint64_t v) {
    unsigned n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// The double of a number read as integer part, fraction digits and exponent digits, correctly
// rounded: the digits go once through std::from_chars. Magnitudes beyond the double range become
// infinity, those below it zero.
double NumberToDouble(uint64_t integer, uint64_t fraction, uint32_t fractionDigits, uint64_t exponent,
                      bool exponentNegative) {
    // Decimal exponent of the mantissa's last digit. The exponent is capped far beyond every
    // double (the mantissa has at most 2^32 + 20 digits), which keeps the sum in range.
    constexpr uint64_t kExponentCap = uint64_t(1) << 40;
    const int64_t exp10 = static_cast<int64_t>(std::min(exponent, kExponentCap));
    // For 1.25e3 the fraction has 2 digits, so e = 3 - 2 = 1 and the value is the mantissa 125
    // times 10^1.
    int64_t e = (exponentNegative ? -exp10 : exp10) - static_cast<int64_t>(fractionDigits);

    // Exact fast path: a mantissa of at most 2^53 and a power of ten up to 10^22 are both exact
    // doubles, so one multiplication or division rounds correctly.
    static constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr uint64_t kExactMantissa = uint64_t(1) << 53;
    // The ranges also guard the tables: e in -22..22 indexes kExactPowers and at most 16 fraction
    // digits index kPowers.
    if (e >= -22 && e <= 22 && fractionDigits <= 16 && integer <= kExactMantissa) {
        uint64_t mantissa = integer;
        bool exact = true;
        if (fractionDigits != 0) {
            constexpr auto kPowers = [] {
                struct Table {
                    uint64_t v[17];
                } t{};
                t.v[0] = 1;
                for (int i = 1; i < 17; ++i) t.v[i] = t.v[i - 1] * 10;
                return t;
            }();
            // Dividing the limit avoids overflow in the product. With 16 fraction digits the
            // quotient is 0, so only integer part 0 passes.
            exact = integer <= kExactMantissa / kPowers.v[fractionDigits];
            if (exact) mantissa = integer * kPowers.v[fractionDigits] + fraction;
        }
        // Tested again because adding the fraction can carry the mantissa past 2^53 although the
        // product alone was within it.
        if (exact && mantissa <= kExactMantissa) {
            const double m = static_cast<double>(mantissa);
            // A negative power divides by an exact 10^n instead of multiplying by an inexact
            // 10^-n: 1.5 has mantissa 15 and e = -1, giving 15 / 10.
            return e >= 0 ? m * kExactPowers[e] : m / kExactPowers[-e];
        }
    }

    char small[96];
    std::string big;
    char* buf = small;
    size_t len = 0;
    // Writes all digits without a point and leaves the scaling to e. 1.05e30 has fraction 5 with
    // fractionDigits 2, so one zero is put back and the text becomes 105e28.
    if (integer != 0) {
        const unsigned fracLen = fraction != 0 ? DecimalDigits(fraction) : 0;
        const uint64_t zeros = fraction != 0 ? fractionDigits - fracLen : 0;
        if (fraction == 0) e += fractionDigits;  // trailing fraction zeros carry no digits
        // Room for the integer digits, the restored zeros, the fraction, and 24 for the letter e
        // with a signed exponent. Leading fraction zeros are limited only by the digit count, so
        // 100 of them before a single 1 need 20 + 100 + 1 + 24 = 145 bytes and go to the heap.
        const uint64_t need = 20 + zeros + fracLen + 24;
        if (need > sizeof(small)) {
            big.resize(need);
            buf = big.data();
        }
        len = static_cast<size_t>(std::to_chars(buf, buf + 20, integer).ptr - buf);
        for (uint64_t i = 0; i < zeros; ++i) buf[len++] = '0';
        if (fraction != 0) len = static_cast<size_t>(std::to_chars(buf + len, buf + len + 20, fraction).ptr - buf);
    } else if (fraction != 0) {
        // Without an integer part the leading fraction zeros need no digits, as e already covers
        // them: 0.001e-30 is written as 1e-33.
        len = static_cast<size_t>(std::to_chars(buf, buf + 20, fraction).ptr - buf);
    } else {
        // A zero mantissa is zero whatever the exponent, so 0e999 does not become infinity.
        return 0.0;
    }
    // Position of the decimal point after the first significant digit: far outside the double
    // range the answer is known without reading the digits.
    const int64_t magnitude = static_cast<int64_t>(len) + e;
    if (magnitude > 400) return std::numeric_limits<double>::infinity();
    if (magnitude < -400) return 0.0;
    buf[len++] = 'e';
    len = static_cast<size_t>(std::to_chars(buf + len, buf + len + 22, e).ptr - buf);
    double d = 0.0;
    const auto r = std::from_chars(buf, buf + len, d);
    // from_chars leaves d unchanged for a result out of range, and the error code does not tell
    // too large from too small; the sign of magnitude does.
    if (r.ec == std::errc::result_out_of_range) return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return d;
}

}  // namespace

// The code is the index, so the order of the texts must follow the numeric values of the parser's
// error codes. A code past the end gets the fallback text.
const char* ParserErrorText(unsigned code) noexcept {
    static constexpr const char* kTexts[] = {
        "no error",
        "value expected",
        "invalid end stream chars",
        "mismatch or unclosed square brackets",
        "comma or right square bracket expected",
        "mismatch or unclosed curly braces",
        "key string expected",
        "colon separator expected",
        "comma or right curly brace expected",
        "invalid character in string",
        "invalid escape sequence in string",
        "number digit expected",
        "integer digits overflow",
        "fractional digits overflow",
        "exponent digits overflow",
        "wrong number syntax",
        "invalid comma character",
        "wrong literal character",
        "misplaced extra brace or bracket",
        "unclosed string",
        "unclosed/missing brace or bracket",
        "nesting too deep",
    };
    return code < std::size(kTexts) ? kTexts[code] : "unidentified parser error";
}

// ---------------------------------------------------------------------------------------------
// Parser

Parser::Parser(IParserCallback* callback) : m_callback(nullptr), m_state(&Parser::StStart) {
    // The first 32 nesting levels then need no further allocation of the stack.
    m_stack.reserve(32);
    SetCallback(callback);
}

Parser::~Parser() = default;

// The fast path is for exactly ParsingBuilder, not for a class derived from it: StringRun writes
// straight into the builder's strings and would bypass overridden KeyChar and StringChar.
void Parser::SetCallback(IParserCallback* callback) {
    m_callback = callback;
    // The builder's characters can be appended in runs without one call per character.
    m_builder = (callback != nullptr && typeid(*callback) == typeid(ParsingBuilder))
                    ? static_cast<ParsingBuilder*>(callback)
                    : nullptr;
}

// Makes the parser ready for a new text, including a new byte-order mark, and keeps the callback.
// The callback is reset as well, which for a ParsingBuilder empties its target value.
void Parser::Reset() {
    m_state = &Parser::StStart;
    m_counter = 0;
    m_stack.clear();
    ClearNumber();
    m_code = 0;
    m_inKey = false;
    m_error = false;
    m_errorCode = PE_NO_ERROR;
    m_pendingHigh = 0;
    if (m_callback) m_callback->Reset();
}

// Feeds one code point to the current state. True means no error so far, not that the document is
// complete. After an error further characters are refused until Reset.
bool Parser::PutChar(unsigned ch) {
    if (m_error) return false;
    (this->*m_state)(Classify(ch), ch);
    return !m_error;
}

// Character 0 marks the end of the text. It completes a number at top level and is accepted after
// a finished value; in the other states it is an error.
bool Parser::Finish() {
    return PutChar(0);
}

void Parser::ReportError(unsigned code) {
    // The error is recorded before the callback runs because ParsingBuilder::OnError throws; the
    // parser must already be in its failed state when the exception passes through.
    m_error = true;
    m_errorCode = code;
    if (m_callback) m_callback->OnError(code);
}

// Runs when a value is complete: counts it in the enclosing container and selects the state that
// expects a separator or closing bracket. Without a container the document is finished.
void Parser::ValueDone() {
    if (m_stack.empty()) {
        m_state = &Parser::StEnd;
        return;
    }
    Container& top = m_stack.back();
    // The count is what lets the states accept an empty container but refuse a closing bracket
    // after a comma.
    ++top.count;
    m_state = top.kind == kObject ? &Parser::StObjectNext : &Parser::StArrayNext;
}

// Closes the innermost container if it is of the given kind; callers send their End event only on
// true. An empty stack is met after a top-level number, as in 1].
bool Parser::CloseContainer(uint32_t kind) {
    if (m_stack.empty()) {
        ReportError(PE_MISPLACED_BRACKET);
        return false;
    }
    if (m_stack.back().kind != kind) {
        // The error names the container left open, not the bracket found: {"a":1] gives the curly
        // mismatch.
        ReportError(m_stack.back().kind == kObject ? PE_CURLY_MISMATCH : PE_SQUARE_MISMATCH);
        return false;
    }
    m_stack.pop_back();
    // The closed container is itself a value of its parent, or the whole document at the outermost
    // level.
    ValueDone();
    return true;
}

bool Parser::PushContainer(uint32_t kind) {
    // Tested before the push and before the caller sends its Begin event, so a container that is
    // too deep never reaches the callback.
    if (m_stack.size() >= kMaxNestingDepth) {
        ReportError(PE_NESTING_TOO_DEEP);
        return false;
    }
    m_stack.push_back(Container{kind, 0});
    return true;
}

void Parser::EmitChar(unsigned ch) {
    // Escapes end here too, so this is also the way back from StEscape and StUnicode. A caller
    // that wants another state must set it after this call.
    m_state = &Parser::StString;
    if (!m_callback) return;
    if (m_inKey)
        m_callback->KeyChar(ch);
    else
        m_callback->StringChar(ch);
}

// Passes on a high surrogate whose partner did not come, unchanged and as a character of its own.
void Parser::FlushPendingSurrogate() {
    if (m_pendingHigh == 0) return;
    const unsigned high = m_pendingHigh;
    m_pendingHigh = 0;
    EmitChar(high);
}

// A \uXXXX escape is complete: join a surrogate pair, hold a high surrogate until the next
// character shows whether its partner follows.
void Parser::EmitEscaped(unsigned code) {
    if (m_pendingHigh != 0) {
        if (utf8::IsLowSurrogate(code)) {
            const unsigned joined = 0x10000 + ((m_pendingHigh - 0xD800) << 10) + (code - 0xDC00);
            m_pendingHigh = 0;
            EmitChar(joined);
            return;
        }
        // The held surrogate stays alone, and code is then judged by itself; it may be another
        // high surrogate that has to wait in turn.
        FlushPendingSurrogate();
    }
    if (utf8::IsHighSurrogate(code)) {
        m_pendingHigh = code;
        // Nothing is emitted yet, so the state has to be set here instead of by EmitChar.
        m_state = &Parser::StString;
        return;
    }
    EmitChar(code);
}

void Parser::StStart(unsigned cls, unsigned ch) {
    // Set before StValue is called, because StValue chooses the following state itself and leaves
    // it alone on white space.
    m_state = &Parser::StValue;
    if (ch == 0xFEFF) return;  // one byte-order mark at the very start
    StValue(cls, ch);
}

void Parser::StValue(unsigned cls, unsigned ch) {
    switch (cls) {
        case kTab:
        case kLineFeed:
        case kReturn:
        case kSpace:
            return;
        case kQuote:
            m_inKey = false;
            m_state = &Parser::StString;
            if (m_callback) m_callback->BeginString();
            return;
        case kMinus:
            ClearNumber();
            m_number.negative = true;
            m_state = &Parser::StMinus;
            return;
        case kLeftSquare:
            if (!PushContainer(kArray)) return;
            m_state = &Parser::StArrayValue;
            if (m_callback) m_callback->BeginArray();
            return;
        case kLeftCurly:
            if (!PushContainer(kObject)) return;
            m_state = &Parser::StObjectKey;
            if (m_callback) m_callback->BeginObject();
            return;
        case kZero:
            // After a leading zero no further digit is allowed: in 01 the 1 goes through StIntEnd
            // to EndNumber, which reports a syntax error.
            ClearNumber();
            m_state = &Parser::StIntEnd;
            return;
        case kDigit:
            ClearNumber();
            m_number.integer = ch - '0';
            m_state = &Parser::StIntDigits;
            return;
        case kLetter:
            if (ch == 'f') {
                // The first letter is matched already, so Literal goes on with the letter at index
                // 1.
                m_counter = 1;
                m_state = &Parser::StFalse;
                return;
            }
            if (ch == 'n') {
                m_counter = 1;
                m_state = &Parser::StNull;
                return;
            }
            if (ch == 't') {
                m_counter = 1;
                m_state = &Parser::StTrue;
                return;
            }
            ReportError(PE_VALUE_EXPECTED);
            return;
        default:
            ReportError(PE_VALUE_EXPECTED);
            return;
    }
}

void Parser::StArrayValue(unsigned cls, unsigned ch) {
    if (IsWhite(cls)) return;
    // Only an array without elements may close here. In [1,] the count is 1, so the bracket goes
    // on to StValue and fails as a missing value.
    if (cls == kRightSquare && m_stack.back().count == 0) {
        if (CloseContainer(kArray) && m_callback) m_callback->EndArray();
        return;
    }
    StValue(cls, ch);
}

void Parser::StArrayNext(unsigned cls, unsigned) {
    if (IsWhite(cls)) return;
    if (cls == kComma) {
        m_state = &Parser::StArrayValue;
        if (m_callback) m_callback->NextElement();
        return;
    }
    if (cls == kRightSquare) {
        if (CloseContainer(kArray) && m_callback) m_callback->EndArray();
        return;
    }
    ReportError(PE_COMMA_OR_SQUARE_EXPECTED);
}

void Parser::StObjectKey(unsigned cls, unsigned) {
    if (IsWhite(cls)) return;
    if (cls == kQuote) {
        m_inKey = true;
        m_state = &Parser::StString;
        if (m_callback) m_callback->BeginKey();
        return;
    }
    // Accepts {} but not {"a":1,}, where the count is already 1 and a key must follow the comma.
    if (cls == kRightCurly && m_stack.back().count == 0) {
        if (CloseContainer(kObject) && m_callback) m_callback->EndObject();
        return;
    }
    ReportError(PE_KEY_EXPECTED);
}

void Parser::StColon(unsigned cls, unsigned) {
    if (IsWhite(cls)) return;
    if (cls == kColon) {
        m_state = &Parser::StValue;
        return;
    }
    ReportError(PE_COLON_EXPECTED);
}

void Parser::StObjectNext(unsigned cls, unsigned) {
    if (IsWhite(cls)) return;
    if (cls == kComma) {
        m_state = &Parser::StObjectKey;
        if (m_callback) m_callback->NextMember();
        return;
    }
    if (cls == kRightCurly) {
        if (CloseContainer(kObject) && m_callback) m_callback->EndObject();
        return;
    }
    ReportError(PE_COMMA_OR_CURLY_EXPECTED);
}

void Parser::StString(unsigned cls, unsigned ch) {
    switch (cls) {
        case kNul:
            ReportError(PE_UNCLOSED_STRING);
            return;
        case kControl:
        case kTab:
        case kLineFeed:
        case kReturn:
            ReportError(PE_INVALID_STRING_CHAR);
            return;
        case kQuote:
            // Must come before the state change below: emitting a held surrogate sets the state
            // back to StString.
            FlushPendingSurrogate();
            if (!m_inKey) {
                ValueDone();
                if (m_callback) m_callback->EndString();
            } else {
                // A key is not counted as a value; its member counts once the value after the
                // colon is complete.
                m_inKey = false;
                m_state = &Parser::StColon;
                if (m_callback) m_callback->EndKey();
            }
            return;
        case kBackslash:
            m_code = 0;
            m_state = &Parser::StEscape;
            return;
        default:
            FlushPendingSurrogate();
            EmitChar(ch);
            return;
    }
}

void Parser::StEscape(unsigned, unsigned ch) {
    unsigned code = 0;
    switch (ch) {
        case '"':
        case '/':
        case '\\':
            code = ch;
            break;
        case 'b':
            code = 8;
            break;
        case 'f':
            code = 12;
            break;
        case 'n':
            code = 10;
            break;
        case 'r':
            code = 13;
            break;
        case 't':
            code = 9;
            break;
        case 'u':
            // A held high surrogate is left alone here, since this escape may be its partner;
            // EmitEscaped decides after the fourth digit.
            m_code = 0;
            m_counter = 0;
            m_state = &Parser::StUnicode;
            return;
        default:
            ReportError(PE_INVALID_ESCAPE);
            return;
    }
    m_code = code;
    // A simple escape cannot complete a surrogate pair, so a held one goes out first to keep the
    // order of the text.
    FlushPendingSurrogate();
    EmitChar(code);
}

void Parser::StUnicode(unsigned, unsigned ch) {
    unsigned v = 0;
    if (ch >= '0' && ch <= '9')
        v = ch - '0';
    else if (ch >= 'A' && ch <= 'F')
        v = ch - 'A' + 10;
    else if (ch >= 'a' && ch <= 'f')
        v = ch - 'a' + 10;
    else {
        ReportError(PE_INVALID_ESCAPE);
        return;
    }
    m_code = m_code * 16 + v;
    if (++m_counter == 4) EmitEscaped(m_code);
}

void Parser::StMinus(unsigned cls, unsigned ch) {
    if (cls == kZero) {
        m_state = &Parser::StIntEnd;
    } else if (cls == kDigit) {
        m_number.integer = ch - '0';
        m_state = &Parser::StIntDigits;
    } else {
        ReportError(PE_DIGIT_EXPECTED);
    }
}

void Parser::StIntDigits(unsigned cls, unsigned ch) {
    if (IsDigitClass(cls)) {
        // The sign admits one more value: -9223372036854775808 is accepted, the same digits
        // without a minus overflow. The limit also holds for an integer part followed by a
        // fraction or exponent.
        if (!AddDigit(m_number.integer, ch - '0', m_number.negative)) ReportError(PE_INTEGER_OVERFLOW);
        return;
    }
    StIntEnd(cls, ch);
}

// The integer part is complete. The exponent letter is compared as a character because e and E
// belong to different classes.
void Parser::StIntEnd(unsigned cls, unsigned ch) {
    if (cls == kPoint) {
        m_state = &Parser::StFraction;
    } else if (ch == 'e' || ch == 'E') {
        m_state = &Parser::StExponent;
    } else {
        EndNumber(cls, ch);
    }
}

void Parser::StFraction(unsigned cls, unsigned ch) {
    if (IsDigitClass(cls)) {
        // The digit count is bounded too: four billion digits overflow like the digits themselves.
        if (m_number.fractionDigits == std::numeric_limits<uint32_t>::max() ||
            !AddDigit(m_number.fraction, ch - '0', false)) {
            ReportError(PE_FRACTION_OVERFLOW);
            return;
        }
        // Counts leading zeros too, which the accumulator cannot show: .05 is stored as fraction 5
        // with 2 digits.
        ++m_number.fractionDigits;
        return;
    }
    // A point needs at least one digit after it, so 1. and 1.e5 are refused.
    if (m_number.fractionDigits == 0) {
        ReportError(PE_DIGIT_EXPECTED);
        return;
    }
    if (ch == 'e' || ch == 'E')
        m_state = &Parser::StExponent;
    else
        EndNumber(cls, ch);
}

void Parser::StExponent(unsigned cls, unsigned ch) {
    if (cls == kPlus) return;
    if (cls == kMinus) {
        m_number.exponentNegative = true;
        return;
    }
    if (IsDigitClass(cls)) {
        if (m_number.exponentDigits == std::numeric_limits<uint32_t>::max() ||
            !AddDigit(m_number.exponent, ch - '0', false)) {
            // Only an exponent too long for the accumulator is an error; 1e400 is accepted and
            // becomes infinity in NumberToDouble.
            ReportError(PE_EXPONENT_OVERFLOW);
            return;
        }
        ++m_number.exponentDigits;
        return;
    }
    if (m_number.exponentDigits == 0) {
        ReportError(PE_DIGIT_EXPECTED);
        return;
    }
    EndNumber(cls, ch);
}

// A number has no closing character of its own, so the character that ends it must also do its
// work as white space, separator, bracket or end of text. The number is emitted before the event
// of that character, so [5] gives IntValue and then EndArray.
void Parser::EndNumber(unsigned cls, unsigned) {
    switch (cls) {
        case kNul:
            ValueDone();
            EmitNumber();
            // At the end of the text the number is complete, but a container around it can no
            // longer be closed.
            if (!m_stack.empty()) ReportError(PE_UNCLOSED_CONTAINER);
            return;
        case kTab:
        case kLineFeed:
        case kReturn:
        case kSpace:
            ValueDone();
            EmitNumber();
            return;
        case kComma:
            // Counted directly instead of through ValueDone, because the comma is consumed here
            // too and the state moves straight to the next key or element.
            if (!m_stack.empty()) ++m_stack.back().count;
            EmitNumber();
            if (m_stack.empty()) {
                ReportError(PE_INVALID_COMMA);
            } else if (m_stack.back().kind == kObject) {
                m_state = &Parser::StObjectKey;
                if (m_callback) m_callback->NextMember();
            } else {
                m_state = &Parser::StArrayValue;
                if (m_callback) m_callback->NextElement();
            }
            return;
        case kRightSquare:
            if (!m_stack.empty()) ++m_stack.back().count;
            EmitNumber();
            if (CloseContainer(kArray) && m_callback) m_callback->EndArray();
            return;
        case kRightCurly:
            if (!m_stack.empty()) ++m_stack.back().count;
            EmitNumber();
            if (CloseContainer(kObject) && m_callback) m_callback->EndObject();
            return;
        default:
            ReportError(PE_NUMBER_SYNTAX);
            return;
    }
}

void Parser::EmitNumber() {
    const Number& n = m_number;
    // The spelling decides the type: 1 is delivered as an integer, 1.0 and 1e0 as doubles.
    if (n.fractionDigits == 0 && n.exponentDigits == 0) {
        // The integer part is at most 2^63 when negative, 2^63 - 1 otherwise.
        const uint64_t magnitude = n.integer;
        // The subtraction is unsigned, so it is defined for 2^63 as well, where negating a signed
        // value would overflow; that magnitude becomes the smallest int64_t. The text -0 gives
        // integer 0.
        const int64_t value = n.negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        if (m_callback) m_callback->IntValue(value);
        return;
    }
    const double d = NumberToDouble(n.integer, n.fraction, n.fractionDigits, n.exponent, n.exponentNegative);
    // The conversion works on magnitudes; applying the sign afterwards keeps -0.0 and gives
    // negative infinity for a huge negative number.
    if (m_callback) m_callback->DoubleValue(n.negative ? -d : d);
}

void Parser::Literal(const char* word, unsigned literal, unsigned ch) {
    if (ch != static_cast<unsigned char>(word[m_counter])) {
        ReportError(PE_LITERAL_CHAR);
        return;
    }
    // The state stays until the word's terminator is reached. For null, StValue took the n, and u,
    // l, l raise the counter from 1 to 4.
    if (word[++m_counter] != '\0') return;
    ValueDone();
    if (m_callback) m_callback->Literal(literal);
}

void Parser::StFalse(unsigned, unsigned ch) {
    Literal("false", LT_FALSE, ch);
}
void Parser::StTrue(unsigned, unsigned ch) {
    Literal("true", LT_TRUE, ch);
}
void Parser::StNull(unsigned, unsigned ch) {
    Literal("null", LT_NULL, ch);
}

void Parser::StEnd(unsigned cls, unsigned) {
    if (cls == kNul || IsWhite(cls)) return;
    ReportError(PE_INVALID_END_CHARS);
}

// In state String with no surrogate pending: takes the characters that stand for themselves
// (printable ASCII other than " and \, and valid UTF-8 sequences) in one run and returns where the
// run ends. Invalid UTF-8 ends the run too; the caller rejects it.
const uint8_t* Parser::StringRun(const uint8_t* p, const uint8_t* end) {
    // Looked up once for the whole run. It is null for another callback, or when the builder has
    // no string value open; the loop further down then sends the characters singly.
    std::wstring* text = m_builder != nullptr ? m_builder->TextTarget(m_inKey) : nullptr;
    if (text != nullptr) {
        for (;;) {
            const uint8_t* q = p;
            while (q < end && *q < 0x80 && kPlainTable.v[*q]) ++q;
            // Widened in place: appending a range of bytes would build a temporary string first.
            const size_t old = text->size();
            text->resize(old + static_cast<size_t>(q - p));
            wchar_t* out = text->data() + old;
            for (const uint8_t* r = p; r != q; ++r) *out++ = static_cast<wchar_t>(*r);
            p = q;
            // An ASCII byte that stops the run is a quotation mark, a reverse solidus or a control
            // character, which the state function must handle. Other bytes start a multi-byte
            // sequence.
            if (p == end || *p < 0x80) return p;
            char32_t cp = 0;
            const size_t n = utf8::Decode(p, end, cp);
            if (n == 0) return p;
            utf8::AppendWide(*text, cp);
            p += n;
        }
    }
    while (p < end) {
        char32_t cp = *p;
        size_t n = 1;
        if (cp >= 0x80) {
            n = utf8::Decode(p, end, cp);
            if (n == 0) return p;
        } else if (!kPlainTable.v[cp]) {
            return p;
        }
        EmitChar(cp);
        p += n;
    }
    return p;
}

// Parses a piece of UTF-8 text; with finish the text ends here and must be complete. Parser state
// carries over between calls but an incomplete byte sequence does not, so a piece must not end
// inside a character. Exceptions derived from std::exception, such as a failed allocation, give
// false.
bool Parser::FeedUtf8(const char* data, size_t size, bool finish) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    const uint8_t* const end = p + size;
    try {
        while (p < end) {
            if (m_error) return false;
            const uint32_t b = *p;
            if (b < 0x80) {
                if (b == 0) break;  // a NUL ends the text
                // A held surrogate has to go through StString, as StringRun does not emit it.
                // Since the current byte is plain, the run takes at least one byte and the loop
                // advances.
                if (m_state == &Parser::StString && m_pendingHigh == 0 && kPlainTable.v[b]) {
                    p = StringRun(p, end);
                    continue;
                }
                (this->*m_state)(kClassTable.v[b], b);
                ++p;
            } else {
                char32_t cp = 0;
                const size_t n = utf8::Decode(p, end, cp);
                // Returned without ReportError, so the callback gets no OnError for undecodable
                // bytes.
                if (n == 0) return false;
                (this->*m_state)(kHigh, cp);
                p += n;
            }
            if (m_error) return false;
            // The outermost value is complete, and what follows is only checked as UTF-8, not
            // parsed. A top-level number gets here only with white space after it.
            if (m_state == &Parser::StEnd) return utf8::IsValid(p, end);
        }
        if (m_error) return false;
        // Text after a NUL is not parsed, but it must still be UTF-8.
        if (!utf8::IsValid(p, end)) return false;
        if (!finish) return true;
        // A number at top level, such as 42, has nothing to end it until this character arrives.
        if (!PutChar(0)) return false;
        return IsDone();
    } catch (const std::exception&) {
        return false;
    }
}

// The caller owns the parser. A failed allocation gives null, as the function may not throw.
IParser* CreateParser(IParserCallback* callback) noexcept {
    try {
        return new Parser(callback);
    } catch (...) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Builder

ParsingBuilder::ParsingBuilder(Value* target) : m_current(target), m_target(target) {
    // The target is emptied at once, so its earlier content is gone even if the parse fails.
    if (m_target != nullptr) m_target->Reset();
}

void ParsingBuilder::SetTarget(Value* target) {
    // Still works on the old target and resets it. That value must therefore still exist, and a
    // result to be kept must be taken out before.
    Reset();
    m_target = target;
    m_current = target;
    if (m_target != nullptr) m_target->Reset();
}

void ParsingBuilder::Reset() {
    m_key.clear();
    // The stack points into the tree under the target, so it is cleared along with the tree.
    m_stack.clear();
    m_current = m_target;
    if (m_current != nullptr) m_current->Reset();
}

void ParsingBuilder::OnError(unsigned code) {
    // Leaves the parser's state function by exception; FeedUtf8 and FeedParser are where the throw
    // is meant to end.
    throw Exception(ParserErrorText(code));
}

// Finds the place of the next value: the current one when set (the root or a member just keyed),
// otherwise a new element of the innermost array. In an object without a preceding key, or without
// a target, it throws.
Value* ParsingBuilder::Slot() {
    if (m_current != nullptr) {
        // A value gets its type once. After a value is complete m_current still points to it, so a
        // second one without a separator is refused here.
        if (m_current->m_type != VT_UNDEFINED) throw Exception("value already assigned");
        return m_current;
    }
    // Between elements of an array the next value is appended. Only the innermost container
    // grows, and none of its elements is open, so the pointers on the stack stay valid.
    if (!m_stack.empty() && m_stack.back()->m_type == VT_ARRAY) {
        auto& elements = m_stack.back()->m_array;
        if (elements.capacity() == 0) elements.reserve(4);  // short arrays: one allocation
        elements.emplace_back();
        m_current = &elements.back();
        return m_current;
    }
    throw Exception("internal error");
}

Value& ParsingBuilder::Innermost(const char* emptyText) {
    if (m_stack.empty()) throw Exception(emptyText);
    return *m_stack.back();
}

// Gives the parser the string to append to directly. This bypasses the range test of KeyChar and
// StringChar, so the parser appends only decoded characters.
std::wstring* ParsingBuilder::TextTarget(bool key) {
    if (key) return &m_key;
    if (m_current != nullptr && m_current->m_type == VT_STRING) return &m_current->m_string;
    return nullptr;
}

void ParsingBuilder::BeginObject() {
    Value* v = Slot();
    v->m_type = VT_OBJECT;
    m_stack.push_back(v);
    m_current = nullptr;  // the next value comes with its key
}

void ParsingBuilder::NextMember() {
    if (Innermost("stack must not be empty within object").m_type != VT_OBJECT) throw Exception("internal error");
    // The next value must be preceded by EndKey, which sets the new place.
    m_current = nullptr;
}

void ParsingBuilder::EndObject() {
    Value& top = Innermost("stack exhausted");
    if (top.m_type != VT_OBJECT) throw Exception("internal error");
    // top refers to the value in the tree, not to the stack entry, so it outlives the pop. The
    // closed container stays current until the next separator.
    m_current = &top;
    m_stack.pop_back();
}

void ParsingBuilder::BeginArray() {
    Value* v = Slot();
    v->m_type = VT_ARRAY;
    m_stack.push_back(v);
    m_current = nullptr;  // elements are appended as they come
}

void ParsingBuilder::NextElement() {
    if (Innermost("stack must not be empty within array").m_type != VT_ARRAY) throw Exception("internal error");
    m_current = nullptr;
}

void ParsingBuilder::EndArray() {
    Value& top = Innermost("stack exhausted");
    if (top.m_type != VT_ARRAY) throw Exception("internal error");
    m_current = &top;
    m_stack.pop_back();
}

void ParsingBuilder::BeginKey() {
    m_key.clear();
}

void ParsingBuilder::KeyChar(unsigned ch) {
    // PutChar accepts any unsigned number, so the upper bound is tested here. A lone surrogate is
    // below it and passes.
    if (ch >= 0x110000) throw Exception("illegal UTF-32 character");
    utf8::AppendWide(m_key, ch);
}

void ParsingBuilder::EndKey() {
    Value& top = Innermost("stack must not be empty within object");
    if (top.m_type != VT_OBJECT) throw Exception("internal error");
    // A repeated key replaces the earlier value. Map members never move, so current stays valid
    // while the member's value is built.
    auto& members = top.m_object;
    ObjectMap::iterator it;
    // Comparing with the last key saves the search when keys arrive sorted: after a and b, key c
    // goes straight to the end. CompareKeys must agree with the map's own order for this.
    if (members.empty() || CompareKeys(members.rbegin()->first, m_key) < 0) {
        // Peers write their keys in this order, so a new key usually goes to the end.
        it = members.emplace_hint(members.end(), std::move(m_key), Value());
    } else {
        // Finds the first key not less than m_key: either the same key, whose value is reset, or
        // the right hint for inserting.
        it = members.lower_bound(m_key);
        if (it == members.end() || CompareKeys(m_key, it->first) != 0)
            it = members.emplace_hint(it, std::move(m_key), Value());
        else
            it->second.Reset();
    }
    // Needed after the move too, as a moved-from string has unspecified content.
    m_key.clear();
    m_current = &it->second;
}

void ParsingBuilder::BeginString() {
    // The type alone makes an empty string valid; characters are appended to it as they come.
    Slot()->m_type = VT_STRING;
}

void ParsingBuilder::StringChar(unsigned ch) {
    if (ch >= 0x110000) throw Exception("illegal UTF-32 character");
    if (m_current == nullptr || m_current->m_type != VT_STRING) throw Exception("internal error");
    utf8::AppendWide(m_current->m_string, ch);
}

// Nothing is left to do: the text was built in place.
void ParsingBuilder::EndString() {}

void ParsingBuilder::Literal(unsigned literal) {
    Value* v = Slot();
    v->m_type = VT_LITERAL;
    v->m_literal = literal;
}

void ParsingBuilder::IntValue(int64_t value) {
    Value* v = Slot();
    v->m_type = VT_INTEGER;
    v->m_integer = value;
}

void ParsingBuilder::DoubleValue(double value) {
    Value* v = Slot();
    v->m_type = VT_DOUBLE;
    v->m_double = value;
}

// ---------------------------------------------------------------------------------------------
// Feeding and entry points

bool FeedParser(IParser& parser, const std::wstring& text, bool finish) {
    try {
        for (const wchar_t c : text) {
            if (c == L'\0') break;
            // Each wchar_t goes in as one character; halves of a surrogate pair in the text are
            // not joined here.
            if (!parser.PutChar(static_cast<unsigned>(c))) return false;
            // Stops at the completed document; the rest of the text is not looked at.
            if (parser.IsDone()) return true;
        }
        if (!finish) return true;
        if (!parser.PutChar(0)) return false;
        return parser.IsDone();
    } catch (const std::exception&) {
        return false;
    }
}

bool Parse(const std::wstring& text, Value& out) {
    try {
        // Declared before the parser, which points to it, so it is destroyed after it. After a
        // failure out keeps whatever was built up to the error.
        ParsingBuilder builder(&out);
        Parser parser(&builder);
        return FeedParser(parser, text, true);
    } catch (const std::exception&) {
        return false;
    }
}

bool Parse(const char* data, size_t size, Value& out) {
    try {
        ParsingBuilder builder(&out);
        Parser parser(&builder);
        return parser.FeedUtf8(data, size, true);
    } catch (const std::exception&) {
        return false;
    }
}

bool Parse(const std::string& text, Value& out) {
    // The size is passed on, so the text is measured by its length, though parsing still ends at a
    // NUL.
    return Parse(text.data(), text.size(), out);
}

}  // namespace JSON
