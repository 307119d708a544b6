// The device base: connection set-up and tear-down, sending with acknowledgement waits, reply waits,
// the dispatch and handlers of "dev_info", "state", "inputs" and "get_time", and the audio side.
// Every log line here is written at level 0.
#include "audiodevs/KestruneDeviceBase.h"

#include <algorithm>
#include <chrono>

#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "msg/JsonUdpConnect.h"

namespace Kestrune {
namespace {

// Acknowledged ids remembered for the waiters; far more than can be outstanding at once.
constexpr size_t kRecentAckedIds = 256;

constexpr wchar_t kNotConnected[] = L"Device is not connected";
constexpr wchar_t kResponseExpired[] = L"Message response time has expired";

bool IsControlChar(wchar_t c) {
    // wchar_t is signed on some systems and unsigned on others: compare the code unit's value.
    const uint32_t u = static_cast<uint32_t>(c);
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

}  // namespace

std::wstring TextForLog(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text)
        if (!IsControlChar(c)) out.push_back(c);
    return out;
}

DeviceBase::DeviceBase(Network::INetManager& control, Network::INetManager& audio)
    : ControlManager(control), AudioManager(audio) {
    Log = EnvironmentLog();
    // Two hosts starting at the same moment should not try the same ports: the time and the object's
    // address make the choices of each object differ.
    PortPickState = os::GetPerfCounter() ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
}

DeviceBase::~DeviceBase() {
    CloseConnection(false);
}

void DeviceBase::SetTimeOuts(uint32_t ackMs, uint32_t responseMs) {
    AckTimeOutMs = ackMs;
    ResponseTimeOutMs = responseMs;
}

void DeviceBase::SetRtpBaseChooser(RtpBaseChooser chooser) {
    BaseChooser = std::move(chooser);
}

uint32_t DeviceBase::GetRecChansCount() {
    std::lock_guard<std::mutex> lock(ResponseMutex);
    return Info.inputs;
}

uint32_t DeviceBase::GetPlayChansCount() {
    std::lock_guard<std::mutex> lock(ResponseMutex);
    return Info.outputs;
}

uint32_t DeviceBase::GetSampleFreq() {
    std::lock_guard<std::mutex> lock(ResponseMutex);
    return Info.device_freq;
}

// ---------------------------------------------------------------------------------------------------
// Connection

ErrInfo DeviceBase::Init(const DeviceInitSettings& settings) {
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::Init"));
    if (State != DeviceStateDisconnected) return err.SetErrStr(L"Can not init object, device already connected");
    // Addresses that cannot work are refused at once rather than after the acknowledgement wait. The
    // host's own address is required: the control socket is bound to it, and the device is told to
    // stream its audio there.
    Network::SockAddr deviceAddr;
    Network::SockAddr localAddr;
    std::wstring cause;
    if (!AddressFromSetting(L"device_ip", settings.device_ip, settings.device_port, AddressUse::Connection, deviceAddr,
                            cause))
        return err.SetErrStr(L"Cannot init: " + cause);
    if (settings.host_ip.empty())
        return err.SetErrStr(L"Cannot init: host_ip is empty; the host's own IPv4 address is required");
    if (!AddressFromSetting(L"host_ip", settings.host_ip, settings.host_port, AddressUse::Connection, localAddr, cause))
        return err.SetErrStr(L"Cannot init: " + cause);
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        Info = DeviceInfo();
    }
    InitRecordTaken = false;

    Connection = Network::JsonUdpConnect::Create(ComponentInfo(L"KestruneDevice.JsonUdpConnect"), ControlManager);
    if (!Connection) return err.SetErrStr(L"Can not create objects");
    InitSettings = settings;

    Network::JsonUdpConnectInfo info;
    info.Receiver = this;
    info.Poll = [this] { PollDeviceLineKinds(); };
    info.MsgFactory = &Network::g_AsioDriverJsonMsgFactory;
    info.DefaultSendAddr = deviceAddr;
    info.LocalAddr = localAddr;

    auto fail = [this](ErrInfo& failure) -> ErrInfo {
        Disconnect();
        return failure;
    };

