// The exported API's implementation: Kestrune::SDK::Ql468 (the one IQl468), CreateQl468, FindActiveDevices,
// the state map and the conversions between the exported records and the device layer's records.
// A host application reaches the device layer only through what this file exports.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Ql468Seam.h"
#include "audiodevs/IKestruneDevice.h"
#include "audiodevs/KestruneDeviceBase.h"
#include "core/ErrInfo.h"
#include "core/StrUtils.h"
#include "core/TwoWayMap.h"
#include "kestrune/Ql468Sdk.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "net/INet.h"
#include "net/SockAddr.h"

namespace Kestrune {
namespace SdkSeam {
namespace {
DeviceFactory g_deviceFactory = nullptr;  // null: IDevice::CreateDevice
}  // namespace

void SetDeviceFactory(DeviceFactory factory) {
    g_deviceFactory = factory;
}

}  // namespace SdkSeam

namespace SDK {

// The device layer's state code to the API's state code. Built at library load and never destroyed,
// so that a host thread still calling GetState while the process exits reads a whole table.
const TwoWayMap<uint32_t, uint32_t>& DeviceStateMap =
    *new TwoWayMap<uint32_t, uint32_t>({{0u, 0u}, {1u, 1u}, {2u, 2u}}, 0u, 0u);

// An address setting's text as the device layer takes it. Text that is not UTF-8 names no address; it is
// refused here, as its conversion would give an empty text. False with `cause` naming the setting.
bool AddressSettingToWide(const wchar_t* name, const std::string& utf8, std::wstring& out, std::wstring& cause) {
    out = Utf8ToWide(utf8);
    if (!utf8.empty() && out.empty()) {
        cause = Format(L"%s is not valid UTF-8", name);
        return false;
    }
    return true;
}

// False, with `cause` naming the setting, when an address setting is not UTF-8.
bool ToInternalInitSettings(const DeviceInitSettings& s, Kestrune::DeviceInitSettings& out, std::wstring& cause) {
    out = Kestrune::DeviceInitSettings();
    if (!AddressSettingToWide(L"device_ip", s.device_ip, out.device_ip, cause)) return false;
    out.device_port = s.device_port;
    if (!AddressSettingToWide(L"host_ip", s.host_ip, out.host_ip, cause)) return false;
    out.host_port = s.host_port;
    return true;
}

// The device's play channel count (outputs) has no counterpart in the exported record.
DeviceInfo ToSdkDeviceInfo(const Kestrune::DeviceInfo& in) {
    DeviceInfo out;
    out.unit_id = WideToUtf8(in.unit_id);
    out.hardware = in.hardware;
    out.firmware = in.firmware;
    out.software = in.software;
    out.audio_protocol = in.audio_protocol;
    out.control_protocol = in.control_protocol;
    out.rtp_port = in.rtp_port;
    out.inputs = in.inputs;
    out.device_freq = in.device_freq;
    return out;
}

DeviceInfoEx ToSdkDeviceInfoEx(const Kestrune::DeviceInfoEx& in) {
    DeviceInfoEx out;
    static_cast<DeviceInfo&>(out) = ToSdkDeviceInfo(in);
    out.ip = WideToUtf8(in.addr.AddrToString());
    out.port = in.addr.GetPort();
    return out;
}

static_assert(kMaxFmFreqKhz == Kestrune::kMaxFmFreqKhz, "the header's bound is the device layer's");

namespace {

// One line in the library's log at level 0, so that it is written at every logging level: the method,
// then what happened. Never throws: a line that cannot be made is lost.
void LogLine(const wchar_t* method, const std::wstring& text) noexcept {
    try {
        LogWrite(EnvironmentLog(), 0, Format(L"%s: %s", method, text.c_str()));
    } catch (...) {
    }
}

// The cause an error record of the device layer carries: its own text and those of the records
// attached to it (a failed bind, for example), with the system's error text where it has one.
std::wstring CauseOf(ErrInfo& err) {
    err.SetChecked();
    std::vector<std::wstring> texts;
    err.GetErrStrList(texts);
    std::wstring out;
    for (const std::wstring& t : texts) {
        if (t.empty()) continue;
        if (!out.empty()) out += L"; ";
        out += t;
    }
    if (out.empty()) out = err.ToShortString();
    return out;
}

// The host callback the calling thread is inside, or null. Set by the forwarders around every call
// into audio_callback and recv_buffers_callback, on the library's audio thread.
thread_local const wchar_t* t_hostCallback = nullptr;

class HostCallbackScope {
public:
    explicit HostCallbackScope(const wchar_t* name) noexcept : previous_(t_hostCallback) { t_hostCallback = name; }
    ~HostCallbackScope() { t_hostCallback = previous_; }
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;

private:
    const wchar_t* previous_;
};

// Init, Close, Start and Stop made from inside a host callback would tear down, on the audio thread,
// the sockets and buffers that thread is using at that moment; the calls that wait for the device
// (FindActiveDevices, SetFmFreq, the tuner getters with refresh) would hold the audio thread for
// seconds. They are refused (one log line).
bool RefusedInCallback(const wchar_t* method) noexcept {
    const wchar_t* callback = t_hostCallback;
    if (callback == nullptr) return false;
    try {
        LogLine(method, Format(L"refused: called from inside %s, on the library's audio thread; nothing was done. "
                               L"Call it from a thread of the host.",
                               callback));
    } catch (...) {
    }
    return true;
}

// An exception that reached an exported function: logged, and the function returns its failure value.
void LogException(const wchar_t* method) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        try {
            LogLine(method, L"failed: exception " + Utf8ToWide(e.what()));
        } catch (...) {
        }
    } catch (...) {
        LogLine(method, L"failed: unknown exception");
    }
}

// Runs an exported operation; no exception leaves it: it is logged and `failure` is returned.
template <typename R, typename F>
R Guarded(const wchar_t* method, R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        LogException(method);
    }
    return failure;
}

