// The simulated Ql468 (see Ql468Sim.h). One control thread waits on the platform's readiness poller
// for the control, discovery and play sockets and runs the device's side of the reliable protocol; one stream thread
// sends the tuners' RTP blocks on absolute deadlines. Shared state lives under one mutex; sockets are used outside it.
#include "ql468-sim/Ql468Sim.h"

#include <algorithm>
#include <climits>

#include "platform/SysError.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kMaxChannels = 1024;        // refuse absurd counts in the configuration
constexpr size_t kMaxPlayRecords = 1024;       // play packets kept for inspection
constexpr size_t kMaxLogRecords = 65536;       // received messages kept for inspection
constexpr size_t kMaxQueued = 4096;            // own messages waiting per host that does not ack
constexpr size_t kMaxRememberedSenders = 16;   // senders whose messages are remembered
constexpr int kMaxReadsPerPass = 64;           // datagrams read from one socket per loop pass
constexpr auto kIdleWait = milliseconds(100);  // longest sleep of either thread
constexpr auto kMaxLag = milliseconds(100);    // the stream restarts its schedule when later than this
constexpr uint32_t kPlayPortRoomBytes = 512 * 1024;  // about 1.8 s of one play channel waiting unread
constexpr int kPortAttempts = 64;

std::string U(uint64_t v) {
    return std::to_string(v);
}

bool Matches(const std::vector<PacketRef>& refs, uint32_t tuner, uint64_t block) {
    for (const auto& r : refs)
        if (r.block == block && (r.tuner < 0 || static_cast<uint32_t>(r.tuner) == tuner)) return true;
    return false;
}

}  // namespace

int32_t InitialFreqKhz(uint32_t tuner) {
    return 87650 + 200 * static_cast<int32_t>(tuner % 100);
}

int32_t QualityValue(uint32_t tuner, uint32_t field) {
    return static_cast<int32_t>((field + 1) * 100 + tuner % 100);
}

std::string RdsPsrv(uint32_t tuner) {
    return "Kanal\"" + U(tuner + 1) + "/ü";
}

std::string RdsText(uint32_t tuner) {
    return "Tuner " + U(tuner + 1) + ": Grüße \"aus\" Köln / Ελλάδα — €5 🎵";
}

std::string RdsTime(uint32_t tuner) {
    std::string hour = (tuner % 24 < 10 ? "0" : "") + U(tuner % 24);
    return "2024/05/01 " + hour + ":30 “Zürich” \"+02\"";
}

Ql468Sim::Ql468Sim(Ql468SimConfig config) : cfg_(std::move(config)) {
    next_id_ = cfg_.first_msg_id == 0 ? 1 : cfg_.first_msg_id;
}

Ql468Sim::~Ql468Sim() {
    Stop();
}

std::string Ql468Sim::LastError() const {
    std::lock_guard lk(mu_);
    return error_;
}

Addr Ql468Sim::ControlAddr() const {
    std::lock_guard lk(mu_);
    return control_.Local();
}

Addr Ql468Sim::DiscoveryAddr() const {
    std::lock_guard lk(mu_);
    return discovery_.Local();
}

uint16_t Ql468Sim::RtpPort() const {
    std::lock_guard lk(mu_);
    return cfg_.rtp_port;
}

