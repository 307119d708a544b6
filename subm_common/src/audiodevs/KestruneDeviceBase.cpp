// The device base: connection set-up and tear-down, sending with acknowledgement waits, reply waits,
// the dispatch and handlers of "dev_info", "state", "inputs" and "get_time", and the audio side.
// Every log line here is written at level 0.
#include "audiodevs/KestruneDeviceBase.h"

#include <algorithm>
#include <chrono>

#include "core/StrUtils.h"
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
    return (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F);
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
    EnvironmentRef env;
    if (IEnvironment* e = env.Get()) Log = e->GetDebugLog();
}

DeviceBase::~DeviceBase() {
    CloseConnection(false);
}

void DeviceBase::SetTimeOuts(uint32_t ackMs, uint32_t responseMs) {
    AckTimeOutMs = ackMs;
    ResponseTimeOutMs = responseMs;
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
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        Info = DeviceInfo();
    }

    Connection = Network::JsonUdpConnect::Create(ComponentInfo(L"KestruneDevice.JsonUdpConnect"), ControlManager);
    if (!Connection) return err.SetErrStr(L"Can not create objects");
    InitSettings = settings;

    // A device address that does not resolve stays unset; the requests below then time out.
    Network::JsonUdpConnectInfo info;
    info.Receiver = this;
    info.MsgFactory = &Network::g_AsioDriverJsonMsgFactory;
    info.DefaultSendAddr.Set(InitSettings.device_ip, InitSettings.device_port);
    info.LocalAddr.Set(InitSettings.host_ip, InitSettings.host_port);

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
    if (State == DeviceStateDisconnected) return;
    Stop();
    CloseConnection(true);
}

void DeviceBase::CloseConnection(bool notifyModel) {
    if (State == DeviceStateDisconnected) return;
    if (State == DeviceStateRtpActive) {
        StopAudio();
        State = DeviceStateConnected;
    }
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

ErrInfo DeviceBase::SendMessageToDevice(std::shared_ptr<Network::JsonMsg> msg, bool waitAck) {
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::SendMessageToDevice"));
    std::shared_ptr<Network::IJsonUdpConnect> connection = Connection;
    if (!connection) return err.SetErrStr(kNotConnected);
    if (!msg) return err.SetErrStr(L"Bad message");
    const uint32_t id = msg->msg_id;
    ErrInfo sendErr = connection->Send(msg, Network::SockAddr());
    if (!sendErr.IsOk()) return sendErr;
    if (!waitAck) return err;

    std::unique_lock<std::mutex> lock(AckMutex);
    const bool acked = AckCond.wait_for(lock, std::chrono::milliseconds(AckTimeOutMs), [this, id] {
        return std::find(RecentAckedIds.begin(), RecentAckedIds.end(), id) != RecentAckedIds.end();
    });
    if (!acked) return err.SetErrStr(kResponseExpired);
    return err;
}

ErrInfo DeviceBase::SendMessage(std::shared_ptr<Network::JsonMsg> msg, const Network::SockAddr& addr) {
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::SendMessage"));
    std::shared_ptr<Network::IJsonUdpConnect> connection = Connection;
    if (!connection) return err.SetErrStr(kNotConnected);
    return connection->SendDirect(msg, addr);
}

bool DeviceBase::WaitForResponse(const std::function<bool()>& predicate) {
    std::unique_lock<std::mutex> lock(ResponseMutex);
    return ResponseCond.wait_for(lock, std::chrono::milliseconds(ResponseTimeOutMs), predicate);
}

ErrInfo DeviceBase::RequestAndWait(ErrInfo& err, std::shared_ptr<Network::JsonMsg> request, const uint32_t& storedId,
                                   const wchar_t* replyName, bool waitResponse) {
    uint32_t lastReceivedId = 0;
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        lastReceivedId = storedId;
    }
    ErrInfo sendErr = SendMessageToDevice(std::move(request), true);
    if (!sendErr.IsOk()) return sendErr;
    if (waitResponse && !WaitForResponse([&storedId, lastReceivedId] { return storedId != lastReceivedId; }))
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
        RecentAckedIds.push_back(msg->msg_id);
        if (RecentAckedIds.size() > kRecentAckedIds) RecentAckedIds.pop_front();
    }
    AckCond.notify_all();
}

