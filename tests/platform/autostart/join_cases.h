#pragma once

#include <string>
#include <vector>

namespace vvd::test {

// Arguments and the command line they join into. Shared by the portable test and the Windows
// test, which also splits every line back with CommandLineToArgvW.
struct JoinCase {
    const char* name;
    std::vector<std::string> args;
    std::string line;
};

inline const std::vector<JoinCase>& join_cases() {
    static const std::vector<JoinCase> cases = {
        {"plain path stays bare", {R"(C:\Apps\Direvevuvu2.exe)"}, R"(C:\Apps\Direvevuvu2.exe)"},
        {"path with a blank is quoted",
         {R"(C:\Program Files\Vivavivodo\Direvevuvu2.exe)"},
         R"("C:\Program Files\Vivavivodo\Direvevuvu2.exe")"},
        {"launcher and main file, each quoted only when needed",
         {R"(C:\Py\launcher.exe)", R"(C:\My Apps\desktop.pyd)"},
         R"(C:\Py\launcher.exe "C:\My Apps\desktop.pyd")"},
        {"tab is quoted", {"a\tb"}, "\"a\tb\""},
        {"empty argument is quoted", {"prog", ""}, R"(prog "")"},
        {"two empty arguments", {"", ""}, R"("" "")"},
        {"line feed alone is not quoted", {"a\nb"}, "a\nb"},
        {"quote without blanks", {R"(a"b)"}, R"(a\"b)"},
        {"lone quote", {R"(")"}, R"(\")"},
        {"quotes inside a quoted argument", {R"(say "hi")"}, R"("say \"hi\"")"},
        {"one backslash before a quote is doubled", {R"(a\"b)"}, R"(a\\\"b)"},
        {"two backslashes before a quote are doubled", {R"(a\\"b)"}, R"(a\\\\\"b)"},
        {"backslashes elsewhere stay", {R"(\\server\share\a\\b)"}, R"(\\server\share\a\\b)"},
        {"trailing backslash of a bare argument stays", {R"(C:\dir\)"}, R"(C:\dir\)"},
        {"trailing backslash of a quoted argument is doubled",
         {R"(C:\my dir\)"},
         R"("C:\my dir\\")"},
        {"two trailing backslashes of a quoted argument", {R"(x \\)"}, R"("x \\\\")"},
        {"quote at the end of a quoted argument", {R"(a b\")"}, R"("a b\\\"")"},
        {"non-ASCII stays",
         {"C:\\Users\\Zo\xC3\xAB\\d\xC3\xA9sktop \xF0\x9F\x98\x80.exe"},
         "\"C:\\Users\\Zo\xC3\xAB\\d\xC3\xA9sktop \xF0\x9F\x98\x80.exe\""},
        {"several arguments", {"a", "b c", "d"}, R"(a "b c" d)"},
    };
    return cases;
}

}  // namespace vvd::test
