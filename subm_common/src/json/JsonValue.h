// JSON value model: JSON::Value (a tagged record for every JSON kind), JSON::Exception and the
// accessor templates that read members and arrays without exceptions. Used by the message envelope
// and catalogue, the log settings file and the JSON parser and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/Utf8.h"

namespace JSON {

// The kind of a value. Numeric values are part of the contract (0 undefined ... 6 string).
enum ValueType : unsigned {
    VT_UNDEFINED = 0,
    VT_LITERAL = 1,
    VT_OBJECT = 2,
    VT_ARRAY = 3,
    VT_INTEGER = 4,
    VT_DOUBLE = 5,
    VT_STRING = 6,
};

// The literal of a value of type VT_LITERAL; LT_NONE for every other type.
enum LiteralType : unsigned {
    LT_NONE = 0,
    LT_NULL = 1,
    LT_FALSE = 2,
    LT_TRUE = 3,
};

// Every misuse of a value and every parse error of the document builder. The text is copied into
// a fixed array (at most 255 characters), so copying an exception never allocates or throws.
class Exception : public std::exception {
public:
    explicit Exception(const char* message) noexcept;
    Exception(const Exception& other) noexcept;
    Exception& operator=(const Exception& other) noexcept;
    ~Exception() override;
    const char* what() const noexcept override;

private:
    char m_message[256];
};

// Orders keys as sequences of UTF-16 code units (each an unsigned 16-bit number), a key that is a
// prefix of another first, on every system: where keys hold code points, a character above U+FFFF
// counts as its surrogate pair. Two distinct keys with the same UTF-16 form (a joined pair against two
// lone surrogates) are ordered by their units, so the order stays strict. Returns <0, 0 or >0.
inline int CompareKeys(std::wstring_view a, std::wstring_view b) noexcept {
    return utf8::CompareUtf16(a, b);
}

struct KeyLess {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const noexcept { return CompareKeys(a, b) < 0; }
};

class Value;
using ObjectMap = std::map<std::wstring, Value, KeyLess>;

class Value {
public:
    Value() noexcept;
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    virtual ~Value();

    // Construction and type.
    void Reset() noexcept;
    void SetType(ValueType t);
    void MakeObject() { SetType(VT_OBJECT); }
    void MakeArray() { SetType(VT_ARRAY); }
    ValueType GetType() const noexcept { return static_cast<ValueType>(m_type); }
    void ClearArray();
    void ResizeArray(size_t n, ValueType elementType);
    size_t Size() const;
    size_t ObjectSize() const;

    // Typed getters: exact or an exception, never a silent narrowing.
    bool GetBool() const;
    int16_t GetInt16() const;
    int32_t GetInt() const;
    int64_t GetInt64() const;
    uint16_t GetUInt16() const;
    uint32_t GetUInt() const;
    uint64_t GetUInt64() const;
    double GetDouble() const;
    float GetFloat() const;
    const std::wstring& GetString() const;
    std::wstring CopyString() const;

    // Setters: keep the type when it matches, otherwise reset first.
    void SetLiteral(LiteralType l);
    void SetBool(bool b);
    void SetInt64(int64_t v);
    void SetInt(int v);
    void SetInt16(short v);
    void SetUInt(unsigned v);
    void SetUInt16(unsigned short v);
    void SetUInt64(uint64_t v);
    void SetDouble(double v);
    void SetString(const std::wstring& s);
    void SetString(const wchar_t* s);

    // Array access.
    const Value& operator[](size_t index) const;
    const Value& operator[](unsigned index) const { return (*this)[static_cast<size_t>(index)]; }
    const Value& operator[](unsigned short index) const { return (*this)[static_cast<size_t>(index)]; }
    const Value& operator[](int64_t index) const;
    const Value& operator[](int index) const { return (*this)[static_cast<int64_t>(index)]; }
    const Value& operator[](short index) const { return (*this)[static_cast<int64_t>(index)]; }
    Value& operator[](size_t index);
    Value& operator[](unsigned index) { return (*this)[static_cast<size_t>(index)]; }
    Value& operator[](unsigned short index) { return (*this)[static_cast<size_t>(index)]; }
    Value& operator[](int64_t index);
    Value& operator[](int index) { return (*this)[static_cast<int64_t>(index)]; }
    Value& operator[](short index) { return (*this)[static_cast<int64_t>(index)]; }
    void EraseElement(size_t index);

    // Object access.
    const Value& operator[](std::wstring_view key) const;
    const Value& operator[](const wchar_t* key) const { return (*this)[std::wstring_view(key)]; }
    Value& operator[](std::wstring_view key);
    Value& operator[](const wchar_t* key) { return (*this)[std::wstring_view(key)]; }
    Value& operator[](std::wstring&& key);
    const Value* FindItem(std::wstring_view key) const;
    bool EraseItem(std::wstring_view key);
    void ForEachItem(const std::function<void(const std::wstring&, const Value&)>& fn) const;
    ObjectMap GetObjectMap() const;
    bool ClearContent();

    // Path access: keys joined by sep; only the first separator is split off at each level.
    const Value* FindPath(std::wstring_view path, wchar_t sep) const;
    Value& MakePath(std::wstring_view path, wchar_t sep);
    bool ErasePath(std::wstring_view path, wchar_t sep);

