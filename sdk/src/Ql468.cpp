// The exported API's implementation: Kestrune::SDK::Ql468 (the one IQl468), CreateQl468, FindActiveDevices,
// the state map and the conversions between the exported records and the device layer's records.
// A host application reaches the device layer only through what this file exports.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "Ql468Seam.h"
#include "audiodevs/IKestruneDevice.h"
#include "audiodevs/KestruneDeviceBase.h"
#include "core/ErrInfo.h"
#include "core/StrUtils.h"
#include "core/TwoWayMap.h"
#include "kestrune/Ql468Sdk.h"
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

Kestrune::DeviceInitSettings ToInternalInitSettings(const DeviceInitSettings& s) {
    Kestrune::DeviceInitSettings out;
    out.device_ip = Utf8ToWide(s.device_ip);
    out.device_port = s.device_port;
    out.host_ip = Utf8ToWide(s.host_ip);
    out.host_port = s.host_port;
    return out;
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

namespace {

// Logs a refused call: the record is dropped unchecked, so it writes itself to the debug log.
void Refuse(ErrInfo err, const wchar_t* text) {
    err.SetErrStr(text);
}

// A copy of the device's record taken under the lock its connection thread writes it under.
Kestrune::DeviceInfo RecordOf(IDevice& device) {
    if (auto* base = dynamic_cast<DeviceBase*>(&device)) return base->GetDeviceInfoCopy();
    return device.GetDeviceInfo();
}

}  // namespace

// The one implementation of IQl468. It owns its device and the device's two socket service managers
// and releases them, device first, at the next Init and at destruction. It has no lock of its own:
// one host thread at a time drives it.
class Ql468 final : public IQl468 {
public:
    Ql468() = default;
    ~Ql468() override { Release(); }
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
    using AudioCallback = std::function<void(const std::vector<float*>&, uint64_t)>;

    // Destroys the device (which closes it) and then the audio and the control manager, and forgets
    // everything taken from that device, so that nothing points into a released object.
    void Release();
    // The tuner count for a caller's per-tuner array, or false (logged) when the array cannot be used.
    bool TunerArray(const void* array, const char* method, uint32_t& count);

    std::unique_ptr<Network::INetManager> control_;
    std::unique_ptr<Network::INetManager> audio_;
    std::unique_ptr<IDevice> device_;
    IDeviceQl468* tuner_ = nullptr;
    Kestrune::DeviceInfo info_;
    AudioCallback audioCallback_;
};

void Ql468::Release() {
    tuner_ = nullptr;
    device_.reset();
    audio_.reset();
    control_.reset();
    info_ = Kestrune::DeviceInfo();
    audioCallback_ = nullptr;
}

bool Ql468::Init(const DeviceInitSettings& settings) {
    Release();
    control_.reset(Network::CreateNetManager(L"KestruneQl468Device control", true, 0));
    audio_.reset(Network::CreateNetManager(L"KestruneQl468Device audio", true, 0));
    if (!control_ || !audio_) return false;
    const SdkSeam::DeviceFactory factory = SdkSeam::g_deviceFactory;
    device_.reset(factory != nullptr ? factory(DeviceTypeQl468, *control_, *audio_)
                                     : IDevice::CreateDevice(DeviceTypeQl468, *control_, *audio_));
    if (!device_) return false;
    tuner_ = device_->GetIDeviceQl468();
    if (tuner_ == nullptr) return false;
    // A failed record is dropped unchecked here and so writes itself to the log.
    const ErrInfo err = device_->Init(ToInternalInitSettings(settings));
    if (!err.IsOk()) return false;
    info_ = RecordOf(*device_);
    return true;
}

void Ql468::Close() {
    if (device_) device_->Close();
}

bool Ql468::Start(const DeviceStartSettings& settings) {
    if (!device_) return false;
    // A ring without slots cannot hold a packet, and a read position as far behind as the ring is long
    // never reaches one: refuse both before anything is built.
    if (settings.rtp_buf_size == 0 || settings.rtp_buf_delay >= settings.rtp_buf_size) {
        Refuse(ERRINFO("Kestrune::SDK::Ql468::Start"),
               L"Cannot start: rtp_buf_size must be at least 1 and rtp_buf_delay smaller than rtp_buf_size");
        return false;
    }
    audioCallback_ = settings.audio_callback;

    Kestrune::DeviceStartSettings internal;
    internal.rtp_port = settings.rtp_port;
    internal.rtp_buf_size = settings.rtp_buf_size;
    internal.rtp_buf_delay = settings.rtp_buf_delay;
    internal.recv_buffers_callback = settings.recv_buffers_callback;
    internal.alloc_play_buffers = false;
    // The forwarder owns its own copy of the host's callback: a later Start (refused while audio runs)
    // or a release of this object's copy never touches what the audio thread is calling.
    internal.audio_callback = [callback = settings.audio_callback](const std::vector<float*>& recv,
                                                                   std::vector<float*>& /*play*/, uint64_t frames) {
        if (callback) callback(recv, frames);
    };
    const ErrInfo err = device_->Start(internal);
    return err.IsOk();
}

void Ql468::Stop() {
    if (device_) device_->Stop();
}

DeviceState Ql468::GetState() {
    if (!device_) return Disconnected;
    return static_cast<DeviceState>(DeviceStateMap.GetValue(static_cast<uint32_t>(device_->GetState())));
}

std::string Ql468::GetUnitId() {
    if (!device_) return {};
    return WideToUtf8(RecordOf(*device_).unit_id);
}

DeviceInfo Ql468::GetDeviceInfo() {
    if (!device_) return {};
    return ToSdkDeviceInfo(RecordOf(*device_));
}

uint32_t Ql468::GetRecChansCount() {
    return device_ ? device_->GetRecChansCount() : 0;
}

uint32_t Ql468::GetPacketSmplSize() {
    return device_ ? device_->GetPacketSmplSize() : 0;
}

uint32_t Ql468::GetSampleFreq() {
    return device_ ? device_->GetSampleFreq() : 0;
}

bool Ql468::TunerArray(const void* array, const char* method, uint32_t& count) {
    if (tuner_ == nullptr) return false;
    count = device_->GetRecChansCount();
    if (count > 0 && array == nullptr) {
        Refuse(ErrInfo(method, __FILE__, __LINE__), L"Null array for the tuner values");
        return false;
    }
    return true;
}

// The tuner calls go through buffers of the device's largest channel count, and only the device's
// current count is copied to or from the host's array: the host sized it from GetRecChansCount().

bool Ql468::GetFmFreq(uint32_t* freqs, bool refresh) {
    uint32_t n = 0;
    if (!TunerArray(freqs, "Kestrune::SDK::Ql468::GetFmFreq", n)) return false;
    std::vector<uint32_t> tmp(std::max(n, kMaxDeviceChannels));
    if (!tuner_->GetFmFreq(tmp.data(), refresh)) return false;
    std::copy_n(tmp.begin(), n, freqs);
    return true;
}

bool Ql468::SetFmFreq(const uint32_t* freqs) {
    uint32_t n = 0;
    if (!TunerArray(freqs, "Kestrune::SDK::Ql468::SetFmFreq", n)) return false;
    std::vector<uint32_t> tmp(std::max(n, kMaxDeviceChannels));
    std::copy_n(freqs, n, tmp.begin());
    return tuner_->SetFmFreq(tmp.data());
}

bool Ql468::GetFmQuality(Ql468TunerQualityValues* values, bool refresh) {
    uint32_t n = 0;
    if (!TunerArray(values, "Kestrune::SDK::Ql468::GetFmQuality", n)) return false;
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
}

bool Ql468::GetRdsData(Ql468TunerRdsDataValues* values, bool refresh) {
    uint32_t n = 0;
    if (!TunerArray(values, "Kestrune::SDK::Ql468::GetRdsData", n)) return false;
    std::vector<TunerRdsDataValues> tmp(std::max(n, kMaxDeviceChannels));
    if (!tuner_->GetRdsData(tmp.data(), refresh)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        values[i].psrv = tmp[i].psrv;
        values[i].text = tmp[i].text;
        values[i].time = tmp[i].time;
    }
    return true;
}

IQl468* CreateQl468() {
    return new Ql468();
}

bool FindActiveDevices(const std::string& host_ip, unsigned host_port, const std::string& broadcast_ip,
                       unsigned broadcast_port, std::vector<DeviceInfoEx>& found) {
    found.clear();
    Network::InitWinSock();
    // Ports are taken modulo 65536. An address that does not resolve means the search cannot run:
    // report that rather than an empty list.
    Network::SockAddr local;
    Network::SockAddr broadcast;
    if (!local.Set(Utf8ToWide(host_ip), static_cast<uint16_t>(host_port))) return false;
    if (!broadcast.Set(Utf8ToWide(broadcast_ip), static_cast<uint16_t>(broadcast_port))) return false;

    std::vector<Kestrune::DeviceInfoEx> answers;
    const ErrInfo err = IDevice::FindActiveDevices(local, broadcast, answers);
    if (!err.IsOk()) return false;
    found.reserve(answers.size());
    for (const auto& a : answers) found.push_back(ToSdkDeviceInfoEx(a));
    return true;
}

}  // namespace SDK
}  // namespace Kestrune
