// probe: walks the printers the way the utility does (SetupAPI enumeration, two opens,
// one 40-byte write, overlapped reads with a 100 ms pause and a 600 ms wait, again after
// every full 256-byte read) and prints what it sees, one fact per line.
//   probe [ROUNDS]   ROUNDS > 1 serves every printer again, to show it can be reopened.
//   probe messages CODE...
//                    the system's message texts for the codes, exactly as FormatMessageA
//                    stores them, as a message file for velkaro-sim --messages.

// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const GUID kUsbInterfaceGuid = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

std::string ErrorText(DWORD code) {
    char buffer[256] = {};
    DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, sizeof(buffer), nullptr);
    while (size > 0 && (buffer[size - 1] == '\n' || buffer[size - 1] == '\r')) --size;
    return std::string(buffer, size);
}

void Report(const char* what, BOOL ok, DWORD error) {
    std::printf("  %s ok=%d error=%lu text=\"%s\"\n", what, ok ? 1 : 0,
                static_cast<unsigned long>(error), ErrorText(error).c_str());
}

std::string Hex(const unsigned char* data, DWORD size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (DWORD i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

std::vector<std::string> FindPrinters() {
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&kUsbInterfaceGuid, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    std::printf("SetupDiGetClassDevsA %s\n", set == INVALID_HANDLE_VALUE ? "failed" : "ok");
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kUsbInterfaceGuid, index, &data)) {
            std::printf("enumeration ended at %lu error=%lu\n", static_cast<unsigned long>(index),
                        GetLastError());
            break;
        }
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> buffer(required + 1, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, &required, nullptr);
        std::printf("interface #%lu cbSize=%lu flags=%lX detailSize=%lu required=%lu path=%s\n",
                    static_cast<unsigned long>(index), static_cast<unsigned long>(data.cbSize),
                    static_cast<unsigned long>(data.Flags),
                    static_cast<unsigned long>(detail->cbSize),
                    static_cast<unsigned long>(required), detail->DevicePath);
        if (std::strstr(detail->DevicePath, "0a5f")) paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

void ServePrinter(const std::string& path, HANDLE& readHandle, HANDLE& writeHandle, HANDLE& event,
                  OVERLAPPED& overlapped) {
    std::printf("printer %s\n", path.c_str());
    CloseHandle(readHandle);
    CloseHandle(writeHandle);
    readHandle =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    Report("CreateFile read", readHandle != INVALID_HANDLE_VALUE, GetLastError());
    writeHandle =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    Report("CreateFile write", writeHandle != INVALID_HANDLE_VALUE, GetLastError());

    if (!event) event = CreateEventA(nullptr, TRUE, TRUE, "");
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;

    const char command[] = "! U1 setvar \"device.pnp_option\"  \"zpl\"";
    std::string frame(1, '\n');
    frame += command;
    frame += '\n';
    DWORD written = 0;
    const BOOL wrote =
        WriteFile(writeHandle, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr);
    Report("WriteFile", wrote, GetLastError());
    std::printf("  written %lu of %zu\n", static_cast<unsigned long>(written), frame.size());

    for (int attempt = 1;; ++attempt) {
        std::vector<unsigned char> buffer(257, 0);
        DWORD count = 0;
        const BOOL read = ReadFile(readHandle, buffer.data(), 256, &count, &overlapped);
        const DWORD readError = GetLastError();
        Report("ReadFile", read, readError);
        bool repeat = false;
        if (read) {
            std::printf("  attempt %d immediate\n", attempt);
        } else if (readError == ERROR_IO_PENDING) {
            Sleep(100);
            const DWORD wait = WaitForSingleObject(event, 600);
            std::printf("  attempt %d wait=%lu\n", attempt, static_cast<unsigned long>(wait));
            if (wait == WAIT_OBJECT_0) {
                const BOOL got = GetOverlappedResult(readHandle, &overlapped, &count, TRUE);
                Report("GetOverlappedResult", got, GetLastError());
                std::printf("  bytes %lu data %s\n", static_cast<unsigned long>(count),
                            Hex(buffer.data(), count).c_str());
                repeat = got && count == 256;
            } else {
                CancelIo(readHandle);
                DWORD ignored = 0;
                GetOverlappedResult(readHandle, &overlapped, &ignored, TRUE);
            }
        }
        std::printf("  report id %u\n", buffer[0]);
        ResetEvent(event);
        if (!repeat) break;
    }
}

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
    if (argc > 1 && std::strcmp(argv[1], "messages") == 0) return PrintMessages(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
    HANDLE readHandle = nullptr;
    HANDLE writeHandle = nullptr;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d\n", round);
        for (const auto& path : FindPrinters()) {
            ServePrinter(path, readHandle, writeHandle, event, overlapped);
        }
        CloseHandle(readHandle);
        CloseHandle(writeHandle);
        readHandle = writeHandle = nullptr;
    }
    std::fflush(stdout);
    return 0;
}