bool Ql468Sim::Start() {
    if (running_) return true;
    std::unique_lock lk(mu_);
    auto fail = [&](const std::string& why) {
        error_ = why;
        CloseSockets();
        return false;
    };
    error_.clear();
    auto ip = ParseIp(cfg_.ip);
    if (!ip || !Addr{*ip, 0}.IsLoopback()) return fail("not a numeric loopback address: '" + cfg_.ip + "'");
    if (cfg_.tuners > kMaxChannels || cfg_.outputs > kMaxChannels) return fail("too many tuners or outputs");
    if (unsigned code = poller_.Open()) return fail("cannot open the readiness poller: " + plat::ErrorText(code));

    std::string err;
    if (!control_.Bind(Addr{*ip, cfg_.control_port}, false, false, &err)) return fail(err);
    cfg_.control_port = control_.Local().port;

    if (cfg_.discovery_port) {
        auto bip = ParseIp(cfg_.broadcast_ip);
        if (!bip || !Addr{*bip, 0}.IsLoopback())
            return fail("not a numeric loopback broadcast address: '" + cfg_.broadcast_ip + "'");
        if (!discovery_.Bind(Addr{*bip, *cfg_.discovery_port}, true, false, &err)) {
            // Systems that refuse a bind to a broadcast address (Windows) deliver the broadcast to
            // sockets bound to the wildcard address instead. Sharing the control port with such a
            // socket needs the reuse option on both, so the control socket is bound again with it;
            // a datagram sent to the device's own address still goes to the more specific binding.
            std::string wildErr;
            if (*cfg_.discovery_port == cfg_.control_port &&
                !control_.Bind(Addr{*ip, cfg_.control_port}, true, false, &wildErr))
                return fail(err + "; " + wildErr);
            if (!discovery_.Bind(Addr{0, *cfg_.discovery_port}, true, false, &wildErr))
                return fail(err + "; " + wildErr);
        }
        cfg_.discovery_port = discovery_.Local().port;
    }

    if (!rtp_out_.Bind(Addr{*ip, 0}, false, false, &err)) return fail(err);

    // Play channel i listens on rtp_port + 2i. With no port given, the system picks the first one and
    // the others must be free too; a few attempts find such a run.
    uint32_t outputs = cfg_.outputs;
    for (int attempt = 0; outputs > 0; ++attempt) {
        if (attempt == (cfg_.rtp_port ? 1 : kPortAttempts)) return fail("cannot bind the play ports: " + err);
        play_socks_.clear();
        play_socks_.resize(outputs);
        if (!play_socks_[0].Bind(Addr{*ip, cfg_.rtp_port}, false, false, &err)) continue;
        uint32_t base = play_socks_[0].Local().port;
        bool ok = base + 2 * (outputs - 1) <= 65535;
        for (uint32_t i = 1; ok && i < outputs; ++i)
            ok = play_socks_[i].Bind(Addr{*ip, static_cast<uint16_t>(base + 2 * i)}, false, false, &err);
        if (ok) {
            cfg_.rtp_port = static_cast<uint16_t>(base);
            break;
        }
        if (err.empty()) err = "port range above 65535";
    }

    // A host that was held sends the play packets of its backlog at once, one per block it reads: the
    // play ports keep them all (a refusal leaves the system's default room; nothing else changes).
    for (const auto& s : play_socks_) s.SetReceiveRoom(kPlayPortRoomBytes);

    std::vector<const UdpSocket*> readable = {&control_};
    if (discovery_.IsOpen()) readable.push_back(&discovery_);
    for (const auto& s : play_socks_) readable.push_back(&s);
    for (const UdpSocket* s : readable)
        if (unsigned code = poller_.Select(s->Handle(), plat::kNetRead))
            return fail("cannot watch the sockets: " + plat::ErrorText(code));

    freqs_.assign(cfg_.tuners, 0);
    for (uint32_t t = 0; t < cfg_.tuners; ++t) freqs_[t] = InitialFreqKhz(t);
    targets_.assign(cfg_.tuners, std::nullopt);
    recent_.clear();
    host_.reset();
    stop_ = false;
    running_ = true;
    lk.unlock();

    control_thread_ = std::thread([this] { ControlLoop(); });
    stream_thread_ = std::thread([this] { StreamLoop(); });
    Notify();
    return true;
}

void Ql468Sim::Stop() {
    if (!running_) return;
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    stream_cv_.notify_all();
    poller_.Wake();
    if (control_thread_.joinable()) control_thread_.join();
    if (stream_thread_.joinable()) stream_thread_.join();
    {
        std::lock_guard lk(mu_);
        CloseSockets();
        actions_.clear();
        peers_.clear();
        std::fill(targets_.begin(), targets_.end(), std::nullopt);
        running_ = false;
    }
    Notify();
}

void Ql468Sim::CloseSockets() {
    control_.Close();
    discovery_.Close();
    rtp_out_.Close();
    play_socks_.clear();
}

Ql468SimConfig Ql468Sim::Config() const {
    std::lock_guard lk(mu_);
    return cfg_;
}

void Ql468Sim::UpdateConfig(const std::function<void(Ql468SimConfig&)>& change) {
    {
        std::lock_guard lk(mu_);
        change(cfg_);
    }
    stream_cv_.notify_all();
    poller_.Wake();
}

