/*
 * Runs the host's side of the WebSocket handshake against a viewer written by hand and checks how
 * each run ends. run_handshake joins two sockets, starts host_handshake and viewer_side as
 * coroutines on one io_context and returns the Outcome that both fill in. A test steers the viewer
 * with an AnswerFn, which builds message 2 from the viewer's key text and a proof function. The
 * test then compares the host's failure text, or lets the two resulting ciphers read each other's
 * records.
 */
#include "crypto/host_handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <functional>
#include <optional>

#include "core/json_writer.h"
#include "crypto/base64.h"
#include "crypto/p256_key.h"
#include "crypto/primitives.h"

namespace vvd::crypto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using MemorySocket = websocket::stream<beast::test::stream>;
// The in-memory stream cannot cancel a pending read, which the time-out needs; loopback TCP can.
using TcpSocket = websocket::stream<beast::tcp_stream>;
using namespace std::chrono_literals;

// Both sides use this one value: run_handshake hands it to the host, and viewer_side keys its
// proofs and its cipher with it.
constexpr char SECRET[] = "NDq-tZxuBjyPM-8xhytpxqWZRcsQTkqkXyLa_astoAA";

// The viewer's view when it answers: its own key text and the right proof for any key text it
// might choose to send instead.
struct Viewer {
    std::string key;
    // Refers to locals of viewer_side, so call it only while that coroutine is alive, as an
    // AnswerFn does when it is invoked there.
    std::function<std::string(std::string_view key_text)> proof_for;
};

// Message 2 as the viewer sends it.
struct Answer {
    enum Kind { text, binary, silence, close };
    std::string message;
    // The default lets an Answer built from a message alone go out as a text frame.
    Kind kind = text;
};
using AnswerFn = std::function<Answer(const Viewer&)>;

// Takes key and proof separately so that a test can pair a malformed key with a right proof, or
// the reverse.
Answer with_key(std::string_view key, std::string_view proof_text) {
    return {write_json(boost::json::object{{"public", key}, {"proof", proof_text}})};
}

Answer honest(const Viewer& v) {
    return with_key(v.key, v.proof_for(v.key));
}

// Empty members carry meaning: without a host cipher host_handshake did not return, a null
// host_error means it did not throw, and without message3 the viewer's last read failed or was not
// reached.
struct Outcome {
    std::string hello;
    std::optional<Cipher> host;
    std::exception_ptr host_error;
    std::optional<std::string> message3;
    std::optional<Cipher> viewer;  // set when message 3 carried the right host proof
};

// A viewer written from the protocol with the crypto primitives, on the accepting side of an
// in-memory WebSocket; the host side is the code under test.
template <class Socket>
asio::awaitable<void> viewer_side(Socket& ws, boost::json::value session, AnswerFn answer,
                                  Outcome& run) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    // A coroutine cannot use the ASSERT_ macros, which contain a plain return, so the checks here
    // are EXPECT_ ones and the viewer carries on after a failure.
    EXPECT_TRUE(ws.got_text());
    run.hello = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer; without this, message 3 would arrive behind the hello text
    // and fail to parse.
    buffer.consume(buffer.size());
    std::string host_public(boost::json::parse(run.hello).at("public").as_string());

    P256Key key = P256Key::generate();
    // Works on the key text as sent, not on decoded bytes, so even text that is no valid key has a
    // context and thus a right proof.
    auto context_for = [&](std::string_view key_text) {
        return handshake_context(session, host_public, key_text);
    };
    Viewer viewer{encode(key.public_point()), [&](std::string_view key_text) {
                      return proof(SECRET, byte_view(context_for(key_text)), "viewer");
                  }};
    Answer reply = answer(viewer);
    if (reply.kind == Answer::close) {
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
        co_return;
    }
    // A silent viewer skips the write and waits in the read below until the host closes the
    // connection.
    if (reply.kind != Answer::silence) {
        // text(false) switches the stream to binary frames.
        ws.text(reply.kind == Answer::text);
        co_await ws.async_write(asio::buffer(reply.message), asio::use_awaitable);
    }

    // Message 3, or the end of the connection when the host gave up.
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // as_tuple delivers a failed read as an error code instead of an exception, so a host that
    // gave up ends this coroutine quietly.
    if (ec) co_return;
    EXPECT_TRUE(ws.got_text());
    run.message3 = beast::buffers_to_string(buffer.data());
    // Built from the viewer's own key, so the check below suits answers that sent viewer.key. The
    // string is named because two views of it are taken.
    std::string context = context_for(viewer.key);
    // A wrong host proof is not reported here; it leaves run.viewer empty, which the tests check.
    if (boost::json::parse(*run.message3).at("proof").as_string() ==
        proof(SECRET, byte_view(context), "host"))
        run.viewer.emplace(key.agree(decode(host_public)), byte_view(context), SECRET, "viewer");
}

