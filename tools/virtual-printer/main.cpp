// virtual-printer: makes Wine show the USB devices and printers of a world file to the
// utility through the real SetupAPI and the real CreateFileA. See README.md next to
// this file.

// clang-format off
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "device.h"
#include "device_registry.h"
#include "pipe_server.h"
#include "world/transcript_text.h"
#include "world/world_reader.h"
#include "world_devices.h"

namespace {

// Exit codes used by the commands in this file: 64 for a wrong command line, 65 when the world
// file cannot be read or parsed, and 1 when a registry or file step fails.
constexpr char kUsage[] =
    "usage:\n"
    "  virtual-printer check WORLD\n"
    "      check that Wine can show WORLD (a world file, as velkaro-sim reads it) and\n"
    "      print the transcript lines that restate it; exit 65 with the JSON path of\n"
    "      the first thing it cannot show\n"
    "  virtual-printer register WORLD [--reg FILE] [--lines FILE]\n"
    "      replace the devices of an earlier registration with those of WORLD\n"
    "      (import a generated .reg file with regedit /S) and check that SetupAPI lists\n"
    "      them; refused like check; --lines writes what check prints into FILE\n"
    "  virtual-printer unregister\n"
    "      remove every device an earlier registration wrote\n"
    "  virtual-printer reg-file WORLD FILE\n"
    "      only write the .reg file\n"
    "  virtual-printer serve WORLD --log FILE [--ready FILE] [--stop FILE] [--pace FILE]\n"
    "                        [--register-lines FILE]\n"
    "                        [--timeout SECONDS]\n"
    "      link the device paths to named pipes and play the printers until the stop file\n"
    "      appears, the time is up, or the process is killed\n"
    "      (--pace FILE: lines \"SERIAL TICK\", the tick at which the program last\n"
    "      started a pending read on that printer; a reply meant for the program's wait\n"
    "      is sent on such a read rather than after its delay; --register-lines FILE:\n"
    "      first what register WORLD --lines FILE does)\n"
    "Paths may be Windows paths or absolute Unix paths.\n";

using WineDosNameFn = WCHAR*(CDECL*)(const char*);

// Tests run on the Unix side and hand over Unix paths; Wine can translate them.
std::wstring ToWindowsPath(const std::string& path) {
    // A leading slash marks a Unix path. Wine's kernel32 exports wine_get_dos_file_name, which is
    // looked up at run time so the tool still loads where it is absent. Its result lives on the
    // process heap and is freed there once copied.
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
        // As a fallback the path goes on the Z: drive with its slashes flipped and each byte
        // widened as it stands, so /tmp/w.json becomes Z:\tmp\w.json and non-ASCII bytes are not
        // converted.
        std::wstring out = L"Z:";
        for (const char c : path) out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
        return out;
    }
    // The first call measures the length, terminator included. On failure size is 0, the buffer
    // holds a single null and the result ends up empty.
    const int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, out.data(), size);
    // Drops the terminator that MultiByteToWideChar wrote into the string's own characters.
    out.resize(std::wcslen(out.c_str()));
    return out;
}

// Appends to text rather than replacing it; the callers pass an empty string.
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
    // Both the full write and the close must succeed, since fclose flushes what fwrite buffered.
    return std::fclose(file) == 0 && ok;
}

// The world as velkaro-sim reads it, and its devices as Wine can show them; they
// point into the world.
bool LoadWorld(const std::string& path, velkaro::worlds::World& world,
               std::vector<virtual_printer::Device>& devices) {
    std::string text;
    if (!ReadFileText(ToWindowsPath(path), text)) {
        std::fprintf(stderr, "virtual-printer: %s: cannot read the file\n", path.c_str());
        return false;
    }
    // Only JsonError is caught here; callers turn false into exit code 65.
    try {
        world = velkaro::worlds::ParseWorld(text);
        devices = virtual_printer::DevicesOfWorld(world);
    } catch (const velkaro::worlds::JsonError& error) {
        std::fprintf(stderr, "virtual-printer: %s: %s\n", path.c_str(), error.what());
        return false;
    }
    return true;
}

