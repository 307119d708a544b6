// The factories of the RTP components declared in rtp/IRtp.h: a stand-alone RTP manager and the RTP
// audio manager that the device layer creates for its audio. The caller owns the result.
#include "core/ComponentInfo.h"
#include "rtp/IRtp.h"
#include "rtp/RtpAudioManager.h"
#include "rtp/RtpManager.h"

namespace Network {

IRtpManager* CreateRtpManager(const ComponentInfo& info, INetManager& net) {
    return new RtpManager(info, net);
}

IRtpAudioManager* CreateRtpAudioManager(const ComponentInfo& info, INetManager& net) {
    return new RtpAudioManager(info, net);
}

}  // namespace Network