template <typename F>
void GuardedVoid(const wchar_t* method, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        LogException(method);
    }
}

// A copy of the device's record taken under the lock its connection thread writes it under.
Kestrune::DeviceInfo RecordOf(IDevice& device) {
    if (auto* base = dynamic_cast<DeviceBase*>(&device)) return base->GetDeviceInfoCopy();
    return device.GetDeviceInfo();
}

// What an API object shares with the forwarders of its Starts and with its deferred release: whether
// the object still exists (the host's callbacks are called only while it does), and how many Starts
// are under way on a host thread (a release deferred from inside a callback waits until none is).
struct Lifeline {
    std::atomic<bool> alive{true};
    std::mutex mutex;
    std::condition_variable startEnded;
    unsigned startsUnderWay = 0;  // guarded by mutex
};

// Marks a Start under way from its construction to its destruction, whichever way Start ends. The
// device is read under the same lock as the mark is set: a release deferred from inside a callback
// takes the device under that lock and destroys it only once the mark is gone. Start touches nothing
// of its API object after this: the object may be deleted from inside a callback meanwhile.
class StartUnderWay {
public:
    StartUnderWay(std::shared_ptr<Lifeline> life, const std::unique_ptr<IDevice>& device) : life_(std::move(life)) {
        std::lock_guard<std::mutex> lock(life_->mutex);
        device_ = device.get();
        ++life_->startsUnderWay;
    }
    ~StartUnderWay() {
        std::lock_guard<std::mutex> lock(life_->mutex);
        --life_->startsUnderWay;
        life_->startEnded.notify_all();
    }
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;

    IDevice* Device() const { return device_; }
    const std::shared_ptr<Lifeline>& Life() const { return life_; }

private:
    std::shared_ptr<Lifeline> life_;
    IDevice* device_ = nullptr;
};

// What the forwarders of one Start share: the object's lifeline, and whether an exception thrown by
// one of the host's callbacks was already logged.
struct CallbackGate {
    std::shared_ptr<Lifeline> life;
    std::atomic<bool> exceptionLogged{false};
};

// Calls a host callback inside its scope marker, unless the object was deleted; an exception it
// throws stays on the audio thread (the first one of a Start is logged).
template <typename F>
void CallHost(CallbackGate& gate, const wchar_t* name, F&& call) noexcept {
    if (!gate.life->alive.load(std::memory_order_acquire)) return;
    HostCallbackScope scope(name);
    try {
        call();
    } catch (...) {
        if (!gate.exceptionLogged.exchange(true)) LogException(name);
    }
}

}  // namespace

// The one implementation of IQl468. It owns its device and the device's two socket service managers
// and releases them, device first, at the next Init and at destruction. It has no lock of its own:
// one host thread at a time drives it. Every operation catches what the layers below throw, logs it
// and returns its failure value.
class Ql468 final : public IQl468 {
public:
    Ql468() = default;
    ~Ql468() override;
    Ql468(const Ql468&) = delete;
    Ql468& operator=(const Ql468&) = delete;

