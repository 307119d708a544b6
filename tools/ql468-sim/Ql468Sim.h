// A simulated Ql468 FM receiver on loopback: the device side of the JSON-over-UDP control protocol,
// discovery answers, RTP streaming of its tuners and recording of the host's play packets.
// Used in-process by the device, audio and API tests, and by the ql468-sim tool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Poller.h"
#include "ql468-sim/SimAudio.h"
#include "ql468-sim/SimJson.h"
#include "ql468-sim/SimNet.h"

namespace sim {

// How the device treats one request name (or every name, under the key "*").
struct MsgFaults {
    bool no_ack = false;            // never acknowledge it
    bool no_reply = false;          // acknowledge it but send no reply
    bool reply_before_ack = false;  // queue the reply first and acknowledge after it
    int ack_delay_ms = 0;           // delay before the acknowledgement
    int reply_delay_ms = 0;         // delay before the reply, from the receipt of the request
    uint32_t ignore_first = 0;      // ignore its first K transmissions entirely (no ack, no handling)
    bool short_array = false;       // reply with one array one element short: "freq" of "fm_freq",
                                    // "valid" of "fm_quality", "time" of "rds_data"
};

// One RTP packet of the stream: the block counted from the first block ever streamed (0-based), and
// the tuner (-1: every tuner).
struct PacketRef {
    int tuner = -1;
    uint64_t block = 0;
};

struct RtpConfig {
    uint16_t first_seq = 4660;         // sequence number of block 0; 65534 tests the wrap
    uint32_t first_ts = 1000000;       // timestamp of block 0
    std::vector<PacketRef> drop;       // packets never sent
    std::vector<PacketRef> duplicate;  // packets sent twice in a row
    uint64_t jump_at_block = 0;        // when not 0: before this block, sequence and timestamp jump
    uint32_t jump_packets = 0;         //   by this many packets (timestamp by 192 per packet)
    uint64_t jump_every = 0;           // when not 0: the jump comes again every this many blocks
    uint64_t max_blocks = 0;           // stop streaming after this many blocks (0: no limit)
    // When not 0: after every this many blocks, one more packet on the first tuner, numbered
    // stray_ahead after the block just sent and stamped stray_ts from that block's timestamp (a stray
    // from the device's address, or a packet of its own stamped wrongly).
    uint64_t stray_every = 0;
    uint32_t stray_ahead = 0;
    int64_t stray_ts = 0;
    // Packets held back and sent in groups of this many blocks, at the time of a group's last block
    // (0 or 1: every block at its own time), in the group order below.
    uint32_t group_blocks = 0;
    // When not 0: only the last group_blocks blocks of every this many are held back (a stall, then
    // its blocks at once); the others go at their own time.
    uint64_t group_every = 0;
    enum class GroupOrder {
        NewestFirst,  // block by block, the group's newest block first (2: adjacent blocks swapped)
        ByTuner,      // tuner by tuner, each tuner's packets of the group in block order
        AsMade,       // block by block in the order made, as a network that stalled lets them go
    };
    GroupOrder group_order = GroupOrder::NewestFirst;
};

struct Ql468SimConfig {
    // Where it lives. Only loopback addresses are accepted.
    std::string ip = "127.0.0.1";
    uint16_t control_port = 0;  // 0: the system picks; see ControlPort()
    // When set, a listener for "dev_find" bound to broadcast_ip:port (0: the system picks), shared with
    // other simulated devices on the same port (where the system refuses that bind, as Windows does, the
    // listener is bound to 0.0.0.0:port instead). "dev_find" sent to the control port is answered too.
    std::optional<uint16_t> discovery_port;
    std::string broadcast_ip = "127.255.255.255";

    // The "dev_info" record.
    std::string unit_id = "SIM468-0001";  // empty: the empty-unit-id fault
    std::string unit_type = "QL468";      // another name: the wrong-type fault
    uint32_t hardware = 3;
    uint32_t firmware = 17;
    uint32_t software = 259;
    uint32_t audio_protocol = 2;
    uint32_t control_protocol = 4;
    uint32_t tuners = 4;    // "inputs": RTP streams to the host, one per tuner
    uint32_t outputs = 1;   // "outputs": play channels from the host
    uint16_t rtp_port = 0;  // first play port (play channel i at rtp_port + 2i); 0: the system picks

    // The "state" record.
    uint32_t sample_rate = 48000;
    bool send_sample_rate = true;  // false: "state" without "device_freq"

    // Its side of the reliable protocol.
    int repeat_interval_ms = 300;    // a message not acknowledged after this is sent again
    uint32_t max_transmissions = 3;  // then given up
    uint32_t first_msg_id = 70001;   // its own message ids count up from here (never 0)
    // A copy of a message accepted from the same address this long ago or less is acknowledged again
    // but not handled, however many messages came after it (of that address's, the newest
    // duplicate_memory are remembered); 0 or less: only a copy of that address's previous one.
    int duplicate_hold_ms = 10000;
    // Accepted messages remembered per address; when full, that address's oldest are forgotten.
    uint32_t duplicate_memory = 65536;

