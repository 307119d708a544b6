// Kestrune::BroadcastReceiver, one broadcast discovery: sends "dev_find" once to a broadcast address
// through its own service manager and connection, and collects the "dev_info" answers of the window.
#include "audiodevs/KestruneDiscovery.h"

#include <chrono>
#include <thread>

#include "msg/JsonUdpConnect.h"
#include "net/INet.h"

namespace Kestrune {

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
