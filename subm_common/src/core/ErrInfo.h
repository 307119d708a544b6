// Error records: ErrInfo, returned by almost every fallible operation, its shared payload ErrData, the
// ErrType codes and ErrException. A record that holds an error and is dropped unchecked writes its full
// text form at level 0 to the process environment's debug log.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// Kind of an error record.
enum ErrType : uint32_t {
    ErrTypeNone = 0,    // a payload that no setter has typed yet
    ErrTypeSystem = 1,  // code is a system error code; the text form adds the system's message
    ErrTypeCode2 = 2,   // code and text
    ErrTypeText = 3,    // text only; the text form shows neither type nor code
    ErrTypeCode6 = 6,   // code and text
};

struct ErrData;

// Makes a record stamped with the calling site's source file and line:
//   ErrInfo err = ERRINFO("Network::UdpSock::Open");
#define ERRINFO(method) ErrInfo((method), __FILE__, __LINE__)

// An error record. OK exactly when it has no payload. Copies share one payload; copying or assigning
// hands the duty to look at the record to the copy and marks the source checked. One record is used by
// one thread at a time; records cross threads by copy.
class ErrInfo {
public:
    // An OK, unchecked record. method and file are static texts and are kept as pointers (null is taken
    // as an empty text).
    ErrInfo(const char* method, const char* file, int line) noexcept;
    ErrInfo(const ErrInfo& other) noexcept;
    ErrInfo(ErrInfo&& other) noexcept;
    ErrInfo& operator=(const ErrInfo& other) noexcept;
    ErrInfo& operator=(ErrInfo&& other) noexcept;
    // Logs the record when it holds an error and is still unchecked.
    virtual ~ErrInfo();

    bool IsOk() const noexcept { return !data_; }
    bool IsChecked() const noexcept { return checked_; }
    // The text; for an OK record a process-wide empty string.
    const std::wstring& GetErrStr() const noexcept;
    unsigned GetErrCode() const noexcept;
    unsigned GetErrType() const noexcept;
    // Clears the list; for an error appends the own text, then the text of each nested record (one level)
    // and returns the list's size; 0 for an OK record.
    size_t GetErrStrList(std::vector<std::wstring>& list) const;
    // The payload, created with defaults on first use.
    ErrData& GetErrData();
    std::shared_ptr<ErrData> GetErrDataPtr();

    const char* GetMethod() const noexcept { return method_; }
    const char* GetFile() const noexcept { return file_; }
    int GetLine() const noexcept { return line_; }

    // Text forms: pieces " ErrType=", " ErrCode=" (decimal "/" hexadecimal "h"), " (" system message ")",
    // " ErrStr=", and in the full form " Method=", " File=", " Line=". Empty for an OK record.
    std::wstring ToString() const;
    std::wstring ToShortString() const;
    void BuildString(std::wstring& out, bool omitLocation) const;

    // Setters; each returns the record itself.
    ErrInfo& Ok() noexcept { return *this; }
    // Type 3 with the given text; the code is kept.
    ErrInfo& SetErrStr(const wchar_t* text);
    ErrInfo& SetErrStr(const std::wstring& text);
    ErrInfo& SetErrStr(const char* text);
    ErrInfo& SetErrStr(const std::string& text);
    // Appends a line (separated by the debug log's line break); an untyped payload becomes type 3.
    ErrInfo& AddErrStr(const wchar_t* text);
    ErrInfo& AddErrStr(const std::wstring& text);
    // Type 1 with the given system error code.
    ErrInfo& SetSysErr(unsigned code, const wchar_t* text);
    ErrInfo& SetSysErr(unsigned code, const std::wstring& text);
    ErrInfo& SetSysErr(unsigned code, const char* text);
    ErrInfo& SetSysErr(unsigned code, const std::string& text);
    // Type 1 with the calling thread's last system error, read before anything else runs.
    ErrInfo& SetLastSysErr(const wchar_t* text);
    ErrInfo& SetLastSysErr(const std::wstring& text);
    ErrInfo& SetLastSysErr(const char* text);
    ErrInfo& SetLastSysErr(const std::string& text);
    ErrInfo& SetType2Err(unsigned code, const wchar_t* text);
    ErrInfo& SetType2Err(unsigned code, const std::wstring& text);
    ErrInfo& SetType2Err(unsigned code, const char* text);
    ErrInfo& SetType2Err(unsigned code, const std::string& text);
    ErrInfo& SetType6Err(unsigned code, const wchar_t* text);
    ErrInfo& SetType6Err(unsigned code, const std::wstring& text);
    ErrInfo& SetType6Err(unsigned code, const char* text);
    ErrInfo& SetType6Err(unsigned code, const std::string& text);
    // Marks this record and every nested record, at every depth, checked.
    ErrInfo& SetChecked() noexcept;
    // Drops this record's reference to the payload (the record is OK again); the checked flag stays.
    ErrInfo& Reset() noexcept;
    // Takes over `other` when this record is OK, else attaches a copy of it as a nested record. `other`
    // is marked checked; when the flags then differ this record is marked checked with all its nested.
    ErrInfo& Append(const ErrInfo& other);

private:
    ErrInfo& SetTyped(uint32_t type, unsigned code, std::wstring text);
    // True when `target` is `from` or is reachable through the nested records of `from`.
    static bool Reaches(const ErrData* from, const ErrData* target) noexcept;

    std::shared_ptr<ErrData> data_;
    const char* method_;
    const char* file_;
    int line_;
    mutable bool checked_ = false;  // the source of a copy is marked through a const reference
};

// The payload of an error record, shared by every copy.
struct ErrData {
    uint32_t code = 0;
    uint32_t type = ErrTypeNone;
    std::wstring str;
    std::vector<ErrInfo> nested;
};

// The one exception class of the error model; holds its message in UTF-8.
class ErrException : public std::exception {
public:
    explicit ErrException(const std::wstring& text);
    explicit ErrException(const std::string& text);
    explicit ErrException(const ErrInfo& err);
    ErrException(const ErrException& other) = default;
    ~ErrException() override = default;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