    ErrInfo step = Connection->Init(info);
    if (!step.IsOk()) return fail(step);
    step = Connection->Start();
    if (!step.IsOk()) return fail(step);

    step = RequestDevInfo(true);
    if (!step.IsOk()) return fail(step);
    if (!WaitForResponse([this] { return !Info.unit_id.empty(); })) return fail(err.SetErrStr(kResponseExpired));

    step = RequestState(true);
    if (!step.IsOk()) return fail(step);
    if (!WaitForResponse([this] { return Info.device_freq != 0; })) return fail(err.SetErrStr(kResponseExpired));

    State = DeviceStateConnected;
    OnConnected();

    DeviceInfo record;
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        record = Info;
    }
    const std::wstring dest = Connection->GetDefaultSendAddr().ToString();
    const std::wstring unitId = TextForLog(record.unit_id);
    LogWrite(Log, 0,
             Format(L"Device connected: %s type=%s id=%s; rec.chans=%d play.chans=%d", dest.c_str(),
                    DeviceTypeToString(GetDeviceType()).c_str(), unitId.c_str(), record.inputs, record.outputs));
    return err;
}

void DeviceBase::Close() {
    if (State == DeviceStateDisconnected && !RtpManager) return;
    Stop();
    CloseConnection(true);
}

void DeviceBase::CloseConnection(bool notifyModel) {
    // The audio is stopped whenever an audio manager exists, whatever the state says: during Start the
    // manager ticks (and calls the host) before the state becomes RtpActive.
    if (RtpManager || State == DeviceStateRtpActive) {
        StopAudio();
        if (State == DeviceStateRtpActive) State = DeviceStateConnected;
    }
    if (State == DeviceStateDisconnected) return;
    Disconnect();
    State = DeviceStateDisconnected;
    if (notifyModel) OnDisconnected();
}

void DeviceBase::Disconnect() {
    if (Connection) {
        ErrInfo err = Connection->SetDefaultSendAddr(Network::SockAddr());
        err.SetChecked();
        // Joins the worker thread: no handler runs any more once this returns.
        Connection->Stop();
        Connection.reset();
    }
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        Info = DeviceInfo();
    }
    InitSettings = DeviceInitSettings();
}

// ---------------------------------------------------------------------------------------------------
// Sending and waiting

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `done` (tested under `mutex`) holds, at most until `deadline`; the worker changes what
// it tests under the same mutex and announces the change on `signal` after releasing it.
template <typename Predicate>
bool WaitUntil(plat::ChangeSignal& signal, std::mutex& mutex, Clock::time_point deadline, const Predicate& done) {
    for (;;) {
        const uint32_t ticket = signal.Ticket();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (done()) return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        signal.Wait(ticket, static_cast<uint32_t>(left.count()));
    }
}

}  // namespace

bool DeviceBase::FindAck(uint32_t id, std::chrono::steady_clock::time_point* at) const {
    for (const AckRecord& ack : RecentAcks) {
        if (ack.id != id) continue;
        if (at != nullptr) *at = ack.at;
        return true;
    }
    return false;
}

ErrInfo DeviceBase::WaitAck(uint32_t id, std::chrono::steady_clock::time_point deadline,
                            std::chrono::steady_clock::time_point* at) {
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::SendMessageToDevice"));
    if (!WaitUntil(AckSignal, AckMutex, deadline, [this, id, at] { return FindAck(id, at); }))
        err.SetErrStr(kResponseExpired);
    return err;
}

ErrInfo DeviceBase::SendMessageToDevice(std::shared_ptr<Network::JsonMsg> msg, bool waitAck) {
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::SendMessageToDevice"));
    std::shared_ptr<Network::IJsonUdpConnect> connection = Connection;
    if (!connection) return err.SetErrStr(kNotConnected);
    if (!msg) return err.SetErrStr(L"Bad message");
    const uint32_t id = msg->msg_id;
    const Clock::time_point sent = Clock::now();
    ErrInfo sendErr = connection->Send(msg, Network::SockAddr());
    if (!sendErr.IsOk()) return sendErr;
    if (!waitAck) return err;
    return WaitAck(id, sent + std::chrono::milliseconds(AckTimeOutMs), nullptr);
}

