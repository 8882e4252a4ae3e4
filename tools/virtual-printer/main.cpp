// virtual-printer: makes Wine show USB printers to the utility through the real SetupAPI
// and the real CreateFileA. See README.md next to this file for the description format.

// clang-format off
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_registry.h"
#include "pipe_server.h"
#include "printer_config.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  virtual-printer register DESCRIPTION [--reg FILE]\n"
    "      replace the printers of an earlier registration with those of DESCRIPTION\n"
    "      (import a generated .reg file with regedit /S) and check that SetupAPI lists them\n"
    "  virtual-printer unregister\n"
    "      remove every printer an earlier registration wrote\n"
    "  virtual-printer reg-file DESCRIPTION FILE\n"
    "      only write the .reg file\n"
    "  virtual-printer serve DESCRIPTION --log FILE [--ready FILE] [--stop FILE]\n"
    "                        [--timeout SECONDS]\n"
    "      link the device paths to named pipes and play the printers until the stop file\n"
    "      appears, the time is up, or the process is killed\n"
    "Paths may be Windows paths or absolute Unix paths.\n";

using WineDosNameFn = WCHAR*(CDECL*)(const char*);

// Tests run on the Unix side and hand over Unix paths; Wine can translate them.
std::wstring ToWindowsPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        const auto kernel = GetModuleHandleW(L"kernel32.dll");
        const auto toDos = reinterpret_cast<WineDosNameFn>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
        if (toDos) {
            if (WCHAR* dos = toDos(path.c_str())) {
                std::wstring out(dos);
                HeapFree(GetProcessHeap(), 0, dos);
                return out;
            }
        }
        std::wstring out = L"Z:";
        for (const char c : path) out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
        return out;
    }
    const int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, out.data(), size);
    out.resize(std::wcslen(out.c_str()));
    return out;
}

bool ReadFileText(const std::wstring& path, std::string& text) {
    std::FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file) return false;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return true;
}

bool WriteFileText(const std::wstring& path, const std::string& text) {
    std::FILE* file = _wfopen(path.c_str(), L"wb");
    if (!file) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
}

bool LoadDescription(const std::string& path, std::vector<vprinter::PrinterConfig>& printers) {
    std::string text;
    if (!ReadFileText(ToWindowsPath(path), text)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    auto parsed = vprinter::ParseConfig(text);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), parsed.error.c_str());
        return false;
    }
    printers = std::move(parsed.printers);
    return true;
}

// "--name value" options after the positional arguments.
bool TakeOption(std::vector<std::string>& args, const char* name, std::string& value) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) {
            value = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return true;
        }
    }
    return false;
}

std::wstring TempRegFile() {
    wchar_t dir[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"velkaro-virtual-printers.reg";
}

int Register(std::vector<std::string> args) {
    std::string regPath;
    const bool haveReg = TakeOption(args, "--reg", regPath);
    if (args.size() != 1) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    std::vector<vprinter::PrinterConfig> printers;
    if (!LoadDescription(args[0], printers)) return 65;

    std::string report;
    if (vprinter::RemoveVirtualPrinters(report) < 0) {
        std::fputs(report.c_str(), stderr);
        return 1;
    }
    const std::wstring regFile = haveReg ? ToWindowsPath(regPath) : TempRegFile();
    if (!WriteFileText(regFile, vprinter::RegFileText(printers))) {
        std::fprintf(stderr, "cannot write the .reg file\n");
        return 1;
    }
    if (!vprinter::ImportRegFile(regFile, report)) {
        std::fputs(report.c_str(), stdout);
        return 1;
    }
    const bool present = vprinter::CheckPresent(printers, report);
    std::fputs(report.c_str(), stdout);
    std::puts(present ? "registered" : "registration incomplete");
    return present ? 0 : 1;
}

int Unregister(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    std::string report;
    const int removed = vprinter::RemoveVirtualPrinters(report);
    std::fputs(report.c_str(), stdout);
    return removed < 0 ? 1 : 0;
}

int RegFile(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    std::vector<vprinter::PrinterConfig> printers;
    if (!LoadDescription(args[0], printers)) return 65;
    return WriteFileText(ToWindowsPath(args[1]), vprinter::RegFileText(printers)) ? 0 : 1;
}

int ServeCommand(std::vector<std::string> args) {
    vprinter::ServeOptions options;
    std::string logPath, readyPath, stopPath, timeout;
    const bool haveLog = TakeOption(args, "--log", logPath);
    if (TakeOption(args, "--ready", readyPath)) options.readyFile = ToWindowsPath(readyPath);
    if (TakeOption(args, "--stop", stopPath)) options.stopFile = ToWindowsPath(stopPath);
    if (TakeOption(args, "--timeout", timeout)) {
        char* end = nullptr;
        const unsigned long seconds = std::strtoul(timeout.c_str(), &end, 10);
        if (end == timeout.c_str() || *end != '\0' || seconds == 0 || seconds > 86400) {
            std::fprintf(stderr, "--timeout takes 1 to 86400 seconds\n");
            return 64;
        }
        options.timeoutMs = static_cast<std::uint32_t>(seconds * 1000);
    }
    if (!haveLog || args.size() != 1) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    options.logFile = ToWindowsPath(logPath);
    std::vector<vprinter::PrinterConfig> printers;
    if (!LoadDescription(args[0], printers)) return 65;
    return vprinter::Serve(printers, options);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "register") return Register(args);
    if (command == "unregister") return Unregister(args);
    if (command == "reg-file") return RegFile(args);
    if (command == "serve") return ServeCommand(args);
    std::fputs(kUsage, stderr);
    return 64;
}
