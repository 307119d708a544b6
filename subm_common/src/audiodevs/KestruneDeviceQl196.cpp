// The Ql196 model: its "state" and "bypass" requests and replies, the input state kept per connection,
// and the model interface that reads and sets the input, the gain, the device frequency and the bypass.
#include "audiodevs/KestruneDeviceQl196.h"

#include <string>

#include "core/StrUtils.h"
#include "log/DebugLog.h"

namespace Kestrune {
namespace {

// The interface's codes as the "inputs" element of "set_state" writes them; 0 is left out of the JSON.
uint32_t SelectToMsg(uint32_t select) {
    if (select == 0) return 2;  // "analog"
    if (select == 1) return 1;  // "aes"
    return 0;
}

uint32_t GainToMsg(uint32_t gain) {
    if (gain == 1) return 1;  // "-10dBu"
    if (gain == 0) return 2;  // "+4dBu"
    return 0;
}

}  // namespace

DeviceQl196::DeviceQl196(Network::INetManager& control, Network::INetManager& audio) : DeviceBase(control, audio) {}

DeviceQl196::~DeviceQl196() {
    // Stops the connection's worker while this object is whole, and runs OnDisconnected.
    Close();
}

// ---------------------------------------------------------------------------------------------------
// Requests

ErrInfo DeviceQl196::SendMsgGetState(bool waitResponse) {
    ErrInfo err(ERRINFO("Kestrune::DeviceQl196::SendMsgGetState"));
    return RequestAndWait(err, std::make_shared<Network::JsonMsgGetState>(), LastStateId, L"state", waitResponse);
}

ErrInfo DeviceQl196::SendMsgGetBypass(bool waitResponse) {
    ErrInfo err(ERRINFO("Kestrune::DeviceQl196::SendMsgGetBypass"));
    return RequestAndWait(err, std::make_shared<Network::JsonMsgGetBypass>(), LastBypassId, L"bypass", waitResponse);
}

void DeviceQl196::FillSetStateInputs(Network::JsonMsgSetState& msg) {
    Network::JsonMsgStateInput input;
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        input.select = SelectToMsg(Input.select);
        input.gain = GainToMsg(Input.gain);
    }
    msg.inputs.assign(1, input);
}

// ---------------------------------------------------------------------------------------------------
// Model interface

bool DeviceQl196::SetDeviceFreq(uint32_t freq) {
    auto msg = std::make_shared<Network::JsonMsgSetState>();
    msg->device_freq = freq;
    if (!SendMessageToDevice(msg, true).IsOk()) return false;
    // The "state" reply also carries the device frequency into the device record.
    return SendMsgGetState(true).IsOk();
}

bool DeviceQl196::GetInputState(uint32_t* select, uint32_t* gain, uint32_t* freq, bool refresh) {
    if (select == nullptr || gain == nullptr || freq == nullptr) return false;
    if (refresh && !SendMsgGetState(true).IsOk()) return false;
    std::lock_guard<std::mutex> lock(ResponseMutex);
    *select = Input.select;
    *gain = Input.gain;
    *freq = Input.freq;
    return true;
}

bool DeviceQl196::SetInput(uint32_t select, uint32_t gain) {
    auto msg = std::make_shared<Network::JsonMsgSetState>();
    Network::JsonMsgStateInput input;
    input.select = SelectToMsg(select);
    input.gain = GainToMsg(gain);
    msg->inputs.push_back(input);
    if (!SendMessageToDevice(msg, true).IsOk()) return false;
    return SendMsgGetState(true).IsOk();
}

bool DeviceQl196::GetBypass(uint32_t* bypassState, bool refresh) {
    if (bypassState == nullptr) return false;
    if (refresh && !SendMsgGetBypass(true).IsOk()) return false;
    std::lock_guard<std::mutex> lock(ResponseMutex);
    *bypassState = Input.bypass;
    return true;
}

bool DeviceQl196::SetBypass(bool on) {
    {
        // Devices of control protocol 2 and later are not switched from here.
        std::lock_guard<std::mutex> lock(ResponseMutex);
        if (Info.control_protocol >= 2) return false;
    }
    auto msg = std::make_shared<Network::JsonMsgSetBypass>();
    msg->bypass = on;
    if (!SendMessageToDevice(msg, true).IsOk()) return false;
    return SendMsgGetBypass(true).IsOk();
}

// ---------------------------------------------------------------------------------------------------
// Connection events

void DeviceQl196::OnConnected() {
    bool askBypass = false;
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        LastBypassId = 0;
        askBypass = Info.control_protocol >= 2;
        Input.bypass = askBypass ? BypassAsked : BypassNotReported;
    }
    // A failure is logged by the dropped record; the connection stands regardless.
    if (askBypass) SendMsgGetBypass(true);
}

void DeviceQl196::OnDisconnected() {
    std::lock_guard<std::mutex> lock(ResponseMutex);
    LastBypassId = 0;
    LastStateId = 0;
    Input = InputState();
}

void DeviceQl196::OnReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                             const Network::SockAddr& from) {
    if (const auto* bypass = dynamic_cast<const Network::JsonMsgBypass*>(msg.get())) OnMsgBypass(*bypass, from);
    // The base sends "state" on to OnMsgState, wakes the waiters and calls the message hook.
    DeviceBase::OnReceived(manager, msg, from);
}

// ---------------------------------------------------------------------------------------------------
// Replies (worker thread)

// The device frequency, the input and the "state" id are taken under one hold of the response lock: a
// connect waiting for the frequency and a request waiting for the id each find all of this state taken,
// even when they look before the wake that follows.
void DeviceQl196::OnMsgState(const Network::JsonMsgState& msg, const Network::SockAddr& from) {
    const std::wstring fromText = from.ToString();
    if (msg.inputs.empty()) {
        // Only the frequency is taken: the "state" id stays, so a request waiting for it runs into its
        // time-out.
        DeviceBase::OnMsgState(msg, from);
        LogWrite(
            Log, 0,
            Format(L"\"state\" from %s DeviceFreq=%u contains empty inputs vector", fromText.c_str(), msg.device_freq));
        return;
    }

    const Network::JsonMsgStateInput& first = msg.inputs.front();
    const wchar_t* selectName = L"*undef*";
    const wchar_t* gainName = L"*undef*";
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        if (first.freq != 0) Input.freq = first.freq;
        if (first.select == 2) {
            Input.select = 0;
            selectName = L"Analog";
        } else if (first.select == 1) {
            Input.select = 1;
            selectName = L"Digital(AES)";
        }
        if (first.gain == 1) {
            Input.gain = 1;
            gainName = L"-10dBu";
        } else if (first.gain == 2) {
            Input.gain = 0;
            gainName = L"+4dBu";
        }
        Info.device_freq = msg.device_freq;
        LastStateId = msg.msg_id;
    }
    LogWrite(Log, 0,
             Format(L"\"state\" from %s Device.Freq=%u Input.Freq=%u Input.Select=%s Analog.Gain=%s", fromText.c_str(),
                    msg.device_freq, first.freq, selectName, gainName));
}

void DeviceQl196::OnMsgBypass(const Network::JsonMsgBypass& msg, const Network::SockAddr& from) {
    const std::wstring fromText = from.ToString();
    LogWrite(Log, 0,
             Format(L"\"bypass\" status from %ls; bypass is %ls", fromText.c_str(), msg.bypass ? L"ON" : L"OFF"));
    std::lock_guard<std::mutex> lock(ResponseMutex);
    Input.bypass = msg.bypass ? BypassOn : BypassOff;
    LastBypassId = msg.msg_id;
}

}  // namespace Kestrune