void Ql468Sim::SetFaults(const std::string& name, const MsgFaults& faults) {
    UpdateConfig([&](Ql468SimConfig& c) {
        c.faults[name] = faults;
        if (name == "*")
            ignored_so_far_.clear();
        else
            ignored_so_far_.erase(name);
    });
}

void Ql468Sim::ClearFaults() {
    UpdateConfig([&](Ql468SimConfig& c) {
        c.faults.clear();
        ignored_so_far_.clear();
    });
}

uint64_t Ql468Sim::NextFrameIndex() const {
    std::lock_guard lk(mu_);
    return frame_;
}

std::vector<ReceivedMsg> Ql468Sim::Received() const {
    std::lock_guard lk(mu_);
    return {log_.begin(), log_.end()};
}

std::vector<ReceivedMsg> Ql468Sim::Received(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<ReceivedMsg> out;
    for (const auto& m : log_)
        if (m.name == name) out.push_back(m);
    return out;
}

size_t Ql468Sim::CountReceived(std::string_view name) const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& m) { return m.name == name; }));
}

SimCounters Ql468Sim::Counters() const {
    std::lock_guard lk(mu_);
    return counters_;
}

std::vector<PlayPacket> Ql468Sim::PlayPackets() const {
    std::lock_guard lk(mu_);
    return {play_.begin(), play_.end()};
}

void Ql468Sim::ClearRecords() {
    std::lock_guard lk(mu_);
    log_.clear();
    play_.clear();
}

std::vector<int32_t> Ql468Sim::FmFreqs() const {
    std::lock_guard lk(mu_);
    return freqs_;
}

std::vector<std::string> Ql468Sim::StreamTargets() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& t : targets_) out.push_back(t ? t->ToString() : "");
    return out;
}

bool Ql468Sim::IsStreaming() const {
    std::lock_guard lk(mu_);
    return running_ && std::any_of(targets_.begin(), targets_.end(), [](const auto& t) { return t.has_value(); });
}

bool Ql468Sim::WaitFor(const std::function<bool()>& cond, milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lk(wait_mu_);
            seen = change_seq_;
        }
        if (cond()) return true;
        auto now = Clock::now();
        if (now >= deadline) return false;
        std::unique_lock lk(wait_mu_);
        wait_cv_.wait_until(lk, std::min(deadline, now + milliseconds(50)), [&] { return change_seq_ != seen; });
    }
}

bool Ql468Sim::WaitForMessage(std::string_view name, size_t count, milliseconds timeout) const {
    return WaitFor([&] { return CountReceived(name) >= count; }, timeout);
}

void Ql468Sim::Notify() const {
    {
        std::lock_guard lk(wait_mu_);
        ++change_seq_;
    }
    wait_cv_.notify_all();
}

void Ql468Sim::Trace(const std::string& line) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lk(mu_);
        f = cfg_.trace;
    }
    if (f) f(line);
}

bool Ql468Sim::SendToHost(std::string_view name, std::string_view members) {
    {
        std::lock_guard lk(mu_);
        if (!running_ || stop_ || !host_) return false;
        uint32_t id = NewId();
        std::string json =
            Fill("{@@\"msg\":@,\"msg_id\":@}", {members, members.empty() ? "" : ",", JsonString(name), U(id)});
        peers_[*host_].queue.push_back(Outgoing{id, std::string(name), json + '\0', false});
    }
    poller_.Wake();
    return true;
}

uint32_t Ql468Sim::NewId() {
    uint32_t id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    return id;
}

std::string Ql468Sim::DevInfoJson(uint32_t id) const {
    return Fill(
        "{\"audio_protocol\":@,\"control_protocol\":@,\"firmware\":@,\"hardware\":@,\"inputs\":@,"
        "\"msg\":\"dev_info\",\"msg_id\":@,\"outputs\":@,\"rtp_port\":@,\"software\":@,\"unit_id\":@,"
        "\"unit_type\":@}",
        {U(cfg_.audio_protocol), U(cfg_.control_protocol), U(cfg_.firmware), U(cfg_.hardware), U(cfg_.tuners), U(id),
         U(cfg_.outputs), U(cfg_.rtp_port), U(cfg_.software), JsonString(cfg_.unit_id), JsonString(cfg_.unit_type)});
}

