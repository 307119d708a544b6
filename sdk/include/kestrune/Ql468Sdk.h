// The public interface of the Ql468 SDK (libsdk-kestrune-468.so, debug flavour libsdk-kestrune-468d.so).
// A host application includes this one header: it finds Ql468 receivers on its network, connects to one,
// reads and sets its tuners and exchanges audio with it through two callbacks.
//
// Notes for host developers
// - Binary compatibility: the interface passes std::string, std::wstring, std::vector and std::function
//   across the library boundary. Build the host with the same compiler family and standard library
//   (libstdc++, C++20, the same _GLIBCXX_USE_CXX11_ABI setting) as the library.
// - Text: identifiers and addresses are UTF-8 std::string. RDS texts are std::wstring; on Linux wchar_t is
//   32 bits, so each element holds one Unicode code point (UTF-32).
// - Arrays: GetFmFreq, SetFmFreq, GetFmQuality and GetRdsData take arrays with one element per tuner, that
//   is GetRecChansCount() elements. Read the count after Init and size the arrays from it. The library
//   copies at most that many elements; a null array is refused (false) while the count is above 0.
// - Callbacks: audio_callback and recv_buffers_callback run on a library thread (the audio service thread,
//   at raised priority), once per audio block, while the host may be calling the API from its own threads.
//   They must return quickly and must not call back into this API (Stop, Close, Init, the destructor, ...).
// - Threads: one host thread at a time calls a given IQl468 object.
// - Security: the control protocol and the audio streams carry no authentication. The library accepts
//   control messages and audio only from the device's IP address, but anyone able to send from that
//   address on the network can act as the device. Use the SDK on trusted networks only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// KESTRUNE_SDK_API marks the exported entry points: the library's build defines SUBM_BUILDING_SDK, a
// host does not (on Windows it then imports them from the DLL).
#if defined(_WIN32)
#if defined(SUBM_BUILDING_SDK)
#define KESTRUNE_SDK_API __declspec(dllexport)
#else
#define KESTRUNE_SDK_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KESTRUNE_SDK_API __attribute__((visibility("default")))
#else
#define KESTRUNE_SDK_API
#endif

namespace Kestrune {
namespace SDK {

// Connection state of a device object.
enum DeviceState : uint32_t {
    Disconnected = 0,  // no connection
    Connected = 1,     // the control connection is up; no audio
    RtpActive = 2      // audio is running
};

// The record a device reports about itself.
struct KESTRUNE_SDK_API DeviceInfo {
    std::string unit_id;            // unit identifier, UTF-8
    uint32_t hardware = 0;          // hardware version
    uint32_t firmware = 0;          // firmware version
    uint32_t software = 0;          // software version
    uint32_t audio_protocol = 0;    // audio protocol version
    uint32_t control_protocol = 0;  // control protocol version
    uint32_t rtp_port = 0;          // the device's first RTP port
    uint32_t inputs = 0;            // RTP channels (tuners) from the device
    uint32_t device_freq = 0;       // sample frequency in Hz

    DeviceInfo();
    DeviceInfo(const DeviceInfo&);
    DeviceInfo(DeviceInfo&&) noexcept;
    ~DeviceInfo();
    DeviceInfo& operator=(const DeviceInfo&);
    DeviceInfo& operator=(DeviceInfo&&) noexcept;
};

// A device found by FindActiveDevices: its record, address and control port.
struct KESTRUNE_SDK_API DeviceInfoEx : DeviceInfo {
    std::string ip;         // the device's IPv4 address as dotted text, without port
    uint16_t port = 15001;  // the device's control port

    DeviceInfoEx();
    DeviceInfoEx(const DeviceInfoEx&);
    DeviceInfoEx(DeviceInfoEx&&) noexcept;
    ~DeviceInfoEx();
    DeviceInfoEx& operator=(const DeviceInfoEx&);
    DeviceInfoEx& operator=(DeviceInfoEx&&) noexcept;
};

// Where to reach the device, and the host's own control address.
struct KESTRUNE_SDK_API DeviceInitSettings {
    std::string device_ip;         // the device's host name or dotted address, UTF-8
    uint16_t device_port = 15001;  // the device's control port
    std::string host_ip;           // the host's own address (control socket and received audio)
    uint16_t host_port = 0;        // the host's control port; 0 lets the system choose

    DeviceInitSettings();
    DeviceInitSettings(const DeviceInitSettings&);
    DeviceInitSettings(DeviceInitSettings&&) noexcept;
    ~DeviceInitSettings();
    DeviceInitSettings& operator=(const DeviceInitSettings&);
    DeviceInitSettings& operator=(DeviceInitSettings&&) noexcept;
};

// Audio start settings and the two host callbacks.
struct KESTRUNE_SDK_API DeviceStartSettings {
    // The host's RTP base port: receive channel i uses rtp_port + 2 + 2*i.
    uint16_t rtp_port = 0;
    // Slots of each receive channel's reorder ring, in packets; must be at least 1.
    uint32_t rtp_buf_size = 20;
    // How many packets the read position stays behind the newest one; must be smaller than rtp_buf_size.
    uint32_t rtp_buf_delay = 10;
    // Receives each block of audio: one float buffer per receive channel, `frames` samples each.
    std::function<void(const std::vector<float*>& recv, uint64_t frames)> audio_callback;
    // Optional: supplies, before each block, the buffers the block is received into (one per channel).
    std::function<void(std::vector<float*>& recv, uint64_t frames)> recv_buffers_callback;