ErrInfo DeviceBase::SendMessage(std::shared_ptr<Network::JsonMsg> msg, const Network::SockAddr& addr) {
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::SendMessage"));
    std::shared_ptr<Network::IJsonUdpConnect> connection = Connection;
    if (!connection) return err.SetErrStr(kNotConnected);
    return connection->SendDirect(msg, addr);
}

bool DeviceBase::WaitForResponse(const std::function<bool()>& predicate) {
    return WaitUntil(ResponseSignal, ResponseMutex, Clock::now() + std::chrono::milliseconds(ResponseTimeOutMs),
                     predicate);
}

ErrInfo DeviceBase::RequestAndWait(ErrInfo& err, std::shared_ptr<Network::JsonMsg> request, const uint32_t& storedId,
                                   const wchar_t* replyName, bool waitResponse) {
    if (!waitResponse) return SendMessageToDevice(std::move(request), true);
    uint32_t lastReceivedId = 0;
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        lastReceivedId = storedId;
    }
    if (!request) return SendMessageToDevice(std::move(request), true);
    const uint32_t id = request->msg_id;
    const Clock::time_point sent = Clock::now();
    ErrInfo sendErr = SendMessageToDevice(std::move(request), false);
    if (!sendErr.IsOk()) return sendErr;

    // The same limits as an acknowledgement wait followed by a reply wait (the acknowledgement within
    // AckTimeOutMs of the send, the reply within ResponseTimeOutMs of the acknowledgement), but the
    // thread sleeps through the acknowledgement: the reply follows it, so one wake serves both.
    const auto replied = [&storedId, lastReceivedId] { return storedId != lastReceivedId; };
    const Clock::time_point ackDeadline = sent + std::chrono::milliseconds(AckTimeOutMs);
    const Clock::time_point firstLook = std::min(ackDeadline, sent + std::chrono::milliseconds(ResponseTimeOutMs));
    const bool early = WaitUntil(ResponseSignal, ResponseMutex, firstLook, replied);
    Clock::time_point ackedAt;
    ErrInfo ackErr = WaitAck(id, ackDeadline, &ackedAt);
    if (!ackErr.IsOk()) return ackErr;
    if (early) return err;
    if (!WaitUntil(ResponseSignal, ResponseMutex, ackedAt + std::chrono::milliseconds(ResponseTimeOutMs), replied))
        return err.SetErrStr(Format(L"Device response timeout expired for expected \"%s\"", replyName));
    return err;
}

ErrInfo DeviceBase::RequestDevInfo(bool waitAck) {
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetDevInfo>(), waitAck);
}

ErrInfo DeviceBase::RequestState(bool waitAck) {
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetState>(), waitAck);
}

ErrInfo DeviceBase::RequestInputs(bool waitAck) {
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetInputs>(), waitAck);
}

// ---------------------------------------------------------------------------------------------------
// Events of the connection (worker thread)

void DeviceBase::OnSent(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg) {
    (void)manager;
    if (!msg) return;
    {
        std::lock_guard<std::mutex> lock(AckMutex);
        LastAckedId = msg->msg_id;
        RecentAcks.push_back(AckRecord{msg->msg_id, std::chrono::steady_clock::now()});
        if (RecentAcks.size() > kRecentAckedIds) RecentAcks.pop_front();
    }
    AckSignal.Announce();
}

