#include "pipe_server.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "device_registry.h"
#include "pipe_server_parts.h"

namespace virtual_printer {

namespace {

// Enough instances that a printer opened again right after being closed finds a free one
// even before the closed pair has been recycled: two per open, plus slack.
constexpr DWORD kInstancesPerPrinter = 4;
constexpr DWORD kInBufferSize = 4096;
constexpr DWORD kStopPollMs = 50;
constexpr DWORD kHeldWritePollMs = 5;
constexpr DWORD kReadStartPollMs = 10;
constexpr DWORD kDrainTimeoutMs = 200;

// ntdll's own view of names; declared here because only the symbolic link call needs it.
struct NtUnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct NtObjectAttributes {
    ULONG Length;
    HANDLE RootDirectory;
    NtUnicodeString* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using NtCreateSymbolicLinkObjectFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, NtObjectAttributes*,
                                                  NtUnicodeString*);
constexpr ULONG kObjCaseInsensitive = 0x40;
constexpr ACCESS_MASK kSymbolicLinkAllAccess = 0xF0001;

// Set from the console control thread on Ctrl-C or a closing console (Wine turns a
// SIGINT into Ctrl-C), so that such an end is as clean as the stop file.
std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleControl(DWORD) {
    g_interrupted = true;
    return TRUE;
}

NtCreateSymbolicLinkObjectFn SymbolicLinkCall() {
    return reinterpret_cast<NtCreateSymbolicLinkObjectFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateSymbolicLinkObject")));
}

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

NtUnicodeString UnicodeString(std::wstring& text) {
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    return NtUnicodeString{bytes, bytes, text.data()};
}

}  // namespace

int Server::Run() {
    if (!log_.Open(options_.logFile)) {
        std::fprintf(stderr, "cannot open the log file\n");
        return 2;
    }
    log_.Line("*", Role::None, "start", std::to_string(devices_.size()) + " printers");
    if (!SetUp()) {
        log_.Line("*", Role::None, "stop", "setup-failed");
        TearDown();
        return 3;
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    log_.Line("*", Role::None, "ready", "tick=" + std::to_string(GetTickCount64()));
    if (!options_.readyFile.empty()) {
        const HANDLE ready = CreateFileW(options_.readyFile.c_str(), GENERIC_WRITE, 0, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
    }
    std::printf("ready\n");
    std::fflush(stdout);

    const std::string reason = Loop();
    LogSettings();
    log_.Line("*", Role::None, "stop", reason);
    TearDown();
    std::printf("stopped %s\n", reason.c_str());
    std::fflush(stdout);
    return 0;
}

bool Server::SetUp() {
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!port_ || !SymbolicLinkCall()) {
        log_.Line("*", Role::None, "error", "no completion port or symbolic link call");
        return false;
    }
    for (const auto& device : devices_) {
        printers_.push_back(std::make_unique<Printer>(device, !options_.paceFile.empty()));
        Printer& p = *printers_.back();
        log_.Line(device.serial, Role::None, "printer", Description(device));
        // No link: the device path names nothing, and opening it fails with error 2.
        if (!p.clocked) continue;

        // A printer that refuses the program's second open takes one connection.
        const DWORD count = p.clocked->Model().OpenRefusal(1) ? 1 : kInstancesPerPrinter;
        // A zero-byte inbound buffer keeps a client's write pending until the server
        // reads it, which lets a printer fail a write that has surely begun, or
        // never complete it.
        const DWORD inSize = HoldsFirstWrite(p) ? 0 : kInBufferSize;
        const std::wstring pipeName = Widen(PipeName(device));
        for (DWORD i = 0; i < count; ++i) {
            auto instance = std::make_unique<Instance>();
            instance->printer = &p;
            instance->connectOp.kind = OpKind::Connect;
            instance->readOp.kind = OpKind::Read;
            instance->writeOp.kind = OpKind::Write;
            instance->connectOp.instance = instance->readOp.instance = instance->writeOp.instance =
                instance.get();
            // An outbound buffer of zero makes a reply's write complete only once the
            // client has read it, so the log can say when a reply was taken.
            instance->pipe = CreateNamedPipeW(pipeName.c_str(),
                                              PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                                  (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                              count, 0, inSize, 0, nullptr);
            if (instance->pipe == INVALID_HANDLE_VALUE) {
                log_.Line(device.serial, Role::None, "error",
                          "CreateNamedPipe " + std::to_string(GetLastError()));
                return false;
            }
            if (!CreateIoCompletionPort(instance->pipe, port_, 0, 0)) {
                log_.Line(device.serial, Role::None, "error",
                          "CreateIoCompletionPort " + std::to_string(GetLastError()));
                return false;
            }
            p.instances.push_back(std::move(instance));
        }

        if (!LinkToPipe(p, pipeName)) return false;
        log_.Line(device.serial, Role::None, "listen",
                  PipeName(device) + " instances=" + std::to_string(count));
        log_.Line(device.serial, Role::None, "link", LinkName(device));
        for (auto& instance : p.instances) Listen(*instance);
    }
    return true;
}

// The device path, as an object-namespace link to the printer's pipe.
bool Server::LinkToPipe(Printer& p, const std::wstring& pipeName) {
    std::wstring linkName = Widen(LinkName(*p.device));
    std::wstring target =
        L"\\Device\\NamedPipe" + pipeName.substr(std::wstring(L"\\\\.\\pipe").size());
    NtUnicodeString linkString = UnicodeString(linkName);
    NtUnicodeString targetString = UnicodeString(target);
    NtObjectAttributes attributes{sizeof(NtObjectAttributes), nullptr, &linkString,
                                  kObjCaseInsensitive,        nullptr, nullptr};
    const LONG status =
        SymbolicLinkCall()(&p.link, kSymbolicLinkAllAccess, &attributes, &targetString);
    if (status < 0) {
        char code[16];
        std::snprintf(code, sizeof(code), "%08lx", static_cast<unsigned long>(status));
        log_.Line(p.device->serial, Role::None, "error",
                  std::string("NtCreateSymbolicLinkObject ") + code);
        p.link = nullptr;
        return false;
    }
    return true;
}

void Server::TearDown() {
    stopping_ = true;
    for (auto& printer : printers_) {
        for (auto& instance : printer->instances) {
            if (instance->pipe != INVALID_HANDLE_VALUE) {
                CancelIoEx(instance->pipe, nullptr);
                DisconnectNamedPipe(instance->pipe);
                CloseHandle(instance->pipe);
                instance->pipe = INVALID_HANDLE_VALUE;
            }
        }
        if (printer->link) CloseHandle(printer->link);
        printer->link = nullptr;
        // A printer away in a restart is listed again for whatever runs next.
        if (printer->clocked && !printer->clocked->Model().Present()) {
            SetInterfaceLinked(*printer->device, true);
        }
    }
    // Cancelled operations still post their completions; drain them so that no
    // OVERLAPPED is written to after the instances are gone. Counted, so that
    // the drain ends with the last one rather than after a quiet time-out; the
    // time-out only ends a wait for a completion that never comes.
    if (port_) {
        std::size_t outstanding = PendingOperations();
        while (outstanding > 0) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, kDrainTimeoutMs);
            if (overlapped == nullptr) break;
            --outstanding;
        }
        CloseHandle(port_);
        port_ = nullptr;
    }
}

// Every pending flag stands for one completion still to come.
std::size_t Server::PendingOperations() const {
    std::size_t pending = 0;
    for (const auto& printer : printers_) {
        for (const auto& instance : printer->instances) {
            pending += static_cast<std::size_t>(instance->connectPending) +
                       static_cast<std::size_t>(instance->readPending) +
                       static_cast<std::size_t>(instance->writePending);
        }
    }
    return pending;
}

std::string Server::Loop() {
    const ULONGLONG start = GetTickCount64();
    ULONGLONG nextStopCheck = 0;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (now >= nextStopCheck) {
            nextStopCheck = now + kStopPollMs;
            if (!options_.stopFile.empty() &&
                GetFileAttributesW(options_.stopFile.c_str()) != INVALID_FILE_ATTRIBUTES) {
                return "stop-file";
            }
        }
        if (g_interrupted) return "interrupt";
        if (options_.timeoutMs != 0 && now - start >= options_.timeoutMs) return "timeout";

        PollReadStarts(now);
        CarryOutDue(now);
        PollHeldWrites();

        const DWORD wait = WaitLimit(now);

        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, wait);
        const DWORD error = ok ? 0 : GetLastError();
        if (overlapped == nullptr) {
            if (error != WAIT_TIMEOUT) {
                log_.Line("*", Role::None, "error",
                          "GetQueuedCompletionStatus " + std::to_string(error));
                return "error";
            }
            continue;
        }
        Op& op = *reinterpret_cast<Op*>(overlapped);
        switch (op.kind) {
            case OpKind::Connect:
                OnConnect(*op.instance, error);
                break;
            case OpKind::Read:
                OnRead(*op.instance, bytes, error);
                break;
            case OpKind::Write:
                OnWrite(*op.instance, bytes, error);
                break;
        }
    }
}

