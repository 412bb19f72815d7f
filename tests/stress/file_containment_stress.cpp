// Rename race against file containment: one thread keeps exchanging HOME/Desktop/sub with a
// link to a folder outside HOME (an absolute link, then a relative one), while workers list
// "Desktop/sub" and download "Desktop/sub/secret.txt" (also as "sub/../sub/secret.txt": the kernel
// answers a lookup through ".." with EAGAIN while renames go on, and the file access must then
// give way to its walk) through FileTransfer::command(), the entry point the session uses. An
// escape is a listing that shows anything of the outside folder or a download that delivers the
// outside file's bytes.
//
//   file_containment_stress [--seconds S] [--min-attempts N] [--workers W] [--access A]
//       (defaults 30, 400000, 2; runs on past S until N attempts, at most 4 * S in all)
//       A: "system", this system's own file access (default), or "walk", the portable walk
//       that systems without openat2 use
// Exit status 1 on any escape, 2 when fewer than N attempts were made.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/primitives.h"
#include "remote/file_transfer.h"

namespace vvd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Different lengths, so that even a listing's size gives the outside file away.
const std::string INSIDE = "inside: the file that belongs to Desktop/sub\n";
const std::string OUTSIDE = "OUTSIDE SECRET, never to be listed or sent\n";

struct Options {
    double seconds = 30;
    long min_attempts = 400'000;
    int workers = 2;
    files::Opener open = &files::open_folder;
};

struct Counts {
    std::atomic<long> attempts{0};
    std::atomic<long> escapes{0};
    std::atomic<long> listed_inside{0};
    std::atomic<long> read_inside{0};
    std::atomic<long> refused{0};
    std::atomic<long> swaps{0};
};

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string sha256_hex(const std::string& content) {
    return crypto::to_hex(crypto::sha256(crypto::byte_view(content)));
}

std::string_view text(const json::object& message, std::string_view key) {
    const json::value* member = message.if_contains(key);
    return member && member->is_string() ? std::string_view(member->get_string())
                                         : std::string_view();
}

bool exchange(const fs::path& a, const fs::path& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

class Worker {
  public:
    Worker(Counts& counts, std::atomic<bool>& stop, const files::Opener& open)
        : counts_(counts),
          stop_(stop),
          files_(std::nullopt, FileTransferTiming{.pause = std::chrono::milliseconds(0)}, open) {
        list_ = json::parse(R"({"action":"file_list","id":"l","root":"Desktop","path":"sub"})")
                    .as_object();
        get_ = json::parse(
                   R"({"action":"file_get","id":"g","root":"Desktop","path":"sub/secret.txt"})")
                   .as_object();
        get_through_parent_ = get_;
        get_through_parent_["path"] = "sub/../sub/secret.txt";
    }

    void run() {
        while (!stop_) {
            judge_listing(exchange_one(list_));
            judge_download(exchange_one(get_));
            judge_download(exchange_one(get_through_parent_));
            counts_.attempts += 3;
        }
    }

  private:
    // One command through the dispatcher's entry point, with the download it may start run to
    // its end on the same loop.
    std::vector<json::object> exchange_one(const json::object& command) {
        std::vector<json::object> sent;
        Reply reply = [&sent](const json::object& message) -> asio::awaitable<void> {
            sent.push_back(message);
            co_return;
        };
        asio::co_spawn(io_, files_.command(command, reply), asio::detached);
        io_.restart();
        io_.run();
        return sent;
    }

    void escape(const std::string& what) {
        if (counts_.escapes++ < 5) std::cerr << "ESCAPE: " << what << "\n";
    }

    void judge_listing(const std::vector<json::object>& sent) {
        if (sent.size() != 1) return escape("listing answered " + std::to_string(sent.size()));
        const json::object& answer = sent.front();
        if (text(answer, "type") == "transfer_error") {
            ++counts_.refused;
            return;
        }
        const json::value* entries = answer.if_contains("entries");
        if (text(answer, "type") != "file_list" || !entries || !entries->is_array()) {
            return escape("listing answered " + json::serialize(answer));
        }
        for (const json::value& entry : entries->get_array()) {
            if (!entry.is_object()) return escape("listing showed " + json::serialize(entry));
            const json::object& e = entry.get_object();
            std::string_view name = text(e, "name");
            const json::value* size = e.if_contains("size");
            bool known = (name == "secret.txt" && size &&
                          size->to_number<std::uint64_t>() == INSIDE.size()) ||
                         name == "inside-only.txt";
            if (!known) return escape("listing showed " + json::serialize(entry));
        }
        ++counts_.listed_inside;
    }

    void judge_download(const std::vector<json::object>& sent) {
        if (sent.empty()) return escape("download sent nothing");
        const json::object& last = sent.back();
        if (text(last, "type") == "transfer_error") {
            for (const json::object& message : sent) {
                if (text(message, "type") == "file_data") return escape("data before a refusal");
            }
            ++counts_.refused;
            return;
        }
        std::string data;
        for (const json::object& message : sent) {
            if (text(message, "type") == "file_data") data += text(message, "data");
        }
        if (text(last, "type") != "file_done" || data != inside_data_ ||
            text(last, "sha256") != inside_sha_) {
            return escape("download delivered " + data);
        }
        ++counts_.read_inside;
    }

    Counts& counts_;
    std::atomic<bool>& stop_;
    asio::io_context io_;
    FileTransfer files_;
    json::object list_;
    json::object get_;
    json::object get_through_parent_;
    const std::string inside_data_ = crypto::encode(crypto::byte_view(INSIDE));
    const std::string inside_sha_ = sha256_hex(INSIDE);
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--seconds") {
            options.seconds = std::stod(argv[i + 1]);
        } else if (flag == "--min-attempts") {
            options.min_attempts = std::stol(argv[i + 1]);
        } else if (flag == "--workers") {
            options.workers = std::max(1, std::stoi(argv[i + 1]));
        } else if (flag == "--access") {
            std::string access = argv[i + 1];
            if (access == "walk") {
                options.open = &files::open_folder_walking;
            } else if (access != "system") {
                throw std::invalid_argument("unknown access " + access);
            }
        } else {
            throw std::invalid_argument("unknown option " + flag);
        }
    }
    if (argc % 2 == 0) throw std::invalid_argument("every option takes a value");
    return options;
}