// Takes exactly the world path, prints the world's transcript lines to stdout and leaves the
// registry alone.
int Check(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    velkaro::worlds::World world;
    std::vector<virtual_printer::Device> devices;
    if (!LoadWorld(args[0], world, devices)) return 65;
    std::ostringstream lines;
    velkaro::worlds::WriteWorldLines(lines, world);
    const std::string text = lines.str();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

// "--name value" options after the positional arguments.
bool TakeOption(std::vector<std::string>& args, const char* name, std::string& value) {
    // Only the first occurrence is taken, and only if a value follows it. A trailing name without
    // a value stays in args, which makes the positional count wrong and ends in the usage text.
    // Example: {W, --reg, F} leaves {W} and sets value to F.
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
    // GetTempPathW returns a path ending in a backslash, so the file name is appended directly.
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"velkaro-virtual-printers.reg";
}

// The steps run in an order that refuses a bad world before the registry is touched: options,
// world, lines file, removal of earlier instances, writing and importing the .reg file, then the
// SetupAPI check. The exit code is 0 only when every printer is present.
int Register(std::vector<std::string> args) {
    std::string regPath;
    const bool haveReg = TakeOption(args, "--reg", regPath);
    std::string linesPath;
    const bool haveLines = TakeOption(args, "--lines", linesPath);
    if (args.size() != 1) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    velkaro::worlds::World world;
    std::vector<virtual_printer::Device> devices;
    if (!LoadWorld(args[0], world, devices)) return 65;
    // What check prints, without a program start of its own.
    if (haveLines) {
        std::ostringstream lines;
        velkaro::worlds::WriteWorldLines(lines, world);
        if (!WriteFileText(ToWindowsPath(linesPath), lines.str())) {
            std::fprintf(stderr, "cannot write %s\n", linesPath.c_str());
            return 1;
        }
    }

    std::string report;
    if (virtual_printer::RemoveVirtualPrinters(report) < 0) {
        std::fputs(report.c_str(), stderr);
        return 1;
    }
    const std::wstring regFile = haveReg ? ToWindowsPath(regPath) : TempRegFile();
    if (!WriteFileText(regFile, virtual_printer::RegFileText(devices))) {
        std::fprintf(stderr, "cannot write the .reg file\n");
        return 1;
    }
    if (!virtual_printer::ImportRegFile(regFile, report)) {
        std::fputs(report.c_str(), stdout);
        return 1;
    }
    const bool present = virtual_printer::CheckPresent(devices, report);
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
    // Any count of removed instances, zero included, is success.
    const int removed = virtual_printer::RemoveVirtualPrinters(report);
    std::fputs(report.c_str(), stdout);
    return removed < 0 ? 1 : 0;
}

int RegFile(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    velkaro::worlds::World world;
    std::vector<virtual_printer::Device> devices;
    if (!LoadWorld(args[0], world, devices)) return 65;
    // Writes only the file; the registry is not touched.
    return WriteFileText(ToWindowsPath(args[1]), virtual_printer::RegFileText(devices)) ? 0 : 1;
}

int ServeCommand(std::vector<std::string> args) {
    virtual_printer::ServeOptions options;
    std::string logPath, readyPath, stopPath, timeout;
    // All options are taken before the positional count is checked, so they may come in any order
    // around the world path.
    const bool haveLog = TakeOption(args, "--log", logPath);
    if (TakeOption(args, "--ready", readyPath)) options.readyFile = ToWindowsPath(readyPath);
    if (TakeOption(args, "--stop", stopPath)) options.stopFile = ToWindowsPath(stopPath);
    std::string pacePath;
    if (TakeOption(args, "--pace", pacePath)) options.paceFile = ToWindowsPath(pacePath);
    std::string linesPath;
    const bool registerFirst = TakeOption(args, "--register-lines", linesPath);
    if (TakeOption(args, "--timeout", timeout)) {
        char* end = nullptr;
        const unsigned long seconds = std::strtoul(timeout.c_str(), &end, 10);
        // The whole argument must be digits and lie between 1 and 86400, so seconds * 1000 is at
        // most 86,400,000 and fits in 32 bits.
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
    // Registering here spares a program start of its own.
    if (registerFirst) {
        // Runs the register command as if called with WORLD --lines FILE. A non-zero exit code
        // from it becomes serve's, and on success the world is loaded again below.
        if (const int registered = Register({args[0], "--lines", linesPath}); registered != 0) {
            return registered;
        }
    }
    velkaro::worlds::World world;
    std::vector<virtual_printer::Device> devices;
    if (!LoadWorld(args[0], world, devices)) return 65;
    // Server::Run's return value becomes the exit code: 0 after a stop, 2 when the log file cannot
    // be opened, and 3 when setup fails.
    return virtual_printer::Serve(devices, options);
}

}  // namespace

int main(int argc, char** argv) {
    // These are the arguments after the program name. The first is the command and is removed
    // before dispatch.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "check") return Check(args);
    if (command == "register") return Register(args);
    if (command == "unregister") return Unregister(args);
    if (command == "reg-file") return RegFile(args);
    if (command == "serve") return ServeCommand(args);
    // An unknown command prints the usage and exits 64, as a missing one does.
    std::fputs(kUsage, stderr);
    return 64;
}
