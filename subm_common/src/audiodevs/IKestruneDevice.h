// The device layer's interface: Kestrune::IDevice with its factory and discovery entry point, the device
// type and state codes with their name tables, the device records and settings, and the model interfaces
// (IDeviceQl196, IDeviceQl468 with its tuner records, IDeviceQl4). Used by the exported API and by the
// device models.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ErrInfo.h"
#include "net/SockAddr.h"

namespace Network {
class INetManager;
struct JsonMsg;
}  // namespace Network

namespace Kestrune {

// The largest FM frequency, in kHz, that the control protocol carries: its "freq" values are 32-bit
// signed numbers.
inline constexpr uint32_t kMaxFmFreqKhz = 2147483647;

// What an address setting is used for.
enum class AddressUse {
    // An end of a device connection: the device's address, or the host's own address, which the
    // control socket is bound to and which the device is told to stream its audio to.
    Connection,
    // The host's own address for a discovery, which its socket is bound to and the devices answer to;
    // the wildcard 0.0.0.0 serves, letting the system choose the interface.
    DiscoveryHost,
    // Where a discovery is sent: a device's address, a broadcast address or a multicast group.
    DiscoveryTarget,
};

// The address that the address setting `name` names, with the port. An exact dotted IPv4 address (four
// decimal numbers 0 to 255 without leading zeros) is taken as it is and never looked up; any other text
// is a host name that the system resolves. A text with a NUL, a blank or another control character names
// nothing, and so does one that ends in a label starting with a digit without being an exact dotted
// address: a resolver would read it as a number in a legacy form ("127.1", "0x7f.1", "017.0.0.1").
// An address that cannot serve the use is refused too, whether written or resolved from a name: for a
// connection, one that cannot carry the stream (0.0.0.0/8, 255.255.255.255, multicast); for a
// discovery's host, one that a search cannot be sent from (0.0.0.0/8 other than 0.0.0.0 itself,
// 255.255.255.255, multicast); for a discovery's target, one that a search cannot be sent to
// (0.0.0.0/8). False, with `out` unset, when the text names no usable address; `cause` then names the
// setting and says why, as in: host_ip "0x7f.1" is not an exact dotted IPv4 address ...
bool AddressFromSetting(const wchar_t* name, const std::wstring& text, uint16_t port, AddressUse use,
                        Network::SockAddr& out, std::wstring& cause);

// A setting's text for a log line, control characters written as \xNN so that a NUL or a line break
// inside it shows.
std::wstring SettingTextForLog(const std::wstring& text);

// The model of a device; its names are also the "unit_type" texts of "dev_info".
enum DeviceType : uint32_t {
    DeviceTypeQl196 = 0,  // "QL196"
    DeviceTypeQl468 = 1,  // "QL468"
    DeviceTypeQl4 = 2,    // "QL4"
};

// The connection state of a device object.
enum DeviceState : uint32_t {
    DeviceStateDisconnected = 0,  // "Disconnected": no connection
    DeviceStateConnected = 1,     // "Connected": control connection up, no audio
    DeviceStateRtpActive = 2,     // "RtpActive": control connection up, RTP audio running
};

// An enumeration's names and the way back. Immutable after construction, so readable from any thread.
template <typename E>
class EnumNameMap {
public:
    explicit EnumNameMap(const std::map<E, std::wstring>& names) : Forward(names) { BuildReverse(); }

    // The value's name, or the empty default name when the value is not in the table.
    const std::wstring& ToName(E value) const {
        auto it = Forward.find(value);
        return it != Forward.end() ? it->second : DefaultName;
    }

    // The value of the name (exact, case-sensitive), or defaultValue for a name not in the table; with
    // throwIfMissing set a missing name throws the bool value false instead.
    E FromName(const std::wstring& name, E defaultValue, bool throwIfMissing) const {
        auto it = Reverse.find(name);
        if (it != Reverse.end()) return it->second;
        if (throwIfMissing) throw false;
        return defaultValue;
    }

private:
    // Walks the forward map in ascending order of value; for a name given twice the lowest value wins.
    void BuildReverse() {
        for (const auto& [value, name] : Forward) Reverse.emplace(name, value);
    }

