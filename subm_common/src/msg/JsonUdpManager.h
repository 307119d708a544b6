// Network::JsonUdpManager, the plain JSON-over-UDP endpoint: one message per datagram out, every
// received datagram parsed into a message for the receiver. No acknowledgements, repeats or ordering;
// the reliable connection owns one and adds them, and tests use it on its own.
#pragma once

#include <memory>
#include <mutex>

#include "log/ErrorState.h"
#include "msg/IJsonUdpManager.h"
#include "msg/JsonMsgCommonDefs.h"
#include "net/INet.h"

class IDebugLog;

namespace Network {

class JsonUdpManager : public IJsonUdpManager, public IUdpReceiver {
public:
    // The only way to make one. info names the endpoint in its trace lines ("JsonUdpManager" when
    // empty); netManager makes and serves its socket and must outlive it.
    static std::shared_ptr<JsonUdpManager> Create(const ComponentInfo& info, INetManager& netManager);
    // Stops the endpoint, so its socket never calls back into a destroyed object.
    ~JsonUdpManager() override;
    JsonUdpManager(const JsonUdpManager&) = delete;
    JsonUdpManager& operator=(const JsonUdpManager&) = delete;

    // IJsonUdpManager
    ErrInfo Init(const JsonUdpManagerInfo& settings) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override;
    ErrInfo SetDefaultSendAddr(const SockAddr& addr) override;
    SockAddr GetDefaultSendAddr() override;
    ErrInfo SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& addr) override;

    // IUdpReceiver; called by the socket on its service thread.
    void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet, const SockAddr& from) override;
    void OnError(IUdpSock* sock, ErrInfo err) override;
    void OnDatagramTooLong(IUdpSock* sock, ErrInfo err, const SockAddr& from) override;
    void OnDatagramsEnd(IUdpSock* sock) override;

    // Ends the runs of refused datagrams that have gone quiet (see the two logs below); the owner calls
    // it now and then. Cheap while no run is open.
    void PollRefusalLogs();

    // The address the socket is bound to, with the port the system chose for port 0; unset when
    // stopped or unbound.
    SockAddr GetLocalAddr();
    const std::wstring& GetName() const { return Component.name; }

private:
    JsonUdpManager(const ComponentInfo& info, INetManager& netManager);
    JsonUdpManagerInfo CopySettings();
    std::shared_ptr<IUdpSock> CopySocket();

    ComponentInfo Component;
    INetManager* Manager;
    JsonUdpManagerInfo Settings;
    std::mutex settingsMutex_;  // guards Settings: sends and receives read it on other threads
    std::shared_ptr<IUdpSock> Socket;
    // Guards the Socket pointer only. A send copies the pointer under it and sends without it, so
    // a Stop racing a send closes the socket but never frees it under the send; the socket's own lock
    // (held while it calls this endpoint) is never taken while this one is held.
    std::mutex socketMutex_;
    std::shared_ptr<IDebugLog> Log;
    // What strangers send (with OnlyFromDefaultAddr, datagrams from another IP address than the
    // default address's) is never read or reported one by one: it is counted here, in error-state
    // lines of its own. Datagrams refused from everyone else (too long, or not a message) are each
    // reported to the receiver, but only the first of a run, and the first in each clock minute, as
    // records that log themselves: the rest come marked checked and are counted here.
    ThrottledEventLog StrangerLog;
    ThrottledEventLog RefusedLog;
};

}  // namespace Network