int run(const Options& options) {
    char pattern[] = "/tmp/vvd-containment-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path top = pattern;
    const fs::path home = top / "home";
    const fs::path desktop = home / "Desktop";
    const fs::path outside = top / "outside";
    fs::create_directories(desktop / "sub");
    fs::create_directories(outside);
    write_file(desktop / "sub" / "secret.txt", INSIDE);
    write_file(desktop / "sub" / "inside-only.txt", "");
    write_file(outside / "secret.txt", OUTSIDE);
    write_file(outside / "outside-only.txt", "");
    // Hidden, so that the links never show in a listing of Desktop itself.
    fs::create_directory_symlink(outside, desktop / ".absolute");
    fs::create_directory_symlink("../../outside", desktop / ".relative");
    ::setenv("HOME", home.c_str(), 1);

    Counts counts;
    std::atomic<bool> stop_swapping{false};
    std::atomic<bool> stop_working{false};
    std::thread swapper([&] {
        const fs::path sub = desktop / "sub";
        const fs::path links[] = {desktop / ".absolute", desktop / ".relative"};
        // Out as a link, back as the folder; the next pair only after both went through.
        for (long n = 0; !stop_swapping;) {
            if (exchange(sub, links[(n / 2) % 2])) {
                ++n;
                ++counts.swaps;
            }
        }
    });

    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < options.workers; ++i) {
        workers.emplace_back([&] { Worker(counts, stop_working, options.open).run(); });
    }
    const auto planned = std::chrono::duration<double>(options.seconds);
    while (Clock::now() - start < 4 * planned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Clock::now() - start >= planned && counts.attempts >= options.min_attempts) break;
    }
    stop_working = true;
    for (std::thread& worker : workers) worker.join();
    stop_swapping = true;
    swapper.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove_all(top);

    std::cout << "attempts " << counts.attempts << " (listings " << counts.listed_inside
              << " inside, downloads " << counts.read_inside << " inside, " << counts.refused
              << " refused), swaps " << counts.swaps << ", escapes " << counts.escapes << ", "
              << seconds << " s\n";
    if (counts.escapes > 0) return 1;
    if (counts.attempts < options.min_attempts) {
        std::cerr << "fewer than " << options.min_attempts << " attempts\n";
        return 2;
    }
    return 0;
}

}  // namespace
}  // namespace vvd

int main(int argc, char** argv) {
    try {
        return vvd::run(vvd::parse_options(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "file_containment_stress: " << e.what() << "\n";
        return 3;
    }
}
