// Fuzz target for received control datagrams: arbitrary bytes through JsonMsg::FromPacket with the
// device message factory, in both attachment layouts. Parsing must never crash, throw or allocate
// beyond the attachment bound, and whatever it accepts must write back into a datagram that parses
// again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "msg/JsonMsgAsioDriver.h"
#include "msg/JsonMsgCommonDefs.h"
#include "net/SockAddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Network;
    Packet packet(size);
    packet.Resize(size);
    if (size > 0) std::memcpy(packet.Data(), data, size);

    const SockAddr from(L"127.0.0.1", 15001);
    std::unique_ptr<JsonMsg> msg(JsonMsg::FromPacket(packet, &g_AsioDriverJsonMsgFactory, &from));
    if (!msg) return 0;

    // The received-attachment contract: sized by the declared length, within the bound, and att
    // counts the bytes that came.
    if (msg->attachment.size() > kDefaultMaxAttachment) __builtin_trap();
    if (msg->att > msg->attachment.size()) __builtin_trap();
    if (msg->att > size) __builtin_trap();
    if (msg->sender != from) __builtin_trap();

    // The layout that the reliable connection reads: only the bytes that came, att the declared
    // length; the same message otherwise.
    std::unique_ptr<JsonMsg> lean(JsonMsg::FromPacket(packet, &g_AsioDriverJsonMsgFactory, &from, kDefaultMaxAttachment,
                                                      AttachmentLayout::Received));
    if (!lean || lean->msg_id != msg->msg_id) __builtin_trap();
    if (lean->attachment.size() != (msg->attachment.empty() ? 0 : msg->att)) __builtin_trap();
    if (!msg->attachment.empty() && lean->att != msg->attachment.size()) __builtin_trap();

    // What was accepted writes back and reads again as the same kind of message.
    (void)msg->ToText();
    Packet again(0);
    ErrInfo err = msg->ToPacket(again, false, 0);
    if (!err.IsOk()) __builtin_trap();
    std::unique_ptr<JsonMsg> back(JsonMsg::FromPacket(again, &g_AsioDriverJsonMsgFactory, nullptr));
    if (!back || back->msg_type != msg->msg_type || back->msg_id != msg->msg_id) __builtin_trap();
    return 0;
}