void DeviceBase::OnReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                            const Network::SockAddr& from) {
    (void)manager;
    if (!msg) return;
    const Network::JsonMsg* m = msg.get();
    if (const auto* devInfo = dynamic_cast<const Network::JsonMsgDevInfo*>(m))
        OnMsgDevInfo(*devInfo, from);
    else if (const auto* state = dynamic_cast<const Network::JsonMsgState*>(m))
        OnMsgState(*state, from);
    else if (const auto* inputs = dynamic_cast<const Network::JsonMsgInputs*>(m))
        OnMsgInputs(*inputs, from);
    else if (const auto* getTime = dynamic_cast<const Network::JsonMsgGetTime*>(m))
        OnMsgGetTime(*getTime, from);

    {
        // Taking the lock orders this wake-up after any waiter's test of its predicate.
        std::lock_guard<std::mutex> lock(ResponseMutex);
    }
    ResponseCond.notify_all();

    if (InitSettings.msg_callback) InitSettings.msg_callback(msg);
}

void DeviceBase::OnError(Network::IJsonUdpManager* manager, ErrInfo err) {
    (void)manager;
    (void)err;  // dropped unchecked: the record writes itself to the log
}

void DeviceBase::OnMsgDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from) {
    const std::wstring unitId = TextForLog(msg.unit_id);
    const std::wstring unitType = TextForLog(msg.unit_type);
    const std::wstring fromText = from.ToString();
    LogWrite(Log, 0,
             Format(L"Unit %s : \"dev_info\" from %s type=%s id=%s; rec.chans=%d play.chans=%d", unitId.c_str(),
                    fromText.c_str(), unitType.c_str(), unitId.c_str(), msg.inputs, msg.outputs));

    const DeviceType type = GetDeviceType();
    if (DeviceTypeFromString(msg.unit_type) != type) {
        LogWrite(Log, 0,
                 Format(L"Unexpected device type: '%s' instead of '%s'", unitType.c_str(),
                        DeviceTypeToString(type).c_str()));
        return;
    }
    // The counts size the tuner lists, the caller's arrays and the audio buffers.
    if (msg.inputs > kMaxDeviceChannels || msg.outputs > kMaxDeviceChannels) {
        LogWrite(Log, 0,
                 Format(L"Unit %s : \"dev_info\" refused: rec.chans=%u play.chans=%u, at most %u are supported",
                        unitId.c_str(), msg.inputs, msg.outputs, kMaxDeviceChannels));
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
        LogWrite(Log, 0,
                 Format(L"Unit %s : \"dev_info\" with other channel counts ignored; rec.chans=%u play.chans=%u kept",
                        unitId.c_str(), keptInputs, keptOutputs));
    }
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

ErrInfo DeviceBase::Start(const DeviceStartSettings& settings) {
    (void)settings;
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::Start"));
    return err.SetErrStr(L"Audio start is not available");
}

void DeviceBase::Stop() {
    if (State != DeviceStateRtpActive) return;
    StopAudio();
    State = DeviceStateConnected;
}

void DeviceBase::StopAudio() {
    if (RtpManager) RtpManager->Stop();
    RtpManager.reset();
    HasAudioCallback = false;
    HasRecvBuffersCallback = false;
    CallerPlayBuffers = false;
    FreeAudioBuffers();
    StartSettings = DeviceStartSettings();
}

ErrInfo DeviceBase::SendMsgSetInputs(const Network::RtpManagerInfo& info) {
    (void)info;
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::SendMsgSetInputs"));
    return err.SetErrStr(L"Method not available");
}

ErrInfo DeviceBase::SendMsgSetInputsOff() {
    ErrInfo err(ERRINFO("Kestrune::DeviceBase::SendMsgSetInputsOff"));
    return err.SetErrStr(L"Method not available");
}

void DeviceBase::AllocAudioBuffers() {}

void DeviceBase::FreeAudioBuffers() {
    for (float* p : RecvBuffers) delete[] p;
    for (float* p : PlayBuffers) delete[] p;
    RecvBuffers.clear();
    PlayBuffers.clear();
}

void DeviceBase::OnSync(Network::ISyncSource* source, int64_t syncPos, uint32_t syncFreq) {
    (void)source;
    (void)syncPos;
    (void)syncFreq;
}

}  // namespace Kestrune