MsgFaults Ql468Sim::FaultsFor(const std::string& name) const {
    auto it = cfg_.faults.find(name);
    if (it != cfg_.faults.end()) return it->second;
    it = cfg_.faults.find("*");
    return it != cfg_.faults.end() ? it->second : MsgFaults{};
}

// The device's answer to one accepted request, and its effect on the device's state. The templates
// carry their keys in code-unit order, as the device writes them.
std::vector<Ql468Sim::Outgoing> Ql468Sim::Handle(const Datagram& d, const MsgFaults& faults) {
    const uint32_t n = cfg_.tuners;
    const bool shortArray = faults.short_array && n > 0;
    std::vector<Outgoing> out;
    auto add = [&](std::string_view name, uint32_t id, const std::string& json) {
        out.push_back(Outgoing{id, std::string(name), json + '\0', false});
    };
    const std::string& name = d.name;

    if (name == "get_dev_info") {
        uint32_t id = NewId();
        add("dev_info", id, DevInfoJson(id));
    } else if (name == "dev_find") {
        for (uint32_t i = 0; i < cfg_.dev_find_answers; ++i) {
            uint32_t id = NewId();
            add("dev_info", id, DevInfoJson(id));
            out.back().send_twice = cfg_.dev_find_duplicate;
        }
    } else if (name == "get_state") {
        uint32_t id = NewId();
        add("state", id,
            cfg_.send_sample_rate
                ? Fill("{\"device_freq\":@,\"msg\":\"state\",\"msg_id\":@}", {U(cfg_.sample_rate), U(id)})
                : Fill("{\"msg\":\"state\",\"msg_id\":@}", {U(id)}));
    } else if (name == "get_inputs") {
        std::vector<std::string> list;
        for (const auto& t : targets_) list.push_back(t ? t->ToString() : "");
        uint32_t id = NewId();
        add("inputs", id,
            list.empty() ? Fill("{\"msg\":\"inputs\",\"msg_id\":@}", {U(id)})
                         : Fill("{\"inputs\":@,\"msg\":\"inputs\",\"msg_id\":@}", {JsonStringArray(list), U(id)}));
    } else if (name == "set_inputs") {
        ApplySetInputs(d.json);
    } else if (name == "get_fm_freq") {
        std::vector<int64_t> f(freqs_.begin(), freqs_.end());
        if (shortArray) f.pop_back();
        uint32_t id = NewId();
        add("fm_freq", id, Fill("{\"freq\":@,\"msg\":\"fm_freq\",\"msg_id\":@}", {JsonIntArray(f), U(id)}));
    } else if (name == "set_fm_freq") {
        if (const JsonValue* f = d.json.Find("freq"); f && f->IsArray()) {
            for (size_t i = 0; i < f->items.size() && i < freqs_.size(); ++i) {
                const JsonValue& v = f->items[i];
                if (!v.IsInt() || v.integer < INT32_MIN || v.integer > INT32_MAX) break;
                freqs_[i] = static_cast<int32_t>(v.integer);
            }
        }
    } else if (name == "get_fm_quality") {
        std::vector<int64_t> q[5];
        for (uint32_t f = 0; f < 5; ++f)
            for (uint32_t t = 0; t < n; ++t) q[f].push_back(QualityValue(t, f));
        if (shortArray) q[4].pop_back();
        uint32_t id = NewId();
        add("fm_quality", id,
            Fill("{\"msg\":\"fm_quality\",\"msg_id\":@,\"multipath\":@,\"pilot\":@,\"rssi\":@,\"snr\":@,"
                 "\"valid\":@}",
                 {U(id), JsonIntArray(q[2]), JsonIntArray(q[3]), JsonIntArray(q[0]), JsonIntArray(q[1]),
                  JsonIntArray(q[4])}));
    } else if (name == "get_rds_data") {
        std::vector<std::string> psrv, text, time;
        for (uint32_t t = 0; t < n; ++t) {
            psrv.push_back(RdsPsrv(t));
            text.push_back(RdsText(t));
            time.push_back(RdsTime(t));
        }
        if (shortArray) time.pop_back();
        uint32_t id = NewId();
        add("rds_data", id,
            Fill("{\"msg\":\"rds_data\",\"msg_id\":@,\"psrv\":@,\"text\":@,\"time\":@}",
                 {U(id), JsonStringArray(psrv), JsonStringArray(text), JsonStringArray(time)}));
    }
    // Everything else ("ping", "cur_time", other models' requests, "attach" pieces) is only recorded.
    return out;
}

