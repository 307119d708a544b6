// Kestrune::DeviceBase, the common part of every device model: the reliable control connection to one
// device, the "dev_info" and "state" requests every connection begins with, sending with an
// acknowledgement wait, waiting for replies, the dispatch of received messages and the audio side.
// The models (DeviceQl468, ...) derive from it; the exported API reaches it through IDevice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audiodevs/IKestruneDevice.h"
#include "log/ErrorState.h"
#include "msg/IJsonUdpManager.h"
#include "msg/JsonMsgAsioDriver.h"
#include "platform/WakeSignal.h"
#include "rtp/IRtpManager.h"
#include "rtp/ISync.h"

class IDebugLog;

namespace Kestrune {

// The largest channel counts accepted from a device's "dev_info", in each direction.
inline constexpr uint32_t kMaxDeviceChannels = 64;

// Receive ports the device layer chooses itself when the start settings leave rtp_port 0: every
// receive port lies in the dynamic port range, far above the privileged ports, and a layout whose
// ports turn out taken is replaced by another, at most kRtpPortAttempts layouts in all.
inline constexpr uint32_t kDynamicPortFirst = 49152;
inline constexpr uint32_t kFirstUnprivilegedPort = 1024;
inline constexpr uint32_t kRtpPortAttempts = 16;

// text without control characters (U+0000 to U+001F, U+007F to U+009F), for logging what a device sent.
std::wstring TextForLog(const std::wstring& text);

class DeviceBase : public Network::IJsonUdpReceiver, public IDevice, public Network::ISyncTarget {
public:
    // How long a request waits for its acknowledgement, and then for its reply.
    static constexpr uint32_t kDefaultTimeOutMs = 2000;

    DeviceBase(Network::INetManager& control, Network::INetManager& audio);
    // Closes without calling into the derived part, which is gone by now: each model closes in its own
    // destructor, so that its OnDisconnected runs while it still exists.
    ~DeviceBase() override;
    DeviceBase(const DeviceBase&) = delete;
    DeviceBase& operator=(const DeviceBase&) = delete;

    // IJsonUdpReceiver: the connection's events, on its worker thread.
    void OnSent(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg) override;
    void OnReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                    const Network::SockAddr& from) override;
    void OnError(Network::IJsonUdpManager* manager, ErrInfo err) override;

    // IDevice (GetDeviceType and GetPacketSmplSize come from each model)
    ErrInfo Init(const DeviceInitSettings& settings) override;
    void Close() override;
    ErrInfo Start(const DeviceStartSettings& settings) override;
    void Stop() override;
    DeviceState GetState() override { return State.load(); }
    const DeviceInfo& GetDeviceInfo() const override { return Info; }
    DeviceInfo& GetDeviceInfo() override { return Info; }
    // A copy of the device record taken under the response lock, for readers on other threads than
    // the connection's (the record may be rewritten by a later "dev_info" or "state").
    DeviceInfo GetDeviceInfoCopy();
    uint32_t GetRecChansCount() override;
    uint32_t GetPlayChansCount() override;
    uint32_t GetSampleFreq() override;

    // ISyncTarget: one audio block per tick, on the audio service thread.
    void OnSync(Network::ISyncSource* source, int64_t syncPos, uint32_t syncFreq) override;

    // The acknowledgement and reply waits (kDefaultTimeOutMs each unless set); for tests that need
    // short time-outs. Call while Disconnected.
    void SetTimeOuts(uint32_t ackMs, uint32_t responseMs);

    // Chooses the RTP base port when Start is given rtp_port 0, from the receive channel count. Unset,
    // the device picks a base at random whose receive ports all lie in the dynamic range. For tests
    // that steer the choice; a base with a receive port below kFirstUnprivilegedPort or above 65535
    // counts as a layout that cannot open.
    // Call while not RtpActive.
    using RtpBaseChooser = std::function<uint16_t(uint32_t inputs)>;
    void SetRtpBaseChooser(RtpBaseChooser chooser);

    // The one way in which the device and its models send to the device: through the connection to
    // its default destination, then, when waitAck is set, wait for the acknowledgement.
    ErrInfo SendMessageToDevice(std::shared_ptr<Network::JsonMsg> msg, bool waitAck);
    // Sends unacknowledged to any address.
    ErrInfo SendMessage(std::shared_ptr<Network::JsonMsg> msg, const Network::SockAddr& addr);

    virtual ErrInfo RequestDevInfo(bool waitAck);
    ErrInfo RequestState(bool waitAck);
    ErrInfo RequestInputs(bool waitAck);

protected:
    // The model's work after a successful Init, and its reset after Close.
    virtual void OnConnected() = 0;
    virtual void OnDisconnected() = 0;

