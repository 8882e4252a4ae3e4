// What the printers do through their pipes: each one's wall-clock printer says
// what falls due, and this carries it out, and tells it what the pipes carried.
#include <algorithm>
#include <cstdio>
#include <span>

#include "device_registry.h"
#include "pipe_server_parts.h"
#include "world/transcript_text.h"

namespace virtual_printer {

namespace {

std::string HexOf(std::span<const std::uint8_t> bytes) {
    return velkaro::worlds::HexPairs(bytes, "");
}

}  // namespace

std::string Description(const Device& device) {
    if (!device.printer) return "none";
    const velkaro::worlds::PrinterSetup& printer = *device.printer;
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

// What each printer holds at the end: "setting <name> <value in hex>".
void Server::LogSettings() {
    for (const auto& printer : printers_) {
        if (!printer->clocked) continue;
        for (const auto& [name, value] : printer->clocked->Model().Settings()) {
            log_.Line(
                printer->device->serial, Role::None, "setting",
                name + " " +
                    HexOf({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}));
        }
    }
}

// The program opens the read handle first and the write handle second, and the
// connects complete in that order, whichever instance each open lands on.
void Server::Connected(Instance& instance) {
    Printer& p = *instance.printer;
    WallClockPrinter& printer = *p.clocked;
    if (p.readConnection && p.readConnection->connected && !p.writeConnection) {
        instance.role = Role::Write;
        p.writeConnection = &instance;
    } else {
        instance.role = Role::Read;
        p.readConnection = &instance;
        p.writeConnection = nullptr;
    }
    instance.connected = true;
    const std::vector<std::uint8_t> ahead = instance.role == Role::Read
                                                ? printer.Connect(GetTickCount64())
                                                : std::vector<std::uint8_t>{};
    log_.Line(p.device->serial, instance.role, "connect", std::to_string(printer.Connections()));
    // Only a connection's first write is refused here (check lets no other through).
    if (instance.role == Role::Write && HoldsFirstWrite(p)) {
        instance.holdWrite = true;
        return;
    }
    if (!ahead.empty()) Send(p, ahead);
    PostRead(instance);
}

// What arrives on the write side is the printer's.
void Server::Arrived(Instance& instance, DWORD bytes) {
    Printer& p = *instance.printer;
    log_.Line(p.device->serial, instance.role, "recv", HexOf({instance.readBuffer.data(), bytes}));
    if (instance.role != Role::Write) return;
    const DWORD seen = std::min(bytes, instance.heldBytesTaken);
    instance.heldBytesTaken -= seen;
    if (bytes > seen) {
        const std::size_t restarts = p.clocked->Model().Restarts().size();
        p.clocked->Write(
            std::span<const std::uint8_t>(instance.readBuffer.data() + seen, bytes - seen),
            GetTickCount64());
        if (p.clocked->Model().Restarts().size() > restarts) {
            log_.Line(p.device->serial, Role::None, "restart");
        }
    }
}

// A reply's write completes once the program has read it all (the pipe has no
// outbound buffer): that is the program's read, for the printer. What never
// reached the program goes out again on the next connection.
void Server::Delivered(Instance& instance, DWORD bytes, DWORD error) {
    Printer& p = *instance.printer;
    const std::string& serial = p.device->serial;
    if (error != 0) {
        log_.Line(serial, instance.role, "undelivered", std::to_string(error));
        return;
    }
    log_.Line(serial, instance.role, "delivered", std::to_string(bytes));
    if (&instance == p.readConnection) p.clocked->Read(bytes, GetTickCount64());
}

// "<serial> <tick>" lines, rewritten by the harness as the program's reads start.
void Server::PollReadStarts(ULONGLONG now) {
    const bool awaiting = std::any_of(printers_.begin(), printers_.end(), [](const auto& p) {
        return p->clocked && p->clocked->AwaitsRead();
    });
    if (!awaiting) return;
    std::FILE* file = _wfopen(options_.paceFile.c_str(), L"rb");
    if (!file) return;
    char serial[128];
    unsigned long long tick = 0;
    while (std::fscanf(file, "%127s %llu", serial, &tick) == 2) {
        for (auto& printer : printers_) {
            if (printer->clocked && printer->device->serial == serial) {
                printer->clocked->ReadStarted(tick, now);
            }
        }
    }
    std::fclose(file);
}

// What falls due, in the order the model gives it: a reply before a hang-up due
// at the same moment.
void Server::CarryOutDue(ULONGLONG now) {
    for (auto& printer : printers_) {
        Printer& p = *printer;
        if (!p.clocked) continue;
        while (const auto happening = p.clocked->FallsDue(now)) {
            using What = WallClockPrinter::Happening::What;
            if (happening->what == What::Send) {
                Send(p, happening->bytes);
                continue;
            }
            if (happening->what == What::Leaves || happening->what == What::ComesBack) {
                MoveOnTheBus(p, happening->what == What::Leaves);
                continue;
            }
            Instance* target = p.readConnection;
            if (!target || !target->connected || target->closing) continue;
            log_.Line(p.device->serial, Role::Read, "hangup");
            Drop(*target);
        }
    }
}

// A printer in a restart leaves the bus as a removed device does: its interface is
// no longer listed, and its path leads nowhere. It comes back listed, its path
// made again; its path is there before it is listed.
void Server::MoveOnTheBus(Printer& p, bool leaves) {
    const std::string& serial = p.device->serial;
    if (!leaves) ComeBack(p);
    if (const long error = SetInterfaceLinked(*p.device, !leaves); error != 0) {
        log_.Line(serial, Role::None, "error", "Linked " + std::to_string(error));
    }
    log_.Line(serial, Role::None, leaves ? "leave" : "back");
    if (leaves) LeaveBus(p);
}

void Server::Send(Printer& p, const std::vector<std::uint8_t>& bytes) {
    Instance* target = p.readConnection;
    const std::string& serial = p.device->serial;
    if (!target || !target->connected || target->closing) {
        log_.Line(serial, Role::Read, "dropped",
                  std::to_string(p.clocked->Model().RepliesDelivered() + 1) + " no-connection");
        return;
    }
    // Put on its way as the connection opened: one reply is out at a time.
    if (target->writePending) {
        if (target->writeBuffer != bytes) log_.Line(serial, Role::Read, "error", "send-overlap");
        return;
    }
    target->writeBuffer = bytes;
    target->writeOp.overlapped = OVERLAPPED{};
    target->writePending = true;
    log_.Line(serial, Role::Read, "send", HexOf(target->writeBuffer));
    if (WriteFile(target->pipe, target->writeBuffer.data(),
                  static_cast<DWORD>(target->writeBuffer.size()), nullptr,
                  &target->writeOp.overlapped)) {
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return;
    OnWrite(*target, 0, error);
}

// A printer that refuses a write looks at the write the client has begun (it stays
// pending because nothing reads it), records it, and drops the connection under it.
bool Server::HoldsFirstWrite(const Printer& p) {
    return p.clocked->Model().WriteRefusal(0) || p.clocked->Model().WriteHangs(0);
}

void Server::PollHeldWrites() {
    for (auto& printer : printers_) {
        for (auto& instance : printer->instances) {
            if (!instance->holdWrite || !instance->connected) continue;
            std::array<std::uint8_t, kReadChunk> peek{};
            DWORD got = 0;
            DWORD available = 0;
            if (!PeekNamedPipe(instance->pipe, peek.data(), static_cast<DWORD>(peek.size()), &got,
                               &available, nullptr)) {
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
            log_.Line(serial, instance->role, "held", HexOf({peek.data(), got}));
            const auto written = printer->clocked->Write(
                std::span<const std::uint8_t>(peek.data(), got), GetTickCount64());
            if (written.hangs) {
                log_.Line(serial, instance->role, "hang");
                instance->writeHangs = true;
                continue;
            }
            if (!written.error) {
                // Taken after all: the read posted here collects it.
                instance->heldBytesTaken = got;
                instance->holdWrite = false;
                PostRead(*instance);
                continue;
            }
            log_.Line(serial, instance->role, "break");
            Drop(*instance);
        }
    }
}

}  // namespace virtual_printer
