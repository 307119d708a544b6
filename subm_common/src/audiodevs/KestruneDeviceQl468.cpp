// The Ql468 model: its tuner requests and their replies, the tuner lists kept per connection, and the
// model interface that copies them out and sets the frequencies.
#include "audiodevs/KestruneDeviceQl468.h"

#include "core/StrUtils.h"
#include "log/DebugLog.h"

namespace Kestrune {

// The three log kinds are members, so they are already constructed when this body hands them to
// the base. The OnMsg handlers below write to them when a reply does not fit the tuner count.
DeviceQl468::DeviceQl468(Network::INetManager& control, Network::INetManager& audio) : DeviceBase(control, audio) {
    AddDeviceLineKind(FreqLines);
    AddDeviceLineKind(QualityLines);
    AddDeviceLineKind(RdsLines);
}

// Closing must happen in this body: once it ends, the tuner lists and log kinds are destroyed, and
// a call from the base destructor would no longer reach this class's overrides.
DeviceQl468::~DeviceQl468() {
    // Stops the connection's worker while this object is whole, and runs OnDisconnected.
    Close();
}

// ---------------------------------------------------------------------------------------------------
// Requests

ErrInfo DeviceQl468::SendMsgGetFmFreq(bool waitResponse) {
    ErrInfo err(ERRINFO("Kestrune::DeviceQl468::SendMsgGetFmFreq"));
    // The frequencies are not returned here. OnMsgFmFreq stores them in FmFreqs and puts the
    // reply's id in LastFmFreqId, the id this request waits for.
    return RequestAndWait(err, std::make_shared<Network::JsonMsgGetFmFreq>(), LastFmFreqId, L"fm_freq", waitResponse);
}

ErrInfo DeviceQl468::SendMsgGetFmQuality(bool waitResponse) {
    ErrInfo err(ERRINFO("Kestrune::DeviceQl468::SendMsgGetFmQuality"));
    return RequestAndWait(err, std::make_shared<Network::JsonMsgGetFmQuality>(), LastFmQualityId, L"fm_quality",
                          waitResponse);
}

ErrInfo DeviceQl468::SendMsgGetRdsData(bool waitResponse) {
    ErrInfo err(ERRINFO("Kestrune::DeviceQl468::SendMsgGetRdsData"));
    return RequestAndWait(err, std::make_shared<Network::JsonMsgGetRdsData>(), LastRdsDataId, L"rds_data",
                          waitResponse);
}

// ---------------------------------------------------------------------------------------------------
// Model interface

bool DeviceQl468::GetFmFreq(uint32_t* freqs, bool refresh) {
    if (freqs == nullptr) return false;
    // The refresh runs before the lock is taken, because OnMsgFmFreq needs the same mutex to store
    // the reply being waited for.
    if (refresh && !SendMsgGetFmFreq(true).IsOk()) return false;
    std::lock_guard<std::mutex> lock(ResponseMutex);
    for (size_t i = 0; i < FmFreqs.size(); ++i) freqs[i] = FmFreqs[i];
    return true;
}

// Sets all tuners in one message, so freqs must hold GetRecChansCount() values, in kHz.
bool DeviceQl468::SetFmFreq(const uint32_t* freqs) {
    if (freqs == nullptr) return false;
    auto msg = std::make_shared<Network::JsonMsgSetFmFreq>();
    const uint32_t n = GetRecChansCount();
    msg->freq.reserve(n);
    // kHz as the device takes them; the interface hands them over without conversion. A value the
    // protocol's signed 32-bit numbers cannot carry would reach the device as another one.
    for (uint32_t i = 0; i < n; ++i) {
        // One value out of range refuses the whole call: if the third of four is too large, the
        // two already in msg are dropped with it and no tuner changes.
        if (freqs[i] > kMaxFmFreqKhz) {
            LogWrite(Log, 0,
                     Format(L"SetFmFreq refused, nothing sent: tuner %u: %u kHz is above %u kHz, the largest "
                            L"frequency the device protocol carries",
                            i, freqs[i], kMaxFmFreqKhz));
            return false;
        }
        msg->freq.push_back(static_cast<int32_t>(freqs[i]));
    }
    if (!SendMessageToDevice(msg, true).IsOk()) return false;
    // Read back, so that the stored list holds what the device reports after the change.
    return SendMsgGetFmFreq(true).IsOk();
}

bool DeviceQl468::GetFmQuality(TunerQualityValues* values, bool refresh) {
    if (values == nullptr) return false;
    if (refresh && !SendMsgGetFmQuality(true).IsOk()) return false;
    std::lock_guard<std::mutex> lock(ResponseMutex);
    // Until the first accepted reply of a connection, these are the default-constructed values
    // from OnConnected.
    for (size_t i = 0; i < FmQuality.size(); ++i) values[i] = FmQuality[i];
    return true;
}

bool DeviceQl468::GetRdsData(TunerRdsDataValues* values, bool refresh) {
    if (values == nullptr) return false;
    if (refresh && !SendMsgGetRdsData(true).IsOk()) return false;
    std::lock_guard<std::mutex> lock(ResponseMutex);
    // As in the other getters, the array is sized by the caller, one entry per tuner, and the copy
    // is made under one lock hold, so it cannot mix two replies.
    for (size_t i = 0; i < RdsData.size(); ++i) values[i] = RdsData[i];
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Connection events

void DeviceQl468::OnConnected() {
    // Comes before the block below because ResetTunerData locks the same non-recursive mutex. It
    // also ensures that a device reporting no inputs ends up with empty lists, not those of an
    // earlier connection.
    ResetTunerData();
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        const uint32_t tuners = Info.inputs;
        // The list sizes set here are what replies are checked against, so this must precede the
        // requests. With 4 inputs, FmFreqs becomes four times 100500, and a "fm_freq" with 4
        // values is then accepted.
        if (tuners != 0) {
            FmFreqs.assign(tuners, kInitialFreqKhz);
            FmQuality.assign(tuners, TunerQualityValues());
            RdsData.assign(tuners, TunerRdsDataValues());
        }
    }
    // Failures are logged by the dropped records; the connection stands regardless.
    SendMsgGetFmFreq(true);
    // Each request waits for its reply before the next goes out, and a failed one does not stop
    // the rest. They are made without the lock, which the reply handlers need.
    SendMsgGetFmQuality(true);
    SendMsgGetRdsData(true);
}

void DeviceQl468::OnDisconnected() {
    ResetTunerData();
}

// Takes the response lock itself, so a caller must not hold it. Ids and lists are cleared in one
// hold, so no reader sees an id without its data.
void DeviceQl468::ResetTunerData() {
    std::lock_guard<std::mutex> lock(ResponseMutex);
    LastFmFreqId = 0;
    LastFmQualityId = 0;
    LastRdsDataId = 0;
    FmFreqs.clear();
    FmQuality.clear();
    RdsData.clear();
}

void DeviceQl468::OnReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                             const Network::SockAddr& from) {
    const Network::JsonMsg* m = msg.get();
    // Values are stored before the base wakes the waiters, so a woken request finds them in place.
    // A null message fails each cast and goes straight to the base.
    if (const auto* freq = dynamic_cast<const Network::JsonMsgFmFreq*>(m))
        OnMsgFmFreq(*freq);
    else if (const auto* quality = dynamic_cast<const Network::JsonMsgFmQuality*>(m))
        OnMsgFmQuality(*quality);
    else if (const auto* rds = dynamic_cast<const Network::JsonMsgRdsData*>(m))
        OnMsgRdsData(*rds);
    // The base wakes the waiters and calls the message hook.
    DeviceBase::OnReceived(manager, msg, from);
}

