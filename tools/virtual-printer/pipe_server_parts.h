// The pipe server's parts, shared by its two halves: the plumbing of the pipes
// (pipe_server.cpp: the completion port, the pipe instances and their operations)
// and what the printers do through them (printer_pipes.cpp: carrying out what
// each wall-clock printer says).
#pragma once

// clang-format off
#include <windows.h>
// clang-format on

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "event_log.h"
#include "pipe_server.h"
#include "wall_clock_printer.h"

namespace virtual_printer {

inline constexpr std::size_t kReadChunk = 4096;

struct Instance;
struct Printer;

enum class OpKind { Connect, Read, Write };

// The OVERLAPPED comes first so that the pointer a completion hands back is the Op.
struct Op {
    OVERLAPPED overlapped{};
    OpKind kind = OpKind::Connect;
    Instance* instance = nullptr;
};

// One pipe instance: the server's end of one open of a printer's path.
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
    DWORD heldBytesTaken = 0;
    Role role = Role::None;
    std::array<std::uint8_t, kReadChunk> readBuffer{};
    std::vector<std::uint8_t> writeBuffer;
};

struct Printer {
    Printer(const Device& d, bool paced) : device(&d) {
        if (d.printer) clocked.emplace(*d.printer, paced);
    }
    const Device* device;
    // None: no printer behind the path.
    std::optional<WallClockPrinter> clocked;
    HANDLE link = nullptr;
    std::vector<std::unique_ptr<Instance>> instances;
    Instance* readConnection = nullptr;
    Instance* writeConnection = nullptr;
};

// The log's line for a printer: what the world puts behind the path, in its keys.
std::string Description(const Device& device);

class Server {
  public:
    Server(const std::vector<Device>& devices, const ServeOptions& options)
        : devices_(devices), options_(options) {}
    int Run();

  private:
    // pipe_server.cpp
    bool SetUp();
    bool LinkToPipe(Printer& p, const std::wstring& pipeName);
    void TearDown();
    std::size_t PendingOperations() const;
    std::string Loop();
    DWORD WaitLimit(ULONGLONG now) const;
    void Listen(Instance& instance);
    void OnConnect(Instance& instance, DWORD error);
    void PostRead(Instance& instance);
    void OnRead(Instance& instance, DWORD bytes, DWORD error);
    void OnWrite(Instance& instance, DWORD bytes, DWORD error);
    void ConnectionFailed(Instance& instance, const char* what, DWORD error);
    void Drop(Instance& instance);
    void MaybeListenAgain(Instance& instance);
    void LeaveBus(Printer& p);
    bool ComeBack(Printer& p);

    // printer_pipes.cpp
    void Connected(Instance& instance);
    void Arrived(Instance& instance, DWORD bytes);
    void Delivered(Instance& instance, DWORD bytes, DWORD error);
    void PollReadStarts(ULONGLONG now);
    void CarryOutDue(ULONGLONG now);
    void Send(Printer& p, const std::vector<std::uint8_t>& bytes);
    void PollHeldWrites();
    void MoveOnTheBus(Printer& p, bool leaves);
    void LogSettings();
    static bool HoldsFirstWrite(const Printer& p);

    const std::vector<Device>& devices_;
    const ServeOptions& options_;
    EventLog log_;
    HANDLE port_ = nullptr;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Printer>> printers_;
};

}  // namespace virtual_printer