    DeviceStartSettings();
    DeviceStartSettings(const DeviceStartSettings&);
    DeviceStartSettings(DeviceStartSettings&&) noexcept;
    ~DeviceStartSettings();
    DeviceStartSettings& operator=(const DeviceStartSettings&);
    DeviceStartSettings& operator=(DeviceStartSettings&&) noexcept;
};

// Quality values of one tuner.
struct KESTRUNE_SDK_API Ql468TunerQualityValues {
    uint32_t rssi = 0;
    uint32_t snr = 0;
    uint32_t multipath = 0;
    uint32_t pilot = 0;
    uint32_t valid = 0;

    Ql468TunerQualityValues();
    Ql468TunerQualityValues(const Ql468TunerQualityValues&) = default;
    Ql468TunerQualityValues(Ql468TunerQualityValues&&) noexcept = default;
    Ql468TunerQualityValues& operator=(const Ql468TunerQualityValues&);
    Ql468TunerQualityValues& operator=(Ql468TunerQualityValues&&) noexcept;
    void Clear();
};

// RDS data of one tuner.
struct KESTRUNE_SDK_API Ql468TunerRdsDataValues {
    std::wstring psrv;  // programme service name
    std::wstring text;  // radio text
    std::wstring time;  // clock time as the station sends it

    Ql468TunerRdsDataValues();
    Ql468TunerRdsDataValues(const Ql468TunerRdsDataValues&);
    Ql468TunerRdsDataValues(Ql468TunerRdsDataValues&&) noexcept;
    ~Ql468TunerRdsDataValues();
    Ql468TunerRdsDataValues& operator=(const Ql468TunerRdsDataValues&);
    Ql468TunerRdsDataValues& operator=(Ql468TunerRdsDataValues&&) noexcept;
    void Clear();
};

// One Ql468 device. Make it with CreateQl468 and delete it when done (deleting closes the connection).
class KESTRUNE_SDK_API IQl468 {
public:
    IQl468();
    IQl468(const IQl468&);
    virtual ~IQl468();
    IQl468& operator=(const IQl468&);

    // Connects to the device and reads its record and state. Returns false when the device does not answer
    // (each request waits up to 2 s for the acknowledgement and 2 s for the reply) or answers wrongly.
    virtual bool Init(const DeviceInitSettings& settings) = 0;
    // Closes the connection.
    virtual void Close() = 0;
    // Starts the audio exchange; the callbacks then run once per block on a library thread.
    virtual bool Start(const DeviceStartSettings& settings) = 0;
    // Stops the audio exchange; the device stays connected.
    virtual void Stop() = 0;
    virtual DeviceState GetState() = 0;
    virtual std::string GetUnitId() = 0;
    virtual DeviceInfo GetDeviceInfo() = 0;
    // Receive channels (tuners): the element count of every per-tuner array below.
    virtual uint32_t GetRecChansCount() = 0;
    // Frames per audio block.
    virtual uint32_t GetPacketSmplSize() = 0;
    // Sample frequency in Hz.
    virtual uint32_t GetSampleFreq() = 0;
    // FM frequency of every tuner in kHz; refresh asks the device, otherwise the last known values.
    virtual bool GetFmFreq(uint32_t* freqs, bool refresh) = 0;
    // Sets the FM frequency of every tuner in kHz, then reads the frequencies back.
    virtual bool SetFmFreq(const uint32_t* freqs) = 0;
    virtual bool GetFmQuality(Ql468TunerQualityValues* values, bool refresh) = 0;
    virtual bool GetRdsData(Ql468TunerRdsDataValues* values, bool refresh) = 0;
};

// Makes a new, unconnected device object. The caller owns it.
KESTRUNE_SDK_API IQl468* CreateQl468();

// Sends one discovery broadcast from host_ip:host_port (0 lets the system choose the port) to
// broadcast_ip:broadcast_port and collects, for 3 s, the records of the devices that answer, in the order
// they answered. Ports are taken modulo 65536. Returns false when the search could not run (for example
// when the host address cannot be resolved or bound); `found` is emptied first in every case.
KESTRUNE_SDK_API bool FindActiveDevices(const std::string& host_ip, unsigned host_port, const std::string& broadcast_ip,
                                        unsigned broadcast_port, std::vector<DeviceInfoEx>& found);

}  // namespace SDK
}  // namespace Kestrune
