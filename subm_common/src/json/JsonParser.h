// JSON push parser and document builder: JSON::Parser checks the syntax character by character and
// reports events to a JSON::IParserCallback; JSON::ParsingBuilder turns the events into a
// JSON::Value. JSON::Parse and JSON::ParseFile combine the two; the message envelope and the log
// settings file read their text through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json/JsonValue.h"

namespace Parse {

// A parser fed one character at a time.
class IGenericCharParser {
public:
    virtual ~IGenericCharParser() = default;
    virtual void Reset() = 0;
    virtual bool PutChar(unsigned ch) = 0;
    virtual bool Finish() = 0;
    virtual bool HasError() const = 0;
    virtual bool IsDone() const = 0;
};

}  // namespace Parse

namespace JSON {

// Syntax errors reported by the parser; the numbers are part of the contract.
enum ParserError : unsigned {
    PE_NO_ERROR = 0,
    PE_VALUE_EXPECTED = 1,
    PE_INVALID_END_CHARS = 2,
    PE_SQUARE_MISMATCH = 3,
    PE_COMMA_OR_SQUARE_EXPECTED = 4,
    PE_CURLY_MISMATCH = 5,
    PE_KEY_EXPECTED = 6,
    PE_COLON_EXPECTED = 7,
    PE_COMMA_OR_CURLY_EXPECTED = 8,
    PE_INVALID_STRING_CHAR = 9,
    PE_INVALID_ESCAPE = 10,
    PE_DIGIT_EXPECTED = 11,
    PE_INTEGER_OVERFLOW = 12,
    PE_FRACTION_OVERFLOW = 13,
    PE_EXPONENT_OVERFLOW = 14,
    PE_NUMBER_SYNTAX = 15,
    PE_INVALID_COMMA = 16,
    PE_LITERAL_CHAR = 17,
    PE_MISPLACED_BRACKET = 18,
    PE_UNCLOSED_STRING = 19,
    PE_UNCLOSED_CONTAINER = 20,
    PE_NESTING_TOO_DEEP = 21,
};

// The text of an error code; "unidentified parser error" for an unknown code.
const char* ParserErrorText(unsigned code) noexcept;

// Open containers allowed at once. Deeper input is refused with PE_NESTING_TOO_DEEP, so neither the
// builder, the value's destructor nor the writer can run out of stack on hostile input.
constexpr size_t kMaxNestingDepth = 512;

class IParserCallback {
public:
    IParserCallback() = default;
    virtual ~IParserCallback() = default;
    virtual void Reset() = 0;
    virtual void OnError(unsigned code) = 0;
    virtual void BeginObject() = 0;
    virtual void NextMember() = 0;
    virtual void EndObject() = 0;
    virtual void BeginArray() = 0;
    virtual void NextElement() = 0;
    virtual void EndArray() = 0;
    virtual void BeginKey() = 0;
    virtual void KeyChar(unsigned ch) = 0;
    virtual void EndKey() = 0;
    virtual void BeginString() = 0;
    virtual void StringChar(unsigned ch) = 0;
    virtual void EndString() = 0;
    virtual void Literal(unsigned literal) = 0;
    virtual void IntValue(int64_t value) = 0;
    virtual void DoubleValue(double value) = 0;
};

class IParser : public ::Parse::IGenericCharParser {
public:
    virtual void SetCallback(IParserCallback* callback) = 0;
    virtual IParserCallback* GetCallback() const = 0;
    virtual unsigned GetErrorCode() const = 0;
};

class ParsingBuilder;

// The parser takes characters: code points from UTF-8 text, code units from wide text. An escaped
// surrogate pair (\uD83D\uDE00) is reported as one character; an escaped surrogate without its
// partner is reported as it stands. The builder stores a character above U+FFFF as one unit where
// wchar_t is 32 bits and as a surrogate pair where it is 16 bits.
class Parser : public IParser {
public:
    explicit Parser(IParserCallback* callback);
    ~Parser() override;

    void Reset() override;
    bool PutChar(unsigned ch) override;
    bool Finish() override;
    bool HasError() const override { return m_error; }
    bool IsDone() const override { return m_state == &Parser::StEnd; }
    void SetCallback(IParserCallback* callback) override;
    IParserCallback* GetCallback() const override { return m_callback; }
    unsigned GetErrorCode() const override { return m_errorCode; }

    // Feeds UTF-8 text as FeedParser feeds wide text: up to the first NUL or the end of the first
    // complete value, then (finish) the end-of-text mark. Text that is not strict UTF-8 anywhere
    // fails as if it could not be converted. Exceptions of the callback give false.
    bool FeedUtf8(const char* data, size_t size, bool finish);

private:
    using State = void (Parser::*)(unsigned cls, unsigned ch);

