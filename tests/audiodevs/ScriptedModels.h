// The scripted Ql4 and Ql196 of the model tests: devices written from literal JSON on the scripted
// device peer, each answering only its own model's requests. Shared by each model's own tests and by
// the typed tests of the life cycle they have in common.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/StrUtils.h"
#include "ql468-sim/SimJson.h"
#include "support/ScriptedPeer.h"

namespace modeltest {

// A string member of a JSON object, or "<none>" when absent or not a string.
inline std::string StringMember(const sim::JsonValue& obj, std::string_view key) {
    const sim::JsonValue* v = obj.Find(key);
    return v != nullptr && v->IsString() ? v->text : "<none>";
}

// A Ql4 written from literal JSON: it answers "get_dev_info" and "get_state", records the rest, and
// asks the host for the time on request.
class ScriptedQl4 : public sim::ScriptedPeer {
public:
    ScriptedQl4() : ScriptedPeer(9001) {}
    ~ScriptedQl4() override { Stop(); }

private:
    Reply Answer(const sim::Datagram& d) override {
        if (d.name == "get_dev_info")
            return std::make_pair(
                "dev_info",
                "\"audio_protocol\":2,\"control_protocol\":1,\"firmware\":4,\"hardware\":1,\"inputs\":1,"
                "\"outputs\":0,\"rtp_port\":7000,\"software\":12,\"unit_id\":\"SIM4-0042\","
                "\"unit_type\":\"QL4\"");
        if (d.name == "get_state") return std::make_pair("state", "\"device_freq\":48000");
        return std::nullopt;
    }
};

// What the scripted Ql196 reports and how it behaves; the test changes it at any time.
struct PeerState {
    uint32_t control_protocol = 1;
    uint32_t device_freq = 48000;
    std::string select = "analog";
    std::string gain = "+4dBu";
    uint32_t input_freq = 44100;
    bool bypass = false;
    std::optional<std::string> inputs_literal;  // the "inputs" array of "state" in place of the fields above
    std::set<std::string> unanswered;           // requests acknowledged but never answered
};

// A Ql196 written from literal JSON: it answers "get_dev_info", "get_state" and "get_bypass" from its
// PeerState, takes "set_state" and "set_bypass" into it, and records what it received.
class ScriptedQl196 : public sim::ScriptedPeer {
public:
    ScriptedQl196() : ScriptedPeer(7001) {}
    ~ScriptedQl196() override { Stop(); }

    std::wstring AddrText() const { return Utf8ToWide(Local().ToString()); }

    void Change(const std::function<void(PeerState&)>& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(state_);
    }

private:
    static std::string U(uint64_t v) { return std::to_string(v); }

    Reply Answer(const sim::Datagram& d) override {
        Take(d);
        if (state_.unanswered.count(d.name) != 0) return std::nullopt;
        return ReplyTo(d.name);
    }

    // "set_state" and "set_bypass" change what the device reports.
    void Take(const sim::Datagram& d) {
        if (d.name == "set_bypass") state_.bypass = StringMember(d.json, "bypass") == "on";
        if (d.name != "set_state") return;
        if (const sim::JsonValue* f = d.json.Find("device_freq"); f != nullptr && f->IsInt())
            state_.device_freq = static_cast<uint32_t>(f->integer);
        const sim::JsonValue* inputs = d.json.Find("inputs");
        if (inputs == nullptr || !inputs->IsArray() || inputs->items.empty()) return;
        const sim::JsonValue& first = inputs->items.front();
        if (const std::string s = StringMember(first, "select"); s != "<none>") state_.select = s;
        if (const std::string g = StringMember(first, "gain"); g != "<none>") state_.gain = g;
    }

    Reply ReplyTo(const std::string& request) const {
        if (request == "get_dev_info")
            return std::make_pair(
                "dev_info",
                sim::Fill("\"audio_protocol\":2,\"control_protocol\":@,\"firmware\":5,\"hardware\":2,\"inputs\":1,"
                          "\"outputs\":1,\"rtp_port\":6000,\"software\":300,\"unit_id\":\"SIM196-0007\","
                          "\"unit_type\":\"QL196\"",
                          {U(state_.control_protocol)}));
        if (request == "get_state") {
            const std::string inputs =
                state_.inputs_literal
                    ? *state_.inputs_literal
                    : sim::Fill("[{\"freq\":@,\"gain\":@,\"select\":@}]",
                                {U(state_.input_freq), sim::JsonString(state_.gain), sim::JsonString(state_.select)});
            return std::make_pair("state",
                                  sim::Fill("\"device_freq\":@,\"inputs\":@", {U(state_.device_freq), inputs}));
        }
        if (request == "get_bypass")
            return std::make_pair("bypass", std::string(state_.bypass ? "\"bypass\":\"on\"" : "\"bypass\":\"off\""));
        return std::nullopt;
    }

    PeerState state_;
};

}  // namespace modeltest
