// Error records (see ErrInfo.h): payload sharing, the duty to check passed from copy to copy, the text
// forms, and the logging of records dropped unchecked through the diagnostic outlet (the process's debug
// log once the log layer has installed it).
#include "core/ErrInfo.h"

#include "core/Diagnostics.h"
#include "core/OsUtils.h"
#include "core/StrUtils.h"

namespace {

// GetErrStr returns a reference, so an OK record needs a string object that outlives the call.
const std::wstring& EmptyText() {
    // Never destroyed: records may be read by threads that outlive static destruction.
    static const std::wstring* const empty = new std::wstring();
    return *empty;
}

void AppendNarrow(std::wstring& out, const char* text) {
    // The step through unsigned char keeps a byte above 7Fh from being sign-extended where char is
    // signed: E9h becomes U+00E9, not FFE9h. Bytes are widened one by one, not decoded as UTF-8.
    for (; *text != '\0'; ++text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
}

// Building a std::wstring from a null pointer is undefined, so the wide pointer overloads below
// pass their text through here.
const wchar_t* OrEmpty(const wchar_t* text) {
    return text != nullptr ? text : L"";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Construction, copy, destruction
// ---------------------------------------------------------------------------------------------------

ErrInfo::ErrInfo(const char* method, const char* file, int line) noexcept
    : method_(method != nullptr ? method : ""), file_(file != nullptr ? file : ""), line_(line) {}

// The flag is read in the initialiser list before the source is marked. An unchecked source thus
// gives an unchecked copy and becomes checked itself, and the shared error is logged by one of the
// two, not by both.
ErrInfo::ErrInfo(const ErrInfo& other) noexcept
    : data_(other.data_), method_(other.method_), file_(other.file_), line_(other.line_), checked_(other.checked_) {
    other.checked_ = true;
}

ErrInfo::ErrInfo(ErrInfo&& other) noexcept
    : data_(std::move(other.data_)),
      method_(other.method_),
      file_(other.file_),
      line_(other.line_),
      checked_(other.checked_) {
    // The source has lost its payload and is OK now; marking it leaves the same flag behind as a
    // copy does.
    other.checked_ = true;
}

ErrInfo& ErrInfo::operator=(const ErrInfo& other) noexcept {
    // Without this test the last step would mark the record itself checked, and its error would
    // later be dropped without a log line.
    if (this == &other) return *this;
    data_ = other.data_;
    method_ = other.method_;
    file_ = other.file_;
    line_ = other.line_;
    checked_ = other.checked_;
    other.checked_ = true;
    return *this;
}

// As in the copy assignment, the flag must be taken over before the source is marked.
ErrInfo& ErrInfo::operator=(ErrInfo&& other) noexcept {
    if (this == &other) return *this;
    data_ = std::move(other.data_);
    method_ = other.method_;
    file_ = other.file_;
    line_ = other.line_;
    checked_ = other.checked_;
    other.checked_ = true;
    return *this;
}

ErrInfo::~ErrInfo() {
    // OK records, moved-from ones included, and checked ones end silently.
    if (!data_ || checked_) return;
    // Building the text allocates and the outlet may throw; an exception leaving a destructor
    // would end the process.
    try {
        // The outlet drops the line inside the log's own write path, where writing would wait on a lock
        // the thread already holds; a record dropped inside this write is dropped, not logged again.
        diag::WriteLine(0, [this] { return ToString(); });
    } catch (...) {
        // A destructor reports nothing; the line is lost.
    }
    // The payload goes with data_; when this was its last reference its nested records log themselves.
}

// ---------------------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------------------

const std::wstring& ErrInfo::GetErrStr() const noexcept {
    // The reference points into the payload. It holds only while some record or pointer keeps that
    // payload, and a setter called on any copy changes the text behind it.
    return data_ ? data_->str : EmptyText();
}

unsigned ErrInfo::GetErrCode() const noexcept {
    return data_ ? data_->code : 0;
}

unsigned ErrInfo::GetErrType() const noexcept {
    return data_ ? data_->type : 0;
}

size_t ErrInfo::GetErrStrList(std::vector<std::wstring>& list) const {
    list.clear();
    if (!data_) return 0;
    // The own text goes in even when it is empty, so the size is one more than the number of
    // nested records: two nested records give 3.
    list.push_back(data_->str);
    for (const ErrInfo& nested : data_->nested) list.push_back(nested.GetErrStr());
    return list.size();
}

ErrData& ErrInfo::GetErrData() {
    // Creating the payload already turns an OK record into an error, even if no setter follows:
    // type and code are then 0.
    if (!data_) data_ = std::make_shared<ErrData>();
    return *data_;
}

std::shared_ptr<ErrData> ErrInfo::GetErrDataPtr() {
    // Called for its effect: it makes sure that data_ is set. The pointer returned shares
    // ownership and keeps the payload alive after the record is gone.
    GetErrData();
    return data_;
}

std::wstring ErrInfo::ToString() const {
    std::wstring out;
    BuildString(out, false);
    return out;
}

std::wstring ErrInfo::ToShortString() const {
    std::wstring out;
    BuildString(out, true);
    return out;
}

// Each piece starts with a blank, so any of them can be left out without leaving a stray
// separator. Nested records are not part of the text; each of them has its own text form.
void ErrInfo::BuildString(std::wstring& out, bool omitLocation) const {
    out.clear();
    if (!data_) return;
    const ErrData& d = *data_;
    // System code 10048 gives " ErrType=1 ErrCode=10048/2740h".
    if (d.type != ErrTypeText) out += Format(L" ErrType=%u ErrCode=%u/%Xh", d.type, d.code, d.code);
    if (d.type == ErrTypeSystem) {
        out += L" (";
        // The message is looked up on each call and is not kept in the payload.
        out += os::GetErrorText(d.code);
        out += L")";
    }
    if (!d.str.empty()) {
        out += L" ErrStr=";
        out += d.str;
    }
    if (!omitLocation) {
        out += L" Method=";
        AppendNarrow(out, method_);
        out += L" File=";
        AppendNarrow(out, file_);
        out += L" Line=";
        out += std::to_wstring(line_);
    }
}

// ---------------------------------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------------------------------

ErrInfo& ErrInfo::SetTyped(uint32_t type, unsigned code, std::wstring text) {
    // The payload is shared, so the change shows in every copy of this record. Nested records and
    // the checked flag stay as they are.
    ErrData& d = GetErrData();
    d.type = type;
    d.code = code;
    d.str = std::move(text);
    return *this;
}

ErrInfo& ErrInfo::SetErrStr(const wchar_t* text) {
    return SetErrStr(std::wstring(OrEmpty(text)));
}
ErrInfo& ErrInfo::SetErrStr(const std::wstring& text) {
    ErrData& d = GetErrData();
    // The code survives but is hidden: after SetSysErr(5, ...) and SetErrStr(L"x") the short form
    // is " ErrStr=x", while GetErrCode still returns 5.
    d.type = ErrTypeText;
    d.str = text;
    return *this;
}
ErrInfo& ErrInfo::SetErrStr(const char* text) {
    return SetErrStr(Utf8ToWide(text));
}
ErrInfo& ErrInfo::SetErrStr(const std::string& text) {
    return SetErrStr(Utf8ToWide(text));
}

ErrInfo& ErrInfo::AddErrStr(const wchar_t* text) {
    return AddErrStr(std::wstring(OrEmpty(text)));
}
ErrInfo& ErrInfo::AddErrStr(const std::wstring& text) {
    ErrData& d = GetErrData();
    // A payload that has a type keeps it, so lines can be added to a system error without losing
    // its code.
    if (d.type == ErrTypeNone) d.type = ErrTypeText;
    if (d.str.empty()) {
        d.str = text;
        return *this;
    }
    // The caller may pass this record's own text, as GetErrStr returns it. The line break would
    // then change `text` before it is appended, so the old value is saved: with "\r\n" as the
    // break, "a" becomes "a\r\na", not "a\r\na\r\n".
    const std::wstring piece = &text == &d.str ? text : std::wstring();
    d.str += diag::GetNewLine();
    d.str += &text == &d.str ? piece : text;
    return *this;
}

ErrInfo& ErrInfo::SetSysErr(unsigned code, const wchar_t* text) {
    return SetTyped(ErrTypeSystem, code, std::wstring(OrEmpty(text)));
}
ErrInfo& ErrInfo::SetSysErr(unsigned code, const std::wstring& text) {
    return SetTyped(ErrTypeSystem, code, text);
}
ErrInfo& ErrInfo::SetSysErr(unsigned code, const char* text) {
    return SetTyped(ErrTypeSystem, code, Utf8ToWide(text));
}
ErrInfo& ErrInfo::SetSysErr(unsigned code, const std::string& text) {
    return SetTyped(ErrTypeSystem, code, Utf8ToWide(text));
}

// The code is read first: converting the text allocates, and that may overwrite it.
ErrInfo& ErrInfo::SetLastSysErr(const wchar_t* text) {
    // This needs a statement of its own: the order in which the arguments of one call are
    // evaluated is not fixed.
    const unsigned code = os::GetLastErrorCode();
    return SetTyped(ErrTypeSystem, code, std::wstring(OrEmpty(text)));
}
ErrInfo& ErrInfo::SetLastSysErr(const std::wstring& text) {
    const unsigned code = os::GetLastErrorCode();
    return SetTyped(ErrTypeSystem, code, text);
}
ErrInfo& ErrInfo::SetLastSysErr(const char* text) {
    const unsigned code = os::GetLastErrorCode();
    return SetTyped(ErrTypeSystem, code, Utf8ToWide(text));
}
ErrInfo& ErrInfo::SetLastSysErr(const std::string& text) {
    const unsigned code = os::GetLastErrorCode();
    return SetTyped(ErrTypeSystem, code, Utf8ToWide(text));
}

// Differs from SetSysErr only in the type, so the text form looks up no system message: code 7
// with text "x" gives " ErrType=2 ErrCode=7/7h ErrStr=x".
ErrInfo& ErrInfo::SetType2Err(unsigned code, const wchar_t* text) {
    return SetTyped(ErrTypeCode2, code, std::wstring(OrEmpty(text)));
}
ErrInfo& ErrInfo::SetType2Err(unsigned code, const std::wstring& text) {
    return SetTyped(ErrTypeCode2, code, text);
}
ErrInfo& ErrInfo::SetType2Err(unsigned code, const char* text) {
    return SetTyped(ErrTypeCode2, code, Utf8ToWide(text));
}
ErrInfo& ErrInfo::SetType2Err(unsigned code, const std::string& text) {
    return SetTyped(ErrTypeCode2, code, Utf8ToWide(text));
}

ErrInfo& ErrInfo::SetType6Err(unsigned code, const wchar_t* text) {
    return SetTyped(ErrTypeCode6, code, std::wstring(OrEmpty(text)));
}
ErrInfo& ErrInfo::SetType6Err(unsigned code, const std::wstring& text) {
    return SetTyped(ErrTypeCode6, code, text);
}
ErrInfo& ErrInfo::SetType6Err(unsigned code, const char* text) {
    return SetTyped(ErrTypeCode6, code, Utf8ToWide(text));
}
ErrInfo& ErrInfo::SetType6Err(unsigned code, const std::string& text) {
    return SetTyped(ErrTypeCode6, code, Utf8ToWide(text));
}

ErrInfo& ErrInfo::SetChecked() noexcept {
    checked_ = true;
    if (data_) {
        // The nested records live in the shared payload, so their marks show through every copy,
        // while this record's own flag is its alone. The recursion ends because Append lets no
        // payload come to hold itself.
        for (ErrInfo& nested : data_->nested) nested.SetChecked();
    }
    return *this;
}

ErrInfo& ErrInfo::Reset() noexcept {
    // Other copies keep the payload. This record will not log the error, since its destructor
    // finds no payload.
    data_.reset();
    return *this;
}

ErrInfo& ErrInfo::Append(const ErrInfo& other) {
    // Appended to itself, an error record would reach the branch below that marks it checked.
    if (this == &other) return *this;
    if (IsOk()) {
        *this = other;
    } else if (other.data_ && Reaches(other.data_.get(), data_.get())) {
        // Nesting a record that already holds this one would make the payloads own each other (a leak,
        // and endless recursion in SetChecked): the other record is only marked as handed over.
        other.checked_ = true;
    } else {
        // The push copies `other`, so its flag passes to the nested record. When the vector grows,
        // the noexcept move carries the flags along and the emptied sources log nothing.
        data_->nested.push_back(other);
    }
    if (other.checked_ != checked_) SetChecked();
    return *this;
}

// Compares payloads, not records, because copies share them. If A nests a copy of B, then
// B.Append(A) searches from A's payload, finds B's one level down and refuses the nesting.
bool ErrInfo::Reaches(const ErrData* from, const ErrData* target) noexcept {
    if (from == nullptr) return false;
    if (from == target) return true;
    for (const ErrInfo& nested : from->nested) {
        if (Reaches(nested.data_.get(), target)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// ErrException
// ---------------------------------------------------------------------------------------------------

ErrException::ErrException(const std::wstring& text) : message_(WideToUtf8(text)) {}

// The text is taken over byte for byte, so it must already be UTF-8.
ErrException::ErrException(const std::string& text) : message_(text) {}

// Uses the full form with method, file and line; an OK record gives an empty message. The record
// is not marked checked, so it still logs itself unless the caller marks it.
ErrException::ErrException(const ErrInfo& err) : message_(WideToUtf8(err.ToString())) {}
