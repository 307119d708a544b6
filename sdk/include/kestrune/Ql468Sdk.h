// The public interface of the Ql468 SDK (libsdk-kestrune-468.so, debug flavour libsdk-kestrune-468d.so; on
// Windows sdk-kestrune-468.dll and sdk-kestrune-468d.dll).
// A host application includes this one header: it finds Ql468 receivers on its network, connects to one,
// reads and sets its tuners and exchanges audio with it through two callbacks.
//
// Notes for host developers
// - Binary compatibility: the interface passes std::string, std::wstring, std::vector and std::function
//   across the library boundary. This header compiles as C++11 or any later standard; the library itself
//   is built as C++20, and libstdc++ lays these types out alike in every standard mode. Build the host
//   against libstdc++ with the same _GLIBCXX_USE_CXX11_ABI setting as the library (1, the default since
//   GCC 5): on Linux g++, or clang with libstdc++, and at run time a libstdc++ at least as new as the one
//   the library was built with (GCC 11's, GLIBCXX_3.4.29); on Windows mingw-w64 g++ (libstdc++ on the
//   msvcrt C runtime). A host built with MSVC or against libc++ cannot use the libraries.
// - Text: identifiers and addresses are UTF-8 std::string. RDS texts are std::wstring; on Linux wchar_t is
//   32 bits, so each element holds one Unicode code point (UTF-32); on Windows it is 16 bits and the text
//   is UTF-16, a character above U+FFFF taking a surrogate pair.
// - Arrays: GetFmFreq, SetFmFreq, GetFmQuality and GetRdsData take arrays with one element per tuner, that
//   is GetRecChansCount() elements. Read the count after Init and size the arrays from it. The library
//   copies at most that many elements; a null array is refused (false) while the count is above 0.
// - Units: FM frequencies are in kHz (100500 is 100.5 MHz); sample frequencies in Hz; audio samples are
//   floats. The quality values are handed over as the device reports them (see Ql468TunerQualityValues).
// - Settings: DeviceInitSettings needs device_ip and host_ip (the host's own IPv4 address, on the network
//   that reaches the device). An address is an exact dotted address, four decimal numbers from 0 to 255
//   without leading zeros ("192.168.1.20"), or a host name that the system resolves. Init refuses at once,
//   with a log line naming the setting and the reason, an empty text, text that is not UTF-8 or holds a
//   NUL, a blank or another control character, text that ends in a label starting with a digit without
//   being an exact dotted address ("127.1", "0x7f.1", "017.0.0.1": never looked up), and an address that
//   cannot carry the stream (0.0.0.0/8, 255.255.255.255, multicast).
// - Callbacks: audio_callback and recv_buffers_callback run on a library thread (the audio service thread,
//   at raised priority), once per audio block, while the host may be calling the API from its own threads;
//   the first calls may come before Start has returned. They must return quickly, must not block and
//   should not call into this API. Called from inside either callback (on any IQl468 object), these are
//   refused: Init, Start, Stop and Close, and every call that would wait for a device: FindActiveDevices,
//   SetFmFreq, and GetFmFreq, GetFmQuality and GetRdsData with refresh true. Nothing happens, false
//   where the call returns a result, and one log line names the refused call; call them from a host
//   thread instead. The getters without refresh (the last known values) and the other getters work
//   there. Deleting an IQl468 object from inside a callback cannot be refused: the object is gone when
//   delete returns and no further callback of it starts, but its connection is closed by a thread of the
//   library once the running callback has returned and, when the delete came before Start had returned,
//   once Start has returned (the device is then told to stop streaming). A host that deletes the object
//   in a callback must not touch it after its own call of Start returns. An exception thrown by a
//   callback is caught and logged (the first of each Start); it does not reach the library's thread.
// - Errors: no exception leaves the functions of IQl468, CreateQl468 or FindActiveDevices (the records'
//   copies may throw std::bad_alloc, as std::string does). Every false from Init, Start, SetFmFreq,
//   FindActiveDevices and the tuner getters leaves one line in the library's log that names its cause;
//   the getters of an unconnected object return 0 or empty results without a line (GetPacketSmplSize
//   gives 192 once Init was called, see there).
// - Threads: one host thread at a time calls a given IQl468 object. Different objects may be used from
//   different host threads at the same time, and FindActiveDevices may run on several threads at once,
//   also while objects are connected: they share only the library's process-wide services, such as its
//   log, which any thread may use. Two searches cannot both bind the same host_port (give 0 to let the
//   system choose), and two objects on one device take its audio stream from each other (see Start).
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