    bool Init(const DeviceInitSettings& settings) override;
    void Close() override;
    bool Start(const DeviceStartSettings& settings) override;
    void Stop() override;
    DeviceState GetState() override;
    std::string GetUnitId() override;
    DeviceInfo GetDeviceInfo() override;
    uint32_t GetRecChansCount() override;
    uint32_t GetPacketSmplSize() override;
    uint32_t GetSampleFreq() override;
    bool GetFmFreq(uint32_t* freqs, bool refresh) override;
    bool SetFmFreq(const uint32_t* freqs) override;
    bool GetFmQuality(Ql468TunerQualityValues* values, bool refresh) override;
    bool GetRdsData(Ql468TunerRdsDataValues* values, bool refresh) override;

private:
    // Destroys the device (which closes it) and then the audio and the control manager, and forgets
    // everything taken from that device, so that nothing points into a released object.
    void Release();
    // The destructor called from inside a host callback: the host's callbacks are shut off at once,
    // and the device with its managers is released on a thread of its own, which waits for a Start
    // still under way on the host's thread to return, and for the callback to return before the
    // sockets it runs on close.
    void ReleaseLater() noexcept;
    // The device while it is connected (Connected or RtpActive), else null: a closed object answers
    // as one that was never connected.
    IDevice* Live() const;
    // The tuner count for a caller's per-tuner array, or false (logged) when the call cannot be made.
    bool TunerArray(const void* array, const wchar_t* method, uint32_t& count);
    bool InitImpl(const DeviceInitSettings& settings);
    bool StartImpl(const DeviceStartSettings& settings);

    std::unique_ptr<Network::INetManager> control_;
    std::unique_ptr<Network::INetManager> audio_;
    std::unique_ptr<IDevice> device_;
    IDeviceQl468* tuner_ = nullptr;
    Kestrune::DeviceInfo info_;
    // Shared with the forwarders of every Start and with a deferred release; set once, never replaced.
    const std::shared_ptr<Lifeline> life_ = std::make_shared<Lifeline>();
};

Ql468::~Ql468() {
    if (t_hostCallback != nullptr) {
        ReleaseLater();
        return;
    }
    GuardedVoid(L"Kestrune::SDK::Ql468::~Ql468", [&] { Release(); });
}

void Ql468::Release() {
    tuner_ = nullptr;
    device_.reset();
    audio_.reset();
    control_.reset();
    info_ = Kestrune::DeviceInfo();
}

void Ql468::ReleaseLater() noexcept {
    const wchar_t* method = L"Kestrune::SDK::Ql468::~Ql468";
    const std::shared_ptr<Lifeline> life = life_;
    struct Parts {
        std::unique_ptr<Network::INetManager> control;
        std::unique_ptr<Network::INetManager> audio;
        std::unique_ptr<IDevice> device;
    };
    Parts* parts = nullptr;
    try {
        {
            // Under the lock a Start reads the device under: a Start under way keeps its device until
            // it has returned.
            std::lock_guard<std::mutex> lock(life->mutex);
            life->alive.store(false, std::memory_order_release);
            tuner_ = nullptr;
            parts = new Parts{std::move(control_), std::move(audio_), std::move(device_)};
        }
        LogLine(method, Format(L"called from inside %s, on the library's audio thread: no host callback of this "
                               L"object runs any more, and the connection is closed on another thread once the "
                               L"callback and any Start under way have returned",
                               t_hostCallback));
        std::thread([parts, life] {
            try {
                {
                    // A Start still running on the host's thread uses the device to its end.
                    std::unique_lock<std::mutex> lock(life->mutex);
                    life->startEnded.wait(lock, [&] { return life->startsUnderWay == 0; });
                }
                // The device goes first: its audio stops once the callback's socket is free again.
                parts->device.reset();
                parts->audio.reset();
                parts->control.reset();
            } catch (...) {
                LogException(L"Kestrune::SDK::Ql468::~Ql468");
            }
            delete parts;
        }).detach();
    } catch (...) {
        // No thread for the release: the device and its managers are left as they are (their threads
        // run on, the device keeps streaming until the process ends), which the process survives.
        std::lock_guard<std::mutex> lock(life->mutex);
        if (parts != nullptr) {
            (void)parts->device.release();
            (void)parts->audio.release();
            (void)parts->control.release();
        } else {
            (void)device_.release();
            (void)audio_.release();
            (void)control_.release();
        }
        LogLine(method,
                L"called from inside a host callback and no thread could be started to close the "
                L"connection: the device and its threads are left running");
    }
}

