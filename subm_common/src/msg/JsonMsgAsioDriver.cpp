// Keys and reading rules of every device message, and the factory that makes them from their names.
// Each message reads strictly or leniently exactly as its peers expect: dev_info and cur_time fail on
// a missing key, the tuner lists stop quietly at the first bad element.
#include "msg/JsonMsgAsioDriver.h"

#include <cstdint>
#include <limits>
#include <new>

#include "core/StrUtils.h"
#include "json/Json.h"

namespace Network {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading helpers. None throws for a value of the wrong kind.

enum class Read { Missing, Ok, Bad };  // Bad: present but of the wrong type or out of range

// The result separates an absent key from a bad value, so a strict caller can refuse both while
// ReadState tolerates one and not the other. The output is assigned only on Ok, so a failed read
// leaves the caller's previous value in place.
Read ReadUInt32(const JSON::Value& obj, const wchar_t* key, uint32_t& out) {
    const JSON::Value* item = obj.FindItem(key);
    if (item == nullptr) return Read::Missing;
    if (item->GetType() != JSON::VT_INTEGER) return Read::Bad;
    const int64_t v = item->GetInt64();
    // The range is checked on the 64-bit value before narrowing. 4294967295 passes, while -1 and
    // 4294967296 are Bad instead of wrapping round to 4294967295 and 0.
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return Read::Bad;
    out = static_cast<uint32_t>(v);
    return Read::Ok;
}

// Follows the same contract as ReadUInt32: the output is replaced only on Ok. An empty string
// counts as present and Ok.
Read ReadString(const JSON::Value& obj, const wchar_t* key, std::wstring& out) {
    const JSON::Value* item = obj.FindItem(key);
    if (item == nullptr) return Read::Missing;
    if (item->GetType() != JSON::VT_STRING) return Read::Bad;
    out = item->GetString();
    return Read::Ok;
}

// Accepts null, so the result of FindItem can be passed straight in; null comes back for a missing
// item as well as for one of another kind. The pointer refers to the string inside the JSON value
// and must not be kept beyond it.
const std::wstring* StringOf(const JSON::Value* item) {
    return item != nullptr && item->GetType() == JSON::VT_STRING ? &item->GetString() : nullptr;
}

// Setting the error text is what turns the fresh ErrInfo into a failure. The recorded file and
// line are those of this helper, so the method argument is what identifies the message being read.
// The last argument must complete the sentence, as in "Key 'rtp_port' is missing or not an
// unsigned 32-bit integer".
ErrInfo KeyError(const char* method, const wchar_t* key, const wchar_t* what) {
    ErrInfo err(method, __FILE__, __LINE__);
    err.SetErrStr(Format(L"Key '%s' is missing or not %s", key, what));
    return err;
}

// Folds Missing and Bad into one error. An ErrInfo that was given no error text is the success
// value, which callers test with IsOk.
ErrInfo RequireUInt32(const char* method, const JSON::Value& obj, const wchar_t* key, uint32_t& out) {
    if (ReadUInt32(obj, key, out) != Read::Ok) return KeyError(method, key, L"an unsigned 32-bit integer");
    return ErrInfo(method, __FILE__, __LINE__);
}

ErrInfo RequireString(const char* method, const JSON::Value& obj, const wchar_t* key, std::wstring& out) {
    if (ReadString(obj, key, out) != Read::Ok) return KeyError(method, key, L"a string");
    return ErrInfo(method, __FILE__, __LINE__);
}

// A lenient list: appends the elements of an array in order, stopping at the first one that is not
// of the element kind. A missing key or a non-array leaves the list empty.
void ReadIntList(const JSON::Value& obj, const wchar_t* key, std::vector<int32_t>& out) {
    // Clearing comes before any early return, so a message object that is read into twice does not
    // keep elements of the earlier read.
    out.clear();
    const JSON::Value* item = obj.FindItem(key);
    if (item == nullptr || item->GetType() != JSON::VT_ARRAY) return;
    const size_t n = item->Size();
    for (size_t i = 0; i < n; ++i) {
        const JSON::Value& e = (*item)[i];
        if (e.GetType() != JSON::VT_INTEGER) return;
        const int64_t v = e.GetInt64();
        // An integer outside the signed 32-bit range ends the list just as a wrong kind does. For
        // example, [5, -7, 2147483648, 9] yields {5, -7}: the 9 is dropped too, because skipping
        // one element would shift the later ones to wrong indexes.
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return;
        out.push_back(static_cast<int32_t>(v));
    }
}

// The string counterpart of ReadIntList: ["a", 3, "b"] yields only {"a"}. An empty string is a
// valid element and keeps its position.
void ReadStringList(const JSON::Value& obj, const wchar_t* key, std::vector<std::wstring>& out) {
    out.clear();
    const JSON::Value* item = obj.FindItem(key);
    if (item == nullptr || item->GetType() != JSON::VT_ARRAY) return;
    const size_t n = item->Size();
    for (size_t i = 0; i < n; ++i) {
        const std::wstring* s = StringOf(&(*item)[i]);
        if (s == nullptr) return;
        out.push_back(*s);
    }
}

// The key is written even for an empty vector, as an empty array; WriteState, by contrast, leaves
// its empty list out. ReadIntList turns both an empty array and a missing key into an empty list.
void WriteIntList(JSON::Value& obj, const wchar_t* key, const std::vector<int32_t>& in) {
    JSON::Value& arr = obj[key];
    arr.MakeArray();
    for (size_t i = 0; i < in.size(); ++i) arr[i].SetInt(in[i]);
}

void WriteStringList(JSON::Value& obj, const wchar_t* key, const std::vector<std::wstring>& in) {
    JSON::Value& arr = obj[key];
    arr.MakeArray();
    for (size_t i = 0; i < in.size(); ++i) arr[i].SetString(in[i]);
}

// An address received from a peer: strict dotted-decimal IPv4 with a port, never a name lookup.
SockAddr PeerAddress(const std::wstring& text) {
    SockAddr addr;
    // Clearing on failure ensures that no partly parsed address remains in the result. The failure
    // itself is not reported, so callers see only the cleared address.
    if (!addr.SetNumeric(text)) addr.Clear();
    return addr;
}

// ---------------------------------------------------------------------------------------------
// "state" and "set_state"

void WriteState(JSON::Value& out, uint32_t deviceFreq, const std::vector<JsonMsgStateInput>& inputs) {
    // Zero stands for "not given" and is left out; ReadState resets the value to 0 first, so the
    // omission survives a round trip. The same holds for an empty input list.
    if (deviceFreq != 0) out[L"device_freq"].SetUInt64(deviceFreq);
    if (inputs.empty()) return;
    JSON::Value& arr = out[L"inputs"];
    arr.MakeArray();
    for (size_t i = 0; i < inputs.size(); ++i) {
        const JsonMsgStateInput& in = inputs[i];
        JSON::Value& e = arr[i];
        // Made an object even when none of its fields will be written, so that the entry still
        // occupies its index. Entries are matched to inputs by position only, with no number of
        // their own.
        e.MakeObject();
        // Only the values 1 and 2 have a text on the wire. With any other value the key is
        // omitted, and the reader then keeps the default of its fresh entry. The texts here and in
        // ReadState must be changed together.
        if (in.select == 1) e[L"select"].SetString(L"aes");
        if (in.select == 2) e[L"select"].SetString(L"analog");
        if (in.gain == 1) e[L"gain"].SetString(L"-10dBu");
        if (in.gain == 2) e[L"gain"].SetString(L"+4dBu");
        if (in.freq != 0) e[L"freq"].SetUInt64(in.freq);
    }
}

// Shared by "state" and "set_state"; the method argument only labels errors. Both outputs are
// reset first, so absent keys mean 0 and an empty list. On an error the outputs may be partly
// filled, and callers should use them only after checking the result.
ErrInfo ReadState(const char* method, const JSON::Value& in, uint32_t& deviceFreq,
                  std::vector<JsonMsgStateInput>& inputs) {
    deviceFreq = 0;
    inputs.clear();
    // A "device_freq" of another kind (a double, a string) is ignored; an integer must fit.
    uint32_t freq = 0;
    // When the read does not succeed, the second test finds out why: an item that is an integer
    // can only have failed on its range. Thus 4294967296 fails the message, while "48000" as a
    // string leaves the frequency at 0.
    if (ReadUInt32(in, L"device_freq", freq) == Read::Ok)
        deviceFreq = freq;
    else if (const JSON::Value* f = in.FindItem(L"device_freq"); f != nullptr && f->GetType() == JSON::VT_INTEGER)
        return KeyError(method, L"device_freq", L"within 0 to 4294967295");

    const JSON::Value* arr = in.FindItem(L"inputs");
    if (arr == nullptr || arr->GetType() != JSON::VT_ARRAY) return ErrInfo(method, __FILE__, __LINE__);
    const size_t n = arr->Size();
    // Sized to the whole array up front so that index i in the message stays index i in the
    // vector. In [{"select":"aes"}, 7, {"gain":"+4dBu"}] the 7 is skipped, leaving a default entry
    // at 1, and the third element still lands at 2.
    inputs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const JSON::Value& e = (*arr)[i];
        if (e.GetType() != JSON::VT_OBJECT) continue;
        JsonMsgStateInput& out = inputs[i];
        if (const std::wstring* s = StringOf(e.FindItem(L"select"))) {
            // The comparison is exact and case-sensitive. An unknown text is no error: the field
            // keeps its default, so a new value sent by a peer does not cause the message to be
            // refused.
            if (*s == L"aes") out.select = 1;
            if (*s == L"analog") out.select = 2;
        }
        if (const std::wstring* s = StringOf(e.FindItem(L"gain"))) {
            if (*s == L"-10dBu") out.gain = 1;
            if (*s == L"+4dBu") out.gain = 2;
        }
        const JSON::Value* f = e.FindItem(L"freq");
        // The kind is tested before the range, so a missing or non-integer "freq" is ignored and
        // only an integer that does not fit fails the message. Entries read before the failing one
        // stay in the vector.
        if (f != nullptr && f->GetType() == JSON::VT_INTEGER && ReadUInt32(e, L"freq", out.freq) != Read::Ok)
            return KeyError(method, L"freq", L"within 0 to 4294967295");
    }
    return ErrInfo(method, __FILE__, __LINE__);
}