// The largest rtp_buf_size Start accepts: 2048 packets of 192 frames, about 8 s of audio at 48000 Hz
// (8.9 s at 44100 Hz). Each slot of each receive channel's ring holds one packet.
constexpr uint32_t kMaxRtpBufSize = 2048;
// The largest rtp_buf_delay Start accepts; it must also be smaller than rtp_buf_size.
constexpr uint32_t kMaxRtpBufDelay = kMaxRtpBufSize - 1;
// The largest FM frequency SetFmFreq sends, in kHz: the device protocol carries frequencies as 32-bit
// signed numbers. The device decides which frequencies it tunes.
constexpr uint32_t kMaxFmFreqKhz = 2147483647;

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

// A device found by FindActiveDevices: its record, address and control port. The search reads only the
// record each device answers with, not its state, so device_freq is always 0 here; a connected device's
// record (GetDeviceInfo after Init) has it.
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

// Where to reach the device, and the host's own control address. device_ip and host_ip are required.
struct KESTRUNE_SDK_API DeviceInitSettings {
    std::string device_ip;         // the device's host name or dotted IPv4 address, UTF-8; required
    uint16_t device_port = 15001;  // the device's control port
    // The host's own IPv4 address, required: the control socket is bound to it, and the device is told
    // to stream its audio to it. Use the address of the interface that reaches the device.
    std::string host_ip;
    uint16_t host_port = 0;  // the host's control port; 0 lets the system choose

    DeviceInitSettings();
    DeviceInitSettings(const DeviceInitSettings&);
    DeviceInitSettings(DeviceInitSettings&&) noexcept;
    ~DeviceInitSettings();
    DeviceInitSettings& operator=(const DeviceInitSettings&);
    DeviceInitSettings& operator=(DeviceInitSettings&&) noexcept;
};

// Audio start settings and the two host callbacks.
struct KESTRUNE_SDK_API DeviceStartSettings {
    // The host's RTP base port: receive channel i uses rtp_port + 2 + 2*i. 0 (the default) lets the
    // library choose: it picks a base whose receive ports are all free and lie in the dynamic port range
    // (49152 to 65535), so a host without privileges can start audio, and tells the device those ports.
    // A host that sets a base must make sure every port is free and, on Linux, at least 1024 unless the
    // process may bind privileged ports.
    uint16_t rtp_port = 0;
    // Slots of each receive channel's reorder ring, in packets (one packet = one block per tuner):
    // 1 to kMaxRtpBufSize.
    uint32_t rtp_buf_size = 20;
    // How many packets the read position stays behind the newest one, which is the audio's delay in
    // blocks and the room for packets that arrive late or out of order: smaller than rtp_buf_size and
    // at most kMaxRtpBufDelay. Start refuses other values (false and a log line).
    uint32_t rtp_buf_delay = 10;
    // Buffer layout of both callbacks: every tuner's RTP stream carries two audio channels, so `recv`
    // holds 2 * GetRecChansCount() entries: recv[2*i] is the left channel of tuner i and recv[2*i + 1]
    // its right channel, the first and second channel of the tuner's stream (a device with 4 tuners
    // gives 8 entries). Each entry points to `frames` floats (GetPacketSmplSize(), 192), one audio
    // block; a block lasts frames / GetSampleFreq() seconds. Samples are full scale at -1.0 and 1.0: a
    // 16-bit stream's value v gives v / 32767 and a 24-bit stream's v / 8388607 (approximately, in single
    // precision), so the most negative integer reads slightly below -1.0 (-1.00003 and -1.0000001).
    //
    // Receives each block of audio. The buffers belong to the library (or, with recv_buffers_callback,
    // to the host) and are valid only during the call: copy what is needed. Before the first blocks
    // arrive, and for a block that was lost, the samples are 0.
    std::function<void(const std::vector<float*>& recv, uint64_t frames)> audio_callback;
    // Optional: called before each block, with every entry of `recv` null; the host sets the entries it
    // wants the block received into (each pointing to `frames` floats, valid until audio_callback of the
    // same block has returned). An entry left null receives nothing. The library clears the entries
    // again after the block. Without this callback the library provides the buffers itself.
    std::function<void(std::vector<float*>& recv, uint64_t frames)> recv_buffers_callback;

