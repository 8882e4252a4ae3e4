// probe: the system's message texts for error codes, exactly as FormatMessageA stores
// them, as a message file for velkaro-sim --messages, so that the simulation speaks
// with the texts of the Wine it is compared against.
//   probe messages CODE...

// clang-format off
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string JsonString(const char* text, DWORD size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "\"";
    for (DWORD i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            out += "\\u00";
            out += kDigits[c >> 4];
            out += kDigits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The same call the utility's status log makes: system table, inserts ignored,
// neutral language, into a buffer far larger than any text.
int PrintMessages(int argc, char** argv) {
    std::printf(
        "{\n  \"comment\": \"FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | "
        "FORMAT_MESSAGE_IGNORE_INSERTS, code, language 0) of this system\",\n"
        "  \"messages\": {");
    bool first = true;
    for (int i = 2; i < argc; ++i) {
        const auto code = static_cast<DWORD>(std::strtoul(argv[i], nullptr, 10));
        char buffer[4096] = {};
        const DWORD size =
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, sizeof(buffer), nullptr);
        if (size == 0) continue;
        std::printf("%s\n    \"%lu\": %s", first ? "" : ",", static_cast<unsigned long>(code),
                    JsonString(buffer, size).c_str());
        first = false;
    }
    std::printf("\n  }\n}\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "messages") != 0) {
        std::fprintf(stderr, "usage: virtual-printer-probe messages CODE...\n");
        return 2;
    }
    return PrintMessages(argc, argv);
}
