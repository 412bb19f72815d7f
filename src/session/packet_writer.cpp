/*
 * Lets coroutines on one executor share a connection: a one-slot channel serves as the lock around
 * sealing a payload into the shared buffer and writing it.
 */
#include "session/packet_writer.h"

#include <boost/asio/use_awaitable.hpp>

#include "core/json_writer.h"

namespace vvd {

namespace asio = boost::asio;

PacketWriter::PacketWriter(MessageStream& stream, crypto::Cipher& cipher)
    : stream_(stream), cipher_(cipher), turn_(stream.get_executor(), 1) {}

asio::awaitable<void> PacketWriter::send(char kind, crypto::ByteView data) {
    co_await turn_.async_send(boost::system::error_code{}, asio::use_awaitable);
    // A destructor returns the turn even when packing or writing throws; otherwise every later
    // sender would wait forever.
    struct Release {
        asio::experimental::channel<void(boost::system::error_code)>& turn;
        ~Release() {
            turn.try_receive([](boost::system::error_code) {});
        }
    } release{turn_};
    // Packed only now, with nothing else in between, so counters reach the socket in order.
    crypto::ByteView packet = cipher_.pack_into(kind, data, buffer_);
    co_await stream_.write(packet, false);
}

asio::awaitable<void> PacketWriter::reply(const boost::json::object& message) {
    // Kept in this frame until the send ends, because `send` gets only a view.
    std::string text = write_json(message);
    co_await send('J', crypto::byte_view(text));
}

}  // namespace vvd
