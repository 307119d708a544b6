// The envelope of the device control protocol: Network::JsonMsg and its datagram format (UTF-8 JSON
// text, one zero byte, attachment), the process-wide message-id counter, the transport messages of
// the reliable connection and the message factory interface. Used by the message catalogue, the JSON
// endpoint, the reliable connection and the device layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ComponentInfo.h"
#include "core/ErrInfo.h"
#include "net/SockAddr.h"

namespace JSON {
class Value;
}

namespace Network {

// Source of every message id in the process, taken by each JsonMsg constructor with one fetch-and-add;
// 0 is skipped after a wrap, so 0 is never an id. It starts at a value drawn when the library is loaded
// (FirstMsgId), not at 1: a peer remembers each sender's recent ids for some seconds and drops a repeat
// of one as a copy, so a host restarted on the same address and port must not number its first
// messages as its previous run did.
extern std::atomic<uint32_t> g_JsonMsgIdCounter;

// A start for the id counter from the system's random source mixed with the clocks; never 0. Two
// processes' starts lie anywhere in the 2^32 ids, so the few hundred ids a run uses overlap another
// run's only by a rare chance.
uint32_t FirstMsgId() noexcept;

// The largest attachment length a received datagram may declare unless the receiver says otherwise.
// The receiver reserves the declared length at once (a segmented body follows in pieces), so the
// bound keeps one small datagram from asking for gigabytes.
constexpr uint64_t kDefaultMaxAttachment = 1024 * 1024;

struct JsonMsg;

// How a received attachment is laid out in a message (JsonMsg::FromPacket).
enum class AttachmentLayout {
    // attachment has the declared length, zero-filled past the bytes that came with the datagram;
    // att is the number of bytes that came.
    Declared,
    // attachment holds only the bytes that came; att is the declared length. Nothing is allocated
    // ahead of the data, so a header declaring a large body costs nothing until its pieces arrive.
    Received,
};

// Makes a message object for a message name received on the wire.
class IJsonMsgFactory {
public:
    virtual ~IJsonMsgFactory() = default;
    // A new message that the caller owns, or null for a name this factory does not know.
    virtual JsonMsg* CreateMsg(const std::wstring& name) = 0;
};

// Base of every message. A derived class with keys of its own overrides Serialize and Deserialize;
// its versions call the base version first and return the base's error unchanged when it fails.
struct JsonMsg {
    std::wstring msg_type;            // "msg"
    uint32_t msg_id;                  // "msg_id"; from g_JsonMsgIdCounter
    SockAddr sender;                  // source of a received message; never serialized
    bool req = false;                 // true writes "req":1; never read back
    uint32_t ack_msg_id = 0;          // "ack_msg_id", written when not 0
    uint64_t att = 0;                 // "att", written when not 0; see FromPacket for received ones
    std::vector<uint8_t> attachment;  // bytes behind the zero byte of the datagram

    explicit JsonMsg(const std::wstring& msgType);
    JsonMsg(const JsonMsg& other) = default;
    JsonMsg& operator=(const JsonMsg& other) = default;
    virtual ~JsonMsg();

    // Writes the message's keys into the object out.
    virtual ErrInfo Serialize(JSON::Value& out) const;
    // Reads the message's keys from the object in: "msg_id" is required (0 to 4294967295);
    // "ack_msg_id" and "att" are optional unsigned 32-bit values, 0 when missing or invalid.
    virtual ErrInfo Deserialize(const JSON::Value& in);

    // Builds the datagram of this message into out: compact UTF-8 JSON text, a zero byte, then the
    // attachment. req adds "req":1. maxSize (0: no limit) bounds the datagram only when out must
    // grow; on any error out is unchanged.
    ErrInfo ToPacket(Packet& out, bool req, uint64_t maxSize) const;
    // The compact JSON text of the message; out is unchanged on error.
    ErrInfo ToString(std::wstring& out) const;
    // The text of ToString, or "ERROR:" and the error's full text; for trace lines.
    std::wstring ToText() const;

    // Parses a received datagram into a new message that the caller owns, or returns null; never
    // throws. A message that declares an "att" above maxAttachment is rejected. In the Declared
    // layout the size of attachment is the declared length and att the number of bytes that came
    // with the datagram (the rest is zero-filled and arrives in "attach" pieces); in the Received
    // layout the two are the other way round.
    static JsonMsg* FromPacket(const Packet& packet, IJsonMsgFactory* factory, const SockAddr* from,
                               uint64_t maxAttachment = kDefaultMaxAttachment,
                               AttachmentLayout layout = AttachmentLayout::Declared);
    // Makes the message for a parsed JSON value: the transport messages by name, any other name
    // through factory (may be null); then Deserialize and copy from (may be null) into sender. Null
    // when value is no object, "msg" is missing, not a string or empty, the name is unknown or
    // Deserialize fails. Never throws.
    static JsonMsg* Create(const JSON::Value& value, IJsonMsgFactory* factory, const SockAddr* from);
    // The same two, handing the record of a refusal that has one (a failed Deserialize, a declared
    // attachment above the limit) to `refusal` rather than dropping it to the log, so that a receiver
    // can throttle what a peer's stream of bad messages writes. `refusal` stays as it was when the
    // datagram was simply no message.
    static JsonMsg* FromPacket(const Packet& packet, IJsonMsgFactory* factory, const SockAddr* from,
                               uint64_t maxAttachment, AttachmentLayout layout, ErrInfo& refusal);
    static JsonMsg* Create(const JSON::Value& value, IJsonMsgFactory* factory, const SockAddr* from, ErrInfo& refusal);
};

// ---------------------------------------------------------------------------------------------
// Transport messages of the reliable connection.

// "idle": only ever received.
struct JsonMsgIdle : JsonMsg {
    JsonMsgIdle() : JsonMsg(L"idle") {}
};

// "ping": keep-alive of an idle connection.
struct JsonMsgPing : JsonMsg {
    JsonMsgPing() : JsonMsg(L"ping") {}
};

// "ack": acknowledges the message whose id is ack_msg_id.
struct JsonMsgAck : JsonMsg {
    JsonMsgAck() : JsonMsg(L"ack") {}
    explicit JsonMsgAck(uint32_t ackMsgId) : JsonMsg(L"ack") { ack_msg_id = ackMsgId; }
};

// "ok": only ever received; carries ack_msg_id.
struct JsonMsgOk : JsonMsg {
    explicit JsonMsgOk(uint32_t ackMsgId) : JsonMsg(L"ok") { ack_msg_id = ackMsgId; }
};

// "attach": one piece of a segmented message; its data is the attachment.
struct JsonMsgAtt : JsonMsg {
    uint32_t leader_id = 0;   // "leader_id": id of the segmented message
    uint32_t seg_count = 0;   // "seg_count": pieces in all
    uint32_t seg_number = 0;  // "seg_number": this piece, from 0

    JsonMsgAtt() : JsonMsg(L"attach") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

// "error": only ever received.
struct JsonMsgError : JsonMsg {
    uint32_t code = 0;  // "code"
    std::wstring txt;   // "txt"

    JsonMsgError() : JsonMsg(L"error") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
};

}  // namespace Network