void DeviceBase::OnReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                            const Network::SockAddr& from) {
    (void)manager;
    if (!msg) return;
    PollDeviceLineKinds();
    const Network::JsonMsg* m = msg.get();
    if (const auto* devInfo = dynamic_cast<const Network::JsonMsgDevInfo*>(m))
        OnMsgDevInfo(*devInfo, from);
    else if (const auto* state = dynamic_cast<const Network::JsonMsgState*>(m))
        OnMsgState(*state, from);
    else if (const auto* inputs = dynamic_cast<const Network::JsonMsgInputs*>(m))
        OnMsgInputs(*inputs, from);
    else if (const auto* getTime = dynamic_cast<const Network::JsonMsgGetTime*>(m))
        OnMsgGetTime(*getTime, from);

    // The handlers above stored the reply under ResponseMutex; a waiter that tested before that
    // holds an older ticket and returns at once.
    ResponseSignal.Announce();

    if (InitSettings.msg_callback) InitSettings.msg_callback(msg);
}

void DeviceBase::OnError(Network::IJsonUdpManager* manager, ErrInfo err) {
    (void)manager;
    (void)err;  // dropped unchecked: the record writes itself to the log
}

void DeviceBase::OnMsgDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from) {
    std::vector<DevInfoLine> lines;
    TakeDevInfo(msg, from, lines);
    // The record that answers an Init's request (the first one during the Init) is always told; any
    // other, during the Init as well as after it, is something the device can send as often as it
    // likes.
    const bool initsOwn = State.load() == DeviceStateDisconnected && !InitRecordTaken.exchange(true);
    for (const DevInfoLine& line : lines) {
        if (initsOwn)
            LogWrite(Log, 0, line.text);
        else
            WriteDeviceLine(*line.kind, line.text);
    }
}

void DeviceBase::TakeDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from,
                             std::vector<DevInfoLine>& lines) {
    const std::wstring unitId = TextForLog(msg.unit_id);
    const std::wstring unitType = TextForLog(msg.unit_type);
    const std::wstring fromText = from.ToString();
    lines.push_back({&DevInfoLines, Format(L"Unit %s : \"dev_info\" from %s type=%s id=%s; rec.chans=%d play.chans=%d",
                                           unitId.c_str(), fromText.c_str(), unitType.c_str(), unitId.c_str(),
                                           msg.inputs, msg.outputs)});

    const DeviceType type = GetDeviceType();
    if (DeviceTypeFromString(msg.unit_type) != type) {
        lines.push_back({&DevInfoTypeLines, Format(L"Unexpected device type: '%s' instead of '%s'", unitType.c_str(),
                                                   DeviceTypeToString(type).c_str())});
        return;
    }
    // The counts size the tuner lists, the caller's arrays and the audio buffers.
    if (msg.inputs > kMaxDeviceChannels || msg.outputs > kMaxDeviceChannels) {
        lines.push_back(
            {&DevInfoRefusedLines,
             Format(L"Unit %s : \"dev_info\" refused: rec.chans=%u play.chans=%u, at most %u are supported",
                    unitId.c_str(), msg.inputs, msg.outputs, kMaxDeviceChannels)});
        return;
    }

    bool countsKept = false;
    uint32_t keptInputs = 0;
    uint32_t keptOutputs = 0;
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        // Once the record is read, the channel counts stay as they are for the whole connection.
        const bool fixed = !Info.unit_id.empty();
        countsKept = fixed && (msg.inputs != Info.inputs || msg.outputs != Info.outputs);
        Info.unit_id = msg.unit_id;
        Info.hardware = msg.hardware;
        Info.firmware = msg.firmware;
        Info.software = msg.software;
        Info.audio_protocol = msg.audio_protocol;
        Info.control_protocol = msg.control_protocol;
        Info.rtp_port = msg.rtp_port;
        if (!fixed) {
            Info.inputs = msg.inputs;
            Info.outputs = msg.outputs;
        }
        keptInputs = Info.inputs;
        keptOutputs = Info.outputs;
    }
    if (countsKept) {
        lines.push_back(
            {&DevInfoCountsLines,
             Format(L"Unit %s : \"dev_info\" with other channel counts ignored; rec.chans=%u play.chans=%u kept",
                    unitId.c_str(), keptInputs, keptOutputs)});
    }
}

void DeviceBase::WriteDeviceLine(ThrottledEventLog& kind, const std::wstring& line, const std::wstring& detail) {
    kind.AddAfterOwnFirst([&] { LogWrite(Log, 0, line); }, [&] { return detail.empty() ? line : detail; });
}