// "bypass" and "set_bypass"
void WriteBypass(JSON::Value& out, bool bypass) {
    out[L"bypass"].SetString(bypass ? L"on" : L"off");
}

// Never fails: a missing key, another kind of value or any text other than exactly "on" reads as
// false. "ON" and a JSON true therefore both mean off.
bool ReadBypass(const JSON::Value& in) {
    const std::wstring* s = StringOf(in.FindItem(L"bypass"));
    return s != nullptr && *s == L"on";
}

// The 23-character time text "YYYY/MM/DD hh:mm:ss.mmm".
constexpr size_t kTimeTextLength = 23;

// The separators passed here must match those ReadTime hands to the parser. The buffer has room
// for the 23 characters and the terminator.
std::wstring TimeText(const DateTime& t) {
    wchar_t buf[32];
    t.FormatDateTime(buf, L'/', L':', L' ');
    return buf;
}

// False when the key is missing, not a string or not 23 characters long. A text of the right
// length that does not parse leaves the field as it was.
bool ReadTime(const JSON::Value& in, const wchar_t* key, DateTime& out) {
    const std::wstring* s = StringOf(in.FindItem(key));
    // The length check refuses shortened forms such as "2024/01/31 08:05:09", which has 19
    // characters, before the parser sees them. With milliseconds, "2024/01/31 08:05:09.123" has
    // the required 23.
    if (s == nullptr || s->size() != kTimeTextLength) return false;
    out.ParseDateTime(s->c_str(), L'/', L':');
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ErrInfo JsonMsgDevInfo::Serialize(JSON::Value& out) const {
    // The base class writes its part first, and its error is returned unchanged before any key of
    // this message is added. The other Serialize methods follow the same order.
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    out[L"unit_id"].SetString(unit_id);
    out[L"unit_type"].SetString(unit_type);
    out[L"hardware"].SetUInt64(hardware);
    out[L"firmware"].SetUInt64(firmware);
    out[L"software"].SetUInt64(software);
    out[L"audio_protocol"].SetUInt64(audio_protocol);
    out[L"control_protocol"].SetUInt64(control_protocol);
    out[L"rtp_port"].SetUInt64(rtp_port);
    out[L"inputs"].SetUInt64(inputs);
    out[L"outputs"].SetUInt64(outputs);
    return ERRINFO("Network::JsonMsgDevInfo::Serialize");
}

// Every key is mandatory, and reading stops at the first bad one, which the error names. Fields
// read before it already hold new values, so the object must not be used as a whole after a
// failure.
ErrInfo JsonMsgDevInfo::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    const char* m = "Network::JsonMsgDevInfo::Deserialize";
    struct UIntKey {
        const wchar_t* key;
        uint32_t JsonMsgDevInfo::*field;
    };
    // Pairs each key with the member it fills, so one loop applies the same range check and error
    // text to all of them. A new unsigned field needs a row here and a matching line in Serialize;
    // forgetting the latter makes this class refuse its own output.
    static constexpr UIntKey kKeys[] = {
        {L"hardware", &JsonMsgDevInfo::hardware},
        {L"firmware", &JsonMsgDevInfo::firmware},
        {L"software", &JsonMsgDevInfo::software},
        {L"audio_protocol", &JsonMsgDevInfo::audio_protocol},
        {L"control_protocol", &JsonMsgDevInfo::control_protocol},
        {L"rtp_port", &JsonMsgDevInfo::rtp_port},
        {L"inputs", &JsonMsgDevInfo::inputs},
        {L"outputs", &JsonMsgDevInfo::outputs},
    };
    if (err = RequireString(m, in, L"unit_id", unit_id); !err.IsOk()) return err;
    if (err = RequireString(m, in, L"unit_type", unit_type); !err.IsOk()) return err;
    for (const UIntKey& k : kKeys)
        if (err = RequireUInt32(m, in, k.key, this->*k.field); !err.IsOk()) return err;
    return ERRINFO("Network::JsonMsgDevInfo::Deserialize");
}

