#include "platform/autostart/autostart.h"

#include "core/error.h"
#include "core/utf8.h"

namespace vvd {
namespace {

std::string utf8_path(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// Escapes as Python's plistlib does, and refuses what it refuses. A carriage return is refused
// too: an XML reader turns it into a line feed, so the path read back would not be the one
// written.
std::string plist_text(const std::string& text) {
    if (!utf8::is_valid(text)) throw Error("A path for the launch agent is not valid UTF-8");
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                    throw Error("A path for the launch agent holds a control character");
                }
                out += c;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> start_command(bool packaged, const std::filesystem::path& executable,
                                       const std::filesystem::path& desktop_main) {
    if (packaged) return {utf8_path(executable)};
    return {utf8_path(executable),
            utf8_path(std::filesystem::weakly_canonical(std::filesystem::absolute(desktop_main)))};
}

std::string join_command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) line += ' ';
        const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quoted) line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes count only before a quote; there they must each be escaped.
            line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(quoted ? backslashes * 2 : backslashes, '\\');
        if (quoted) line += '"';
    }
    return line;
}

std::filesystem::path launch_agent_file(const std::filesystem::path& home) {
    return home / "Library" / "LaunchAgents" / (std::string(LAUNCH_AGENT_LABEL) + ".plist");
}

// The layout of Python's plistlib with sorted keys: one element per line, tab indentation.
std::string launch_agent_plist(const std::vector<std::string>& command,
                               const std::filesystem::path& data) {
    auto string = [](const std::string& text) {
        return "<string>" + plist_text(text) + "</string>\n";
    };
    auto in_data = [&](const char* name) { return string(utf8_path(data / name)); };

    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>KeepAlive</key>\n"
        "\t<dict>\n"
        "\t\t<key>SuccessfulExit</key>\n"
        "\t\t<false/>\n"
        "\t</dict>\n"
        "\t<key>Label</key>\n"
        "\t" +
        string(LAUNCH_AGENT_LABEL) +
        "\t<key>ProcessType</key>\n"
        "\t<string>Interactive</string>\n"
        "\t<key>ProgramArguments</key>\n";
    if (command.empty()) {
        out += "\t<array/>\n";
    } else {
        out += "\t<array>\n";
        for (const std::string& arg : command) out += "\t\t" + string(arg);
        out += "\t</array>\n";
    }
    out +=
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "\t<key>StandardErrorPath</key>\n"
        "\t" +
        in_data("host-startup-error.log") +
        "\t<key>StandardOutPath</key>\n"
        "\t" +
        in_data("host-startup.log") +
        "\t<key>ThrottleInterval</key>\n"
        "\t<integer>15</integer>\n"
        "\t<key>WorkingDirectory</key>\n"
        "\t" +
        string(utf8_path(data)) +
        "</dict>\n"
        "</plist>\n";
    return out;
}

}  // namespace vvd
