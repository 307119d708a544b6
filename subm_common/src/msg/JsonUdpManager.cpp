// The plain JSON-over-UDP endpoint: socket lifetime under its own guard, the send path (hook, datagram
// build, destination choice, trace line) and the receive path that parses datagrams for the receiver.
// Used by the reliable connection on its worker and service threads.
#include "msg/JsonUdpManager.h"

#include "core/StrUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"

namespace Network {

std::shared_ptr<JsonUdpManager> JsonUdpManager::Create(const ComponentInfo& info, INetManager& netManager) {
    return std::shared_ptr<JsonUdpManager>(new JsonUdpManager(info, netManager));
}

namespace {

// With the filter on, a datagram from another IP address than the default address's is a stranger's.
bool FromStranger(const JsonUdpManagerInfo& settings, const SockAddr& from) {
    return settings.OnlyFromDefaultAddr && settings.DefaultSendAddr.IsValid() &&
           from.GetAddr() != settings.DefaultSendAddr.GetAddr();
}

}  // namespace

JsonUdpManager::JsonUdpManager(const ComponentInfo& info, INetManager& netManager)
    : Component(info, L"JsonUdpManager"),
      Manager(&netManager),
      StrangerLog(Component.name + L": datagrams from strangers ignored"),
      RefusedLog(Component.name + L": received datagrams refused") {
    Log = EnvironmentLog();
}

JsonUdpManager::~JsonUdpManager() {
    Stop();
}

JsonUdpManagerInfo JsonUdpManager::CopySettings() {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return Settings;
}

std::shared_ptr<IUdpSock> JsonUdpManager::CopySocket() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return Socket;
}

ErrInfo JsonUdpManager::Init(const JsonUdpManagerInfo& settings) {
    ErrInfo err(ERRINFO("Network::JsonUdpManager::Init"));
    Stop();
    std::lock_guard<std::mutex> lock(settingsMutex_);
    Settings = settings;
    return err;
}

ErrInfo JsonUdpManager::Start() {
    ErrInfo err(ERRINFO("Network::JsonUdpManager::Start"));
    Stop();
    const JsonUdpManagerInfo settings = CopySettings();
    UdpSockInfo info;
    info.LocalAddr = settings.LocalAddr;
    info.Broadcast = settings.Broadcast;
    info.RecvBufSize = settings.MaxPacketSize;
    info.Receiver = this;

    std::shared_ptr<IUdpSock> sock = Manager->CreateUdpSock();
    if (!sock) return err.SetErrStr(L"Bad socket");
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        Socket = sock;
    }
    ErrInfo openErr = sock->Open(info);
    if (!openErr.IsOk()) {
        Stop();
        return openErr;
    }
    return err;
}

void JsonUdpManager::Stop() {
    std::shared_ptr<IUdpSock> sock;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        sock.swap(Socket);
    }
    // Closed outside the guard: Close waits for a receive callback in progress on the service thread,
    // and that callback may be sending through this endpoint.
    if (sock) sock->Close();
}

bool JsonUdpManager::IsStarted() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return Socket != nullptr;
}

ErrInfo JsonUdpManager::SetDefaultSendAddr(const SockAddr& addr) {
    ErrInfo err(ERRINFO("Network::JsonUdpManager::SetDefaultSendAddr"));
    std::lock_guard<std::mutex> lock(settingsMutex_);
    Settings.DefaultSendAddr = addr;
    return err;
}

SockAddr JsonUdpManager::GetDefaultSendAddr() {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return Settings.DefaultSendAddr;
}

SockAddr JsonUdpManager::GetLocalAddr() {
    std::shared_ptr<IUdpSock> sock = CopySocket();
    if (!sock) return SockAddr();
    return sock->GetSettings().LocalAddr;
}