    DeviceStartSettings();
    DeviceStartSettings(const DeviceStartSettings&);
    DeviceStartSettings(DeviceStartSettings&&) noexcept;
    ~DeviceStartSettings();
    DeviceStartSettings& operator=(const DeviceStartSettings&);
    DeviceStartSettings& operator=(DeviceStartSettings&&) noexcept;
};

// Quality values of one tuner, on the device's own scales: the library passes on what the device reports
// without scaling or checking it (each arrives as a signed 32-bit number and is handed over as its bit
// pattern). The names say which reading each is; the device's documentation gives their units.
struct KESTRUNE_SDK_API Ql468TunerQualityValues {
    uint32_t rssi = 0;       // received signal strength
    uint32_t snr = 0;        // signal-to-noise ratio
    uint32_t multipath = 0;  // multipath reception
    uint32_t pilot = 0;      // stereo pilot
    uint32_t valid = 0;      // the device's validity flag for the values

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

    // Connects to the device and reads its record and state. Returns false at once for settings that
    // cannot work (empty or unusable device_ip or host_ip), and when the device does not answer (each
    // request waits up to 2 s for the acknowledgement and 2 s for the reply) or answers wrongly.
    virtual bool Init(const DeviceInitSettings& settings) = 0;
    // Closes the connection (stopping the audio first). Afterwards the object answers as before Init.
    virtual void Close() = 0;
    // Starts the audio exchange; the callbacks then run once per block on a library thread. Returns false
    // when not connected, when audio already runs, for ring settings outside their bounds, and when a
    // receive port cannot be bound. The device streams to one host at a time: a Start of another object
    // or host on the same device takes the stream, and this object's callbacks then stop coming while
    // GetState still says RtpActive; nothing is logged on either side. Watch the callbacks: Stop and
    // Start again takes the stream back (from the other host). A Stop of either host stops the device's
    // streaming to both.
    virtual bool Start(const DeviceStartSettings& settings) = 0;
    // Stops the audio exchange; the device stays connected. No callback runs once it has returned.
    virtual void Stop() = 0;
    virtual DeviceState GetState() = 0;
    virtual std::string GetUnitId() = 0;
    virtual DeviceInfo GetDeviceInfo() = 0;
    // Receive channels (tuners): the element count of every per-tuner array below.
    virtual uint32_t GetRecChansCount() = 0;
    // Frames per audio block: 192 once Init was called, whether it succeeded or not, and after Close, so
    // buffers can be sized before the connection stands; 0 before the first Init.
    virtual uint32_t GetPacketSmplSize() = 0;
    // Sample frequency in Hz.
    virtual uint32_t GetSampleFreq() = 0;
    // The tuner calls return false while the object is not connected (before Init, after Close or a
    // failed Init). refresh asks the device (up to 2 s for each of acknowledgement and reply),
    // otherwise they return the last known values. Inside a callback, SetFmFreq and the getters with
    // refresh are refused (false, one log line); the getters without refresh work there.
    // FM frequency of every tuner in kHz.
    virtual bool GetFmFreq(uint32_t* freqs, bool refresh) = 0;
    // Sets the FM frequency of every tuner in kHz, then reads the frequencies back. A value above
    // kMaxFmFreqKhz is refused (false, nothing is sent).
    virtual bool SetFmFreq(const uint32_t* freqs) = 0;
    virtual bool GetFmQuality(Ql468TunerQualityValues* values, bool refresh) = 0;
    virtual bool GetRdsData(Ql468TunerRdsDataValues* values, bool refresh) = 0;
};

// Makes a new, unconnected device object, or returns null when it cannot be made. The caller owns it.
KESTRUNE_SDK_API IQl468* CreateQl468();

// Sends one discovery broadcast from host_ip:host_port (0 lets the system choose the port) to
// broadcast_ip:broadcast_port and collects, for 3 s, the records of the devices that answer, in the order
// they answered. Ports are taken modulo 65536. The addresses follow the rules of DeviceInitSettings,
// except that host_ip may be 0.0.0.0 and broadcast_ip a broadcast or multicast address. Returns false at
// once, with a log line, when the search cannot run (an empty or unusable address, a host address that
// cannot be bound); `found` is emptied first in every case. Called from inside a callback it is refused
// at once (false, one log line), since it would hold the audio thread for 3 s.
KESTRUNE_SDK_API bool FindActiveDevices(const std::string& host_ip, unsigned host_port, const std::string& broadcast_ip,
                                        unsigned broadcast_port, std::vector<DeviceInfoEx>& found);

}  // namespace SDK
}  // namespace Kestrune
