// Network::SockAddr (set, resolve, compare, text forms) and Network::Packet. Name resolution goes
// through the platform layer; a failed resolution leaves an error record behind in the debug log.
#include "net/SockAddr.h"

#include <cstring>
#include <cwchar>

#include "core/ErrInfo.h"
#include "core/StrUtils.h"
#include "platform/Address.h"
#include "platform/Socket.h"
#include "platform/SysError.h"

namespace Network {

namespace {

constexpr uint8_t kUnsetMarker[4] = {0x00, 0xFF, 0xFF, 0x00};

// The port of a "host:port" text: the C library's wcstol rules, cut to the low 16 bits.
uint16_t ParsePortText(const wchar_t* text) {
    long value = std::wcstol(text, nullptr, 10);
    return static_cast<uint16_t>(static_cast<unsigned long>(value) & 0xFFFFu);
}

// Leaves an error record for a failed resolution; dropped unchecked, it writes itself to the debug
// log at level 0. A resolver failure carries the resolver's own code and text, a failure of the
// system beneath it the system's error code.
void ReportResolveFailure(const wchar_t* host, const plat::ResolveError& failure) {
    ErrInfo err = ERRINFO("Network::SockAddr::Set");
    std::wstring text = Format(L"Can not resolve host name '%s'", host);
    if (failure.noAddress) {
        err.SetErrStr(text);
    } else if (failure.isSystemError) {
        err.SetSysErr(static_cast<unsigned>(failure.code), text);
    } else {
        if (!failure.text.empty()) text += L" (" + Utf8ToWide(failure.text) + L")";
        err.SetType2Err(static_cast<unsigned>(failure.code), text);
    }
}

}  // namespace

SockAddr::SockAddr(const wchar_t* hostPort) {
    Clear();
    (void)Set(hostPort);
}

SockAddr::SockAddr(const wchar_t* host, uint16_t port) {
    Clear();
    (void)Set(host, port);
}

void SockAddr::Clear() {
    family_ = plat::kAddressFamilyIpv4;
    port_[0] = port_[1] = 0;
    std::memcpy(addr_, kUnsetMarker, 4);
    std::memset(zero_, 0, sizeof(zero_));
}

bool SockAddr::Set(const wchar_t* host, uint16_t port) {
    Clear();
    if (host == nullptr || host[0] == L'\0') return false;
    plat::ResolveError err;
    uint8_t addr[4];
    std::string utf8 = WideToUtf8(host);
    if (utf8.empty()) {
        // Text that has no UTF-8 form cannot name a host.
        plat::ResolveError invalid;
        invalid.code = static_cast<int>(os::ErrorNoUnicodeTranslation);
        invalid.isSystemError = true;
        ReportResolveFailure(host, invalid);
        return false;
    }
    if (!plat::ResolveIpv4(utf8, addr, err)) {
        ReportResolveFailure(host, err);
        return false;
    }
    std::memcpy(addr_, addr, 4);
    SetPort(port);
    return IsValid();
}

bool SockAddr::Set(const std::wstring& host, uint16_t port) {
    return Set(host.c_str(), port);
}

bool SockAddr::Set(const wchar_t* hostPort) {
    Clear();
    if (hostPort == nullptr) return false;
    const wchar_t* colon = std::wcschr(hostPort, L':');
    if (colon == nullptr) return false;
    std::wstring host(hostPort, colon);
    return Set(host.c_str(), ParsePortText(colon + 1));
}

bool SockAddr::Set(const std::wstring& hostPort) {
    return Set(hostPort.c_str());
}

bool SockAddr::SetNumeric(const std::wstring& hostPort) {
    Clear();
    size_t colon = hostPort.find(L':');
    if (colon == std::wstring::npos) return false;
    uint8_t addr[4];
    if (!plat::ParseIpv4(hostPort.substr(0, colon), addr)) return false;
    // The port text is read up to its terminator, as Set(hostPort) reads it.
    std::wstring portText = hostPort.substr(colon + 1);
    if (std::memcmp(addr, kUnsetMarker, 4) == 0) return false;
    std::memcpy(addr_, addr, 4);
    SetPort(ParsePortText(portText.c_str()));
    return true;
}

bool SockAddr::IsValid() const {
    return std::memcmp(addr_, kUnsetMarker, 4) != 0;
}

uint32_t SockAddr::GetAddr() const {
    uint32_t value;
    std::memcpy(&value, addr_, 4);
    return value;
}

void SockAddr::SetPort(uint16_t port) {
    WriteBE16(port_, port);
}

std::wstring SockAddr::ToString() const {
    std::wstring text = AddrToString();
    if (GetPort() != 0) {
        text.push_back(L':');
        text += std::to_wstring(GetPort());
    }
    return text;
}

std::wstring SockAddr::AddrToString() const {
    return plat::Ipv4ToString(addr_);
}

bool SockAddr::operator==(const SockAddr& other) const {
    return family_ == other.family_ && std::memcmp(port_, other.port_, 2) == 0 &&
           std::memcmp(addr_, other.addr_, 4) == 0;
}

bool SockAddr::operator<(const SockAddr& other) const {
    if (family_ != other.family_) return family_ < other.family_;
    auto littleEndian = [](const uint8_t* b) {
        return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
               (static_cast<uint32_t>(b[3]) << 24);
    };
    uint32_t a = littleEndian(addr_);
    uint32_t b = littleEndian(other.addr_);
    if (a != b) return a < b;
    return GetPort() < other.GetPort();
}

Packet::Packet(size_t capacity) {
    bytes_.reserve(capacity);
}

void Packet::RemoveFront(size_t n) {
    if (n >= bytes_.size()) {
        bytes_.clear();
        return;
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
}

int GetLastSockError() {
    // The platform's socket calls keep the code of their last failure per thread.
    return static_cast<int>(plat::GetLastSocketError());
}

bool InitWinSock() {
    return true;
}

}  // namespace Network