    // Text output (JsonWriter.cpp): compact JSON, members in key order. The wide form appends
    // code points; the narrow form appends the same text as UTF-8. Both throw JSON::Exception for
    // an undefined value or literal, a non-finite double, a character that is no code point, or
    // nesting deeper than the parser accepts; out then holds the text written before.
    std::wstring& Serialize(std::wstring& out) const;
    std::string& Serialize(std::string& out) const;
    std::wstring ToString() const;

private:
    friend class ParsingBuilder;
    template <class Out>
    friend class TextWriter;

    void Become(ValueType t);  // reset unless undefined or already t, then set the type

    uint32_t m_type = VT_UNDEFINED;
    uint32_t m_literal = LT_NONE;
    std::wstring m_string;
    ObjectMap m_object;
    std::vector<Value> m_array;
    double m_double = 0.0;
    int64_t m_integer = 0;
};

// ---------------------------------------------------------------------------------------------
// Accessor templates. None lets an exception out; each has instances for the types its traits
// below define, and a converter form for any other element type.

template <class T>
struct ValueTraits;  // Get(const Value&) -> T and Set(Value&, const T&) per supported type

template <>
struct ValueTraits<unsigned> {
    static unsigned Get(const Value& v) { return v.GetUInt(); }
};
template <>
struct ValueTraits<int> {
    static int Get(const Value& v) { return v.GetInt(); }
    static void Set(Value& v, const int& x) { v.SetInt(x); }
};
template <>
struct ValueTraits<uint64_t> {
    static uint64_t Get(const Value& v) { return v.GetUInt64(); }
};
template <>
struct ValueTraits<bool> {
    static bool Get(const Value& v) { return v.GetBool(); }
};
template <>
struct ValueTraits<std::wstring> {
    static std::wstring Get(const Value& v) { return v.GetString(); }
    static void Set(Value& v, const std::wstring& x) { v.SetString(x); }
};

// The member's typed value, or def when obj is no object, the member is missing, of another type
// or out of range.
template <class T>
T GetItemValue(const Value& obj, std::wstring_view key, const T& def) noexcept {
    try {
        const Value* item = obj.FindItem(key);
        if (item == nullptr) return def;
        return ValueTraits<T>::Get(*item);
    } catch (...) {
        return def;
    }
}

// Clears out and appends every element converted; false on the first failure (out keeps the
// elements converted so far).
template <class T>
bool ArrayToVector(const Value& array, std::vector<T>& out,
                   const std::type_identity_t<std::function<T(const Value&)>>& convert) noexcept {
    try {
        out.clear();
        const size_t n = array.Size();
        for (size_t i = 0; i < n; ++i) out.push_back(convert(array[i]));
        return true;
    } catch (...) {
        return false;
    }
}

template <class T>
bool ArrayToVector(const Value& array, std::vector<T>& out) noexcept {
    try {
        out.clear();
        const size_t n = array.Size();
        for (size_t i = 0; i < n; ++i) out.push_back(ValueTraits<T>::Get(array[i]));
        return true;
    } catch (...) {
        return false;
    }
}

template <class T>
bool GetItemArray(const Value& obj, std::wstring_view key, std::vector<T>& out) noexcept {
    try {
        out.clear();
        const Value* item = obj.FindItem(key);
        return item != nullptr && ArrayToVector(*item, out);
    } catch (...) {
        return false;
    }
}

template <class T>
bool GetItemArray(const Value& obj, std::wstring_view key, std::vector<T>& out,
                  const std::type_identity_t<std::function<T(const Value&)>>& convert) noexcept {
    try {
        out.clear();
        const Value* item = obj.FindItem(key);
        return item != nullptr && ArrayToVector(*item, out, convert);
    } catch (...) {
        return false;
    }
}

// Makes array an array and sets element i from in[i]; elements beyond in.size() stay. False when
// array holds another type (or any other failure) instead of an exception.
template <class T>
bool VectorToArray(Value& array, const std::vector<T>& in,
                   const std::type_identity_t<std::function<void(Value&, const T&)>>& convert) noexcept {
    try {
        array.MakeArray();
        for (size_t i = 0; i < in.size(); ++i) convert(array[i], in[i]);
        return true;
    } catch (...) {
        return false;
    }
}

template <class T>
bool VectorToArray(Value& array, const std::vector<T>& in) noexcept {
    try {
        array.MakeArray();
        for (size_t i = 0; i < in.size(); ++i) ValueTraits<T>::Set(array[i], in[i]);
        return true;
    } catch (...) {
        return false;
    }
}

template <class T>
bool SetItemArray(Value& obj, const std::wstring& key, const std::vector<T>& in) noexcept {
    try {
        return VectorToArray(obj[std::wstring_view(key)], in);
    } catch (...) {
        return false;
    }
}

template <class T>
bool SetItemArray(Value& obj, const std::wstring& key, const std::vector<T>& in,
                  const std::type_identity_t<std::function<void(Value&, const T&)>>& convert) noexcept {
    try {
        return VectorToArray(obj[std::wstring_view(key)], in, convert);
    } catch (...) {
        return false;
    }
}

}  // namespace JSON
