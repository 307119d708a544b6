// A device written from literal JSON, for tests of the device models: one thread on a loopback UDP
// socket acknowledges every message, records each new one and lets the model answer it. A repeat
// whose acknowledgement went astray is acknowledged again, not handled again; a new message is
// recorded before its acknowledgement goes out, so a test that returns once the host saw the
// acknowledgement finds the message recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ql468-sim/SimJson.h"
#include "support/UdpPeer.h"

namespace sim {

class ScriptedPeer {
public:
    struct Received {
        std::string name;
        std::string text;
        JsonValue json;
        int64_t wallMs = 0;  // when it arrived, milliseconds since 1970
    };

    // A model's answer to a message: its name and its members' JSON text (without braces).
    using Reply = std::optional<std::pair<std::string, std::string>>;

    explicit ScriptedPeer(uint32_t firstId) : nextId_(firstId) {}
    virtual ~ScriptedPeer();  // the derived model calls Stop first: its Answer may be running
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool Start();  // binds 127.0.0.1 on a free port and starts the thread
    void Stop();   // ends the thread; safe to call twice

    uint16_t Port() const { return socket_.Local().port; }
    Addr Local() const { return socket_.Local(); }

    std::vector<Received> All() const;
    std::vector<Received> Of(const std::string& name) const;
    std::vector<std::string> Names() const;
    size_t Count(const std::string& name) const;
    std::optional<Received> Last(const std::string& name) const;  // the last one of that name
    bool WaitFor(const std::string& name, size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // An unsolicited message to the host that last wrote to this device.
    bool SendToHost(const std::string& name, const std::string& members = "");

protected:
    // Called on the peer's thread for each new message, with mutex_ held: the model takes what the
    // message sets and says what to answer. The answer goes out after the acknowledgement.
    virtual Reply Answer(const Datagram& d) = 0;

    mutable std::mutex mutex_;  // guards what the model keeps, and the record

private:
    void Run();
    bool SendMsg(const Addr& to, const std::string& name, const std::string& members);
    bool Send(const Addr& to, const std::string& json);

    testsupport::UdpPeer socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> nextId_;
    std::mutex sendMutex_;
    mutable std::condition_variable changed_;
    std::optional<Addr> host_;
    std::vector<Received> received_;
};

}  // namespace sim
