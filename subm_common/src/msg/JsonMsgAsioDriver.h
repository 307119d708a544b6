// The device message catalogue: one class per device message of the control protocol with its keys
// and reading rules, and the factory that makes them from received names
// (Network::g_AsioDriverJsonMsgFactory). Used by the device layer, discovery and their connections.
//
// Reading follows each message's own rules: some keys are required and fail the message, others are
// lenient and give a default, a shorter list or false for a value of the wrong kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/TimeUtils.h"
#include "msg/JsonMsgCommonDefs.h"
#include "net/SockAddr.h"

namespace Network {

// One element of the "inputs" array of "state" and "set_state".
struct JsonMsgStateInput {
    uint32_t select = 0;  // 1 AES input ("aes"), 2 analog input ("analog"), 0 not given
    uint32_t gain = 0;    // 1 for -10 dBu ("-10dBu"), 2 for +4 dBu ("+4dBu"), 0 not given
    uint32_t freq = 0;    // 0 not given
};

// One element of "set_inputs": "" when set is false, "off" when set with an unset address, else the
// address text.
struct JsonMsgSetInputsEntry {
    bool set = false;
    SockAddr addr;
};

// "dev_find": sent by discovery to the broadcast address.
struct JsonMsgDevFind : JsonMsg {
    JsonMsgDevFind() : JsonMsg(L"dev_find") {}
};

// "get_dev_info"
struct JsonMsgGetDevInfo : JsonMsg {
    JsonMsgGetDevInfo() : JsonMsg(L"get_dev_info") {}
};

// "dev_info": the device's answer to "get_dev_info" and "dev_find". Every key is required.
struct JsonMsgDevInfo : JsonMsg {
    std::wstring unit_id;
    std::wstring unit_type;
    uint32_t hardware = 1;
    uint32_t firmware = 1;
    uint32_t software = 1;
    uint32_t audio_protocol = 1;
    uint32_t control_protocol = 1;
    uint32_t rtp_port = 0;
    uint32_t inputs = 0;
    uint32_t outputs = 0;

    JsonMsgDevInfo() : JsonMsg(L"dev_info") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "get_state"
struct JsonMsgGetState : JsonMsg {
    JsonMsgGetState() : JsonMsg(L"get_state") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "set_state": sent to a Ql196.
struct JsonMsgSetState : JsonMsg {
    uint32_t device_freq = 0;
    std::vector<JsonMsgStateInput> inputs;

    JsonMsgSetState() : JsonMsg(L"set_state") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "state": the device's state, with the keys of "set_state".
struct JsonMsgState : JsonMsg {
    uint32_t device_freq = 0;
    std::vector<JsonMsgStateInput> inputs;

    JsonMsgState() : JsonMsg(L"state") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "get_inputs"
struct JsonMsgGetInputs : JsonMsg {
    JsonMsgGetInputs() : JsonMsg(L"get_inputs") {}
};

// "set_inputs": one entry per receive channel; an entry with the host's RTP address starts streaming,
// "off" stops it.
struct JsonMsgSetInputs : JsonMsg {
    std::vector<JsonMsgSetInputsEntry> inputs;

    JsonMsgSetInputs() : JsonMsg(L"set_inputs") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "inputs": the destinations the device streams to. Received address texts are read as numeric
// IPv4 with port only; a host name gives an unset address and no lookup.
struct JsonMsgInputs : JsonMsg {
    std::vector<SockAddr> inputs;

    JsonMsgInputs() : JsonMsg(L"inputs") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "get_fm_freq": sent to a Ql468.
struct JsonMsgGetFmFreq : JsonMsg {
    JsonMsgGetFmFreq() : JsonMsg(L"get_fm_freq") {}
};

// "set_fm_freq": one frequency in kHz per tuner.
struct JsonMsgSetFmFreq : JsonMsg {
    std::vector<int32_t> freq;

    JsonMsgSetFmFreq() : JsonMsg(L"set_fm_freq") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "fm_freq": the tuners' frequencies in kHz.
struct JsonMsgFmFreq : JsonMsg {
    std::vector<int32_t> freq;

    JsonMsgFmFreq() : JsonMsg(L"fm_freq") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "get_fm_quality"
struct JsonMsgGetFmQuality : JsonMsg {
    JsonMsgGetFmQuality() : JsonMsg(L"get_fm_quality") {}
};

// "fm_quality": reception values, one entry per tuner in each list.
struct JsonMsgFmQuality : JsonMsg {
    std::vector<int32_t> rssi;
    std::vector<int32_t> snr;
    std::vector<int32_t> multipath;
    std::vector<int32_t> pilot;
    std::vector<int32_t> valid;

    JsonMsgFmQuality() : JsonMsg(L"fm_quality") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "get_rds_data"
struct JsonMsgGetRdsData : JsonMsg {
    JsonMsgGetRdsData() : JsonMsg(L"get_rds_data") {}
};

// "rds_data": RDS texts, one entry per tuner in each list.
struct JsonMsgRdsData : JsonMsg {
    std::vector<std::wstring> psrv;
    std::vector<std::wstring> text;
    std::vector<std::wstring> time;

    JsonMsgRdsData() : JsonMsg(L"rds_data") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "get_time": a Ql4 asks the host for the time.
struct JsonMsgGetTime : JsonMsg {
    JsonMsgGetTime() : JsonMsg(L"get_time") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "cur_time": the host's answer to "get_time"; both times as "YYYY/MM/DD hh:mm:ss.mmm".
struct JsonMsgCurTime : JsonMsg {
    DateTime td;   // local time
    DateTime utc;  // UTC

    // Both fields hold the current time.
    JsonMsgCurTime();
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "bypass": "on" or "off".
struct JsonMsgBypass : JsonMsg {
    bool bypass = false;

    JsonMsgBypass() : JsonMsg(L"bypass") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "get_bypass": sent to a Ql196.
struct JsonMsgGetBypass : JsonMsg {
    JsonMsgGetBypass() : JsonMsg(L"get_bypass") {}
};

// "set_bypass": sent to a Ql196.
struct JsonMsgSetBypass : JsonMsg {
    bool bypass = false;

    JsonMsgSetBypass() : JsonMsg(L"set_bypass") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// Makes the device messages above from their names (exact, case-sensitive). Stateless; callable
// from any thread.
class AsioDriverJsonMsgFactory : public IJsonMsgFactory {
public:
    constexpr AsioDriverJsonMsgFactory() = default;
    ~AsioDriverJsonMsgFactory() override = default;

    JsonMsg* CreateMsg(const std::wstring& name) override;
    static AsioDriverJsonMsgFactory* GetInstance();
};

// The process's one factory. It lives from load until the process ends and is never destroyed, so
// a service thread still running at exit can use it safely.
extern AsioDriverJsonMsgFactory& g_AsioDriverJsonMsgFactory;

}  // namespace Network