    // Request faults by message name; "*" applies to names without their own entry.
    std::map<std::string, MsgFaults> faults;
    uint32_t dev_find_answers = 1;    // "dev_info" answers per "dev_find", each with its own id
    bool dev_find_duplicate = false;  // send each answer's datagram twice (an exact repeat)

    RtpConfig rtp;

    // Called on the simulator's thread with a line for every received message and notable event.
    std::function<void(const std::string&)> trace;
};

// A message the device accepted (not an ack, not a dropped duplicate, not ignored by a fault).
struct ReceivedMsg {
    std::string name;
    uint32_t msg_id = 0;
    std::string text;  // the JSON text as received
    JsonValue json;
    Addr from;
    bool via_broadcast = false;  // arrived on the discovery listener
};

struct SimCounters {
    uint64_t datagrams = 0;   // control datagrams received
    uint64_t malformed = 0;   // of those, not a valid message
    uint64_t accepted = 0;    // messages handled (see ReceivedMsg)
    uint64_t duplicates = 0;  // copies of messages accepted lately, acknowledged and dropped
    uint64_t ignored = 0;     // transmissions ignored by ignore_first
    uint64_t acks_sent = 0;
    uint64_t acks_received = 0;     // acks that completed a message in flight
    uint64_t stray_acks = 0;        // acks that matched nothing in flight
    uint64_t sent = 0;              // first transmissions of its own messages
    uint64_t repeats = 0;           // repeated transmissions
    uint64_t given_up = 0;          // messages never acknowledged
    uint64_t refused_targets = 0;   // "set_inputs" addresses it would not stream to
    uint64_t rtp_blocks = 0;        // blocks streamed (packets of all tuners at one timestamp)
    uint64_t rtp_packets = 0;       // RTP datagrams sent
    uint64_t play_packets = 0;      // RTP datagrams received on the play ports
    uint64_t bad_play_packets = 0;  // of those, shorter than an RTP header
};

// A datagram the host sent to a play port.
struct PlayPacket {
    uint32_t channel = 0;
    Addr from;
    RtpHeaderView header;
    std::string bytes;
};

// The tuner values it reports until a "set_fm_freq" changes the frequencies. None equals 100500 kHz.
int32_t InitialFreqKhz(uint32_t tuner);
// Quality value of a tuner; field 0 rssi, 1 snr, 2 multipath, 3 pilot, 4 valid. Distinct per tuner and field.
int32_t QualityValue(uint32_t tuner, uint32_t field);
// RDS texts (UTF-8) of a tuner: non-ASCII characters, a "/" and a quote in each.
std::string RdsPsrv(uint32_t tuner);
std::string RdsText(uint32_t tuner);
std::string RdsTime(uint32_t tuner);

class Ql468Sim {
public:
    explicit Ql468Sim(Ql468SimConfig config = {});
    ~Ql468Sim();
    Ql468Sim(const Ql468Sim&) = delete;
    Ql468Sim& operator=(const Ql468Sim&) = delete;

    // Binds its sockets and starts its threads, with every tuner at its initial frequency and no
    // stream. On failure returns false and LastError() says why; nothing is left open. Start on a
    // running device does nothing and returns true. Start and Stop are called by one owning thread.
    bool Start();
    // Stops streaming and both threads and closes every socket. Safe to call more than once.
    void Stop();
    bool IsRunning() const { return running_; }
    std::string LastError() const;

    // Bound addresses (valid after Start).
    Addr ControlAddr() const;
    uint16_t ControlPort() const { return ControlAddr().port; }
    uint16_t DiscoveryPort() const { return DiscoveryAddr().port; }
    // Where the "dev_find" listener is bound: the broadcast address, or where the system refuses that
    // (Windows), the wildcard address 0.0.0.0.
    Addr DiscoveryAddr() const;
    uint16_t RtpPort() const;

    // A copy of the configuration, and a change made under the device's lock. Addresses, ports and
    // counts take effect at the next Start; faults, the record's texts and numbers, the sample rate
    // and the RTP faults at once.
    Ql468SimConfig Config() const;
    void UpdateConfig(const std::function<void(Ql468SimConfig&)>& change);
    // SetFaults also restarts the count of ignored transmissions for that name ("*": for all names).
    void SetFaults(const std::string& name, const MsgFaults& faults);
    void ClearFaults();

    // What it saw. Snapshots; safe from any thread.
    std::vector<ReceivedMsg> Received() const;  // the most recent ones (at most 65536)
    std::vector<ReceivedMsg> Received(std::string_view name) const;
    size_t CountReceived(std::string_view name) const;
    SimCounters Counters() const;
    std::vector<PlayPacket> PlayPackets() const;  // the most recent ones (at most 1024)
    void ClearRecords();                          // empties the message log and the play packets