IDevice* Ql468::Live() const {
    if (!device_ || device_->GetState() == DeviceStateDisconnected) return nullptr;
    return device_.get();
}

bool Ql468::Init(const DeviceInitSettings& settings) {
    const wchar_t* method = L"Kestrune::SDK::Ql468::Init";
    if (RefusedInCallback(method)) return false;
    return Guarded(method, false, [&] { return InitImpl(settings); });
}

bool Ql468::InitImpl(const DeviceInitSettings& settings) {
    const wchar_t* method = L"Kestrune::SDK::Ql468::Init";
    Release();
    control_.reset(Network::CreateNetManager(L"KestruneQl468Device control", true, 0));
    audio_.reset(Network::CreateNetManager(L"KestruneQl468Device audio", true, 0));
    if (!control_ || !audio_) {
        LogLine(method, L"failed: the socket service managers could not be made");
        return false;
    }
    const SdkSeam::DeviceFactory factory = SdkSeam::g_deviceFactory;
    device_.reset(factory != nullptr ? factory(DeviceTypeQl468, *control_, *audio_)
                                     : IDevice::CreateDevice(DeviceTypeQl468, *control_, *audio_));
    if (!device_) {
        LogLine(method, L"failed: the device object could not be made");
        return false;
    }
    tuner_ = device_->GetIDeviceQl468();
    if (tuner_ == nullptr) {
        LogLine(method, L"failed: the device object has no Ql468 tuner interface");
        return false;
    }
    Kestrune::DeviceInitSettings internal;
    std::wstring cause;
    if (!ToInternalInitSettings(settings, internal, cause)) {
        LogLine(method, L"failed: Cannot init: " + cause);
        return false;
    }
    ErrInfo err = device_->Init(internal);
    if (!err.IsOk()) {
        LogLine(method, Format(L"failed for device %s:%u (host_ip \"%s\", host_port %u): %s",
                               SettingTextForLog(internal.device_ip).c_str(),
                               static_cast<unsigned>(internal.device_port), SettingTextForLog(internal.host_ip).c_str(),
                               static_cast<unsigned>(internal.host_port), CauseOf(err).c_str()));
        return false;
    }
    info_ = RecordOf(*device_);
    return true;
}

void Ql468::Close() {
    const wchar_t* method = L"Kestrune::SDK::Ql468::Close";
    if (RefusedInCallback(method)) return;
    GuardedVoid(method, [&] {
        if (device_) device_->Close();
    });
}

bool Ql468::Start(const DeviceStartSettings& settings) {
    const wchar_t* method = L"Kestrune::SDK::Ql468::Start";
    if (RefusedInCallback(method)) return false;
    return Guarded(method, false, [&] { return StartImpl(settings); });
}

bool Ql468::StartImpl(const DeviceStartSettings& settings) {
    const wchar_t* method = L"Kestrune::SDK::Ql468::Start";
    // The first callbacks may come before the device's Start has returned, and one of them may delete
    // this object: from here on only `start` and locals are used.
    const StartUnderWay start(life_, device_);
    IDevice* const device = start.Device();
    if (device == nullptr) {
        LogLine(method, L"Cannot start: device not connected (Init first)");
        return false;
    }
    // A ring without slots cannot hold a packet, a read position as far behind as the ring is long
    // never reaches one, and a ring beyond the bound would take memory out of all proportion: refuse
    // them before anything is built.
    if (settings.rtp_buf_size == 0 || settings.rtp_buf_size > kMaxRtpBufSize) {
        LogLine(method, Format(L"Cannot start: rtp_buf_size %u is outside 1 to %u packets", settings.rtp_buf_size,
                               kMaxRtpBufSize));
        return false;
    }
    if (settings.rtp_buf_delay > kMaxRtpBufDelay || settings.rtp_buf_delay >= settings.rtp_buf_size) {
        LogLine(method, Format(L"Cannot start: rtp_buf_delay %u must be smaller than rtp_buf_size (%u) and at most %u",
                               settings.rtp_buf_delay, settings.rtp_buf_size, kMaxRtpBufDelay));
        return false;
    }

    // The forwarders own copies of the host's callbacks and share one gate: a later Start (refused
    // while audio runs) or the release of this object never touches what the audio thread calls.
    auto gate = std::make_shared<CallbackGate>();
    gate->life = start.Life();
    Kestrune::DeviceStartSettings internal;
    internal.rtp_port = settings.rtp_port;
    internal.rtp_buf_size = settings.rtp_buf_size;
    internal.rtp_buf_delay = settings.rtp_buf_delay;
    if (settings.recv_buffers_callback) {
        internal.recv_buffers_callback = [gate, callback = settings.recv_buffers_callback](std::vector<float*>& recv,
                                                                                           uint64_t frames) {
            CallHost(*gate, L"recv_buffers_callback", [&] { callback(recv, frames); });
        };
    }
    internal.alloc_play_buffers = false;
    internal.audio_callback = [gate, callback = settings.audio_callback](
                                  const std::vector<float*>& recv, std::vector<float*>& /*play*/, uint64_t frames) {
        if (callback) CallHost(*gate, L"audio_callback", [&] { callback(recv, frames); });
    };
    ErrInfo err = device->Start(internal);
    if (!err.IsOk()) {
        LogLine(method, L"failed: " + CauseOf(err));
        return false;
    }
    return true;
}

