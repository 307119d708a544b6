// Kestrune::DeviceQl196, the model with one selectable audio input (analog or digital AES), an analog
// input gain, a device sample frequency the host can set, and a bypass switch, read and set through
// "state"/"bypass" messages. Made by IDevice::CreateDevice; callers reach it through IDeviceQl196.
#pragma once

#include <cstdint>
#include <memory>

#include "audiodevs/KestruneDeviceBase.h"

namespace Kestrune {

class DeviceQl196 : public DeviceBase, public IDeviceQl196 {
public:
    // What the device last said about its bypass.
    enum BypassState : uint32_t {
        BypassNotReported = 0,  // nothing heard since the connection began
        BypassAsked = 1,        // the query of a connection is under way
        BypassOff = 2,
        BypassOn = 3,
    };

    // The input as the model interface codes it (see IDeviceQl196).
    struct InputState {
        uint32_t select = 0;    // 0 analog, 1 digital (AES)
        uint32_t freq = 48000;  // the input's frequency in Hz as the device reports it
        uint32_t gain = 0;      // 1 for -10 dBu, 0 for +4 dBu
        uint32_t bypass = BypassNotReported;
    };

    DeviceQl196(Network::INetManager& control, Network::INetManager& audio);
    ~DeviceQl196() override;

    // IDevice
    DeviceType GetDeviceType() override { return DeviceTypeQl196; }
    uint32_t GetPacketSmplSize() override { return 192; }
    IDeviceQl196* GetIDeviceQl196() override { return this; }

    // IDeviceQl196
    bool SetDeviceFreq(uint32_t freq) override;
    bool GetInputState(uint32_t* select, uint32_t* gain, uint32_t* freq, bool refresh) override;
    bool SetInput(uint32_t select, uint32_t gain) override;
    bool GetBypass(uint32_t* bypassState, bool refresh) override;
    bool SetBypass(bool on) override;

    // Requests with their replies "state" and "bypass".
    ErrInfo SendMsgGetState(bool waitResponse);
    ErrInfo SendMsgGetBypass(bool waitResponse);

    // Gives msg exactly one input made from the current select and gain.
    void FillSetStateInputs(Network::JsonMsgSetState& msg);

    void OnReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                    const Network::SockAddr& from) override;

protected:
    void OnConnected() override;
    void OnDisconnected() override;
    // A "state": the device frequency, the input record and the id of the last state taken.
    void OnMsgState(const Network::JsonMsgState& msg, const Network::SockAddr& from) override;

private:
    void OnMsgBypass(const Network::JsonMsgBypass& msg, const Network::SockAddr& from);

    // Written and read under the response lock of the base.
    InputState Input;
    uint32_t LastBypassId = 0;
    uint32_t LastStateId = 0;
};

}  // namespace Kestrune
