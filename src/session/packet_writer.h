#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/json/object.hpp>

#include "crypto/cipher.h"
#include "session/message_stream.h"

namespace vvd {

// Seals packets and hands them to the connection one at a time, so they leave in the order of
// their counters: a packet is packed only once the previous write has finished. Session worker
// only; `stream` and `cipher` must outlive it.
class PacketWriter {
  public:
    PacketWriter(MessageStream& stream, crypto::Cipher& cipher);

    // Returns once the connection has taken the packet; fails when it cannot.
    boost::asio::awaitable<void> send(char kind, crypto::ByteView data);
    // A session message in the system's JSON form, as a "J" packet.
    boost::asio::awaitable<void> reply(const boost::json::object& message);

  private:
    MessageStream& stream_;
    crypto::Cipher& cipher_;
    // Holds one token while a packet is being written: an asynchronous lock.
    boost::asio::experimental::channel<void(boost::system::error_code)> turn_;
    // Sealed packets, reused: only the holder of the turn touches it. As large as the largest
    // packet so far (a frame), which saves allocating and clearing megabytes per frame.
    crypto::Bytes buffer_;
};

}  // namespace vvd