// The request has no keys of its own, so the base class does all the work in both directions.
ErrInfo JsonMsgGetState::Serialize(JSON::Value& out) const {
    return JsonMsg::Serialize(out);
}

ErrInfo JsonMsgGetState::Deserialize(const JSON::Value& in) {
    return JsonMsg::Deserialize(in);
}

ErrInfo JsonMsgSetState::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    WriteState(out, device_freq, inputs);
    return ERRINFO("Network::JsonMsgSetState::Serialize");
}

ErrInfo JsonMsgSetState::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    // The ErrInfo of ReadState is passed on because an integer frequency that does not fit is an
    // error, even though other odd values are tolerated.
    return ReadState("Network::JsonMsgSetState::Deserialize", in, device_freq, inputs);
}

ErrInfo JsonMsgState::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    // Uses the same writer as "set_state", so a change of the shared layout affects the command
    // and the report together.
    WriteState(out, device_freq, inputs);
    return ERRINFO("Network::JsonMsgState::Serialize");
}

ErrInfo JsonMsgState::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    return ReadState("Network::JsonMsgState::Deserialize", in, device_freq, inputs);
}

ErrInfo JsonMsgSetInputs::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    if (!inputs.empty()) {
        JSON::Value& arr = out[L"inputs"];
        arr.MakeArray();
        for (size_t i = 0; i < inputs.size(); ++i) {
            const JsonMsgSetInputsEntry& e = inputs[i];
            // Each entry has three forms: an empty string when it is not set, "off" when it is set
            // without a valid address, and otherwise the address as text. An entry that is not set
            // must still be written, since the position in the array tells which input is meant.
            arr[i].SetString(!e.set ? std::wstring() : !e.addr.IsValid() ? std::wstring(L"off") : e.addr.ToString());
        }
    }
    return ERRINFO("Network::JsonMsgSetInputs::Serialize");
}

