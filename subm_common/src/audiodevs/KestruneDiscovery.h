// Kestrune::BroadcastReceiver, one broadcast discovery: it sends "dev_find" to a broadcast address and
// collects every "dev_info" answer that arrives within the discovery window, with its sender's address.
// Run by IDevice::FindActiveDevices.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "audiodevs/IKestruneDevice.h"
#include "msg/IJsonUdpManager.h"
#include "msg/JsonMsgAsioDriver.h"

namespace Kestrune {

class BroadcastReceiver : public Network::IJsonUdpReceiver {
public:
    // How long answers are collected after the "dev_find" went out.
    static constexpr uint32_t kDefaultWindowMs = 3000;

    explicit BroadcastReceiver(uint32_t windowMs = kDefaultWindowMs) : WindowMs(windowMs) {}
    ~BroadcastReceiver() override = default;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

    void OnSent(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg) override;
    // A "dev_info" goes to AddDevice; everything else is ignored.
    void OnReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                    const Network::SockAddr& from) override;
    void OnError(Network::IJsonUdpManager* manager, ErrInfo err) override;

    // Appends the answer, unless it repeats one already taken (same sender and message id). A device
    // that answers twice with two messages is listed twice.
    void AddDevice(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from);

    // Binds localAddr, sends "dev_find" once to broadcastAddr, collects answers for the window and
    // copies them to found, in order of arrival. Its own service manager and connection live for the
    // call. Fails at once when localAddr is unset or cannot be bound.
    ErrInfo FindActiveDevices(const Network::SockAddr& localAddr, const Network::SockAddr& broadcastAddr,
                              std::vector<DeviceInfoEx>& found);

private:
    std::vector<DeviceInfoEx> Found;
    std::mutex FoundMutex;  // guards Found and Seen
    std::set<std::pair<Network::SockAddr, uint32_t>> Seen;
    uint32_t WindowMs;
};

}  // namespace Kestrune
