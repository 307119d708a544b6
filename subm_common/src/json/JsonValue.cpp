// JSON value model: construction, typed access, array, object and path operations of JSON::Value,
// the key order of object members and JSON::Exception.
#include "json/JsonValue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace JSON {

// ---------------------------------------------------------------------------------------------
// Exception

Exception::Exception(const char* message) noexcept {
    size_t n = 0;
    // A null message gives an empty text. The count stops at 255, so the terminator written at
    // m_message[n] stays inside the 256-byte array and a longer message is cut.
    if (message != nullptr) {
        while (n < sizeof(m_message) - 1 && message[n] != '\0') ++n;
        std::memcpy(m_message, message, n);
    }
    m_message[n] = '\0';
}

Exception::Exception(const Exception& other) noexcept : std::exception(other) {
    std::memcpy(m_message, other.m_message, sizeof(m_message));
}

Exception& Exception::operator=(const Exception& other) noexcept {
    std::exception::operator=(other);
    std::memcpy(m_message, other.m_message, sizeof(m_message));
    return *this;
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept {
    return m_message;
}

// ---------------------------------------------------------------------------------------------
// Construction and type

Value::Value() noexcept = default;
// The copy is deep: the map and the vector copy their child values, so the cost grows with the
// whole tree below this value.
Value::Value(const Value& other) = default;
// The containers are moved but the scalars are copied, so the source keeps its old type tag.
// SetType on it still refuses another type until Reset is called.
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

// Empties the storage of every kind, not just the one the tag names. Child values are destroyed,
// so references and pointers into this value taken earlier are no longer valid.
void Value::Reset() noexcept {
    m_type = VT_UNDEFINED;
    m_literal = LT_NONE;
    m_string.clear();
    m_object.clear();
    m_array.clear();
    m_double = 0.0;
    m_integer = 0;
}

void Value::Become(ValueType t) {
    if (m_type == t) return;
    // Reset sets the tag back to undefined, so it has to run before the new tag is stored. When
    // the type already matches, the early return above keeps the content for the setter to
    // overwrite.
    if (m_type != VT_UNDEFINED) Reset();
    m_type = t;
}

// The strict counterpart of Become: only an undefined value can take a new type, and a repeated
// call with the current type leaves the content alone. This lets MakeObject and MakeArray be
// called on a container that is already filled.
void Value::SetType(ValueType t) {
    if (m_type == t) return;
    if (m_type != VT_UNDEFINED) throw Exception("invalid set type attempt; object already has another type");
    m_type = t;
}

void Value::ClearArray() {
    if (m_type == VT_UNDEFINED) {
        m_type = VT_ARRAY;
        return;
    }
    if (m_type != VT_ARRAY) throw Exception("invalid clear array attempt; object is not an array");
    m_array.clear();
}

void Value::ResizeArray(size_t n, ValueType elementType) {
    MakeArray();
    const size_t old = m_array.size();
    // Shrinking destroys the elements from n on, and elementType plays no part.
    if (n <= old) {
        m_array.resize(n);
        return;
    }
    // Rounds to the multiple of 16 strictly above n: 15 gives 16, while 16 gives (16 + 16) & ~15 =
    // 32. Exceeding the old capacity reallocates, which invalidates references to elements.
    const size_t cap = (n + 16) & ~size_t(15);
    if (cap > m_array.capacity()) m_array.reserve(cap);
    m_array.resize(n);
    if (elementType != VT_UNDEFINED) {
        // Only the added elements get the tag; existing ones keep their type and content. A new
        // element tagged VT_LITERAL still holds LT_NONE, which Serialize rejects until SetLiteral
        // gives it a real literal.
        for (size_t i = old; i < n; ++i) m_array[i].m_type = elementType;
    }
}

size_t Value::Size() const {
    // An undefined value throws too; it does not count as an empty array until MakeArray or
    // ClearArray has been called.
    if (m_type != VT_ARRAY) throw Exception("access array[] size for non-array object");
    return m_array.size();
}

size_t Value::ObjectSize() const {
    if (m_type != VT_OBJECT) throw Exception("access object{} size for non-object object");
    return m_object.size();
}

// ---------------------------------------------------------------------------------------------
// Getters

bool Value::GetBool() const {
    switch (m_type) {
        case VT_INTEGER:
            return m_integer != 0;
        case VT_DOUBLE:
            return m_double != 0.0;
        case VT_LITERAL:
            // Null reads as false just like LT_FALSE, without an exception. Strings, containers
            // and undefined values throw.
            return m_literal == LT_TRUE;
        default:
            throw Exception("access numeric value for object with another type");
    }
}

int16_t Value::GetInt16() const {
    if (m_type != VT_INTEGER) throw Exception("access 'int' value for object with another type");
    // The range is tested on the 64-bit value before the cast: 32767 passes, 32768 throws.
    if (m_integer < std::numeric_limits<int16_t>::min() || m_integer > std::numeric_limits<int16_t>::max())
        throw Exception("overflow 'int16_t' value");
    return static_cast<int16_t>(m_integer);
}

int32_t Value::GetInt() const {
    if (m_type != VT_INTEGER) throw Exception("access 'int' value for object with another type");
    if (m_integer < std::numeric_limits<int32_t>::min() || m_integer > std::numeric_limits<int32_t>::max())
        throw Exception("overflow 'int32_t' value");
    return static_cast<int32_t>(m_integer);
}

int64_t Value::GetInt64() const {
    if (m_type != VT_INTEGER) throw Exception("access 'int64_t' value for object with another type");
    return m_integer;
}

uint16_t Value::GetUInt16() const {
    if (m_type != VT_INTEGER) throw Exception("access 'unsigned int' value for object with another type");
    if (m_integer < 0 || m_integer > std::numeric_limits<uint16_t>::max()) throw Exception("overflow 'uint16_t' value");
    return static_cast<uint16_t>(m_integer);
}

uint32_t Value::GetUInt() const {
    if (m_type != VT_INTEGER) throw Exception("access 'unsigned int' value for object with another type");
    // The negative test is needed besides the upper bound, since -1 is below the maximum and would
    // otherwise be cast to 4294967295.
    if (m_integer < 0 || m_integer > std::numeric_limits<uint32_t>::max()) throw Exception("overflow 'uint32_t' value");
    return static_cast<uint32_t>(m_integer);
}

uint64_t Value::GetUInt64() const {
    if (m_type != VT_INTEGER) throw Exception("access 'uint64_t' value for object with another type");
    return static_cast<uint64_t>(m_integer);
}

double Value::GetDouble() const {
    if (m_type == VT_DOUBLE) return m_double;
    // Integers are accepted here, but beyond 2^53 not every one has an exact double:
    // 9007199254740993 comes back as 9007199254740992. The integer getters do not accept doubles
    // in return.
    if (m_type == VT_INTEGER) return static_cast<double>(m_integer);
    throw Exception("access 'double' value for object with another type");
}

float Value::GetFloat() const {
    const double d = GetDouble();
    // Narrowing a finite double beyond the float range is undefined in C++; IEEE gives infinity.
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    // NaN and the infinities bypass the range test above and convert to their float counterparts;
    // a finite 1e39 has already returned infinity.
    return static_cast<float>(d);
}

// The reference points into this value, so it must not outlive it or be relied on after the value
// is changed. CopyString gives an independent string.
const std::wstring& Value::GetString() const {
    if (m_type != VT_STRING) throw Exception("access 'wstring' value for non-string object");
    return m_string;
}

std::wstring Value::CopyString() const {
    return GetString();
}

// ---------------------------------------------------------------------------------------------
// Setters

void Value::SetLiteral(LiteralType l) {
    Become(VT_LITERAL);
    // Stored after Become, because a change of type goes through Reset, which sets the literal to
    // LT_NONE.
    m_literal = l;
}

void Value::SetBool(bool b) {
    SetLiteral(b ? LT_TRUE : LT_FALSE);
}

void Value::SetInt64(int64_t v) {
    Become(VT_INTEGER);
    m_integer = v;
}

void Value::SetInt(int v) {
    SetInt64(v);
}
void Value::SetInt16(short v) {
    SetInt64(v);
}
void Value::SetUInt(unsigned v) {
    SetInt64(static_cast<int64_t>(v));
}
void Value::SetUInt16(unsigned short v) {
    SetInt64(static_cast<int64_t>(v));
}
void Value::SetUInt64(uint64_t v) {
    // Storage is signed, so 2^63 and above is held as a negative number with the same 64 bits.
    // GetUInt64 casts it back to the original, whereas GetInt64 returns the negative number.
    SetInt64(static_cast<int64_t>(v));
}

void Value::SetDouble(double v) {
    // NaN and infinities are stored without complaint; the exception comes only when the value is
    // serialized.
    Become(VT_DOUBLE);
    m_double = v;
}

void Value::SetString(const std::wstring& s) {
    Become(VT_STRING);
    m_string = s;
}

void Value::SetString(const wchar_t* s) {
    // Done before the null test, so a null pointer yields an empty string value rather than an
    // undefined one.
    Become(VT_STRING);
    if (s != nullptr)
        m_string = s;
    else
        m_string.clear();
}

// ---------------------------------------------------------------------------------------------
// Array access

const Value& Value::operator[](size_t index) const {
    if (m_type != VT_ARRAY) throw Exception("access array[] element for non-array object");
    if (index >= m_array.size()) throw Exception("index out of array bounds in array[] element access");
    return m_array[index];
}

const Value& Value::operator[](int64_t index) const {
    // Tested before the cast, which would turn -1 into the largest size_t.
    if (index < 0) throw Exception("access array[] element with negative index");
    return (*this)[static_cast<size_t>(index)];
}

Value& Value::operator[](size_t index) {
    // Writing access turns an undefined value into an array and grows it as needed, unlike the
    // const form, which throws. Index 5 on an empty array creates six elements; those not filled
    // afterwards stay undefined and make Serialize throw.
    if (m_type == VT_UNDEFINED) m_type = VT_ARRAY;
    if (m_type != VT_ARRAY) throw Exception("access array[] element for non-array object");
    if (index >= m_array.size()) {
        // index + 1 elements must be representable; larger requests fail in the vector itself.
        if (index == std::numeric_limits<size_t>::max())
            throw Exception("index out of array bounds in array[] element access");
        // Room for index + 1 elements, rounded up to a multiple of 16: index 15 gives 16, index 16
        // gives 32. Growth may move the elements, so a reference from an earlier call can become
        // invalid.
        const size_t cap = (index + 16) & ~size_t(15);
        if (cap > m_array.capacity()) m_array.reserve(cap);
        m_array.resize(index + 1);
    }
    return m_array[index];
}

Value& Value::operator[](int64_t index) {
    if (index < 0) throw Exception("access array[] element with negative index");
    return (*this)[static_cast<size_t>(index)];
}

void Value::EraseElement(size_t index) {
    if (m_type != VT_ARRAY) throw Exception("attempt to delete array element for non-array value");
    if (index >= m_array.size()) throw Exception("index out of array bounds in array delete element");
    // Later elements move down by one, so a loop that erases while counting up must not advance
    // after an erase.
    m_array.erase(m_array.begin() + static_cast<std::ptrdiff_t>(index));
}

// ---------------------------------------------------------------------------------------------
// Object access

const Value& Value::operator[](std::wstring_view key) const {
    if (m_type != VT_OBJECT) throw Exception("access object{} item for non-object object");
    if (m_object.empty()) throw Exception("access item in empty object{}");
    const auto it = m_object.find(key);
    if (it == m_object.end()) throw Exception("key not found in object{} for item access");
    return it->second;
}

Value& Value::operator[](std::wstring_view key) {
    if (m_type == VT_UNDEFINED) m_type = VT_OBJECT;
    if (m_type != VT_OBJECT) throw Exception("access object{} item for non-object object");
    // One search serves both cases: lower_bound finds either the key or the place where it
    // belongs, which is then the insertion hint. The key's string is built only when a member is
    // added. A missing key is inserted as undefined, so use FindItem for a mere test.
    auto it = m_object.lower_bound(key);
    if (it == m_object.end() || CompareKeys(key, it->first) != 0)
        it = m_object.emplace_hint(it, std::wstring(key), Value());
    return it->second;
}

Value& Value::operator[](std::wstring&& key) {
    if (m_type == VT_UNDEFINED) m_type = VT_OBJECT;
    if (m_type != VT_OBJECT) throw Exception("access object{} item for non-object object");
    auto it = m_object.lower_bound(key);
    if (it == m_object.end() || CompareKeys(key, it->first) != 0)
        it = m_object.emplace_hint(it, std::move(key), Value());
    return it->second;
}

const Value* Value::FindItem(std::wstring_view key) const {
    if (m_type != VT_OBJECT) throw Exception("access object{} item for non-object object");
    const auto it = m_object.find(key);
    // Null means a missing member; a value that is no object throws instead. Map nodes do not
    // move, so the pointer survives insertion of other members.
    return it == m_object.end() ? nullptr : &it->second;
}

bool Value::EraseItem(std::wstring_view key) {
    // An undefined value becomes an empty object here, whereas EraseElement throws for one.
    if (m_type == VT_UNDEFINED) {
        m_type = VT_OBJECT;
        return false;
    }
    if (m_type != VT_OBJECT) throw Exception("attempt to delete subobject{} for non-object");
    const auto it = m_object.find(key);
    if (it == m_object.end()) return false;
    m_object.erase(it);
    return true;
}

void Value::ForEachItem(const std::function<void(const std::wstring&, const Value&)>& fn) const {
    if (m_type != VT_OBJECT) throw Exception("enumerate object{} items for non-object object");
    // Members come in KeyLess order. The callback must not erase the member it is given, since the
    // loop still has to step on from it.
    for (const auto& [key, value] : m_object) fn(key, value);
}

ObjectMap Value::GetObjectMap() const {
    if (m_type != VT_OBJECT) throw Exception("map access for a non-map object");
    // Returns a deep copy, so changes to it do not reach this value.
    return m_object;
}

bool Value::ClearContent() {
    // The type is kept, only the content goes. The result is true or an exception, never false.
    switch (m_type) {
        case VT_OBJECT:
            m_object.clear();
            return true;
        case VT_ARRAY:
            m_array.clear();
            return true;
        case VT_STRING:
            m_string.clear();
            return true;
        default:
            throw Exception("attempt to delete all content; must be object/array/string");
    }
}

// ---------------------------------------------------------------------------------------------
// Path access. Each walks the path in a loop, so a long path costs no stack.

const Value* Value::FindPath(std::wstring_view path, wchar_t sep) const {
    const Value* node = this;
    for (;;) {
        // Tested at every level, so "a." throws once "a" has been found. A leading or doubled
        // separator is no error: ".a" first looks up the empty key.
        if (path.empty()) throw Exception("invalid key");
        const size_t pos = path.find(sep);
        if (pos == std::wstring_view::npos) return node->FindItem(path);
        // A missing key ends the walk with null, but a found value that is no object makes the
        // next FindItem throw.
        node = node->FindItem(path.substr(0, pos));
        if (node == nullptr) return nullptr;
        path.remove_prefix(pos + 1);
    }
}

Value& Value::MakePath(std::wstring_view path, wchar_t sep) {
    Value* node = this;
    for (;;) {
        const size_t pos = path.find(sep);
        if (pos == std::wstring_view::npos) return (*node)[path];
        // Missing levels are created as undefined and become objects on the next step. A type
        // conflict can therefore only arise at a value that existed before, so it throws before
        // any member is added.
        node = &(*node)[path.substr(0, pos)];
        path.remove_prefix(pos + 1);
    }
}

bool Value::ErasePath(std::wstring_view path, wchar_t sep) {
    Value* node = this;
    for (;;) {
        const size_t pos = path.find(sep);
        if (pos == std::wstring_view::npos) return node->EraseItem(path);
        // An intermediate value of another type just means nothing to erase. At the last key
        // EraseItem decides instead, and throws for a parent that is neither object nor undefined.
        // Parents left empty are not removed.
        if (node->m_type != VT_OBJECT) return false;
        const auto it = node->m_object.find(path.substr(0, pos));
        if (it == node->m_object.end()) return false;
        node = &it->second;
        path.remove_prefix(pos + 1);
    }
}

}  // namespace JSON
