// The message envelope: the id counter, the base keys, building a datagram from a message and a
// message from a datagram, and the keys of the transport messages. Used by the JSON endpoint and
// the reliable connection on their service and worker threads.
#include "msg/JsonMsgCommonDefs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <random>

#include "core/StrUtils.h"
#include "json/Json.h"

namespace Network {

// Must never let an exception out: it is noexcept, so a throwing random source has to be caught
// here or the process would terminate while the counter is being initialized.
uint32_t FirstMsgId() noexcept {
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    // Both clocks advance together, so the shift keeps their fastest-changing low bits from lining
    // up and partly cancelling in the XOR.
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << 17;
    try {
        std::random_device device;
        // Two draws fill the upper and the lower half. If either draw throws, the assignment never
        // happens and seed keeps its clock value.
        seed ^= (static_cast<uint64_t>(device()) << 32) | device();
    } catch (...) {
        // No random source: the clocks alone, which differ between two starts.
    }
    // One round of a 64-bit mixer spreads every bit of the seed over the result.
    seed += 0x9E3779B97F4A7C15ull;
    seed = (seed ^ (seed >> 30)) * 0xBF58476D1CE4E5B9ull;
    seed = (seed ^ (seed >> 27)) * 0x94D049BB133111EBull;
    seed ^= seed >> 31;
    // Folds the upper half into the lower one, so the narrowing to 32 bits discards no part of the
    // seed outright. A result of 0 becomes 1, since 0 in ack_msg_id means that nothing is
    // acknowledged.
    const auto id = static_cast<uint32_t>(seed ^ (seed >> 32));
    return id != 0 ? id : 1;
}

std::atomic<uint32_t> g_JsonMsgIdCounter{FirstMsgId()};

namespace {

// The member's value when it is an integer from 0 to 4294967295; false otherwise.
bool ReadUInt32(const JSON::Value& obj, const wchar_t* key, uint32_t& out) {
    const JSON::Value* item = obj.FindItem(key);
    if (item == nullptr || item->GetType() != JSON::VT_INTEGER) return false;
    const int64_t v = item->GetInt64();
    // The range is checked on the signed 64-bit value before narrowing; otherwise -1 would turn
    // into 4294967295 and 4294967296 into 0. On false, out keeps its previous value.
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The record's line number is that of this helper, so only the method name and the key tell which
// read failed.
ErrInfo MissingKey(const char* method, const wchar_t* key, const wchar_t* what) {
    ErrInfo err(method, __FILE__, __LINE__);
    err.SetErrStr(Format(L"Key '%s' is missing or not %s", key, what));
    return err;
}

}  // namespace

JsonMsg::JsonMsg(const std::wstring& msgType) : msg_type(msgType) {
    // Relaxed order is enough because only the uniqueness of the drawn number matters and no other
    // data is published through the counter. After 4294967295 the counter wraps: the next draw
    // gives 0, and the loop draws again and gets 1.
    uint32_t id = g_JsonMsgIdCounter.fetch_add(1, std::memory_order_relaxed);
    while (id == 0) id = g_JsonMsgIdCounter.fetch_add(1, std::memory_order_relaxed);
    msg_id = id;
}

JsonMsg::~JsonMsg() = default;

ErrInfo JsonMsg::Serialize(JSON::Value& out) const {
    out.MakeObject();
    out[L"msg"].SetString(msg_type);
    out[L"msg_id"].SetUInt64(msg_id);
    // Keys with their default value are left out, which loses nothing for ack_msg_id and att
    // because Deserialize reads a missing one as 0.
    if (req) out[L"req"].SetInt(1);
    if (ack_msg_id != 0) out[L"ack_msg_id"].SetUInt64(ack_msg_id);
    if (att != 0) out[L"att"].SetUInt64(att);
    return ERRINFO("Network::JsonMsg::Serialize");
}

// The received name is not compared with msg_type; Create has already chosen the class by it. A
// bad "msg_id" returns before any field is changed.
ErrInfo JsonMsg::Deserialize(const JSON::Value& in) {
    uint32_t id = 0;
    if (in.GetType() != JSON::VT_OBJECT || !ReadUInt32(in, L"msg_id", id))
        return MissingKey("Network::JsonMsg::Deserialize", L"msg_id", L"an unsigned 32-bit integer");
    // Replaces the id the constructor drew, so a received message carries its sender's id although
    // it also used up one of ours.
    msg_id = id;
    uint32_t v = 0;
    ack_msg_id = ReadUInt32(in, L"ack_msg_id", v) ? v : 0;
    v = 0;
    att = ReadUInt32(in, L"att", v) ? v : 0;
    return ERRINFO("Network::JsonMsg::Deserialize");
}

// The "att" key comes from the att field as it stands, not from attachment.size(), so the caller
// must set att for the receiver to pick up the bytes behind the text.
ErrInfo JsonMsg::ToPacket(Packet& out, bool asRequest, uint64_t maxSize) const {
    ErrInfo err = ERRINFO("Network::JsonMsg::ToPacket");
    std::string text;
    try {
        JSON::Value value;
        value.MakeObject();
        ErrInfo serr = Serialize(value);
        if (!serr.IsOk()) return serr;
        // Added to the JSON value only; the message itself stays unchanged and can be sent again
        // without the mark.
        if (asRequest) value[L"req"].SetInt(1);
        value.Serialize(text);  // compact text, written straight as UTF-8
    } catch (const std::exception&) {
        // A character that is no code point, or a value the writer cannot express.
        text.clear();
    }
    // Also the exit for the exceptions caught above, which leave text empty.
    if (text.empty()) return err.SetErrStr(L"Can not deserialize msg");

    const uint64_t length = static_cast<uint64_t>(text.size()) + 1 + attachment.size();
    try {
        // With a length of 1200 and a maxSize of 1000, a buffer of capacity 1500 is accepted,
        // while one of capacity 500 is refused.
        if (out.Capacity() < length) {
            if (maxSize != 0 && length > maxSize) return err.SetErrStr(L"Can not deserialize msg. Packet too small");
            out.Reserve(static_cast<size_t>(length));
        }
        out.Resize(static_cast<size_t>(length));
    } catch (const std::exception&) {
        return err.SetErrStr(L"Can not deserialize msg");
    }
    // Fetched after the buffer has its final size, as growing may move the storage.
    uint8_t* p = out.Data();
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = 0;
    // The test matters because an empty vector may return a null pointer, which memcpy must not be
    // given even for zero bytes.
    if (!attachment.empty()) std::memcpy(p + text.size() + 1, attachment.data(), attachment.size());
    return err;
}

ErrInfo JsonMsg::ToString(std::wstring& out) const {
    ErrInfo err = ERRINFO("Network::JsonMsg::ToString");
    try {
        JSON::Value value;
        value.MakeObject();
        ErrInfo serr = Serialize(value);
        if (!serr.IsOk()) return serr;
        std::wstring text;
        value.Serialize(text);
        // Swapped in only once the text is complete, which keeps out unchanged when serializing
        // fails or throws.
        out.swap(text);
    } catch (const std::exception& e) {
        err.SetErrStr(e.what());
    }
    return err;
}

std::wstring JsonMsg::ToText() const {
    std::wstring text;
    ErrInfo err = ToString(text);
    if (err.IsOk()) return text;
    // The error text is taken first, then the record is marked checked, because the caller gets
    // the text in the result and it need not reach the log as well.
    const std::wstring errText = err.ToString();
    err.SetChecked();
    return Format(L"ERROR:%ls", errText.c_str());
}

JsonMsg* JsonMsg::FromPacket(const Packet& packet, IJsonMsgFactory* factory, const SockAddr* from,
                             uint64_t maxAttachment, AttachmentLayout layout) {
    // A refusal's record is dropped unchecked here, so its text reaches the debug log.
    ErrInfo refusal = ERRINFO("Network::JsonMsg::FromPacket");
    return FromPacket(packet, factory, from, maxAttachment, layout, refusal);
}

JsonMsg* JsonMsg::FromPacket(const Packet& packet, IJsonMsgFactory* factory, const SockAddr* from,
                             uint64_t maxAttachment, AttachmentLayout layout, ErrInfo& refusal) {
    try {
        const size_t size = packet.Size();
        if (size < 2) return nullptr;
        const uint8_t* data = packet.Data();
        // Only the first zero byte separates text and attachment, so the attachment may itself
        // contain zeros.
        const void* zero = std::memchr(data, 0, size);
        if (zero == nullptr) return nullptr;
        const size_t textLen = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
        if (textLen == 0) return nullptr;

        // The parser rejects text that is not strict UTF-8 as the wide conversion would.
        JSON::Value value;
        if (!JSON::Parse(reinterpret_cast<const char*>(data), textLen, value)) return nullptr;

        // Held by a unique_ptr so that the refusal below and any exception free the message;
        // ownership passes to the caller only at release.
        std::unique_ptr<JsonMsg> msg(Create(value, factory, from, refusal));
        if (!msg) return nullptr;

        // Without a declared length, bytes behind the zero byte are ignored and attachment stays
        // empty.
        if (msg->att != 0) {
            const uint64_t declared = msg->att;
            // Has to come before the layouts are filled, because Declared allocates the full
            // declared length at once.
            if (declared > maxAttachment) {
                ErrInfo err = ERRINFO("Network::JsonMsg::FromPacket");
                err.SetErrStr(Format(L"Declared attachment of %I64u bytes exceeds the limit of %I64u bytes", declared,
                                     maxAttachment));
                refusal = err;
                return nullptr;
            }
            // Cannot underflow, since the zero byte was found inside the datagram and textLen is
            // therefore at most size - 1.
            const size_t present = size - textLen - 1;
            // Bytes beyond the declared length are dropped. Example: size 1041 and textLen 40
            // leave 1000 bytes present; with 5000 declared, n is 1000. Received then gives 1000
            // attachment bytes and att 5000, Declared gives 5000 bytes and att 1000.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(declared, present));
            const uint8_t* body = data + textLen + 1;
            if (layout == AttachmentLayout::Received) {
                msg->attachment.assign(body, body + n);  // att stays the declared length
            } else {
                msg->attachment.assign(static_cast<size_t>(declared), 0);
                if (n != 0) std::memcpy(msg->attachment.data(), body, n);
                msg->att = n;
            }
        }
        return msg.release();
    } catch (...) {
        return nullptr;
    }
}

JsonMsg* JsonMsg::Create(const JSON::Value& value, IJsonMsgFactory* factory, const SockAddr* from) {
    // A failed Deserialize's record is dropped unchecked here, so its text reaches the debug log.
    ErrInfo refusal = ERRINFO("Network::JsonMsg::Create");
    return Create(value, factory, from, refusal);
}

JsonMsg* JsonMsg::Create(const JSON::Value& value, IJsonMsgFactory* factory, const SockAddr* from, ErrInfo& refusal) {
    try {
        if (value.GetType() != JSON::VT_OBJECT) return nullptr;
        const JSON::Value* name = value.FindItem(L"msg");
        if (name == nullptr || name->GetType() != JSON::VT_STRING) return nullptr;
        const std::wstring& type = name->GetString();
        if (type.empty()) return nullptr;

        std::unique_ptr<JsonMsg> msg;
        // The transport names are tested before the factory is asked, so a factory cannot replace
        // them.
        if (type == L"idle")
            msg = std::make_unique<JsonMsgIdle>();
        else if (type == L"ping")
            msg = std::make_unique<JsonMsgPing>();
        else if (type == L"ack")
            msg = std::make_unique<JsonMsgAck>();
        else if (type == L"attach")
            msg = std::make_unique<JsonMsgAtt>();
        else if (type == L"error")
            msg = std::make_unique<JsonMsgError>();
        else if (type == L"ok")
            msg = std::make_unique<JsonMsgOk>(0);
        else if (factory != nullptr)
            msg.reset(factory->CreateMsg(type));
        // An unknown name leaves refusal untouched, unlike a failed Deserialize.
        if (!msg) return nullptr;

        // Virtual call: the class chosen by name reads its own keys after the base keys. For "ok"
        // this also replaces the 0 given to the constructor.
        ErrInfo err = msg->Deserialize(value);
        if (!err.IsOk()) {
            refusal = err;
            return nullptr;
        }
        if (from != nullptr) msg->sender = *from;
        return msg.release();
    } catch (...) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------

ErrInfo JsonMsgAtt::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    out[L"leader_id"].SetUInt64(leader_id);
    out[L"seg_count"].SetUInt64(seg_count);
    out[L"seg_number"].SetUInt64(seg_number);
    return ERRINFO("Network::JsonMsgAtt::Serialize");
}

// The fields are filled one after another, so a failure can leave some of them already set; Create
// discards such a message.
ErrInfo JsonMsgAtt::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    const char* method = "Network::JsonMsgAtt::Deserialize";
    const wchar_t* what = L"an unsigned 32-bit integer";
    if (!ReadUInt32(in, L"leader_id", leader_id)) return MissingKey(method, L"leader_id", what);
    if (!ReadUInt32(in, L"seg_count", seg_count)) return MissingKey(method, L"seg_count", what);
    if (!ReadUInt32(in, L"seg_number", seg_number)) return MissingKey(method, L"seg_number", what);
    return ERRINFO("Network::JsonMsgAtt::Deserialize");
}

ErrInfo JsonMsgError::Serialize(JSON::Value& out) const {
    ErrInfo err = JsonMsg::Serialize(out);
    if (!err.IsOk()) return err;
    out[L"code"].SetUInt64(code);
    out[L"txt"].SetString(txt);
    return ERRINFO("Network::JsonMsgError::Serialize");
}

ErrInfo JsonMsgError::Deserialize(const JSON::Value& in) {
    ErrInfo err = JsonMsg::Deserialize(in);
    if (!err.IsOk()) return err;
    const char* method = "Network::JsonMsgError::Deserialize";
    if (!ReadUInt32(in, L"code", code)) return MissingKey(method, L"code", L"an unsigned 32-bit integer");
    const JSON::Value* t = in.FindItem(L"txt");
    // The key must be present as a string, but an empty one is accepted.
    if (t == nullptr || t->GetType() != JSON::VT_STRING) return MissingKey(method, L"txt", L"a string");
    txt = t->GetString();
    return ERRINFO("Network::JsonMsgError::Deserialize");
}

}  // namespace Network