ErrInfo JsonMsgSetInputs::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    const char* m = "Network::JsonMsgSetInputs::Deserialize";
    inputs.clear();
    const JSON::Value* arr = in.FindItem(L"inputs");
    // A missing key is accepted as an empty list because Serialize omits the key for one. A
    // present key of another kind is an error, unlike in ReadState, where it is ignored.
    if (arr == nullptr) return ErrInfo(m, __FILE__, __LINE__);
    if (arr->GetType() != JSON::VT_ARRAY) return KeyError(m, L"inputs", L"an array");
    const size_t n = arr->Size();
    inputs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const std::wstring* s = StringOf(&(*arr)[i]);
        // An empty string or an element that is not a string keeps its default entry, and the loop
        // goes on, so later entries keep their index.
        if (s == nullptr || s->empty()) continue;
        inputs[i].set = true;
        // For "off" only the flag is set and the address keeps the default it got from the resize.
        // This is the counterpart of the "off" case in Serialize.
        if (*s != L"off") inputs[i].addr = PeerAddress(*s);
    }
    return ErrInfo(m, __FILE__, __LINE__);
}

ErrInfo JsonMsgInputs::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    if (!inputs.empty()) {
        JSON::Value& arr = out[L"inputs"];
        arr.MakeArray();
        // An invalid address goes out as an empty string rather than being skipped, so that the
        // following addresses keep their positions. There is no "off" here: the report has no
        // separate flag as "set_inputs" has.
        for (size_t i = 0; i < inputs.size(); ++i)
            arr[i].SetString(inputs[i].IsValid() ? inputs[i].ToString() : std::wstring());
    }
    return ERRINFO("Network::JsonMsgInputs::Serialize");
}