// The unused io_context keeps the call the same for both socket types.
void connect(asio::io_context&, MemorySocket& host, MemorySocket& viewer) {
    host.next_layer().connect(viewer.next_layer());
}

void connect(asio::io_context& io, TcpSocket& host, TcpSocket& viewer) {
    // Port 0 lets the system pick a free port. The blocking connect can finish before accept is
    // called, because the listening socket queues the connection, so one thread can do both.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    host.next_layer().socket().connect(acceptor.local_endpoint());
    acceptor.accept(viewer.next_layer().socket());
}

// Runs one handshake to its end on the calling thread. The coroutines hold references to the
// sockets and to run, which works because this function blocks until they finish or the bound
// expires.
template <class Socket = MemorySocket>
Outcome run_handshake(AnswerFn answer, std::chrono::steady_clock::duration timeout = 60s) {
    const boost::json::value session = "sess-42";
    asio::io_context io;
    Socket host_ws(io), viewer_ws(io);
    connect(io, host_ws, viewer_ws);
    // Both halves of the upgrade are only started here; each needs the other's bytes, so one run()
    // call drives them together.
    viewer_ws.async_accept([](beast::error_code ec) { EXPECT_FALSE(ec); });
    host_ws.async_handshake("localhost", "/api/host",
                            [](beast::error_code ec) { EXPECT_FALSE(ec); });
    io.run();
    // run() leaves the context stopped once it has no work; without a restart, run_for would
    // return at once and neither coroutine would start.
    io.restart();

    Outcome run;
    // The worker awaits the handshake inside its connection task; so does this wrapper.
    auto host_side = [&]() -> asio::awaitable<void> {
        // When host_handshake throws, emplace is not reached: run.host stays empty and the
        // exception goes to the completion handler below.
        run.host.emplace(co_await host_handshake(host_ws, session, SECRET, timeout));
    };
    // host_side is a named local because its coroutine reaches its captures through the lambda
    // object, which must outlive it.
    asio::co_spawn(io, host_side(), [&](std::exception_ptr error) {
        run.host_error = error;
        // Abandon the connection as the worker would, so the viewer stops waiting.
        if (error) beast::get_lowest_layer(host_ws).close();
    });
    asio::co_spawn(io, viewer_side(viewer_ws, session, std::move(answer), run),
                   [](std::exception_ptr error) {
                       // Rethrowing carries a failure of the viewer itself out of run_for and into
                       // the test, instead of losing it.
                       if (error) std::rethrow_exception(error);
                   });
    // Returns as soon as both sides are done; the bound only ends a hang.
    io.run_for(120s);
    // The context counts as stopped when its work ran out, not when run_for merely reached its
    // bound.
    EXPECT_TRUE(io.stopped()) << "the handshake did not finish";
    return run;
}

