// Kestrune::DeviceQl4, the model whose one task beyond the device base is to answer the device's
// "get_time" with the host's current local and UTC time in a "cur_time" message. Made by
// IDevice::CreateDevice; it has no model operations (IDeviceQl4 is empty).
#pragma once

#include "audiodevs/KestruneDeviceBase.h"

namespace Kestrune {

class DeviceQl4 : public DeviceBase, public IDeviceQl4 {
public:
    DeviceQl4(Network::INetManager& control, Network::INetManager& audio);
    ~DeviceQl4() override;

    // IDevice
    DeviceType GetDeviceType() override { return DeviceTypeQl4; }
    uint32_t GetPacketSmplSize() override { return 192; }
    IDeviceQl4* GetIDeviceQl4() override { return this; }

    // Sends "cur_time" with the time of this call and waits for its acknowledgement; "Device is not
    // connected" while Disconnected. For the host's thread: the answer to "get_time" does not wait.
    ErrInfo SendCurrentTimeToDevice();

protected:
    void OnConnected() override {}
    void OnDisconnected() override {}
    void OnMsgGetTime(const Network::JsonMsgGetTime& msg, const Network::SockAddr& from) override;

private:
    ErrInfo SendCurrentTime(bool waitAck);
};

}  // namespace Kestrune