// ---------------------------------------------------------------------------------------------------
// Replies (worker thread). A reply whose lists do not match the tuner count is refused whole and
// leaves its id, so that a request waiting for it runs into its time-out.

void DeviceQl468::OnMsgFmFreq(const Network::JsonMsgFmFreq& msg) {
    // Declared outside the locked block so that the count compared there can still be logged after
    // the lock is released.
    size_t tuners = 0;
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        tuners = FmFreqs.size();
        if (msg.freq.size() == tuners) {
            for (size_t i = 0; i < tuners; ++i) FmFreqs[i] = static_cast<uint32_t>(msg.freq[i]);
            // Set in the same hold as the values: whoever sees this id under the lock also sees
            // the frequencies that came with it.
            LastFmFreqId = msg.msg_id;
            return;
        }
    }
    WriteDeviceLine(FreqLines, L"Freq list size is not correct",
                     Format(L"%u frequencies for %u tuners", static_cast<unsigned>(msg.freq.size()),
                            static_cast<unsigned>(tuners)));
}

void DeviceQl468::OnMsgFmQuality(const Network::JsonMsgFmQuality& msg) {
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        n = FmQuality.size();
        // All five lists are checked before anything is written, so a refused reply leaves the old
        // records whole. With 4 tuners, four lists of 4 and a pilot list of 3 change nothing.
        if (msg.rssi.size() == n && msg.snr.size() == n && msg.multipath.size() == n && msg.pilot.size() == n &&
            msg.valid.size() == n) {
            for (size_t i = 0; i < n; ++i) {
                // The message holds one list per quantity, the store one record per tuner: rssi[2]
                // and snr[2] both go into FmQuality[2].
                TunerQualityValues& q = FmQuality[i];
                q.rssi = static_cast<uint32_t>(msg.rssi[i]);
                q.snr = static_cast<uint32_t>(msg.snr[i]);
                q.multipath = static_cast<uint32_t>(msg.multipath[i]);
                q.pilot = static_cast<uint32_t>(msg.pilot[i]);
                q.valid = static_cast<uint32_t>(msg.valid[i]);
            }
            LastFmQualityId = msg.msg_id;
            return;
        }
    }
    WriteDeviceLine(QualityLines, L"Fm quality list size is not correct",
                     Format(L"rssi %u, snr %u, multipath %u, pilot %u, valid %u values for %u tuners",
                            static_cast<unsigned>(msg.rssi.size()), static_cast<unsigned>(msg.snr.size()),
                            static_cast<unsigned>(msg.multipath.size()), static_cast<unsigned>(msg.pilot.size()),
                            static_cast<unsigned>(msg.valid.size()), static_cast<unsigned>(n)));
}

void DeviceQl468::OnMsgRdsData(const Network::JsonMsgRdsData& msg) {
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(ResponseMutex);
        n = RdsData.size();
        // The three lists must each match the tuner count, since the loop indexes them all with
        // the same i.
        if (msg.psrv.size() == n && msg.text.size() == n && msg.time.size() == n) {
            for (size_t i = 0; i < n; ++i) {
                RdsData[i].psrv = msg.psrv[i];
                RdsData[i].text = msg.text[i];
                RdsData[i].time = msg.time[i];
            }
            LastRdsDataId = msg.msg_id;
            return;
        }
    }
    // Reached on a mismatch alone, as the accepted path returns above. The line gives every list's
    // size, which shows which one did not fit.
    WriteDeviceLine(RdsLines, L"Fm RDS data list size is not correct",
                     Format(L"psrv %u, text %u, time %u values for %u tuners", static_cast<unsigned>(msg.psrv.size()),
                            static_cast<unsigned>(msg.text.size()), static_cast<unsigned>(msg.time.size()),
                            static_cast<unsigned>(n)));
}


}  // namespace Kestrune
