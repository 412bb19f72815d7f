// Soak of the session worker's reconnect loop against the development service: many scripted
// disconnects with short injected delays, then open descriptors and memory compared with the
// start, and every 401 refusal checked to end its worker for good.
//
//   host_soak [DISCONNECTS] [REVOCATIONS]      (defaults 1000 and 20; exit status 1 on a fault)
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "account/dev_service.h"
#include "account/tls.h"
#include "session/host.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;

struct NoKeepAwake : KeepAwake {};

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count - 1;  // the iterator's own
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// One worker on its own thread; the soak reads its events as the controller would.
class Worker {
  public:
    Worker(const test::DevService& service, const boost::json::object& record) {
        HostSettings settings;
        settings.server = service.origin();
        settings.tls = [ca = service.ca_file()] { return tls(ca); };
        settings.keep_awake = [] { return std::make_unique<NoKeepAwake>(); };
        settings.session.permission_error = [] { return std::string("no session in a soak"); };
        settings.timeouts.open = 2s;
        settings.timeouts.online = 300ms;  // a silent service costs this much
        settings.timeouts.close = 200ms;
        settings.timeouts.retry = 5ms;
        host_ = std::make_shared<Host>(record, events_, std::move(settings));
        thread_ = std::thread([host = host_] { host->run(); });
    }

    ~Worker() {
        host_->stop();
        wait_for([](const ControllerEvent& e) { return std::holds_alternative<StoppedEvent>(e); },
                 30s);
        thread_.join();
    }

    // Takes events until `match` accepts one; false after `limit`.
    template <typename Match>
    bool wait_for(Match match, std::chrono::steady_clock::duration limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto event = events_->try_take()) {
                if (auto* status = std::get_if<StatusEvent>(&*event)) {
                    const std::string& text = status->text;
                    if (text == "Connecting to your account…") ++attempts;
                    last_status = text;
                }
                if (match(*event)) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    bool wait_status(const std::string& text, std::chrono::steady_clock::duration limit) {
        return wait_for(
            [&](const ControllerEvent& e) {
                auto* status = std::get_if<StatusEvent>(&e);
                return status && status->text == text;
            },
            limit);
    }

    int attempts = 0;
    std::string last_status;

  private:
    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    std::shared_ptr<Host> host_;
    std::thread thread_;
};

constexpr const char* ONLINE = "ONLINE — Ready for remote access.";

// The scripted faults, in turn: clean and abrupt closes after "online", refusals, a wrong first
// message, and now and then a service that says nothing.
boost::json::value step(int i) {
    switch (i % 7) {
        case 0:
            return {{"close_after_ms", 0}};
        case 1:
            return {{"close_after_ms", 0}, {"abrupt", true}};
        case 2:
            return {{"refuse", 503}};
        case 3:
            return {{"refuse", 409}};
        case 4:
            return {{"first", "not json"}};
        case 5:
            return {{"close_after_ms", 5}, {"abrupt", true}};
        default:
            return i % 70 == 6 ? boost::json::value{{"silence", true}}
                               : boost::json::value{{"close_after_ms", 0}};
    }
}

int soak(int disconnects, int revocations) {
    test::DevService service;
    boost::json::value device =
        service.control("POST", "/control/devices",
                        boost::json::value{{"email", "demo@vivavivodo.test"}, {"name", "Soak"}});
    boost::json::object record = device.as_object();
    record["email"] = "demo@vivavivodo.test";
    bool ok = true;

    int fds_start = 0, fds_end = 0;
    long kib_start = 0, kib_end = 0;
    // Warm-up attempts first (TLS, the loop and the allocator settle), then one connection that
    // stays up long enough to be measured, then the disconnects, then an unscripted connection
    // that stays: both measurements see exactly one open connection.
    constexpr int WARM_UP = 50;
    boost::json::array steps;
    for (int i = 0; i < WARM_UP; ++i) steps.push_back(step(i));
    steps.push_back(boost::json::object{{"close_after_ms", 1500}});
    for (int i = 0; i < disconnects; ++i) steps.push_back(step(i));
    service.control("POST", "/control/reset");
    service.control("POST", "/control/script", boost::json::value{{"host", steps}});
    auto online_at = [](Worker& worker, int attempt) {
        return [&worker, attempt](const ControllerEvent& e) {
            auto* status = std::get_if<StatusEvent>(&e);
            return status && worker.attempts == attempt && status->text == ONLINE;
        };
    };
    double seconds = 0;
    {
        Worker worker(service, record);
        if (!worker.wait_for(online_at(worker, WARM_UP + 1), std::chrono::minutes(2))) {
            std::cerr << "no measured start after " << worker.attempts
                      << " attempts: " << worker.last_status << "\n";
            return 1;
        }
        fds_start = open_descriptors();
        kib_start = resident_kib();
        auto began = std::chrono::steady_clock::now();
        if (!worker.wait_for(online_at(worker, WARM_UP + 2 + disconnects),
                             std::chrono::minutes(15))) {
            std::cerr << "stalled after " << worker.attempts << " attempts: " << worker.last_status
                      << "\n";
            ok = false;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        fds_end = open_descriptors();
        kib_end = resident_kib();
    }
    int fds_after_stop = open_descriptors();
    std::cout << "disconnects: " << disconnects << " in " << seconds << " s\n"
              << "open descriptors: " << fds_start << " at the start, " << fds_end
              << " at the end, " << fds_after_stop << " after the worker stopped\n"
              << "resident memory: " << kib_start << " KiB at the start, " << kib_end
              << " KiB at the end (" << (kib_end - kib_start) << " KiB more)\n";
    if (std::abs(fds_end - fds_start) > 2) ok = false;
    if (kib_end - kib_start > 5 * 1024) ok = false;

    // A 401 ends the worker for good: no further attempt, a "stopped" event.
    int ended = 0;
    for (int i = 0; i < revocations; ++i) {
        service.control("POST", "/control/script",
                        boost::json::value{{"host", boost::json::array{{{"refuse", 401}}}}});
        Worker worker(service, record);
        bool revoked = worker.wait_status("Access revoked. Register this computer again.", 20s);
        bool stopped = worker.wait_for(
            [](const ControllerEvent& e) { return std::holds_alternative<StoppedEvent>(e); }, 5s);
        if (revoked && stopped && worker.attempts == 1) ++ended;
    }
    int fds_final = open_descriptors();
    std::cout << "401 refusals: " << ended << " of " << revocations
              << " ended their worker for good; open descriptors " << fds_final << "\n";
    // Compared with no worker at all, as it is now.
    if (ended != revocations || std::abs(fds_final - fds_after_stop) > 2) ok = false;
    std::cout << (ok ? "soak: passed" : "soak: FAILED") << "\n";
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace vvd

int main(int argc, char** argv) {
    int disconnects = argc > 1 ? std::stoi(argv[1]) : 1000;
    int revocations = argc > 2 ? std::stoi(argv[2]) : 20;
    if (auto why = vvd::test::DevService::missing()) {
        std::cerr << "host_soak: " << *why << "\n";
        return 1;
    }
    return vvd::soak(disconnects, revocations);
}