void Ql468::Stop() {
    const wchar_t* method = L"Kestrune::SDK::Ql468::Stop";
    if (RefusedInCallback(method)) return;
    GuardedVoid(method, [&] {
        if (device_) device_->Stop();
    });
}

DeviceState Ql468::GetState() {
    return Guarded(L"Kestrune::SDK::Ql468::GetState", Disconnected, [&] {
        if (!device_) return Disconnected;
        return static_cast<DeviceState>(DeviceStateMap.GetValue(static_cast<uint32_t>(device_->GetState())));
    });
}

std::string Ql468::GetUnitId() {
    return Guarded(L"Kestrune::SDK::Ql468::GetUnitId", std::string(), [&] {
        IDevice* device = Live();
        return device != nullptr ? WideToUtf8(RecordOf(*device).unit_id) : std::string();
    });
}

DeviceInfo Ql468::GetDeviceInfo() {
    return Guarded(L"Kestrune::SDK::Ql468::GetDeviceInfo", DeviceInfo(), [&] {
        IDevice* device = Live();
        return device != nullptr ? ToSdkDeviceInfo(RecordOf(*device)) : DeviceInfo();
    });
}

uint32_t Ql468::GetRecChansCount() {
    return Guarded(L"Kestrune::SDK::Ql468::GetRecChansCount", 0u, [&] {
        IDevice* device = Live();
        return device != nullptr ? device->GetRecChansCount() : 0u;
    });
}

// The block size is the device object's, and the object stays from the first Init (whether it connected
// or not) until the next Init or the end: a host may size its buffers before the connection stands, and
// after Close. Only an object that never had an Init answers 0.
uint32_t Ql468::GetPacketSmplSize() {
    return Guarded(L"Kestrune::SDK::Ql468::GetPacketSmplSize", 0u,
                   [&] { return device_ != nullptr ? device_->GetPacketSmplSize() : 0u; });
}

uint32_t Ql468::GetSampleFreq() {
    return Guarded(L"Kestrune::SDK::Ql468::GetSampleFreq", 0u, [&] {
        IDevice* device = Live();
        return device != nullptr ? device->GetSampleFreq() : 0u;
    });
}

bool Ql468::TunerArray(const void* array, const wchar_t* method, uint32_t& count) {
    IDevice* device = Live();
    if (tuner_ == nullptr || device == nullptr) {
        LogLine(method, L"refused: device not connected");
        return false;
    }
    count = device->GetRecChansCount();
    if (count > 0 && array == nullptr) {
        LogLine(method, L"refused: null array for the tuner values");
        return false;
    }
    return true;
}

// The tuner calls go through buffers of the device's largest channel count, and only the device's
// current count is copied to or from the host's array: the host sized it from GetRecChansCount().

bool Ql468::GetFmFreq(uint32_t* freqs, bool refresh) {
    const wchar_t* method = L"Kestrune::SDK::Ql468::GetFmFreq";
    if (refresh && RefusedInCallback(method)) return false;
    return Guarded(method, false, [&] {
        uint32_t n = 0;
        if (!TunerArray(freqs, method, n)) return false;
        std::vector<uint32_t> tmp(std::max(n, kMaxDeviceChannels));
        if (!tuner_->GetFmFreq(tmp.data(), refresh)) return false;
        std::copy_n(tmp.begin(), n, freqs);
        return true;
    });
}