void DeviceBase::PollDeviceLineKinds() {
    DevInfoLines.Poll();
    DevInfoTypeLines.Poll();
    DevInfoRefusedLines.Poll();
    DevInfoCountsLines.Poll();
    for (ThrottledEventLog* kind : ModelLineKinds) kind->Poll();
    std::lock_guard<std::mutex> lock(RtpManagerPollMutex);
    if (RtpManager) RtpManager->PollLogRuns();
}

void DeviceBase::OnMsgState(const Network::JsonMsgState& msg, const Network::SockAddr& from) {
    (void)from;
    std::lock_guard<std::mutex> lock(ResponseMutex);
    Info.device_freq = msg.device_freq;
}

void DeviceBase::OnMsgInputs(const Network::JsonMsgInputs& msg, const Network::SockAddr& from) {
    (void)from;
    std::lock_guard<std::mutex> lock(ResponseMutex);
    ReportedInputs = msg.inputs;
}

void DeviceBase::OnMsgGetTime(const Network::JsonMsgGetTime& msg, const Network::SockAddr& from) {
    (void)msg;
    (void)from;
    // This runs on the connection's worker thread, which also delivers the acknowledgement: waiting for
    // it here could only time out and would hold back all traffic of the device meanwhile.
    SendMessageToDevice(std::make_shared<Network::JsonMsgCurTime>(), false);
}

// ---------------------------------------------------------------------------------------------------
// Audio

namespace {

constexpr wchar_t kCannotStart[] = L"Cannot start: device not connected";

// The RTP payload type of the play channels: 44100 Hz gives 74 below audio protocol 2 and 101 from 2
// on, 48000 Hz gives 72 and 100; any other rate none (0).
uint8_t PayloadTypeFor(uint32_t sampleFreq, uint32_t audioProtocol) {
    const bool modern = audioProtocol >= 2;
    if (sampleFreq == 44100) return modern ? 101 : 74;
    if (sampleFreq == 48000) return modern ? 100 : 72;
    return 0;
}

// The last port of a run of `count` ports spaced by 2 from `first`, or `first` when count is 0.
uint64_t LastPort(uint64_t first, uint32_t count) {
    return count == 0 ? first : first + 2 * (static_cast<uint64_t>(count) - 1);
}

}  // namespace

DeviceInfo DeviceBase::GetDeviceInfoCopy() {
    std::lock_guard<std::mutex> lock(ResponseMutex);
    return Info;
}

