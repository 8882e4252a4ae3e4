#include "pipe_server.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "device_registry.h"
#include "platform/sim/printer_model/printer_model.h"
#include "world_devices.h"

#include "transcript_text.h"

namespace vprinter {

namespace {

// Enough instances that a printer opened again right after being closed finds a free one
// even before the closed pair has been recycled: two per open, plus slack.
constexpr DWORD kInstancesPerPrinter = 4;
constexpr DWORD kInBufferSize = 4096;
constexpr std::size_t kReadChunk = 4096;
constexpr DWORD kStopPollMs = 50;
constexpr DWORD kHeldWritePollMs = 5;
constexpr DWORD kPacePollMs = 10;
constexpr DWORD kDrainTimeoutMs = 200;
// How much earlier than the arming a pending read may be reported and still count.
// Far less than the time from a read that no paced reply answered to the next arming
// (a reply that misses the wait comes 2 s or more after the write), so an earlier
// read cannot set off a reply meant for a later one.
constexpr ULONGLONG kPaceSlackMs = 500;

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

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

NtUnicodeString UnicodeString(std::wstring& text) {
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    return NtUnicodeString{bytes, bytes, text.data()};
}

// The log's line for a printer: what the world puts behind the path, in its keys.
std::string Description(const Device& device) {
    if (!device.printer) return "none";
    const velkaro::sim::PrinterSetup& printer = *device.printer;
    const auto list = [](const auto& numbers) {
        std::string out;
        for (const auto number : numbers) out += (out.empty() ? "" : ",") + std::to_string(number);
        return out.empty() ? std::string("-") : out;
    };
    std::vector<std::uint32_t> delays;
    for (const auto& reply : printer.replies) delays.push_back(reply.delayMs);
    std::string out =
        "replies=" + std::to_string(printer.replies.size()) + " delays=" + list(delays);
    if (!printer.failingOpens.empty()) out += " failing_opens=" + list(printer.failingOpens);
    if (!printer.failingWrites.empty()) out += " failing_writes=" + list(printer.failingWrites);
    if (!printer.hangingWrites.empty()) out += " hanging_writes=" + list(printer.hangingWrites);
    if (printer.hangUpReadMs) out += " hang_up_read_ms=" + std::to_string(*printer.hangUpReadMs);
    if (const auto& restart = printer.restart) {
        out += " restart=" + (restart->awayMs ? std::to_string(*restart->awayMs) : "never");
        if (!restart->keepsSettings) out += ",forgets";
    }
    return out;
}

enum class Role { None, Read, Write };

const char* RoleName(Role role) {
    switch (role) {
        case Role::Read:
            return "read";
        case Role::Write:
            return "write";
        case Role::None:
            break;
    }
    return "-";
}

class EventLog {
  public:
    bool Open(const std::wstring& path) {
        file_ = _wfopen(path.c_str(), L"wb");
        start_ = GetTickCount64();
        return file_ != nullptr;
    }
    ~EventLog() {
        if (file_) std::fclose(file_);
    }
    // One event per line: "<ms> <serial> <role> <event> [<argument>]", flushed at once so
    // that a reader sees it while the server still runs and after the server is killed.
    void Line(const std::string& serial, Role role, const std::string& event,
              const std::string& argument = {}) {
        if (!file_) return;
        const auto ms = static_cast<unsigned long long>(GetTickCount64() - start_);
        std::fprintf(file_, "%llu %s %s %s%s%s\n", ms, serial.c_str(), RoleName(role),
                     event.c_str(), argument.empty() ? "" : " ", argument.c_str());
        std::fflush(file_);
    }

