// The interfaces of the JSON-over-UDP messaging: the event receiver, the optional send hook, the plain
// endpoint (IJsonUdpManager) with its settings, and the reliable connection (IJsonUdpConnect) with its
// parameters and statistics. Implemented by JsonUdpManager and JsonUdpConnect; used by the device layer.
//
// The protocol has no authentication: a datagram is taken to come from whatever address it carries. A
// connection that names its peer (a valid DefaultSendAddr) at least takes acknowledgements and messages
// only from that peer's IP address, and drops other senders' datagrams before it reads them; anyone
// able to send from that address can still inject messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/ErrInfo.h"
#include "msg/JsonMsgCommonDefs.h"
#include "net/SockAddr.h"

namespace Network {

class IJsonUdpManager;

// Gets the events of an endpoint or a connection. Calls come on the socket service thread or on the
// connection's worker thread, never under a lock of the messaging layer.
class IJsonUdpReceiver {
public:
    virtual ~IJsonUdpReceiver() = default;
    // The message has gone out: handed to the socket (plain endpoint) or acknowledged (connection).
    virtual void OnSent(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg) = 0;
    // A message arrived from `from`.
    virtual void OnReceived(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) = 0;
    // A failure that belongs to no call.
    virtual void OnError(IJsonUdpManager* manager, ErrInfo err) = 0;
    // After the messages that came in one read of the socket were passed on (on the socket service
    // thread): a receiver that hands them to another thread may wake it once for all of them.
    virtual void OnReceivedEnd(IJsonUdpManager* manager) { (void)manager; }
};

// Asked by the endpoint before every send; false suppresses that send silently.
class IJsonUdpSendHook {
public:
    virtual ~IJsonUdpSendHook() = default;
    virtual bool OnBeforeSend(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg) = 0;
};

// Settings of a plain endpoint; the constructor holds the defaults.
struct JsonUdpManagerInfo {
    IJsonUdpReceiver* Receiver = nullptr;   // not owned
    IJsonMsgFactory* MsgFactory = nullptr;  // not owned; null: only the transport messages are known
    IJsonUdpSendHook* SendHook = nullptr;   // not owned
    SockAddr DefaultSendAddr;               // used when a send names no valid address
    SockAddr LocalAddr;                     // where the socket is bound (port 0: the system chooses)
    bool Broadcast = false;                 // the socket's broadcast option
    uint32_t MaxPacketSize = 1472;          // largest datagram sent, and the receive buffer per datagram
    // Largest attachment length a received datagram may declare; a datagram declaring more is a bad
    // message. It bounds the memory that one message's body may take.
    uint64_t MaxAttachmentSize = kDefaultMaxAttachment;
    // How a received message's attachment is laid out (see AttachmentLayout). The reliable connection
    // takes Received, so that memory follows the bytes that came, not the length a header declares.
    AttachmentLayout RecvLayout = AttachmentLayout::Declared;
    // When true and DefaultSendAddr is valid, datagrams from any other IP address (the port is not
    // compared) are dropped unread, without an error.
    bool OnlyFromDefaultAddr = false;
};

// A message endpoint on one UDP socket.
class IJsonUdpManager {
public:
    virtual ~IJsonUdpManager() = default;
    virtual ErrInfo Init(const JsonUdpManagerInfo& settings) = 0;
    virtual ErrInfo Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
    virtual ErrInfo SetDefaultSendAddr(const SockAddr& addr) = 0;
    virtual SockAddr GetDefaultSendAddr() = 0;
    // One datagram, at once: no queue, no acknowledgement, no repeat. An unset addr means the default.
    virtual ErrInfo SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& addr) = 0;
};

// The protocol parameters of a reliable connection; the constructor holds the defaults.
struct JsonUdpConnectParams {
    int64_t RepeatIntervalMs = 300;  // wait before a repeat; 0 or less: never repeat, never give up
    uint32_t MaxRepeats = 3;         // transmissions before a message is given up; 0: without end
    uint32_t SegmentSize = 1300;     // largest attachment in one datagram; 0 is refused by Init
    bool PingEnabled = false;        // keep-alive pings on an idle connection
    uint32_t PingIntervalMs = 1000;  // idle time before a ping
    // How long the worker waits for a wake-up while a message is in flight (repeat resolution), and
    // while none is; the keep-alive test runs once per wait.
    uint32_t BusyWaitMs = 1;
    uint32_t IdleWaitMs = 100;
    // Received messages waiting for the worker; when full, a new message is neither acknowledged nor
    // accepted, so its sender repeats it later and nothing is lost.
    uint32_t RecvQueueLimit = 1024;
    // Replies waiting to be sent, per sender of the requests they answer (a reply is what the receiver
    // sends from inside OnReceived); when full, a new reply is dropped: its requester asks again if it
    // cares. 0: no limit per sender. All senders together have at most JsonUdpConnect::kMaxQueuedReplies.
    uint32_t ReplyQueueLimit = 8;
    // How long the id of an accepted message is remembered (with the ids of all its sender's other
    // messages of that time, however many) to recognise a late or repeated copy; 0 or less: only the
    // sender's previous message. Copies come while the sender repeats (MaxRepeats x RepeatIntervalMs)
    // plus the network's delay; the limit lets a restarted peer that counts its ids from the start
    // again be heard. An id may be remembered up to a quarter of this longer.
    int64_t DuplicateHoldMs = 10000;
};

// Settings of a reliable connection: the endpoint's, then the protocol parameters.
struct JsonUdpConnectInfo : JsonUdpManagerInfo, JsonUdpConnectParams {
    // Optional: called on every pass of the worker thread, at least every IdleWaitMs while nothing
    // happens, until Stop has returned. A receiver that throttles its own log lines ends the runs that
    // went quiet here, so that their count and end reach the log while the peer and the host are
    // silent. A plain function rather than an event of the receiver: it is called while the receiver's
    // owner may be in its destructor, before that stops the connection, so it must make no virtual call.
    std::function<void()> Poll;
};

// Counters of a connection, all 0 after Start.
struct JsonUdpConnectStatistics {
    uint32_t MsgSent = 0;         // pieces acknowledged
    uint32_t MsgReceived = 0;     // messages accepted (no duplicates, no acks)
    uint32_t RepeatMsgSent = 0;   // repeated transmissions
    uint32_t RepeatAckSent = 0;   // acks sent again for duplicates
    uint32_t DupMsgReceived = 0;  // duplicates dropped
    uint32_t DupAckReceived = 0;  // acks that matched nothing in flight
    uint32_t MaxAckMs = 0;        // longest time from the last transmission of a piece to its ack
    uint32_t PingSent = 0;
    uint32_t PingReceived = 0;
    uint32_t PingAcked = 0;

    // The first seven counters as "MsgSent=..., ..., MaxAckMs=...".
    std::wstring ToString() const;
};

// A reliable, ordered connection over a plain endpoint: acknowledgements, repeats, duplicate drop,
// segmentation and keep-alive.
class IJsonUdpConnect : public IJsonUdpManager {
public:
    using IJsonUdpManager::Init;
    virtual ErrInfo Init(const JsonUdpConnectInfo& settings) = 0;
    // Queues the message; it goes out after every message queued before it was acknowledged or given up.
    virtual ErrInfo Send(const std::shared_ptr<JsonMsg>& msg, const SockAddr& addr) = 0;
    virtual JsonUdpConnectStatistics GetStatistics() = 0;
};

}  // namespace Network