uint16_t DeviceBase::ChooseRtpBase(uint32_t inputs) {
    if (BaseChooser) return BaseChooser(inputs);
    // An even base from kDynamicPortFirst - 2 up to the last one whose receive ports all fit below
    // 65536, so that every receive port is even and inside the dynamic range.
    const uint32_t lowest = kDynamicPortFirst - 2;
    const uint32_t highest = 65535 - 2 * std::max<uint32_t>(inputs, 1);
    const uint32_t choices = (highest - lowest) / 2 + 1;
    // splitmix64: a well-mixed sequence from any seed, enough to spread the choices.
    uint64_t z = (PortPickState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<uint16_t>(lowest + 2 * static_cast<uint32_t>(z % choices));
}

ErrInfo DeviceBase::Start(const DeviceStartSettings& settings) {
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::Start"));
    if (State != DeviceStateConnected) return err.SetErrStr(kCannotStart);

    const DeviceInfo info = GetDeviceInfoCopy();
    const uint8_t payloadType = PayloadTypeFor(info.device_freq, info.audio_protocol);
    if (payloadType == 0) return err.SetErrStr(L"Cannot start: invalid sample frequency");
    // Every port of the layout must exist: a port past 65535 would wrap to a low port of someone else.
    const bool choosePorts = settings.rtp_port == 0 && info.inputs > 0;
    if ((!choosePorts && LastPort(static_cast<uint64_t>(settings.rtp_port) + 2, info.inputs) > 65535) ||
        LastPort(info.rtp_port, info.outputs) > 65535)
        return err.SetErrStr(L"Cannot start: RTP port out of range");

    {
        std::unique_ptr<Network::IRtpAudioManager> made(
            Network::CreateRtpAudioManager(ComponentInfo(L"KestruneDevice.RtpManager"), AudioManager));
        std::lock_guard<std::mutex> lock(RtpManagerPollMutex);
        RtpManager = std::move(made);
    }
    if (!RtpManager) return err.SetErrStr(L"Can not create objects");

    StartSettings = settings;
    HasAudioCallback = static_cast<bool>(settings.audio_callback);
    HasRecvBuffersCallback = static_cast<bool>(settings.recv_buffers_callback);
    CallerPlayBuffers = !settings.alloc_play_buffers;
    InputsSwitchedOn.assign(info.inputs, false);
    RtpManager->AddTarget(static_cast<Network::ISyncTarget*>(this));
    AllocAudioBuffers();

    Network::RtpManagerInfo rtp;
    rtp.SampleFreq = info.device_freq;
    rtp.PacketSmplSize = GetPacketSmplSize();
    rtp.RecvBufSize = settings.rtp_buf_size;
    rtp.RecvBufDelay = settings.rtp_buf_delay;
    for (uint32_t i = 0; i < info.outputs; ++i) {
        Network::RtpSendChanInfo chan;
        chan.SetPayloadType(payloadType);
        chan.Set(InitSettings.device_ip, L"", info.rtp_port + 2 * i);
        rtp.SendChans.push_back(chan);
    }
    // RTP is taken only from the device's own address.
    if (std::shared_ptr<Network::IJsonUdpConnect> connection = Connection)
        rtp.PeerAddr = connection->GetDefaultSendAddr();

    // The receive channels: at the given base, or, for base 0, at bases chosen here until one whose
    // ports are all free is found (another program may hold any port of a layout).
    ErrInfo step(ERRINFO("Kestrune::DeviceBase::Start"));
    for (uint32_t attempt = 1;; ++attempt) {
        const uint32_t base = choosePorts ? ChooseRtpBase(info.inputs) : settings.rtp_port;
        const bool inRange = base + 2 >= kFirstUnprivilegedPort && LastPort(base + 2, info.inputs) <= 65535;
        if (choosePorts && !inRange) {
            step = ErrInfo(ERRINFO("Kestrune::DeviceBase::Start"));
            step.SetErrStr(Format(L"Cannot start: RTP base port %u chosen outside the usable port range", base));
        } else {
            rtp.RecvChans.clear();
            for (uint32_t i = 0; i < info.inputs; ++i) {
                Network::RtpRecvChanInfo chan;
                chan.Set(InitSettings.host_ip, L"", static_cast<uint16_t>(base + 2 + 2 * i));
                rtp.RecvChans.push_back(chan);
            }
            StartSettings.rtp_port = static_cast<uint16_t>(base);
            step = RtpManager->Init(rtp);
        }
        if (step.IsOk() || !choosePorts || attempt >= kRtpPortAttempts) break;
        ErrInfo settingsErr = rtp.IsValid();
        if (!settingsErr.IsOk()) break;  // no layout can help
        LogWrite(Log, 0,
                 Format(L"Receive ports %u to %u cannot be used, trying others:%s", base + 2,
                        static_cast<uint32_t>(LastPort(base + 2, info.inputs)), step.ToShortString().c_str()));
        step.SetChecked();
    }
    if (step.IsOk()) step = SendMsgSetInputs(rtp);
    if (step.IsOk()) step = RtpManager->Start();
    if (!step.IsOk()) {
        StopAudio();
        return step;
    }
    State = DeviceStateRtpActive;
    return err;
}

void DeviceBase::Stop() {
    if (State != DeviceStateRtpActive) return;
    StopAudio();
    State = DeviceStateConnected;
}

void DeviceBase::StopAudio() {
    // Stopping the audio manager closes its sockets, which ends the ticks: nothing touches the buffers
    // or the callbacks after this.
    if (RtpManager) RtpManager->Stop();
    SendMsgSetInputsOff();  // a failure is logged by the dropped record
    std::unique_ptr<Network::IRtpAudioManager> gone;
    {
        std::lock_guard<std::mutex> lock(RtpManagerPollMutex);
        gone = std::move(RtpManager);
    }
    gone.reset();
    HasAudioCallback = false;
    HasRecvBuffersCallback = false;
    CallerPlayBuffers = false;
    FreeAudioBuffers();
    StartSettings = DeviceStartSettings();
}

ErrInfo DeviceBase::SendMsgSetInputs(const Network::RtpManagerInfo& info) {
    auto msg = std::make_shared<Network::JsonMsgSetInputs>();
    InputsSwitchedOn.assign(info.RecvChans.size(), false);
    for (size_t i = 0; i < info.RecvChans.size(); ++i) {
        Network::JsonMsgSetInputsEntry entry;
        entry.set = true;
        entry.addr = info.RecvChans[i].Addr;  // written "off" when it is not a valid address
        msg->inputs.push_back(entry);
        // Marked before sending: a message whose acknowledgement is lost may still have reached the device.
        InputsSwitchedOn[i] = entry.addr.IsValid();
    }
    ErrInfo err = SendMessageToDevice(msg, true);
    if (!err.IsOk()) return err;
    return RequestInputs(true);
}

ErrInfo DeviceBase::SendMsgSetInputsOff() {
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::SendMsgSetInputsOff"));
    // Only what this object switched on is switched off; an entry left unset ("") keeps whatever the
    // device does with that input, for example another host's stream. Nothing switched on: no message.
    if (std::find(InputsSwitchedOn.begin(), InputsSwitchedOn.end(), true) == InputsSwitchedOn.end()) {
        InputsSwitchedOn.clear();
        return err;
    }
    auto msg = std::make_shared<Network::JsonMsgSetInputs>();
    for (bool on : InputsSwitchedOn) {
        Network::JsonMsgSetInputsEntry entry;  // set with an unset address: written "off"
        entry.set = on;
        msg->inputs.push_back(entry);
    }
    InputsSwitchedOn.clear();
    ErrInfo sendErr = SendMessageToDevice(msg, true);
    if (!sendErr.IsOk()) return sendErr;
    return RequestInputs(true);
}

void DeviceBase::AllocAudioBuffers() {
    const uint32_t frames = GetPacketSmplSize();
    const DeviceInfo info = GetDeviceInfoCopy();
    RecvBuffers.assign(2 * static_cast<size_t>(info.inputs), nullptr);
    if (!HasRecvBuffersCallback)
        for (float*& buf : RecvBuffers) buf = new float[frames]();
    PlayBuffers.assign(2 * static_cast<size_t>(info.outputs), nullptr);
    if (!CallerPlayBuffers)
        for (float*& buf : PlayBuffers) buf = new float[frames]();
}

void DeviceBase::FreeAudioBuffers() {
    for (float* p : RecvBuffers) delete[] p;
    for (float* p : PlayBuffers) delete[] p;
    RecvBuffers.clear();
    PlayBuffers.clear();
}

void DeviceBase::OnSync(Network::ISyncSource* source, int64_t syncPos, uint32_t syncFreq) {
    (void)source;
    (void)syncFreq;
    Network::IRtpAudioManager* rtp = RtpManager.get();
    if (syncPos < 0 || rtp == nullptr) return;  // sync lost: no position, no work
    const uint32_t frames = GetPacketSmplSize();
    if (HasRecvBuffersCallback) StartSettings.recv_buffers_callback(RecvBuffers, frames);
    rtp->RecvAudio(RecvBuffers, frames);
    if (HasAudioCallback) StartSettings.audio_callback(RecvBuffers, PlayBuffers, frames);
    rtp->SendAudio(PlayBuffers, frames);
    if (HasRecvBuffersCallback) std::fill(RecvBuffers.begin(), RecvBuffers.end(), nullptr);
    if (CallerPlayBuffers) std::fill(PlayBuffers.begin(), PlayBuffers.end(), nullptr);
}

}  // namespace Kestrune