  private:
    std::FILE* file_ = nullptr;
    ULONGLONG start_ = 0;
};

struct Instance;
struct Printer;

enum class OpKind { Connect, Read, Write };

// The OVERLAPPED comes first so that the pointer a completion hands back is the Op.
struct Op {
    OVERLAPPED overlapped{};
    OpKind kind = OpKind::Connect;
    Instance* instance = nullptr;
};

struct Instance {
    Printer* printer = nullptr;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    Op connectOp, readOp, writeOp;
    bool connectPending = false;
    bool readPending = false;
    bool writePending = false;
    bool connected = false;
    bool closing = false;  // dropped; listens again once no operation is pending
    bool holdWrite = false;
    // The held write is one the printer never completes: it stays pending until the
    // program cancels it.
    bool writeHangs = false;
    // Bytes of a held write the printer took: already given to the model when the
    // pending read collects them.
    DWORD peekedTaken = 0;
    Role role = Role::None;
    std::array<std::uint8_t, kReadChunk> readBuffer{};
    std::vector<std::uint8_t> writeBuffer;
};

struct Printer {
    explicit Printer(const Device& d)
        : device(&d),
          model(d.printer ? std::optional<velkaro::sim::PrinterModel>(*d.printer) : std::nullopt) {}
    const Device* device;
    // What the printer does, on the tick clock (GetTickCount64). None: no printer
    // behind the path.
    std::optional<velkaro::sim::PrinterModel> model;
    HANDLE link = nullptr;
    std::vector<std::unique_ptr<Instance>> instances;
    int session = 0;
    Instance* readConnection = nullptr;
    Instance* writeConnection = nullptr;
    std::uint64_t received = 0;
    // When the server sends the model's next reply into the pipe.
    std::optional<ULONGLONG> replyDue;
    // A reply for the program's wait became due at this tick; it goes once the
    // program has started a read after it.
    std::optional<ULONGLONG> awaitingReadSince;
    std::optional<ULONGLONG> hangUpDue;
    std::optional<ULONGLONG> hangUpAwaitingReadSince;
    // The last pace tick that set off a reply or a hang-up: it never counts twice.
    ULONGLONG lastPaceTick = 0;
    bool replyInFlight = false;
};

class Server {
  public:
    Server(const std::vector<Device>& devices, const ServeOptions& options)
        : devices_(devices), options_(options) {}

