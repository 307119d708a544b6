// The scripted device's receive loop and its record.
#include "support/ScriptedPeer.h"

namespace sim {
namespace {

// The peer's thread parses each datagram, passes a new message to the model's Answer, stores it in
// received_, and sends the acknowledgement and then any reply. Tests look at the record from their
// own thread, either as copies taken under mutex_ or by blocking in WaitFor. Both threads may
// send, so message numbers come from an atomic counter and the socket is written under sendMutex_.
int64_t WallMsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ScriptedPeer::~ScriptedPeer() {
    Stop();
}

bool ScriptedPeer::Start() {
    std::string error;
    if (!socket_.Bind({*ParseIp("127.0.0.1"), 0}, false, false, &error)) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void ScriptedPeer::Stop() {
    // The flag is set before the wake so that Run sees it. Nothing clears it again, so a peer
    // serves for one Start.
    stop_ = true;
    socket_.Wake();
    if (thread_.joinable()) thread_.join();
}

std::vector<ScriptedPeer::Received> ScriptedPeer::All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<ScriptedPeer::Received> ScriptedPeer::Of(const std::string& name) const {
    std::vector<Received> out;
    // All returns a copy that lives as long as the loop, so moving out of it leaves received_
    // intact.
    for (Received& r : All())
        if (r.name == name) out.push_back(std::move(r));
    return out;
}

std::vector<std::string> ScriptedPeer::Names() const {
    std::vector<std::string> names;
    for (const Received& r : All()) names.push_back(r.name);
    return names;
}

size_t ScriptedPeer::Count(const std::string& name) const {
    return Of(name).size();
}

std::optional<ScriptedPeer::Received> ScriptedPeer::Last(const std::string& name) const {
    std::vector<Received> of = Of(name);
    if (of.empty()) return std::nullopt;
    return std::move(of.back());
}

bool ScriptedPeer::WaitFor(const std::string& name, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Messages recorded before the call count too, so a count already reached returns at once.
    return changed_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const Received& r : received_) n += r.name == name;
        return n >= count;
    });
}

bool ScriptedPeer::SendToHost(const std::string& name, const std::string& members) {
    std::optional<Addr> host;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        host = host_;
    }
    // False until a first message has told the peer where its host is.
    return host && SendMsg(*host, name, members);
}

void ScriptedPeer::Run() {
    std::optional<std::pair<Addr, uint32_t>> previous;
    while (!stop_) {
        Addr from;
        std::optional<std::string> bytes = socket_.ReceiveWait(std::chrono::seconds(10), &from);  // Stop wakes it
        if (!bytes) continue;
        std::optional<Datagram> d = ParseDatagram(*bytes);
        // Acknowledgements are not acknowledged in turn, or two ends doing so would never stop.
        if (!d || d->name == "ack") continue;
        const std::string ack = Fill("{\"ack_msg_id\":@,\"msg\":\"ack\",\"msg_id\":@}",
                                     {std::to_string(d->msg_id), std::to_string(nextId_++)});
        // Only the message handled last is remembered: the same sender and number directly after
        // it make a repeat. The acknowledgement still carries a fresh number of its own.
        if (previous && previous->first == from && previous->second == d->msg_id) {
            Send(from, ack);
            continue;
        }
        previous = std::make_pair(from, d->msg_id);
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            host_ = from;
            // Answer must not call All, WaitFor or SendToHost, which lock mutex_ again. Its reply
            // is sent below, after the lock is released.
            reply = Answer(*d);
            received_.push_back(Received{d->name, d->text, d->json, WallMsNow()});
        }
        Send(from, ack);
        changed_.notify_all();
        if (reply) SendMsg(from, reply->first, reply->second);
    }
}

bool ScriptedPeer::SendMsg(const Addr& to, const std::string& name, const std::string& members) {
    // The comma is added only when there are members: "x":1 gives {"x":1,"msg":...}, and empty
    // members give {"msg":...}.
    return Send(to, Fill("{@@\"msg\":@,\"msg_id\":@}",
                         {members, members.empty() ? "" : ",", JsonString(name), std::to_string(nextId_++)}));
}

bool ScriptedPeer::Send(const Addr& to, const std::string& json) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // The terminating zero byte is part of the datagram, which is one byte longer than the text.
    return socket_.SendTo(to, json + '\0');
}

}  // namespace sim