// Until the next thing to do: what falls due, a look at the harness's word or at
// a held write, or at the stop file.
DWORD Server::WaitLimit(ULONGLONG now) const {
    DWORD wait = kStopPollMs;
    for (const auto& printer : printers_) {
        if (printer->clocked) {
            if (printer->clocked->AwaitsRead()) wait = std::min(wait, kReadStartPollMs);
            if (const auto due = printer->clocked->NextDue()) {
                wait = std::min<DWORD>(wait, *due > now ? static_cast<DWORD>(*due - now) : 0);
            }
        }
        for (const auto& instance : printer->instances) {
            if (instance->holdWrite) wait = std::min(wait, kHeldWritePollMs);
        }
    }
    return wait;
}

void Server::Listen(Instance& instance) {
    instance.connectOp.overlapped = OVERLAPPED{};
    instance.connectPending = true;
    if (ConnectNamedPipe(instance.pipe, &instance.connectOp.overlapped)) return;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return;
    instance.connectPending = false;
    if (error == ERROR_PIPE_CONNECTED) {
        // The client came before the listen; no completion will be posted for it.
        Connected(instance);
        return;
    }
    log_.Line(instance.printer->device->serial, Role::None, "error",
              "ConnectNamedPipe " + std::to_string(error));
}

void Server::OnConnect(Instance& instance, DWORD error) {
    instance.connectPending = false;
    if (stopping_) return;
    if (error != 0 && error != ERROR_PIPE_CONNECTED) {
        log_.Line(instance.printer->device->serial, Role::None, "error",
                  "ConnectNamedPipe " + std::to_string(error));
        return;
    }
    Connected(instance);
}