ErrInfo JsonUdpManager::SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& addr) {
    ErrInfo err(ERRINFO("Network::JsonUdpManager::SendDirect"));
    if (!msg) return err.SetErrStr(L"Bad message");
    const JsonUdpManagerInfo settings = CopySettings();
    if (settings.SendHook != nullptr && !settings.SendHook->OnBeforeSend(this, msg)) return err;

    Packet packet(settings.MaxPacketSize);
    ErrInfo buildErr = msg->ToPacket(packet, false, settings.MaxPacketSize);
    if (!buildErr.IsOk()) return buildErr;

    // The copy keeps the socket alive for this send even when Stop releases it meanwhile; a closed
    // socket then refuses the send with its own error.
    std::shared_ptr<IUdpSock> sock = CopySocket();
    if (!sock) return err.SetErrStr(L"Bad socket");

    SockAddr dest;
    if (addr.IsValid())
        dest = addr;
    else if (settings.DefaultSendAddr.IsValid())
        dest = settings.DefaultSendAddr;
    else
        return err.SetErrStr(L"Bad send address");

    ErrInfo sendErr = sock->Send(packet.Data(), packet.Size(), dest);
    if (!sendErr.IsOk()) return sendErr;

    if (settings.Receiver != nullptr) settings.Receiver->OnSent(this, msg);
    if (Log && static_cast<int>(Log->GetLoggingLevel()) >= 4) {
        LogWrite(Log, 4,
                 Format(L"%ls: MSG: -> (%ls) %ls : %ls", Component.name.c_str(), dest.ToString().c_str(),
                        msg->msg_type.c_str(), msg->ToText().c_str()));
    }
    return err;
}

void JsonUdpManager::OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet, const SockAddr& from) {
    (void)sock;
    const JsonUdpManagerInfo settings = CopySettings();
    // A stranger's datagram is dropped before any work is spent on it, and only counted.
    if (FromStranger(settings, from)) {
        StrangerLog.Add([&] { return L"from " + from.ToString(); });
        return;
    }
    std::shared_ptr<JsonMsg> msg;
    // The reason a message was refused, where it has one (a key it lacks, an attachment too large).
    ErrInfo refusal(ERRINFO("Network::JsonUdpManager::OnDatagramReceived"));
    if (packet)
        msg.reset(JsonMsg::FromPacket(*packet, settings.MsgFactory, &from, settings.MaxAttachmentSize,
                                      settings.RecvLayout, refusal));
    if (!msg) {
        // The first refusal of a run leaves its lines as ever (its reason and "Bad message received"
        // write themselves); the rest of the run is only counted in the state lines, so that a peer
        // that keeps sending bad messages leaves the log's budget to the host's own failures.
        const bool reported =
            RefusedLog.Add([&] { return L"from " + from.ToString() + L": Bad message received"; });
        if (!reported) refusal.SetChecked();
        if (settings.Receiver != nullptr) {
            ErrInfo err(ERRINFO("Network::JsonUdpManager::OnDatagramReceived"));
            err.SetErrStr(L"Bad message received");
            if (!reported) err.SetChecked();
            settings.Receiver->OnError(this, err);
        }
        return;
    }
    if (Log && static_cast<int>(Log->GetLoggingLevel()) >= 4) {
        LogWrite(Log, 4,
                 Format(L"%ls: MSG: <- (%ls) %ls : %ls", Component.name.c_str(), from.ToString().c_str(),
                        msg->msg_type.c_str(), msg->ToText().c_str()));
    }
    if (settings.Receiver != nullptr) settings.Receiver->OnReceived(this, msg, from);
}

void JsonUdpManager::OnDatagramsEnd(IUdpSock* sock) {
    (void)sock;
    IJsonUdpReceiver* receiver = CopySettings().Receiver;
    if (receiver != nullptr) receiver->OnReceivedEnd(this);
}

void JsonUdpManager::OnError(IUdpSock* sock, ErrInfo err) {
    (void)sock;
    IJsonUdpReceiver* receiver = CopySettings().Receiver;
    if (receiver != nullptr) receiver->OnError(this, err);
}

void JsonUdpManager::OnDatagramTooLong(IUdpSock* sock, ErrInfo err, const SockAddr& from) {
    (void)sock;
    const JsonUdpManagerInfo settings = CopySettings();
    if (FromStranger(settings, from)) {
        err.SetChecked();
        StrangerLog.Add([&] { return L"from " + from.ToString() + L", too long"; });
        return;
    }
    if (!RefusedLog.Add([&] { return L"from " + from.ToString() + L": datagram too long"; })) err.SetChecked();
    if (settings.Receiver != nullptr) settings.Receiver->OnError(this, err);
}

void JsonUdpManager::PollRefusalLogs() {
    StrangerLog.Poll();
    RefusedLog.Poll();
}

}  // namespace Network