ErrInfo JsonMsgInputs::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    const char* m = "Network::JsonMsgInputs::Deserialize";
    inputs.clear();
    const JSON::Value* arr = in.FindItem(L"inputs");
    if (arr == nullptr) return ErrInfo(m, __FILE__, __LINE__);
    if (arr->GetType() != JSON::VT_ARRAY) return KeyError(m, L"inputs", L"an array");
    const size_t n = arr->Size();
    // As in "set_inputs", the vector takes the array's size first, and an element that is not a
    // string leaves a default address at its index instead of shortening the list.
    inputs.resize(n);
    for (size_t i = 0; i < n; ++i)
        if (const std::wstring* s = StringOf(&(*arr)[i])) inputs[i] = PeerAddress(*s);
    return ErrInfo(m, __FILE__, __LINE__);
}

ErrInfo JsonMsgSetFmFreq::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    WriteIntList(out, L"freq", freq);
    return ERRINFO("Network::JsonMsgSetFmFreq::Serialize");
}

ErrInfo JsonMsgSetFmFreq::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    // The reader reports nothing, so after the base part has succeeded this message cannot fail. A
    // missing or malformed "freq" shows only as an empty or shortened list.
    ReadIntList(in, L"freq", freq);
    return ERRINFO("Network::JsonMsgSetFmFreq::Deserialize");
}

ErrInfo JsonMsgFmFreq::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    WriteIntList(out, L"freq", freq);
    return ERRINFO("Network::JsonMsgFmFreq::Serialize");
}

ErrInfo JsonMsgFmFreq::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    ReadIntList(in, L"freq", freq);
    return ERRINFO("Network::JsonMsgFmFreq::Deserialize");
}

ErrInfo JsonMsgFmQuality::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    WriteIntList(out, L"rssi", rssi);
    WriteIntList(out, L"snr", snr);
    WriteIntList(out, L"multipath", multipath);
    WriteIntList(out, L"pilot", pilot);
    WriteIntList(out, L"valid", valid);
    return ERRINFO("Network::JsonMsgFmQuality::Serialize");
}

ErrInfo JsonMsgFmQuality::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    // Each list is read on its own, so a bad element shortens only that one. With "rssi" [40, 41]
    // and "snr" [20, "x"] the sizes are 2 and 1; code that walks the lists in parallel must check
    // each size.
    ReadIntList(in, L"rssi", rssi);
    ReadIntList(in, L"snr", snr);
    ReadIntList(in, L"multipath", multipath);
    ReadIntList(in, L"pilot", pilot);
    ReadIntList(in, L"valid", valid);
    return ERRINFO("Network::JsonMsgFmQuality::Deserialize");
}

ErrInfo JsonMsgRdsData::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    WriteStringList(out, L"psrv", psrv);
    WriteStringList(out, L"text", text);
    WriteStringList(out, L"time", time);
    return ERRINFO("Network::JsonMsgRdsData::Serialize");
}

ErrInfo JsonMsgRdsData::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    // The three lists may likewise end up with different lengths, because each stops at its own
    // first element that is not a string.
    ReadStringList(in, L"psrv", psrv);
    ReadStringList(in, L"text", text);
    ReadStringList(in, L"time", time);
    return ERRINFO("Network::JsonMsgRdsData::Deserialize");
}

ErrInfo JsonMsgGetTime::Serialize(JSON::Value& out) const {
    return JsonMsg::Serialize(out);
}

ErrInfo JsonMsgGetTime::Deserialize(const JSON::Value& in) {
    return JsonMsg::Deserialize(in);
}

// Both clocks are read at construction, so a message made for sending carries the time of its
// creation, not of its transmission. One made by the factory starts with the local machine's times
// too, until Deserialize replaces them.
JsonMsgCurTime::JsonMsgCurTime() : JsonMsg(L"cur_time") {
    td.SetLocalTime();
    utc.SetSystemTime();
}

ErrInfo JsonMsgCurTime::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    out[L"td"].SetString(TimeText(td));
    out[L"utc"].SetString(TimeText(utc));
    return ERRINFO("Network::JsonMsgCurTime::Serialize");
}

ErrInfo JsonMsgCurTime::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    err = ERRINFO("Network::JsonMsgCurTime::Deserialize");
    // The "utc" text is not looked at when "td" fails. When only "utc" fails, "td" may already
    // have been replaced, so the pair is meaningful only after a successful result.
    if (!ReadTime(in, L"td", td) || !ReadTime(in, L"utc", utc))
        err.SetErrStr(L"Both time string parameters are mandatory for 'cur_time' message");
    return err;
}