bool Ql468::SetFmFreq(const uint32_t* freqs) {
    const wchar_t* method = L"Kestrune::SDK::Ql468::SetFmFreq";
    if (RefusedInCallback(method)) return false;
    return Guarded(method, false, [&] {
        uint32_t n = 0;
        if (!TunerArray(freqs, method, n)) return false;
        std::vector<uint32_t> tmp(std::max(n, kMaxDeviceChannels));
        std::copy_n(freqs, n, tmp.begin());
        return tuner_->SetFmFreq(tmp.data());
    });
}

bool Ql468::GetFmQuality(Ql468TunerQualityValues* values, bool refresh) {
    const wchar_t* method = L"Kestrune::SDK::Ql468::GetFmQuality";
    if (refresh && RefusedInCallback(method)) return false;
    return Guarded(method, false, [&] {
        uint32_t n = 0;
        if (!TunerArray(values, method, n)) return false;
        std::vector<TunerQualityValues> tmp(std::max(n, kMaxDeviceChannels));
        if (!tuner_->GetFmQuality(tmp.data(), refresh)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            values[i].rssi = tmp[i].rssi;
            values[i].snr = tmp[i].snr;
            values[i].multipath = tmp[i].multipath;
            values[i].pilot = tmp[i].pilot;
            values[i].valid = tmp[i].valid;
        }
        return true;
    });
}

bool Ql468::GetRdsData(Ql468TunerRdsDataValues* values, bool refresh) {
    const wchar_t* method = L"Kestrune::SDK::Ql468::GetRdsData";
    if (refresh && RefusedInCallback(method)) return false;
    return Guarded(method, false, [&] {
        uint32_t n = 0;
        if (!TunerArray(values, method, n)) return false;
        std::vector<TunerRdsDataValues> tmp(std::max(n, kMaxDeviceChannels));
        if (!tuner_->GetRdsData(tmp.data(), refresh)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            values[i].psrv = tmp[i].psrv;
            values[i].text = tmp[i].text;
            values[i].time = tmp[i].time;
        }
        return true;
    });
}

IQl468* CreateQl468() {
    return Guarded(L"Kestrune::SDK::CreateQl468", static_cast<IQl468*>(nullptr),
                   [] { return static_cast<IQl468*>(new Ql468()); });
}

namespace {

bool FindImpl(const std::string& host_ip, unsigned host_port, const std::string& broadcast_ip, unsigned broadcast_port,
              std::vector<DeviceInfoEx>& found) {
    const wchar_t* method = L"Kestrune::SDK::FindActiveDevices";
    Network::InitWinSock();
    // Ports are taken modulo 65536. An address that cannot be used means the search cannot run:
    // report that rather than an empty list.
    const uint16_t hostPort = static_cast<uint16_t>(host_port);
    const uint16_t broadcastPort = static_cast<uint16_t>(broadcast_port);
    Network::SockAddr local;
    Network::SockAddr broadcast;
    std::wstring hostText;
    std::wstring broadcastText;
    std::wstring cause;
    if (!AddressSettingToWide(L"host_ip", host_ip, hostText, cause) ||
        !AddressSettingToWide(L"broadcast_ip", broadcast_ip, broadcastText, cause) ||
        !AddressFromSetting(L"host_ip", hostText, hostPort, AddressUse::DiscoveryHost, local, cause) ||
        !AddressFromSetting(L"broadcast_ip", broadcastText, broadcastPort, AddressUse::DiscoveryTarget, broadcast,
                            cause)) {
        LogLine(method, L"failed: " + cause);
        return false;
    }

    std::vector<Kestrune::DeviceInfoEx> answers;
    ErrInfo err = IDevice::FindActiveDevices(local, broadcast, answers);
    if (!err.IsOk()) {
        LogLine(method, Format(L"failed from host %s to %s: %s", local.ToString().c_str(), broadcast.ToString().c_str(),
                               CauseOf(err).c_str()));
        return false;
    }
    found.reserve(answers.size());
    for (const auto& a : answers) found.push_back(ToSdkDeviceInfoEx(a));
    return true;
}

}  // namespace

bool FindActiveDevices(const std::string& host_ip, unsigned host_port, const std::string& broadcast_ip,
                       unsigned broadcast_port, std::vector<DeviceInfoEx>& found) {
    const wchar_t* method = L"Kestrune::SDK::FindActiveDevices";
    found.clear();
    if (RefusedInCallback(method)) return false;
    const bool ok =
        Guarded(method, false, [&] { return FindImpl(host_ip, host_port, broadcast_ip, broadcast_port, found); });
    if (!ok) found.clear();
    return ok;
}

}  // namespace SDK
}  // namespace Kestrune