// "set_inputs": one entry per tuner; "" leaves a tuner as it is, "off" stops it, "a.b.c.d:port" streams
// it there. Only numeric loopback addresses are taken, so the device never sends audio off this host.
void Ql468Sim::ApplySetInputs(const JsonValue& msg) {
    const JsonValue* list = msg.Find("inputs");
    if (list == nullptr || !list->IsArray()) return;
    for (size_t i = 0; i < list->items.size() && i < targets_.size(); ++i) {
        const JsonValue& e = list->items[i];
        if (!e.IsString() || e.text.empty()) continue;
        if (e.text == "off") {
            targets_[i].reset();
            continue;
        }
        auto a = ParseAddr(e.text);
        if (a && a->IsLoopback()) {
            targets_[i] = *a;
        } else {
            targets_[i].reset();
            ++counters_.refused_targets;
        }
    }
    stream_cv_.notify_all();
}

void Ql468Sim::OnDatagram(const std::string& bytes, const Addr& from, bool viaBroadcast) {
    std::string line;
    {
        std::lock_guard lk(mu_);
        ++counters_.datagrams;
        auto d = ParseDatagram(bytes);
        if (!d) {
            ++counters_.malformed;
            line = "malformed datagram (" + U(bytes.size()) + " bytes) from " + from.ToString();
        } else if (d->name == "ack") {
            bool matched = false;
            for (auto& [addr, peer] : peers_) {
                if (peer.inflight && peer.inflight->id == d->ack_msg_id) {
                    peer.inflight.reset();
                    matched = true;
                    break;
                }
            }
            ++(matched ? counters_.acks_received : counters_.stray_acks);
        } else {
            MsgFaults f = FaultsFor(d->name);
            uint32_t& ignored = ignored_so_far_[d->name];
            if (ignored < f.ignore_first) {
                ++ignored;
                ++counters_.ignored;
                line = "ignored " + d->name + " #" + U(d->msg_id) + " from " + from.ToString();
            } else {
                auto now = Clock::now();
                bool dup = IsDuplicate(from, d->msg_id, now);
                // The ack takes its id before the reply does, so ids follow the order of sending.
                const uint32_t ackId = f.no_ack ? 0 : NewId();
                std::vector<Outgoing> replies;
                if (dup) {
                    ++counters_.duplicates;
                    line = "duplicate " + d->name + " #" + U(d->msg_id) + " from " + from.ToString();
                } else {
                    Remember(from, d->msg_id, now);
                    if (d->name != "dev_find") host_ = from;
                    replies = Handle(*d, f);
                    ++counters_.accepted;
                    line = "recv " + from.ToString() + (viaBroadcast ? " (broadcast) " : " ") + d->text;
                    log_.push_back(ReceivedMsg{d->name, d->msg_id, d->text, std::move(d->json), from, viaBroadcast});
                    if (log_.size() > kMaxLogRecords) log_.pop_front();
                }
                bool reply = !replies.empty() && !f.no_reply;
                auto replyDue = now + milliseconds(f.reply_delay_ms);
                auto ackDue = now + milliseconds(f.ack_delay_ms);
                if (reply && f.reply_before_ack) ackDue = std::max(ackDue, replyDue);
                Action ack{ackDue, 0, true, from, d->msg_id, ackId, {}};
                Action rep{replyDue, 0, false, from, 0, 0, std::move(replies)};
                // Equal due times keep the order given here: the ack first unless the reply is to lead.
                if (f.reply_before_ack && reply) {
                    rep.order = action_order_++;
                    actions_.push_back(std::move(rep));
                    reply = false;
                }
                if (!f.no_ack) {
                    ack.order = action_order_++;
                    actions_.push_back(std::move(ack));
                }
                if (reply) {
                    rep.order = action_order_++;
                    actions_.push_back(std::move(rep));
                }
            }
        }
    }
    if (!line.empty()) Trace(line);
    Notify();
}