ErrInfo JsonMsgBypass::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    WriteBypass(out, bypass);
    return ERRINFO("Network::JsonMsgBypass::Serialize");
}

ErrInfo JsonMsgBypass::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    // A message without a usable "bypass" text succeeds and means off; it does not keep the
    // previous state of the object.
    bypass = ReadBypass(in);
    return ERRINFO("Network::JsonMsgBypass::Deserialize");
}

ErrInfo JsonMsgSetBypass::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    WriteBypass(out, bypass);
    return ERRINFO("Network::JsonMsgSetBypass::Serialize");
}

ErrInfo JsonMsgSetBypass::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    bypass = ReadBypass(in);
    return ERRINFO("Network::JsonMsgSetBypass::Deserialize");
}

// ---------------------------------------------------------------------------------------------
// The factory

namespace {

// Gives each message type a plain function of the same signature, whose address can stand in a
// constant table. The object is allocated with new and no pointer to it is kept here, so ownership
// passes to the caller.
template <class T>
JsonMsg* Make() {
    return new T();
}

struct CatalogueEntry {
    const wchar_t* name;
    JsonMsg* (*make)();
};

// The device messages in the order the factory compares their names.
constexpr CatalogueEntry kCatalogue[] = {
    {L"dev_find", &Make<JsonMsgDevFind>},
    {L"get_dev_info", &Make<JsonMsgGetDevInfo>},
    {L"dev_info", &Make<JsonMsgDevInfo>},
    {L"get_state", &Make<JsonMsgGetState>},
    {L"set_state", &Make<JsonMsgSetState>},
    {L"state", &Make<JsonMsgState>},
    {L"get_inputs", &Make<JsonMsgGetInputs>},
    {L"set_inputs", &Make<JsonMsgSetInputs>},
    {L"inputs", &Make<JsonMsgInputs>},
    {L"get_fm_freq", &Make<JsonMsgGetFmFreq>},
    {L"set_fm_freq", &Make<JsonMsgSetFmFreq>},
    {L"fm_freq", &Make<JsonMsgFmFreq>},
    {L"get_fm_quality", &Make<JsonMsgGetFmQuality>},
    {L"fm_quality", &Make<JsonMsgFmQuality>},
    {L"get_rds_data", &Make<JsonMsgGetRdsData>},
    {L"rds_data", &Make<JsonMsgRdsData>},
    {L"get_time", &Make<JsonMsgGetTime>},
    {L"cur_time", &Make<JsonMsgCurTime>},
    {L"bypass", &Make<JsonMsgBypass>},
    {L"get_bypass", &Make<JsonMsgGetBypass>},
    {L"set_bypass", &Make<JsonMsgSetBypass>},
};

// Storage that is initialised before any code runs and whose destructor never runs: the factory
// stays usable from threads that outlive static destruction at exit.
union FactoryStorage {
    // As a union member, the factory is constructed and destroyed only where the code says so: the
    // constructor makes it the active member, and the empty destructor leaves it alive.
    AsioDriverJsonMsgFactory factory;
    constexpr FactoryStorage() : factory() {}
    ~FactoryStorage() {}
};

// With constinit the build fails if the factory's constructor can no longer run at compile time,
// for example after gaining a member that needs run-time set-up. That keeps the factory usable
// from the initialisers of other static objects, whatever their order.
constinit FactoryStorage s_factoryStorage;

}  // namespace

// Binds to a member of a static object, which is a constant initialisation as well, so the
// reference is valid as early as the storage behind it.
AsioDriverJsonMsgFactory& g_AsioDriverJsonMsgFactory = s_factoryStorage.factory;

// Searches the table from the start with an exact, case-sensitive comparison and returns null for
// a name that is not in it. A match yields a new object at each call, still holding its
// constructor's values; the caller must delete it. The table is constant, so concurrent calls
// share no changing state here.
JsonMsg* AsioDriverJsonMsgFactory::CreateMsg(const std::wstring& name) {
    for (const CatalogueEntry& e : kCatalogue)
        if (name == e.name) return e.make();
    return nullptr;
}

// Returns the one process-wide factory, which is not owned by the caller and must not be deleted:
// it lives in static storage.
AsioDriverJsonMsgFactory* AsioDriverJsonMsgFactory::GetInstance() {
    return &g_AsioDriverJsonMsgFactory;
}

}  // namespace Network
