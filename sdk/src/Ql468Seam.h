// Internal seam of the API object for the tests that compile the API's sources: it replaces the device
// factory that IQl468::Init calls, so that a test can make the creation of the device fail. It lives
// outside the exported namespace and has hidden visibility: the shared libraries do not export it.
#pragma once

#include "audiodevs/IKestruneDevice.h"

namespace Kestrune {
namespace SdkSeam {

using DeviceFactory = IDevice* (*)(DeviceType type, Network::INetManager& control, Network::INetManager& audio);

// The factory Init uses from now on; null restores IDevice::CreateDevice. Not for concurrent use with Init.
void SetDeviceFactory(DeviceFactory factory);

}  // namespace SdkSeam
}  // namespace Kestrune