namespace {

// Forgets the sender's messages accepted longer ago than the hold time.
template <typename Recent>
void AgeOut(Recent& r, Clock::time_point now, int holdMs) {
    if (holdMs <= 0) return;
    while (!r.order.empty() && now - r.order.front().first > milliseconds(holdMs)) {
        auto it = r.ids.find(r.order.front().second);
        if (it != r.ids.end() && it->second == r.order.front().first) r.ids.erase(it);
        r.order.pop_front();
    }
}

}  // namespace

bool Ql468Sim::IsDuplicate(const Addr& from, uint32_t id, Clock::time_point now) {
    auto sender = recent_.find(from);
    if (sender == recent_.end()) return false;
    // Messages accepted longer ago than the hold time are forgotten: a restarted host that counts its
    // ids from the start again is heard.
    AgeOut(sender->second, now, cfg_.duplicate_hold_ms);
    return sender->second.ids.count(id) != 0;
}

void Ql468Sim::Remember(const Addr& from, uint32_t id, Clock::time_point now) {
    auto sender = recent_.find(from);
    if (sender == recent_.end()) {
        if (recent_.size() >= kMaxRememberedSenders) {
            // Senders with nothing left go first; then the one heard from least lately, never the host
            // the device serves.
            for (auto it = recent_.begin(); it != recent_.end();) {
                AgeOut(it->second, now, cfg_.duplicate_hold_ms);
                it = it->second.order.empty() ? recent_.erase(it) : std::next(it);
            }
        }
        if (recent_.size() >= kMaxRememberedSenders) {
            auto oldest = recent_.end();
            for (auto it = recent_.begin(); it != recent_.end(); ++it) {
                if (host_ && it->first == *host_) continue;
                if (oldest == recent_.end() || it->second.last < oldest->second.last) oldest = it;
            }
            if (oldest != recent_.end()) recent_.erase(oldest);
        }
        sender = recent_.emplace(from, RecentIds()).first;
    }
    // A sender whose room is full forgets its own oldest messages.
    RecentIds& r = sender->second;
    const size_t limit = cfg_.duplicate_hold_ms > 0 ? std::max<size_t>(1, cfg_.duplicate_memory) : 1;
    while (r.order.size() >= limit) {
        auto it = r.ids.find(r.order.front().second);
        if (it != r.ids.end() && it->second == r.order.front().first) r.ids.erase(it);
        r.order.pop_front();
    }
    r.ids[id] = now;
    r.order.emplace_back(now, id);
    r.last = now;
}

void Ql468Sim::OnPlayPacket(uint32_t channel, std::string bytes, const Addr& from) {
    {
        std::lock_guard lk(mu_);
        ++counters_.play_packets;
        PlayPacket p;
        if (!ReadRtpHeader(bytes, p.header)) {
            ++counters_.bad_play_packets;
        } else {
            p.channel = channel;
            p.from = from;
            p.bytes = std::move(bytes);
            play_.push_back(std::move(p));
            if (play_.size() > kMaxPlayRecords) play_.pop_front();
        }
    }
    Notify();
}

void Ql468Sim::Emit(const Addr& to, const std::string& datagram) {
    control_.SendTo(to, datagram);
}