    // Handlers of the messages every model receives; the models may extend them.
    virtual void OnMsgDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from);
    virtual void OnMsgState(const Network::JsonMsgState& msg, const Network::SockAddr& from);
    virtual void OnMsgInputs(const Network::JsonMsgInputs& msg, const Network::SockAddr& from);
    virtual void OnMsgGetTime(const Network::JsonMsgGetTime& msg, const Network::SockAddr& from);

    // Leaves the connection: the default destination is cleared, the connection stopped and released;
    // the device record and the init settings return to their defaults.
    void Disconnect();

    // Under the response lock: true at once when predicate holds, else waits up to the reply time-out,
    // re-testing at every wake-up; the predicate's last value.
    bool WaitForResponse(const std::function<bool()>& predicate);

    // The request-and-reply pattern of the models: notes the id of the last reply of its kind (storedId,
    // written under the response lock), sends request with the acknowledgement wait, then, when
    // waitResponse is set, waits until storedId changes (sleeping through the acknowledgement, with the
    // same limits). err names the calling method; on a missing reply it gets "Device response timeout
    // expired for expected \"<replyName>\"".
    ErrInfo RequestAndWait(ErrInfo& err, std::shared_ptr<Network::JsonMsg> request, const uint32_t& storedId,
                           const wchar_t* replyName, bool waitResponse);

    // The audio side's helpers.
    void StopAudio();
    ErrInfo SendMsgSetInputs(const Network::RtpManagerInfo& info);
    ErrInfo SendMsgSetInputsOff();
    void AllocAudioBuffers();
    void FreeAudioBuffers();

    std::shared_ptr<IDebugLog> Log;
    // Writes a line about a message the device sent, of a kind that the device can cause as often as
    // it likes: the first line of a run as it stands, the rest of the run summed up in the state lines
    // of `kind` (with `detail`, or the line itself when that is empty), so that a device that floods
    // wrong messages leaves the log's budget to the host's own failures.
    void WriteDeviceLine(ThrottledEventLog& kind, const std::wstring& line,
                         const std::wstring& detail = std::wstring());
    // A model's own kinds of device line, which PollDeviceLineKinds polls with the base's: added by the
    // model's constructor. A model whose kinds these are closes the connection in its destructor.
    void AddDeviceLineKind(ThrottledEventLog& kind) { ModelLineKinds.push_back(&kind); }
    // Ends the runs of every kind that have gone quiet, and those of the audio (stream gaps, sync
    // losses), which no packet ends while the audio is silent; each received message and each pass of
    // the connection's worker (at least every IdleWaitMs) calls it. Not virtual: the worker calls it
    // until the base's destructor has stopped the connection.
    void PollDeviceLineKinds();

    // Acknowledgements: the last acknowledged id and the recent ones, so that a wait does not miss its
    // acknowledgement when another one arrived right after it.
    std::mutex AckMutex;
    plat::ChangeSignal AckSignal;
    struct AckRecord {
        uint32_t id;
        std::chrono::steady_clock::time_point at;  // when the worker took the acknowledgement
    };
    uint32_t LastAckedId = 0;
    std::deque<AckRecord> RecentAcks;
    // Under AckMutex: whether id was acknowledged lately, and when (into at, unless null).
    bool FindAck(uint32_t id, std::chrono::steady_clock::time_point* at) const;
    // Waits until id is acknowledged, at most until deadline; "Message response time has expired"
    // (named as SendMessageToDevice's) when it is not.
    ErrInfo WaitAck(uint32_t id, std::chrono::steady_clock::time_point deadline,
                    std::chrono::steady_clock::time_point* at);

    // Replies: guards the device record, the reported inputs and every reply value of the models.
    std::mutex ResponseMutex;
    plat::ChangeSignal ResponseSignal;

    Network::INetManager& ControlManager;
    Network::INetManager& AudioManager;
    std::shared_ptr<Network::IJsonUdpConnect> Connection;   // empty while Disconnected
    std::unique_ptr<Network::IRtpAudioManager> RtpManager;  // present while RtpActive and during Start
    // Guards the setting and the release of RtpManager against PollDeviceLineKinds, which the
    // connection's worker calls; the audio thread needs no lock (Stop ends its ticks first).
    std::mutex RtpManagerPollMutex;
    std::atomic<DeviceState> State{DeviceStateDisconnected};
    // Set by the first "dev_info" that comes during an Init (the answer to its request); cleared when
    // an Init begins.
    std::atomic<bool> InitRecordTaken{false};

    // Audio buffers: two entries per RTP channel, one block each.
    std::vector<float*> RecvBuffers;
    std::vector<float*> PlayBuffers;
    bool HasAudioCallback = false;
    bool HasRecvBuffersCallback = false;
    bool CallerPlayBuffers = false;

    DeviceInitSettings InitSettings;
    DeviceStartSettings StartSettings;
    DeviceInfo Info;
    std::vector<Network::SockAddr> ReportedInputs;  // the last "inputs" list
    // The receive channels this object told the device to stream to (with a valid address) since Start:
    // only these are switched off again, so that a Start that failed before it told the device
    // anything leaves another host's streams of the same device running.
    std::vector<bool> InputsSwitchedOn;

private:
    // Close's work without the virtual calls; notifyModel adds the model's OnDisconnected.
    void CloseConnection(bool notifyModel);

    // A base for rtp_port 0 (see SetRtpBaseChooser).
    uint16_t ChooseRtpBase(uint32_t inputs);

    // A line that a "dev_info" leaves, with the kind it belongs to.
    struct DevInfoLine {
        ThrottledEventLog* kind;
        std::wstring text;
    };
    // Takes a "dev_info" into the record, with the lines it has to say.
    void TakeDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from,
                     std::vector<DevInfoLine>& lines);

    // The kinds of line a "dev_info" leaves, but for the first record that an Init takes, whose lines
    // are always written.
    ThrottledEventLog DevInfoLines{L"Device: \"dev_info\" not asked for"};
    ThrottledEventLog DevInfoTypeLines{L"Device: \"dev_info\" of another device type"};
    ThrottledEventLog DevInfoRefusedLines{L"Device: \"dev_info\" with too many channels"};
    ThrottledEventLog DevInfoCountsLines{L"Device: \"dev_info\" with other channel counts"};
    std::vector<ThrottledEventLog*> ModelLineKinds;

    uint32_t AckTimeOutMs = kDefaultTimeOutMs;
    uint32_t ResponseTimeOutMs = kDefaultTimeOutMs;
    RtpBaseChooser BaseChooser;
    uint64_t PortPickState = 0;  // the state of the random choice of RTP ports
};

}  // namespace Kestrune