// Turns the outcome into one comparable string. Since the prefix is joined to the exception's
// text, a result of exactly "time-out" also proves that this text was empty.
std::string failure_text(const Outcome& run) {
    if (!run.host_error) return "no failure";
    try {
        std::rethrow_exception(run.host_error);
    } catch (const Timeout& e) {
        return std::string("time-out") + e.what();  // a time-out's text is empty
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(HostHandshakeSocket, BothSidesEndWithInteroperatingCiphers) {
    Outcome run = run_handshake(honest);
    ASSERT_EQ(failure_text(run), "no failure");
    // Guards the dereferences below; run.viewer is set only after message 3, so it covers
    // run.message3 too.
    ASSERT_TRUE(run.host && run.viewer);

    auto hello = boost::json::parse(run.hello);
    EXPECT_EQ(write_json(hello), run.hello);  // ", " and ": " layout, members in order
    EXPECT_EQ(hello.at("type"), "hello");
    // An uncompressed point has 65 bytes; Base64 makes 22 groups of four characters from them, 88
    // in all.
    EXPECT_EQ(hello.at("public").as_string().size(), 88u);
    auto message3 = boost::json::parse(*run.message3);
    EXPECT_EQ(write_json(message3), *run.message3);
    EXPECT_EQ(message3.at("type"), "authenticated");

    // One record in each direction, since a cipher pair could agree one way and still fail the
    // other.
    Record down = run.viewer->unpack(run.host->pack('J', std::string_view("{}")), false);
    EXPECT_EQ(down.kind, 'J');
    Record up = run.host->unpack(run.viewer->pack('I', std::string_view("[1]")), false);
    EXPECT_EQ(up.kind, 'I');
    EXPECT_EQ(up.payload, to_bytes("[1]"));
}

// "pad" fills message 2 to exactly `characters` characters with a filler character.
Answer padded(const Viewer& v, std::size_t characters, std::string_view filler) {
    std::string out =
        R"({"public": ")" + v.key + R"(", "proof": ")" + v.proof_for(v.key) + R"(", "pad": ")";
    // The 2 stands for the closing quote and brace. All text so far is ASCII, so its byte size is
    // its character count, and each pass adds one character however many bytes filler has.
    for (std::size_t n = out.size() + 2; n < characters; ++n) out += filler;
    return {out + "\"}"};
}

TEST(HostHandshakeSocket, LengthLimitCountsCharacters) {
    // "€" is three bytes: this message is about 12 KB but 4,096 characters.
    Outcome at_limit =
        run_handshake([](const Viewer& v) { return padded(v, 4096, "\xE2\x82\xAC"); });
    EXPECT_EQ(failure_text(at_limit), "no failure");
    // A viewer cipher shows that message 3 came with the right proof, so the extra "pad" member
    // did no harm either.
    EXPECT_TRUE(at_limit.viewer);

    Outcome over = run_handshake([](const Viewer& v) { return padded(v, 4097, "x"); });
    EXPECT_EQ(failure_text(over), "Invalid authentication");
    EXPECT_FALSE(over.message3);
}

TEST(HostHandshakeSocket, RefusedAnswersGetNoMessageThree) {
    // The expected text tells which check stopped the host. A malformed key with a wrong proof
    // gives "Authentication rejected", with a right proof "Invalid Base64", so the proof must be
    // checked before the key is decoded.
    const struct {
        const char* name;
        AnswerFn answer;
        std::string expected;
    } cases[] = {
        {"binary message 2",
         [](const Viewer& v) {
             // Starts from an honest answer so that the frame type is the only thing wrong.
             Answer a = honest(v);
             a.kind = Answer::binary;
             return a;
         },
         "Invalid authentication"},
        {"upper-case proof",
         [](const Viewer& v) {
             std::string p = v.proof_for(v.key);
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values other than EOF.
             for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return with_key(v.key, p);
         },
         "Authentication rejected"},
        {"wrong proof, malformed key",
         [](const Viewer&) { return with_key("%%%%", std::string(64, 'a')); },
         "Authentication rejected"},
        {"right proof, malformed key",
         [](const Viewer& v) { return with_key("%%%%", v.proof_for("%%%%")); }, "Invalid Base64"},
    };
    for (const auto& c : cases) {
        Outcome run = run_handshake(c.answer);
        EXPECT_EQ(failure_text(run), c.expected) << c.name;
        EXPECT_FALSE(run.message3) << c.name;
        EXPECT_FALSE(run.host) << c.name;
    }
}

TEST(HostHandshakeSocket, RightProofWithAnOffCurveKeyFailsWithTheCurveText) {
    Outcome run = run_handshake([](const Viewer& v) {
        Bytes point = decode(v.key);
        // Byte 64 is the last byte of y, so this changes y by one while x stays, which takes the
        // point off the curve.
        point[64] ^= 1;
        std::string off_curve = encode(point);
        // The proof covers the altered text, so it passes and the key itself is what the host
        // refuses.
        return with_key(off_curve, v.proof_for(off_curve));
    });
    std::string text = failure_text(run);
    // The exact wording is left open; the test asks only for some text other than the proof
    // refusal.
    EXPECT_NE(text, "no failure");
    EXPECT_NE(text, "Authentication rejected");
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(run.message3);
}

TEST(HostHandshakeSocket, SilentViewerTimesOutWithEmptyText) {
    Outcome run = run_handshake<TcpSocket>(
        [](const Viewer&) {
            return Answer{"", Answer::silence};
        },
        50ms);
    EXPECT_EQ(failure_text(run), "time-out");
    EXPECT_FALSE(run.message3);

    // An answer in time over the same kind of socket still completes.
    Outcome in_time = run_handshake<TcpSocket>(honest, 60s);
    EXPECT_EQ(failure_text(in_time), "no failure");
    EXPECT_TRUE(in_time.viewer);
}

TEST(HostHandshakeSocket, ViewerClosingIsTheSocketsOwnFailure) {
    Outcome run = run_handshake([](const Viewer&) { return Answer{"", Answer::close}; });
    // Must be fatal: rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(run.host_error);
    try {
        std::rethrow_exception(run.host_error);
    } catch (const boost::system::system_error& e) {
        // Beast reports this code for a read that meets the peer's close frame, so the host must
        // let it through unchanged.
        EXPECT_EQ(e.code(), websocket::error::closed);
    } catch (...) {
        ADD_FAILURE() << "unexpected failure: " << failure_text(run);
    }
}

}  // namespace
}  // namespace vvd::crypto
