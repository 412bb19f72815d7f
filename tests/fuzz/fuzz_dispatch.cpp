// The viewer's commands as a whole RemoteSession receives them, over an in-memory WebSocket with
// a fake screen and input: the input is split at newlines into up to 32 messages, each sealed by
// the viewer's cipher (so it reaches the JSON parsing and the command families) or, when it
// starts with a 0x01 byte, sent as it is. Then the viewer leaves. Whatever the messages, the
// session must end by itself or when stopped, without a crash, a leak or undefined behaviour;
// a failure that ends it is an ordinary outcome. File commands work in a temporary HOME.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_input_facility.h"
#include "fakes/fake_screen_capture.h"
#include "session/message_stream.h"
#include "session/packet_writer.h"
#include "session/remote_session.h"

namespace {

using namespace std::chrono_literals;
using namespace vvd;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using MemorySocket = websocket::stream<beast::test::stream>;

constexpr std::size_t MAX_MESSAGES = 32;
constexpr char RAW = '\x01';

crypto::Cipher session_cipher(std::string_view role) {
    const crypto::Bytes shared(32, 0x5a);
    return crypto::Cipher(shared, crypto::byte_view(std::string_view("session context")),
                          "NDy-sYscCogBD-9ldehqmaOARjeDFhxvTqSs_tmrwII", role);
}

// Pasting a photo would run programs; here nothing happens.
class SilentPhotoClipboard : public PhotoClipboard {
  public:
    void set_dib(std::span<const std::uint8_t>) override {}
    void run(const std::vector<std::string>&, std::chrono::milliseconds) override {}
    void start(const std::vector<std::string>&) override {}
    void shell_open(const std::filesystem::path&) override {}
};

// A HOME of its own for the whole process, emptied before every input so that what one input
// uploads neither piles up nor steers the next.
const std::filesystem::path& fuzz_home() {
    static const std::filesystem::path home = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vvd-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        setenv("HOME", pattern.c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(fuzz_home()); });
        return std::filesystem::path(pattern);
    }();
    return home;
}

void reset_home() {
    const std::filesystem::path& home = fuzz_home();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(home)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
    for (const char* folder : {"Desktop", "Documents", "Downloads", "Pictures"}) {
        std::filesystem::create_directory(home / folder, ignored);
    }
}

// The viewer: reads and drops everything the host sends, so the host's writes never wait.
asio::awaitable<void> drain(MemorySocket& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// The messages by value: the coroutine runs after the caller's temporaries have gone.
asio::awaitable<void> play(MemorySocket* ws, crypto::Cipher* cipher,
                           std::vector<std::string> messages) {
    for (const std::string& message : messages) {
        bool raw = !message.empty() && message.front() == RAW;
        crypto::Bytes packet = raw ? crypto::Bytes(message.begin() + 1, message.end())
                                   : cipher->pack('I', std::string_view(message));
        ws->binary(true);
        auto [ec, size] =
            co_await ws->async_write(asio::buffer(packet), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the session has ended
    }
    co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

std::vector<std::string> split(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> messages;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && messages.size() < MAX_MESSAGES) {
        std::size_t end = rest.find('\n');
        messages.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reset_home();

    asio::io_context io;
    MemorySocket host_ws(io);
    MemorySocket viewer_ws(io);
    host_ws.next_layer().connect(viewer_ws.next_layer());
    bool upgraded = false;
    viewer_ws.async_accept([](beast::error_code) {});
    host_ws.async_handshake("localhost", "/api/host",
                            [&](beast::error_code ec) { upgraded = !ec; });
    io.run_for(5s);
    io.restart();
    if (!upgraded) std::abort();

    WebSocketMessages<MemorySocket> messages(host_ws);
    crypto::Cipher host_cipher = session_cipher("host");
    crypto::Cipher viewer_cipher = session_cipher("viewer");
    PacketWriter writer(messages, host_cipher);
    SessionServices services;
    services.permission_error = [] { return std::string(); };
    services.open_screen = [] { return std::make_unique<test::FakeScreenCapture>(32, 24); };
    services.open_input = [] { return std::make_unique<test::FakeInputFacility>(); };
    services.open_photo_clipboard = [] { return std::make_unique<SilentPhotoClipboard>(); };
    services.os = Os::other;
    SessionTimeouts timeouts;
    timeouts.frame_ack = 20ms;
    timeouts.clipboard = 20ms;  // nobody answers clipboard requests here
    asio::thread_pool pool(1);
    asio::thread_pool photo_pool(1);
    EventQueue events;
    std::atomic<bool> stopped{false};
    asio::cancellation_signal stop;
    bool ended = false;

    {
        RemoteSession session(messages, host_cipher, writer, services, timeouts, pool, photo_pool,
                              events, std::weak_ptr<SessionWorker>(), stopped);
        asio::co_spawn(io, session.capture(),
                       asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) {
                           ended = true;
                           host_ws.next_layer().close();
                       }));
        asio::co_spawn(io, drain(viewer_ws), asio::detached);
        asio::co_spawn(io, play(&viewer_ws, &viewer_cipher, split(data, size)), asio::detached);

        io.run_for(3s);
        if (!ended) {
            // Still busy (a long text, a big upload): the worker's stop must end it promptly.
            stopped = true;
            stop.emit(asio::cancellation_type::terminal);
            io.run_for(5s);
        }
        if (!ended) {
            std::fprintf(stderr, "the session did not end after a stop\n");
            std::abort();
        }
        io.run_for(1s);  // the viewer's side winds down
        // Pool work that refers to the session ends before it does.
        pool.join();
        photo_pool.join();
    }
    return 0;
}