void Ql468Sim::RunDueActions() {
    std::vector<Action> due;
    {
        std::lock_guard lk(mu_);
        auto now = Clock::now();
        auto split =
            std::stable_partition(actions_.begin(), actions_.end(), [&](const Action& a) { return a.due > now; });
        due.assign(std::make_move_iterator(split), std::make_move_iterator(actions_.end()));
        actions_.erase(split, actions_.end());
    }
    std::sort(due.begin(), due.end(),
              [](const Action& a, const Action& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
    for (auto& a : due) {
        if (a.is_ack) {
            {
                std::lock_guard lk(mu_);
                ++counters_.acks_sent;
            }
            Emit(a.to, Fill("{\"ack_msg_id\":@,\"msg\":\"ack\",\"msg_id\":@}", {U(a.acked_id), U(a.ack_id)}) + '\0');
        } else {
            {
                std::lock_guard lk(mu_);
                auto& q = peers_[a.to].queue;
                for (auto& o : a.replies) {
                    if (q.size() < kMaxQueued)
                        q.push_back(std::move(o));
                    else
                        ++counters_.given_up;  // a host that never acks cannot make the queue grow for ever
                }
            }
            ServicePeers();  // a reply queued now goes out before a later ack of the same pass
        }
    }
    if (!due.empty()) Notify();
}

void Ql468Sim::ServicePeers() {
    struct Send {
        Addr to;
        std::string datagram;
        bool twice;
    };
    std::vector<Send> sends;
    std::vector<std::string> lines;
    {
        std::lock_guard lk(mu_);
        auto now = Clock::now();
        auto interval = milliseconds(cfg_.repeat_interval_ms);
        for (auto it = peers_.begin(); it != peers_.end();) {
            Peer& p = it->second;
            // Each pass sends at most one datagram per peer; giving up moves on to the next message.
            for (size_t guard = 0; guard <= p.queue.size() + 1; ++guard) {
                if (!p.inflight) {
                    if (p.queue.empty()) break;
                    p.inflight = std::move(p.queue.front());
                    p.queue.pop_front();
                    p.transmissions = 1;
                    p.last_send = now;
                    ++counters_.sent;
                    sends.push_back(Send{it->first, p.inflight->datagram, p.inflight->send_twice});
                    break;
                }
                if (cfg_.repeat_interval_ms <= 0 || now - p.last_send <= interval) break;
                if (cfg_.max_transmissions > 0 && p.transmissions >= cfg_.max_transmissions) {
                    ++counters_.given_up;
                    lines.push_back("gave up " + p.inflight->name + " #" + U(p.inflight->id) + " to " +
                                    it->first.ToString());
                    p.inflight.reset();
                    continue;
                }
                ++p.transmissions;
                p.last_send = now;
                ++counters_.repeats;
                sends.push_back(Send{it->first, p.inflight->datagram, false});
                break;
            }
            if (!p.inflight && p.queue.empty())
                it = peers_.erase(it);
            else
                ++it;
        }
    }
    for (const auto& s : sends) {
        Emit(s.to, s.datagram);
        if (s.twice) Emit(s.to, s.datagram);
    }
    for (const auto& l : lines) Trace(l);
    if (!sends.empty() || !lines.empty()) Notify();
}

Clock::time_point Ql468Sim::NextWake() const {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    auto next = now + kIdleWait;
    for (const auto& a : actions_) next = std::min(next, a.due);
    for (const auto& [addr, p] : peers_) {
        if (!p.inflight)
            next = now;
        else if (cfg_.repeat_interval_ms > 0)
            next = std::min(next, p.last_send + milliseconds(cfg_.repeat_interval_ms + 1));
    }
    return next;
}

void Ql468Sim::ControlLoop() {
    while (!stop_) {
        auto wait = std::chrono::ceil<milliseconds>(NextWake() - Clock::now()).count();
        // Every socket is read below on each pass, so the outcome of the wait does not matter: a
        // receive re-arms its socket's read readiness, a failed wait only costs one early pass.
        unsigned err = 0;
        poller_.Wait(static_cast<unsigned>(std::clamp<int64_t>(wait, 0, kIdleWait.count())), err);
        if (stop_) break;

        Addr from;
        bool truncated = false;
        for (int k = 0; k < kMaxReadsPerPass; ++k) {
            auto d = control_.Receive(&from, &truncated);
            if (!d) break;
            OnDatagram(truncated ? std::string() : *d, from, false);
        }
        for (int k = 0; discovery_.IsOpen() && k < kMaxReadsPerPass; ++k) {
            auto d = discovery_.Receive(&from, &truncated);
            if (!d) break;
            OnDatagram(truncated ? std::string() : *d, from, true);
        }
        for (uint32_t c = 0; c < play_socks_.size(); ++c) {
            for (int k = 0; k < kMaxReadsPerPass; ++k) {
                auto d = play_socks_[c].Receive(&from);
                if (!d) break;
                OnPlayPacket(c, std::move(*d), from);
            }
        }
        RunDueActions();
        ServicePeers();
    }
}

void Ql468Sim::StreamLoop() {
    std::unique_lock lk(mu_);
    bool active = false;
    Clock::time_point base;
    uint64_t n = 0;  // blocks since base
    // One packet due, with the block it carries; a group's packets wait here until its last block.
    struct Due {
        Addr to;
        uint32_t tuner;
        bool twice;
        uint64_t block;
        uint16_t seq;
        uint32_t ts;
        uint64_t frame;
    };
    std::vector<Due> due;
    while (!stop_) {
        uint8_t pt = PayloadTypeFor(cfg_.sample_rate, cfg_.audio_protocol);
        bool any = std::any_of(targets_.begin(), targets_.end(), [](const auto& t) { return t.has_value(); });
        bool limited = cfg_.rtp.max_blocks != 0 && block_ >= cfg_.rtp.max_blocks;
        if (!any || pt == 0 || limited) {
            active = false;
            stream_cv_.wait_for(lk, kIdleWait);
            continue;
        }
        auto now = Clock::now();
        if (!active) {
            active = true;
            base = now;
            n = 0;
        }
        auto deadline = base + std::chrono::nanoseconds(
                                   static_cast<int64_t>(n * kFramesPerPacket * 1000000000ull / cfg_.sample_rate));
        if (now < deadline) {
            stream_cv_.wait_until(lk, deadline);  // woken early by stop or a change of the targets
            continue;
        }
        if (now - deadline > kMaxLag) {  // far behind (a stalled machine): restart the schedule
            base = now;
            n = 0;
        }

        const RtpConfig& rc = cfg_.rtp;
        const bool jumpDue =
            rc.jump_at_block != 0 && block_ >= rc.jump_at_block &&
            (block_ == rc.jump_at_block || (rc.jump_every != 0 && (block_ - rc.jump_at_block) % rc.jump_every == 0));
        if (jumpDue) {
            packet_ += rc.jump_packets;
            frame_ += static_cast<uint64_t>(rc.jump_packets) * kFramesPerPacket;
        }
        const uint16_t seq = static_cast<uint16_t>(rc.first_seq + packet_);
        const uint32_t ts = static_cast<uint32_t>(rc.first_ts + frame_);
        const uint64_t frame = frame_;
        // Which tuner goes where is decided under the lock; the packets are built and sent outside it,
        // so that a slow machine's streaming never keeps the control loop from its messages.
        for (uint32_t t = 0; t < targets_.size(); ++t) {
            if (!targets_[t] || Matches(rc.drop, t, block_)) continue;
            due.push_back(Due{*targets_[t], t, Matches(rc.duplicate, t, block_), block_, seq, ts, frame});
        }
        if (rc.stray_every != 0 && (block_ + 1) % rc.stray_every == 0 && !targets_.empty() && targets_[0])
            due.push_back(Due{*targets_[0], 0, false, block_, static_cast<uint16_t>(seq + rc.stray_ahead),
                              static_cast<uint32_t>(ts + static_cast<uint32_t>(rc.stray_ts)), frame});
        ++block_;
        ++packet_;
        frame_ += kFramesPerPacket;
        ++n;
        bool groupEnds = rc.group_blocks <= 1 || (rc.max_blocks != 0 && block_ >= rc.max_blocks);
        if (!groupEnds && rc.group_every != 0) {
            // Blocks before the held run of their period go at once; the period's last ends the run.
            const uint64_t at = (block_ - 1) % rc.group_every;
            groupEnds = at + rc.group_blocks < rc.group_every || at + 1 == rc.group_every;
        } else if (!groupEnds) {
            groupEnds = block_ % rc.group_blocks == 0;
        }
        std::vector<Due> sending;
        if (groupEnds) {
            sending.swap(due);
            // Stable sorts keep each block's tuners, or each tuner's blocks, in their order.
            if (rc.group_order == RtpConfig::GroupOrder::NewestFirst)
                std::stable_sort(sending.begin(), sending.end(),
                                 [](const Due& a, const Due& b) { return a.block > b.block; });
            else if (rc.group_order == RtpConfig::GroupOrder::ByTuner)
                std::stable_sort(sending.begin(), sending.end(),
                                 [](const Due& a, const Due& b) { return a.tuner < b.tuner; });
        }

        lk.unlock();
        size_t sent = 0;
        for (const Due& d : sending) {
            const std::string bytes = BuildRtpPacket(pt, d.seq, d.ts, d.tuner, d.frame);
            for (int copy = 0; copy < (d.twice ? 2 : 1); ++copy, ++sent) rtp_out_.SendTo(d.to, bytes);
        }
        lk.lock();
        ++counters_.rtp_blocks;
        counters_.rtp_packets += sent;
        lk.unlock();
        Notify();
        lk.lock();
    }
}

}  // namespace sim
