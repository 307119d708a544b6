// The Ql4 model: answers the device's "get_time" with a "cur_time" holding the current local and UTC
// time, one answer per request.
#include "audiodevs/KestruneDeviceQl4.h"

namespace Kestrune {

DeviceQl4::DeviceQl4(Network::INetManager& control, Network::INetManager& audio) : DeviceBase(control, audio) {}

DeviceQl4::~DeviceQl4() {
    // Stops the connection's worker while this object is whole.
    Close();
}

ErrInfo DeviceQl4::SendCurrentTimeToDevice() {
    return SendCurrentTime(true);
}

ErrInfo DeviceQl4::SendCurrentTime(bool waitAck) {
    ErrInfo err(ERRINFO("Kestrune::DeviceQl4::SendCurrentTimeToDevice"));
    if (GetState() == DeviceStateDisconnected) return err.SetErrStr(L"Device is not connected");
    // The message takes the current time when it is made.
    return SendMessageToDevice(std::make_shared<Network::JsonMsgCurTime>(), waitAck);
}

void DeviceQl4::OnMsgGetTime(const Network::JsonMsgGetTime& msg, const Network::SockAddr& from) {
    (void)msg;
    (void)from;
    // This runs on the connection's worker thread, which also delivers the acknowledgement: waiting for
    // it here could only time out and would hold back all traffic of the device meanwhile. A failure is
    // logged by the dropped record.
    SendCurrentTime(false);
}

}  // namespace Kestrune