    std::map<E, std::wstring> Forward;
    std::map<std::wstring, E> Reverse;
    std::wstring DefaultName;
};

// The two tables. They are made when the library is loaded and never destroyed, so a thread still
// running at process exit can read them.
extern const EnumNameMap<DeviceType>& g_DeviceTypeNames;
extern const EnumNameMap<DeviceState>& g_DeviceStateNames;

const std::wstring& DeviceTypeToString(DeviceType type);
// A name outside the table gives 0 (Ql196).
DeviceType DeviceTypeFromString(const std::wstring& name);
const std::wstring& DeviceStateToString(DeviceState state);
DeviceState DeviceStateFromString(const std::wstring& name);

// The record of a connected device, filled from its "dev_info" and "state" messages.
struct DeviceInfo {
    std::wstring unit_id;           // "unit_id" of "dev_info"
    uint32_t hardware = 0;          // hardware version
    uint32_t firmware = 0;          // firmware version
    uint32_t software = 0;          // software version
    uint32_t audio_protocol = 0;    // audio protocol version; below 2 selects the older RTP payload types
    uint32_t control_protocol = 0;  // control protocol version
    uint32_t rtp_port = 0;          // the device's first RTP port; play channel i goes to rtp_port + 2i
    uint32_t inputs = 0;            // RTP channels from the device to the host
    uint32_t outputs = 0;           // RTP channels from the host to the device
    uint32_t device_freq = 0;       // sample frequency in Hz, from "state"
};

// A device found by discovery: its record and the address its "dev_info" came from.
struct DeviceInfoEx : DeviceInfo {
    Network::SockAddr addr;
};

// How to reach a device.
struct DeviceInitSettings {
    std::wstring device_ip;        // host name or dotted IPv4 address of the device
    uint16_t device_port = 15001;  // the device's control port
    std::wstring host_ip;          // local address of the control socket; also where the device streams to
    uint16_t host_port = 0;        // local control port; 0 lets the system choose
    // Called on the connection's worker thread with every message received from the device.
    std::function<void(const std::shared_ptr<Network::JsonMsg>&)> msg_callback;
};

// How to run the audio exchange.
struct DeviceStartSettings {
    // The host's RTP base port; receive channel i is on rtp_port + 2 + 2i. 0: Start chooses a base whose
    // receive ports are all free and in the dynamic range (DeviceBase::Start).
    uint16_t rtp_port = 0;
    uint32_t rtp_buf_size = 20;   // slots of each receive channel's reorder ring
    uint32_t rtp_buf_delay = 10;  // packets the read position stays behind the newest one
    // Once per audio block, after the received audio is in recv.
    std::function<void(const std::vector<float*>& recv, std::vector<float*>& play, uint64_t frames)> audio_callback;
    // Once per audio block, before the receive, to supply the receive buffers.
    std::function<void(std::vector<float*>& recv, uint64_t frames)> recv_buffers_callback;
    bool alloc_play_buffers = true;  // true: the device allocates the play buffers itself
};

// One tuner's reception quality.
struct TunerQualityValues {
    uint32_t rssi = 0;
    uint32_t snr = 0;
    uint32_t multipath = 0;
    uint32_t pilot = 0;
    uint32_t valid = 0;
};

// One tuner's RDS texts.
struct TunerRdsDataValues {
    std::wstring psrv;  // programme service name
    std::wstring text;  // radio text
    std::wstring time;
};

// The input, gain, sample frequency and bypass of a Ql196. Codes: select 0 analog, 1 digital (AES);
// gain 1 for -10 dBu, 0 for +4 dBu; bypass as DeviceQl196::BypassState (0 not reported, 1 asked,
// 2 off, 3 on). refresh first reads the values from the device; a null output is refused with false.
class IDeviceQl196 {
public:
    virtual ~IDeviceQl196() = default;
    // Sets the device's sample frequency in Hz, then reads the state back.
    virtual bool SetDeviceFreq(uint32_t freq) = 0;
    virtual bool GetInputState(uint32_t* select, uint32_t* gain, uint32_t* freq, bool refresh) = 0;
    // Selects the input and its gain, then reads the state back.
    virtual bool SetInput(uint32_t select, uint32_t gain) = 0;
    virtual bool GetBypass(uint32_t* bypassState, bool refresh) = 0;
    // Switches the bypass, then reads it back; refused by devices of control protocol 2 or more.
    virtual bool SetBypass(bool on) = 0;
};

// The tuners of a Ql468. Every array holds one element per tuner (IDevice::GetRecChansCount); a null
// array is refused with false.
class IDeviceQl468 {
public:
    virtual ~IDeviceQl468() = default;
    // Frequencies in kHz; refresh first reads them from the device.
    virtual bool GetFmFreq(uint32_t* freqs, bool refresh) = 0;
    // Sets the frequencies in kHz, then reads back what the device reports.
    virtual bool SetFmFreq(const uint32_t* freqs) = 0;
    virtual bool GetFmQuality(TunerQualityValues* values, bool refresh) = 0;
    virtual bool GetRdsData(TunerRdsDataValues* values, bool refresh) = 0;
};

// The Ql4 model has no operations of its own.
class IDeviceQl4 {
public:
    virtual ~IDeviceQl4() = default;
};

// One device, reached over its control connection and its RTP channels.
class IDevice {
public:
    virtual ~IDevice() {}
    // Connects to the device and reads its record and state.
    virtual ErrInfo Init(const DeviceInitSettings& settings) = 0;
    // Leaves every connection and returns to Disconnected.
    virtual void Close() = 0;
    // Starts and stops the RTP audio exchange.
    virtual ErrInfo Start(const DeviceStartSettings& settings) = 0;
    virtual void Stop() = 0;
    virtual DeviceType GetDeviceType() = 0;
    virtual DeviceState GetState() = 0;
    virtual const DeviceInfo& GetDeviceInfo() const = 0;
    virtual DeviceInfo& GetDeviceInfo() = 0;
    // RTP channels from the device to the host, and from the host to the device.
    virtual uint32_t GetRecChansCount() = 0;
    virtual uint32_t GetPlayChansCount() = 0;
    // Audio frames per block (one RTP packet per channel per block).
    virtual uint32_t GetPacketSmplSize() = 0;
    // Sample frequency in Hz.
    virtual uint32_t GetSampleFreq() = 0;
    // The model interfaces: each model returns its own, the others null.
    virtual IDeviceQl196* GetIDeviceQl196() { return nullptr; }
    virtual IDeviceQl468* GetIDeviceQl468() { return nullptr; }
    virtual IDeviceQl4* GetIDeviceQl4() { return nullptr; }

    // A new device object of the model, or null for an unknown code. The caller owns it; both managers
    // must outlive it (control carries its control connection, audio its RTP sockets).
    static IDevice* CreateDevice(DeviceType type, Network::INetManager& control, Network::INetManager& audio);
    // One broadcast discovery from localAddr to broadcastAddr; found receives every answer.
    static ErrInfo FindActiveDevices(const Network::SockAddr& localAddr, const Network::SockAddr& broadcastAddr,
                                     std::vector<DeviceInfoEx>& found);
};

}  // namespace Kestrune