    int Run() {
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

  private:
    // What each printer holds at the end: "setting <name> <value in hex>".
    void LogSettings() {
        for (const auto& printer : printers_) {
            if (!printer->model) continue;
            for (const auto& [name, value] : printer->model->Settings()) {
                log_.Line(
                    printer->device->serial, Role::None, "setting",
                    name + " " +
                        velkaro::simrunner::HexPairs(
                            {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()},
                            ""));
            }
        }
    }

    // The object-namespace link that makes the device path lead to the printer's pipe.
    bool CreateLink(Printer& p) {
        const Device& device = *p.device;
        std::wstring linkName = Widen(LinkName(device));
        const std::wstring pipeName = Widen(PipeName(device));
        std::wstring target =
            L"\\Device\\NamedPipe" + pipeName.substr(std::wstring(L"\\\\.\\pipe").size());
        NtUnicodeString linkString = UnicodeString(linkName);
        NtUnicodeString targetString = UnicodeString(target);
        NtObjectAttributes attributes{sizeof(NtObjectAttributes), nullptr, &linkString,
                                      kObjCaseInsensitive,        nullptr, nullptr};
        const LONG status =
            createLink_(&p.link, kSymbolicLinkAllAccess, &attributes, &targetString);
        if (status < 0) {
            char code[16];
            std::snprintf(code, sizeof(code), "%08lx", static_cast<unsigned long>(status));
            log_.Line(device.serial, Role::None, "error",
                      std::string("NtCreateSymbolicLinkObject ") + code);
            p.link = nullptr;
            return false;
        }
        return true;
    }

    bool SetUp() {
        const auto ntdll = GetModuleHandleW(L"ntdll.dll");
        createLink_ = reinterpret_cast<NtCreateSymbolicLinkObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateSymbolicLinkObject")));
        port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        if (!port_ || !createLink_) {
            log_.Line("*", Role::None, "error", "no completion port or symbolic link call");
            return false;
        }
        for (const auto& device : devices_) {
            printers_.push_back(std::make_unique<Printer>(device));
            Printer& p = *printers_.back();
            log_.Line(device.serial, Role::None, "printer", Description(device));
            // No link: the device path names nothing, and opening it fails with error 2.
            if (!p.model) continue;

            // A printer that refuses the program's second open takes one connection.
            const DWORD count = p.model->OpenRefusal(1) ? 1 : kInstancesPerPrinter;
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
                instance->connectOp.instance = instance->readOp.instance =
                    instance->writeOp.instance = instance.get();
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

            if (!CreateLink(p)) {
                return false;
            }
            log_.Line(device.serial, Role::None, "listen",
                      PipeName(device) + " instances=" + std::to_string(count));
            log_.Line(device.serial, Role::None, "link", LinkName(device));
            for (auto& instance : p.instances) Listen(*instance);
        }
        return true;
    }

    void TearDown() {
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
            if (printer->model && !printer->model->Present()) {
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
    std::size_t PendingOperations() const {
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

    std::string Loop() {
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

            PollPace(now);
            SendDueReplies(now);
            HangUpDueReads(now);
            PollHeldWrites();
            PlayRestarts(now);

            DWORD wait = kStopPollMs;
            for (const auto& printer : printers_) {
                if (printer->awaitingReadSince || printer->hangUpAwaitingReadSince) {
                    wait = std::min(wait, kPacePollMs);
                }
                for (const auto& due :
                     {printer->replyDue, printer->hangUpDue, RestartDue(*printer)}) {
                    if (due) {
                        wait =
                            std::min<DWORD>(wait, *due > now ? static_cast<DWORD>(*due - now) : 0);
                    }
                }
                for (const auto& instance : printer->instances) {
                    if (instance->holdWrite) wait = std::min(wait, kHeldWritePollMs);
                }
            }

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

    void Listen(Instance& instance) {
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

    void OnConnect(Instance& instance, DWORD error) {
        instance.connectPending = false;
        if (stopping_) return;
        if (error != 0 && error != ERROR_PIPE_CONNECTED) {
            log_.Line(instance.printer->device->serial, Role::None, "error",
                      "ConnectNamedPipe " + std::to_string(error));
            return;
        }
        Connected(instance);
    }

    // The program opens the read handle first and the write handle second, and the
    // connects complete in that order, whichever instance each open lands on.
    void Connected(Instance& instance) {
        Printer& p = *instance.printer;
        const std::string& serial = p.device->serial;
        if (p.readConnection && p.readConnection->connected && !p.writeConnection) {
            instance.role = Role::Write;
            p.writeConnection = &instance;
        } else {
            instance.role = Role::Read;
            ++p.session;
            p.readConnection = &instance;
            p.writeConnection = nullptr;
            p.received = 0;
            p.replyDue.reset();
            p.awaitingReadSince.reset();
            p.hangUpDue.reset();
            p.hangUpAwaitingReadSince.reset();
            p.model->Connect();
        }
        instance.connected = true;
        log_.Line(serial, instance.role, "connect", std::to_string(p.session));
        // Only a connection's first write is refused here (check lets no other through).
        if (instance.role == Role::Write && HoldsFirstWrite(p)) {
            instance.holdWrite = true;
            return;
        }
        // A reply due at once after the program's write is there before the program's
        // first read starts, which comes right after that write: sent now, it cannot
        // race that read.
        const velkaro::sim::ReplySetup* next = p.model->NextReply();
        if (instance.role == Role::Read && next && next->delayMs == 0 && !p.replyInFlight) {
            p.replyDue = GetTickCount64();
            SendDueReplies(*p.replyDue);
        }
        PostRead(instance);
    }

    void PostRead(Instance& instance) {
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

    void OnRead(Instance& instance, DWORD bytes, DWORD error) {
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
        if (bytes > 0) {
            Printer& p = *instance.printer;
            log_.Line(p.device->serial, instance.role, "recv",
                      velkaro::simrunner::HexPairs({instance.readBuffer.data(), bytes}, ""));
            if (instance.role == Role::Write) {
                const DWORD seen = std::min(bytes, instance.peekedTaken);
                instance.peekedTaken -= seen;
                if (bytes > seen) Received(p, instance.readBuffer.data() + seen, bytes - seen);
            }
        }
        PostRead(instance);
    }

    // What arrives on the write side is the printer's; the first bytes of a
    // connection start the timing of its next reply and of its hang-up. A pipe does
    // not keep the program's writes apart, but what check lets through does not
    // depend on where one ends.
    void Received(Printer& p, const std::uint8_t* data, DWORD bytes) {
        const std::size_t restarts = p.model->Restarts().size();
        p.model->Write(std::span<const std::uint8_t>(data, bytes), GetTickCount64());
        if (p.model->Restarts().size() > restarts) {
            log_.Line(p.device->serial, Role::None, "restart");
        }
        Taken(p, bytes);
    }

    void Taken(Printer& p, DWORD bytes) {
        const ULONGLONG now = GetTickCount64();
        const bool first = p.received == 0;
        p.received += bytes;
        // Any write may have been a question, which gives the printer an answer to send.
        if (!p.replyDue && !p.awaitingReadSince && !p.replyInFlight) {
            Arm(p, now);
        }
        if (!first) return;
        if (const auto hangUp = p.model->HangUpAt()) {
            if (InWait(*hangUp - now)) {
                p.hangUpAwaitingReadSince = now;
            } else {
                p.hangUpDue = *hangUp;
            }
        }
    }

    // The wall clock's reading of a time the model gives: what the program's wait
    // can see is sent on the harness's word that its read is pending (--pace), so
    // that it lands in the wait however slowly the program runs; without that word,
    // and for what comes at once or long after the wait, the delay is kept.
    bool InWait(ULONGLONG delayMs) const {
        return InTheProgramsWait(delayMs) && !options_.paceFile.empty();
    }

    // The model's next reply is due from now on: when it is sent depends on its delay.
    void Arm(Printer& p, ULONGLONG now) {
        const auto due = p.model->ReplyDueAt();
        if (!due) return;
        const ULONGLONG at = std::max<ULONGLONG>(*due, now);
        if (InWait(at - now)) {
            p.awaitingReadSince = now;
            return;
        }
        p.replyDue = at;
    }

    // "<serial> <tick>" lines, rewritten by the harness as the program's reads start.
    void PollPace(ULONGLONG now) {
        bool awaiting = false;
        for (const auto& printer : printers_) {
            awaiting = awaiting || printer->awaitingReadSince || printer->hangUpAwaitingReadSince;
        }
        if (!awaiting) return;
        std::FILE* file = _wfopen(options_.paceFile.c_str(), L"rb");
        if (!file) return;
        char serial[128];
        unsigned long long tick = 0;
        while (std::fscanf(file, "%127s %llu", serial, &tick) == 2) {
            for (auto& printer : printers_) {
                Printer& p = *printer;
                if (p.device->serial != serial || tick <= p.lastPaceTick) continue;
                // On a busy machine the program's read can be pending, and the harness
                // can have said so, before this server has taken in the write that came
                // first, so a tick a little before the arming still counts.
                const auto counts = [tick](const std::optional<ULONGLONG>& since) {
                    return since && tick + kPaceSlackMs >= *since;
                };
                if (counts(p.awaitingReadSince)) {
                    p.awaitingReadSince.reset();
                    p.replyDue = now;
                    p.lastPaceTick = tick;
                }
                if (counts(p.hangUpAwaitingReadSince)) {
                    p.hangUpAwaitingReadSince.reset();
                    p.hangUpDue = now;
                    p.lastPaceTick = tick;
                }
            }
        }
        std::fclose(file);
    }

    // When the printer next leaves the bus or comes back, if it restarts.
    static std::optional<ULONGLONG> RestartDue(const Printer& p) {
        using What = velkaro::sim::PrinterModel::Due::What;
        if (!p.model) return std::nullopt;
        const auto next = p.model->Next();
        if (!next || (next->what != What::Leaves && next->what != What::ComesBack)) {
            return std::nullopt;
        }
        return next->at;
    }

    // A printer leaves the bus as a removed device does: it is no longer listed, its
    // path leads nowhere, and the connections open on it are dropped; it comes back
    // listed and with its path.
    void PlayRestarts(ULONGLONG now) {
        using What = velkaro::sim::PrinterModel::Due::What;
        for (auto& printer : printers_) {
            Printer& p = *printer;
            for (auto due = RestartDue(p); due && *due <= now; due = RestartDue(p)) {
                const bool leaves = p.model->Next()->what == What::Leaves;
                p.model->Fire(now);
                const std::string& serial = p.device->serial;
                if (const long error = SetInterfaceLinked(*p.device, !leaves); error != 0) {
                    log_.Line(serial, Role::None, "error", "Linked " + std::to_string(error));
                }
                if (!leaves) {
                    CreateLink(p);
                    log_.Line(serial, Role::None, "back");
                    continue;
                }
                log_.Line(serial, Role::None, "leave");
                if (p.link) CloseHandle(p.link);
                p.link = nullptr;
                for (auto& instance : p.instances) {
                    if (instance->connected) Drop(*instance);
                }
                p.replyDue.reset();
                p.awaitingReadSince.reset();
                p.hangUpDue.reset();
                p.hangUpAwaitingReadSince.reset();
            }
        }
    }

    void HangUpDueReads(ULONGLONG now) {
        for (auto& printer : printers_) {
            Printer& p = *printer;
            if (!p.hangUpDue || *p.hangUpDue > now) continue;
            p.hangUpDue.reset();
            Instance* target = p.readConnection;
            if (!target || !target->connected || target->closing) continue;
            log_.Line(p.device->serial, Role::Read, "hangup");
            Drop(*target);
        }
    }

    void SendDueReplies(ULONGLONG now) {
        for (auto& printer : printers_) {
            Printer& p = *printer;
            if (!p.replyDue || *p.replyDue > now) continue;
            p.replyDue.reset();
            Instance* target = p.readConnection;
            const std::string& serial = p.device->serial;
            if (!target || !target->connected || target->closing) {
                log_.Line(serial, Role::Read, "dropped",
                          std::to_string(p.model->RepliesDelivered() + 1) + " no-connection");
                continue;
            }
            if (target->writePending) {
                p.replyDue = now + 10;
                continue;
            }
            const auto rest = p.model->NextReplyRest();
            target->writeBuffer.assign(rest.begin(), rest.end());
            target->writeOp.overlapped = OVERLAPPED{};
            target->writePending = true;
            p.replyInFlight = true;
            log_.Line(serial, Role::Read, "send",
                      velkaro::simrunner::HexPairs(target->writeBuffer, ""));
            if (WriteFile(target->pipe, target->writeBuffer.data(),
                          static_cast<DWORD>(target->writeBuffer.size()), nullptr,
                          &target->writeOp.overlapped)) {
                continue;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) continue;
            OnWrite(*target, 0, error);
        }
    }

    void OnWrite(Instance& instance, DWORD bytes, DWORD error) {
        instance.writePending = false;
        if (stopping_) return;
        Printer& p = *instance.printer;
        p.replyInFlight = false;
        const std::string& serial = p.device->serial;
        if (error == 0) {
            log_.Line(serial, instance.role, "delivered", std::to_string(bytes));
            const ULONGLONG now = GetTickCount64();
            p.model->Delivered(bytes, now);
            if (&instance == p.readConnection && instance.connected) {
                Arm(p, now);
            }
        } else {
            log_.Line(serial, instance.role, "undelivered", std::to_string(error));
        }
        MaybeListenAgain(instance);
    }

    // A printer that refuses a write looks at the write the client has begun (it stays
    // pending because nothing reads it), records it, and drops the connection under it.
    static bool HoldsFirstWrite(const Printer& p) {
        return p.model->WriteRefusal(0) || p.model->WriteHangs(0);
    }

    void PollHeldWrites() {
        for (auto& printer : printers_) {
            for (auto& instance : printer->instances) {
                if (!instance->holdWrite || !instance->connected) continue;
                std::array<std::uint8_t, kReadChunk> peek{};
                DWORD got = 0;
                DWORD available = 0;
                if (!PeekNamedPipe(instance->pipe, peek.data(), static_cast<DWORD>(peek.size()),
                                   &got, &available, nullptr)) {
                    ConnectionFailed(*instance, "peek", GetLastError());
                    continue;
                }
                const std::string& serial = printer->device->serial;
                if (got == 0 && instance->writeHangs) {
                    // The program cancelled the write the printer sat on; what it writes
                    // next is taken as usual.
                    log_.Line(serial, instance->role, "unheld");
                    instance->writeHangs = false;
                    instance->holdWrite = false;
                    PostRead(*instance);
                    continue;
                }
                if (got == 0 || instance->writeHangs) continue;
                log_.Line(serial, instance->role, "held",
                          velkaro::simrunner::HexPairs({peek.data(), got}, ""));
                const auto written = printer->model->Write(
                    std::span<const std::uint8_t>(peek.data(), got), GetTickCount64());
                if (written.hangs) {
                    log_.Line(serial, instance->role, "hang");
                    instance->writeHangs = true;
                    continue;
                }
                if (!written.error) {
                    // Taken after all: the read posted here collects it.
                    Taken(*printer, got);
                    instance->peekedTaken = got;
                    instance->holdWrite = false;
                    PostRead(*instance);
                    continue;
                }
                log_.Line(serial, instance->role, "break");
                Drop(*instance);
            }
        }
    }

    void ConnectionFailed(Instance& instance, const char* what, DWORD error) {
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

    void Drop(Instance& instance) {
        Printer& p = *instance.printer;
        instance.closing = true;
        instance.connected = false;
        instance.holdWrite = false;
        if (p.readConnection == &instance) {
            p.readConnection = nullptr;
            p.replyDue.reset();
        }
        if (p.writeConnection == &instance) p.writeConnection = nullptr;
        CancelIoEx(instance.pipe, nullptr);
        DisconnectNamedPipe(instance.pipe);
        MaybeListenAgain(instance);
    }

    void MaybeListenAgain(Instance& instance) {
        if (!instance.closing || instance.readPending || instance.writePending || stopping_) return;
        instance.closing = false;
        instance.role = Role::None;
        Listen(instance);
    }

    const std::vector<Device>& devices_;
    const ServeOptions& options_;
    EventLog log_;
    HANDLE port_ = nullptr;
    NtCreateSymbolicLinkObjectFn createLink_ = nullptr;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Printer>> printers_;
};

}  // namespace

int Serve(const std::vector<Device>& devices, const ServeOptions& options) {
    Server server(devices, options);
    return server.Run();
}

}  // namespace vprinter
