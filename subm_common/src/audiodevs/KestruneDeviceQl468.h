// Kestrune::DeviceQl468, the FM receiver model: one tuner per RTP channel that the device streams to
// the host, with its frequency, reception quality and RDS texts, read from the device and set on it.
// Made by IDevice::CreateDevice; the exported API reaches it through IDeviceQl468.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audiodevs/KestruneDeviceBase.h"

namespace Kestrune {

class DeviceQl468 : public DeviceBase, public IDeviceQl468 {
public:
    // The frequency every tuner starts with until the device reports its own: 100.5 MHz.
    static constexpr uint32_t kInitialFreqKhz = 100500;

    DeviceQl468(Network::INetManager& control, Network::INetManager& audio);
    ~DeviceQl468() override;

    // IDevice
    DeviceType GetDeviceType() override { return DeviceTypeQl468; }
    uint32_t GetPacketSmplSize() override { return 192; }
    IDeviceQl468* GetIDeviceQl468() override { return this; }

    // IDeviceQl468
    bool GetFmFreq(uint32_t* freqs, bool refresh) override;
    bool SetFmFreq(const uint32_t* freqs) override;
    bool GetFmQuality(TunerQualityValues* values, bool refresh) override;
    bool GetRdsData(TunerRdsDataValues* values, bool refresh) override;

    // Requests with their replies "fm_freq", "fm_quality" and "rds_data".
    ErrInfo SendMsgGetFmFreq(bool waitResponse);
    ErrInfo SendMsgGetFmQuality(bool waitResponse);
    ErrInfo SendMsgGetRdsData(bool waitResponse);

    void OnReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                    const Network::SockAddr& from) override;

protected:
    void OnConnected() override;
    void OnDisconnected() override;

private:
    void ResetTunerData();
    void OnMsgFmFreq(const Network::JsonMsgFmFreq& msg);
    void OnMsgFmQuality(const Network::JsonMsgFmQuality& msg);
    void OnMsgRdsData(const Network::JsonMsgRdsData& msg);

    // One entry per tuner; written and read under the response lock of the base.
    std::vector<uint32_t> FmFreqs;
    std::vector<TunerQualityValues> FmQuality;
    std::vector<TunerRdsDataValues> RdsData;
    uint32_t LastFmFreqId = 0;
    uint32_t LastFmQualityId = 0;
    uint32_t LastRdsDataId = 0;

    // Replies refused for lists that do not match the tuner count.
    ThrottledEventLog FreqLines{L"Device: \"fm_freq\" with a wrong list size"};
    ThrottledEventLog QualityLines{L"Device: \"fm_quality\" with a wrong list size"};
    ThrottledEventLog RdsLines{L"Device: \"rds_data\" with a wrong list size"};
};

}  // namespace Kestrune