    // Its state: current frequencies and, per tuner, the address it streams to ("" when off).
    std::vector<int32_t> FmFreqs() const;
    std::vector<std::string> StreamTargets() const;
    bool IsStreaming() const;  // running with at least one stream target
    // Frame index of the next block's first frame (see SampleValue). The stream position (block,
    // sequence number, timestamp) carries on across stops of the stream and across Stop/Start.
    uint64_t NextFrameIndex() const;

    // Waits until cond() holds, re-testing it whenever the device records something; at most timeout.
    bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const;
    bool WaitForMessage(std::string_view name, size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Queues an unsolicited message {members..., "msg": name, "msg_id": own id} to the host (the last
    // address a request came from), sent under the acknowledgement rules. members is JSON member text
    // without braces, e.g. "\"inputs\":8" or "". False when no host has spoken yet or it is stopped.
    bool SendToHost(std::string_view name, std::string_view members);

private:
    struct Outgoing {
        uint32_t id = 0;
        std::string name;
        std::string datagram;
        bool send_twice = false;
    };
    struct Peer {
        std::deque<Outgoing> queue;
        std::optional<Outgoing> inflight;
        uint32_t transmissions = 0;
        std::chrono::steady_clock::time_point last_send;
    };
    struct Action {
        std::chrono::steady_clock::time_point due;
        uint64_t order = 0;
        bool is_ack = false;
        Addr to;
        uint32_t acked_id = 0;          // for an ack: the id it acknowledges
        uint32_t ack_id = 0;            //   and its own id
        std::vector<Outgoing> replies;  // for a reply
    };

    void ControlLoop();
    void StreamLoop();
    void OnDatagram(const std::string& bytes, const Addr& from, bool viaBroadcast);
    void OnAck(uint32_t ackedId);
    void OnPlayPacket(uint32_t channel, std::string bytes, const Addr& from);
    std::vector<Outgoing> Handle(const Datagram& d, const MsgFaults& faults);  // under mu_
    void ApplySetInputs(const JsonValue& msg);                                 // under mu_
    uint32_t NewId();                                                          // under mu_
    std::string DevInfoJson(uint32_t id) const;                                // under mu_
    MsgFaults FaultsFor(const std::string& name) const;                        // under mu_
    void RunDueActions();
    void ServicePeers();
    std::chrono::steady_clock::time_point NextWake() const;
    void Emit(const Addr& to, const std::string& datagram);
    void Trace(const std::string& line);
    void Notify() const;
    void CloseSockets();
    bool IsDuplicate(const Addr& from, uint32_t id, std::chrono::steady_clock::time_point now);  // under mu_
    void Remember(const Addr& from, uint32_t id, std::chrono::steady_clock::time_point now);     // under mu_

    mutable std::mutex mu_;  // guards everything below that both threads or callers touch
    Ql468SimConfig cfg_;
    std::string error_;
    uint32_t next_id_ = 1;
    std::map<std::string, uint32_t> ignored_so_far_;
    // The messages one sender had accepted lately: by id with the time of acceptance, and the same in
    // the order of acceptance for ageing them out and for forgetting the oldest when its room is full.
    struct RecentIds {
        std::map<uint32_t, std::chrono::steady_clock::time_point> ids;
        std::deque<std::pair<std::chrono::steady_clock::time_point, uint32_t>> order;
        std::chrono::steady_clock::time_point last;  // its newest message was accepted then
    };
    // Per sender, so that no sender takes another's room; at most kMaxRememberedSenders of them.
    std::map<Addr, RecentIds> recent_;
    std::optional<Addr> host_;
    std::deque<ReceivedMsg> log_;
    std::deque<PlayPacket> play_;
    SimCounters counters_;
    std::vector<int32_t> freqs_;
    std::vector<std::optional<Addr>> targets_;
    std::vector<Action> actions_;  // scheduled acks and replies (control thread)
    uint64_t action_order_ = 0;
    std::map<Addr, Peer> peers_;  // own messages waiting for their ack, per destination

    // Stream position, kept across stops of the stream (stream thread, under mu_).
    uint64_t block_ = 0;
    uint64_t packet_ = 0;  // sequence offset, including jumps
    uint64_t frame_ = 0;   // timestamp offset, including jumps

    UdpSocket control_;
    UdpSocket discovery_;
    UdpSocket rtp_out_;
    std::vector<UdpSocket> play_socks_;
    plat::Poller poller_;  // the control thread's wait: control, discovery and play sockets, and wakes
    std::condition_variable stream_cv_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread control_thread_;
    std::thread stream_thread_;

    mutable std::mutex wait_mu_;
    mutable std::condition_variable wait_cv_;
    mutable uint64_t change_seq_ = 0;
};

}  // namespace sim
