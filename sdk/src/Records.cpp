// Out-of-line special members of the exported records and of the IQl468 interface, so that their code
// lives in the library and the host links against one definition.
#include "kestrune/Ql468Sdk.h"

namespace Kestrune {
namespace SDK {

// Written here rather than defaulted in the class body, this makes the type's special members
// user-provided, so the type is not trivially copyable and must not be duplicated with memcpy.
DeviceInfo::DeviceInfo() = default;
DeviceInfo::DeviceInfo(const DeviceInfo&) = default;
// The noexcept matters to containers: a growing std::vector moves its elements only when the move
// cannot throw, and otherwise copies a copyable type. If a member's move did throw, the process
// would end in std::terminate.
DeviceInfo::DeviceInfo(DeviceInfo&&) noexcept = default;
DeviceInfo::~DeviceInfo() = default;
DeviceInfo& DeviceInfo::operator=(const DeviceInfo&) = default;
DeviceInfo& DeviceInfo::operator=(DeviceInfo&&) noexcept = default;

DeviceInfoEx::DeviceInfoEx() = default;
DeviceInfoEx::DeviceInfoEx(const DeviceInfoEx&) = default;
DeviceInfoEx::DeviceInfoEx(DeviceInfoEx&&) noexcept = default;
DeviceInfoEx::~DeviceInfoEx() = default;
// A defaulted assignment works field by field, so a field added to the record is carried along
// without an edit here.
DeviceInfoEx& DeviceInfoEx::operator=(const DeviceInfoEx&) = default;
DeviceInfoEx& DeviceInfoEx::operator=(DeviceInfoEx&&) noexcept = default;

DeviceInitSettings::DeviceInitSettings() = default;
DeviceInitSettings::DeviceInitSettings(const DeviceInitSettings&) = default;
DeviceInitSettings::DeviceInitSettings(DeviceInitSettings&&) noexcept = default;
DeviceInitSettings::~DeviceInitSettings() = default;
DeviceInitSettings& DeviceInitSettings::operator=(const DeviceInitSettings&) = default;
DeviceInitSettings& DeviceInitSettings::operator=(DeviceInitSettings&&) noexcept = default;

DeviceStartSettings::DeviceStartSettings() = default;
DeviceStartSettings::DeviceStartSettings(const DeviceStartSettings&) = default;
DeviceStartSettings::DeviceStartSettings(DeviceStartSettings&&) noexcept = default;
DeviceStartSettings::~DeviceStartSettings() = default;
DeviceStartSettings& DeviceStartSettings::operator=(const DeviceStartSettings&) = default;
DeviceStartSettings& DeviceStartSettings::operator=(DeviceStartSettings&&) noexcept = default;

Ql468TunerQualityValues::Ql468TunerQualityValues() = default;
Ql468TunerQualityValues& Ql468TunerQualityValues::operator=(const Ql468TunerQualityValues&) = default;
// Clear assigns from a temporary, which binds to this overload.
Ql468TunerQualityValues& Ql468TunerQualityValues::operator=(Ql468TunerQualityValues&&) noexcept = default;
// Assigning a fresh object puts each field back to its default-constructed value, so a field added
// later is reset without a change here.
void Ql468TunerQualityValues::Clear() {
    *this = Ql468TunerQualityValues();
}

Ql468TunerRdsDataValues::Ql468TunerRdsDataValues() = default;
Ql468TunerRdsDataValues::Ql468TunerRdsDataValues(const Ql468TunerRdsDataValues&) = default;
Ql468TunerRdsDataValues::Ql468TunerRdsDataValues(Ql468TunerRdsDataValues&&) noexcept = default;
Ql468TunerRdsDataValues::~Ql468TunerRdsDataValues() = default;
Ql468TunerRdsDataValues& Ql468TunerRdsDataValues::operator=(const Ql468TunerRdsDataValues&) = default;
Ql468TunerRdsDataValues& Ql468TunerRdsDataValues::operator=(Ql468TunerRdsDataValues&&) noexcept = default;
// Unlike the quality record's Clear, this one names its fields one by one: a field added later
// keeps its old content until it gets a line here.
void Ql468TunerRdsDataValues::Clear() {
    psrv.clear();
    text.clear();
    time.clear();
}

// The interface object carries no state: construction and copying set up the interface only.
IQl468::IQl468() = default;
IQl468::IQl468(const IQl468&) = default;
IQl468::~IQl468() = default;
// The argument is ignored, so self-assignment is harmless, and an assignment that reaches only
// this operator leaves a derived object's own fields as they were.
IQl468& IQl468::operator=(const IQl468&) {
    return *this;
}

}  // namespace SDK
}  // namespace Kestrune