void Server::PostRead(Instance& instance) {
    instance.readOp.overlapped = OVERLAPPED{};
    instance.readPending = true;
    if (ReadFile(instance.pipe, instance.readBuffer.data(),
                 static_cast<DWORD>(instance.readBuffer.size()), nullptr,
                 &instance.readOp.overlapped)) {
        return;  // the completion is posted all the same
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return;
    instance.readPending = false;
    ConnectionFailed(instance, "read", error);
}

void Server::OnRead(Instance& instance, DWORD bytes, DWORD error) {
    instance.readPending = false;
    if (stopping_) return;
    if (error != 0) {
        ConnectionFailed(instance, "read", error);
        return;
    }
    if (instance.closing) {
        MaybeListenAgain(instance);
        return;
    }
    if (bytes > 0) Arrived(instance, bytes);
    PostRead(instance);
}

void Server::OnWrite(Instance& instance, DWORD bytes, DWORD error) {
    instance.writePending = false;
    if (stopping_) return;
    Delivered(instance, bytes, error);
    MaybeListenAgain(instance);
}

void Server::ConnectionFailed(Instance& instance, const char* what, DWORD error) {
    if (!instance.closing) {
        const std::string& serial = instance.printer->device->serial;
        if (error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED &&
            error != ERROR_NO_DATA && error != ERROR_OPERATION_ABORTED) {
            log_.Line(serial, instance.role, "error",
                      std::string(what) + " " + std::to_string(error));
        }
        log_.Line(serial, instance.role, "disconnect");
        Drop(instance);
    }
    MaybeListenAgain(instance);
}

void Server::Drop(Instance& instance) {
    Printer& p = *instance.printer;
    instance.closing = true;
    instance.connected = false;
    instance.holdWrite = false;
    if (p.readConnection == &instance) p.readConnection = nullptr;
    if (p.writeConnection == &instance) p.writeConnection = nullptr;
    CancelIoEx(instance.pipe, nullptr);
    DisconnectNamedPipe(instance.pipe);
    MaybeListenAgain(instance);
}

void Server::MaybeListenAgain(Instance& instance) {
    if (!instance.closing || instance.readPending || instance.writePending || stopping_) return;
    instance.closing = false;
    instance.role = Role::None;
    Listen(instance);
}

// The printer left the bus, as a removed device does: its path leads nowhere, and
// the connections open on it are dropped.
void Server::LeaveBus(Printer& p) {
    if (p.link) CloseHandle(p.link);
    p.link = nullptr;
    for (auto& instance : p.instances) {
        if (instance->connected) Drop(*instance);
    }
}

// Back on the bus: its path leads to its pipe again.
bool Server::ComeBack(Printer& p) { return LinkToPipe(p, Widen(PipeName(*p.device))); }

int Serve(const std::vector<Device>& devices, const ServeOptions& options) {
    Server server(devices, options);
    return server.Run();
}

}  // namespace virtual_printer
