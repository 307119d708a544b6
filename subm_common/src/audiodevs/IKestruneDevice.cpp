// The device layer's entry points: the device type and state name tables, the device factory, and
// broadcast discovery (Kestrune::BroadcastReceiver) behind IDevice::FindActiveDevices.
#include "audiodevs/IKestruneDevice.h"

#include <chrono>
#include <thread>

#include "audiodevs/KestruneDeviceQl196.h"
#include "audiodevs/KestruneDeviceQl4.h"
#include "audiodevs/KestruneDeviceQl468.h"
#include "audiodevs/KestruneDiscovery.h"
#include "msg/JsonUdpConnect.h"
#include "net/INet.h"

namespace Kestrune {

// Leaked on purpose: never destroyed, so threads still running at exit can read them.
const EnumNameMap<DeviceType>& g_DeviceTypeNames = *new EnumNameMap<DeviceType>({
    {DeviceTypeQl196, L"QL196"},
    {DeviceTypeQl468, L"QL468"},
    {DeviceTypeQl4, L"QL4"},
});

const EnumNameMap<DeviceState>& g_DeviceStateNames = *new EnumNameMap<DeviceState>({
    {DeviceStateDisconnected, L"Disconnected"},
    {DeviceStateConnected, L"Connected"},
    {DeviceStateRtpActive, L"RtpActive"},
});

const std::wstring& DeviceTypeToString(DeviceType type) {
    return g_DeviceTypeNames.ToName(type);
}

DeviceType DeviceTypeFromString(const std::wstring& name) {
    return g_DeviceTypeNames.FromName(name, DeviceTypeQl196, false);
}

const std::wstring& DeviceStateToString(DeviceState state) {
    return g_DeviceStateNames.ToName(state);
}

DeviceState DeviceStateFromString(const std::wstring& name) {
    return g_DeviceStateNames.FromName(name, DeviceStateDisconnected, false);
}

IDevice* IDevice::CreateDevice(DeviceType type, Network::INetManager& control, Network::INetManager& audio) {
    switch (type) {
        case DeviceTypeQl196:
            return new DeviceQl196(control, audio);
        case DeviceTypeQl468:
            return new DeviceQl468(control, audio);
        case DeviceTypeQl4:
            return new DeviceQl4(control, audio);
        default:
            return nullptr;
    }
}

ErrInfo IDevice::FindActiveDevices(const Network::SockAddr& localAddr, const Network::SockAddr& broadcastAddr,
                                   std::vector<DeviceInfoEx>& found) {
    BroadcastReceiver receiver;
    return receiver.FindActiveDevices(localAddr, broadcastAddr, found);
}

// ---------------------------------------------------------------------------------------------------
// Broadcast discovery

void BroadcastReceiver::OnSent(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg) {
    (void)manager;
    (void)msg;
}

void BroadcastReceiver::OnReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                                   const Network::SockAddr& from) {
    (void)manager;
    if (const auto* info = dynamic_cast<const Network::JsonMsgDevInfo*>(msg.get())) AddDevice(*info, from);
}

void BroadcastReceiver::OnError(Network::IJsonUdpManager* manager, ErrInfo err) {
    (void)manager;
    (void)err;  // dropped unchecked: the record writes itself to the log
}

void BroadcastReceiver::AddDevice(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from) {
    DeviceInfoEx device;
    device.unit_id = msg.unit_id;
    device.hardware = msg.hardware;
    device.firmware = msg.firmware;
    device.software = msg.software;
    device.audio_protocol = msg.audio_protocol;
    device.control_protocol = msg.control_protocol;
    device.rtp_port = msg.rtp_port;
    device.inputs = msg.inputs;
    device.outputs = msg.outputs;
    device.device_freq = 0;
    device.addr = from;
    std::lock_guard<std::mutex> lock(FoundMutex);
    // A repeat whose acknowledgement went astray is the same answer, not another device.
    if (!Seen.emplace(from, msg.msg_id).second) return;
    Found.push_back(std::move(device));
}

ErrInfo BroadcastReceiver::FindActiveDevices(const Network::SockAddr& localAddr, const Network::SockAddr& broadcastAddr,
                                             std::vector<DeviceInfoEx>& found) {
    ErrInfo err(ERRINFO("Kestrune::BroadcastReceiver::FindActiveDevices"));
    {
        std::lock_guard<std::mutex> lock(FoundMutex);
        Found.clear();
        Seen.clear();
    }
    // An unset host address would leave the socket unbound on every interface.
    if (!localAddr.IsValid()) return err.SetErrStr(L"Invalid host address");

    std::unique_ptr<Network::INetManager> manager(Network::CreateNetManager(L"BroadcastReceiver NetManager", true, 0));
    if (!manager) return err.SetErrStr(L"Can not create UdpNetMan");

    std::shared_ptr<Network::JsonUdpConnect> connection =
        Network::JsonUdpConnect::Create(ComponentInfo(L"BroadcastReceiver.JsonUdpConnect"), *manager);
    if (!connection) return err.SetErrStr(L"Can not create JsonUdpConnect");
    // On every return the connection goes first (stopped, released), then the manager.
    struct Release {
        std::shared_ptr<Network::JsonUdpConnect>& Connection;
        std::unique_ptr<Network::INetManager>& Manager;
        ~Release() {
            Connection->Stop();
            Connection.reset();
            Manager.reset();
        }
    } release{connection, manager};

    Network::JsonUdpConnectInfo info;
    info.Receiver = this;
    info.MsgFactory = &Network::g_AsioDriverJsonMsgFactory;
    info.LocalAddr = localAddr;
    // "dev_find" goes to a broadcast address, which the system refuses without this option.
    info.Broadcast = true;

    ErrInfo step = connection->Init(info);
    if (!step.IsOk()) return step;
    step = connection->Start();
    if (!step.IsOk()) return step;
    step = connection->SendDirect(std::make_shared<Network::JsonMsgDevFind>(), broadcastAddr);
    if (!step.IsOk()) return step;

    std::this_thread::sleep_for(std::chrono::milliseconds(WindowMs));

    std::lock_guard<std::mutex> lock(FoundMutex);
    found = Found;
    return err;
}

}  // namespace Kestrune