    struct Container {
        uint32_t kind;   // 1 object, 2 array
        uint32_t count;  // values completed inside it
    };

    struct Number {
        uint64_t integer;
        uint64_t fraction;
        uint64_t exponent;
        uint32_t fractionDigits;
        uint32_t exponentDigits;
        bool negative;
        bool exponentNegative;
    };

    // States.
    void StStart(unsigned cls, unsigned ch);
    void StValue(unsigned cls, unsigned ch);
    void StArrayValue(unsigned cls, unsigned ch);
    void StArrayNext(unsigned cls, unsigned ch);
    void StObjectKey(unsigned cls, unsigned ch);
    void StColon(unsigned cls, unsigned ch);
    void StObjectNext(unsigned cls, unsigned ch);
    void StString(unsigned cls, unsigned ch);
    void StEscape(unsigned cls, unsigned ch);
    void StUnicode(unsigned cls, unsigned ch);
    void StMinus(unsigned cls, unsigned ch);
    void StIntDigits(unsigned cls, unsigned ch);
    void StIntEnd(unsigned cls, unsigned ch);
    void StFraction(unsigned cls, unsigned ch);
    void StExponent(unsigned cls, unsigned ch);
    void StFalse(unsigned cls, unsigned ch);
    void StTrue(unsigned cls, unsigned ch);
    void StNull(unsigned cls, unsigned ch);
    void StEnd(unsigned cls, unsigned ch);

    // Common steps.
    void ReportError(unsigned code);
    void ValueDone();
    bool CloseContainer(uint32_t kind);
    bool PushContainer(uint32_t kind);
    void EmitChar(unsigned ch);
    void EmitEscaped(unsigned code);
    void FlushPendingSurrogate();
    void EndNumber(unsigned cls, unsigned ch);
    void EmitNumber();
    void ClearNumber() { m_number = Number{}; }
    void Literal(const char* word, unsigned literal, unsigned ch);
    const uint8_t* StringRun(const uint8_t* p, const uint8_t* end);

    IParserCallback* m_callback;
    State m_state;
    uint32_t m_counter = 0;
    std::vector<Container> m_stack;
    Number m_number{};
    uint32_t m_code = 0;
    bool m_inKey = false;
    bool m_error = false;
    uint32_t m_errorCode = PE_NO_ERROR;
    uint32_t m_pendingHigh = 0;           // an escaped high surrogate waiting for its partner
    ParsingBuilder* m_builder = nullptr;  // the callback when it is exactly a ParsingBuilder
};

// A new parser, or null when it cannot be made.
IParser* CreateParser(IParserCallback* callback) noexcept;

// Builds a JSON::Value from parser events. A repeated key keeps the last value. Errors and
// inconsistent events throw JSON::Exception; the target then holds the part built so far.
class ParsingBuilder : public IParserCallback {
public:
    explicit ParsingBuilder(Value* target);
    void SetTarget(Value* target);

    void Reset() override;
    void OnError(unsigned code) override;
    void BeginObject() override;
    void NextMember() override;
    void EndObject() override;
    void BeginArray() override;
    void NextElement() override;
    void EndArray() override;
    void BeginKey() override;
    void KeyChar(unsigned ch) override;
    void EndKey() override;
    void BeginString() override;
    void StringChar(unsigned ch) override;
    void EndString() override;
    void Literal(unsigned literal) override;
    void IntValue(int64_t value) override;
    void DoubleValue(double value) override;

private:
    friend class Parser;

    Value* Slot();                            // the value the next event fills
    Value& Innermost(const char* emptyText);  // the innermost open container
    std::wstring* TextTarget(bool key);       // where the characters of the current string go

    Value* m_current;             // the value being filled; null between members or elements
    std::vector<Value*> m_stack;  // the open containers, innermost last
    std::wstring m_key;           // the key being read
    Value* m_target;              // the root
};

// Feeds text to parser up to its first NUL or the end of the first complete value, then (finish)
// the end-of-text mark. True when the parser reached its end (or, without finish, no error yet).
bool FeedParser(IParser& parser, const std::wstring& text, bool finish);

// Parses one JSON document into out (which is reset first). False on any syntax error or invalid
// UTF-8; out then holds a partial tree and must not be used. Text after the first complete value
// is not examined.
bool Parse(const std::wstring& text, Value& out);
bool Parse(const std::string& text, Value& out);
bool Parse(const char* data, size_t size, Value& out);

// Reads a UTF-8 file (one leading byte-order mark allowed) and parses it.
bool ParseFile(const std::wstring& path, Value& out);

}  // namespace JSON
