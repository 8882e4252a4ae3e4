#include "app/run_record.h"

#include <chrono>
#include <cstdlib>
#include <utility>

namespace velkaro {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnd = "\r\n";

std::string TwoDigits(int value) {
    std::string digits = std::to_string(value);
    return digits.size() < 2 ? "0" + digits : digits;
}
}  // namespace

std::string PrinterOutcome(std::size_t printerIndex, std::string_view what) {
    return "Printer  " + std::to_string(printerIndex) + ": " + std::string(what);
}

std::string PrinterOutcome(std::size_t printerIndex, const SettingAnswer& answer, bool restarted) {
    std::string what = restarted ? "restarted, " : "";
    switch (answer.kind) {
        case SettingAnswer::Kind::NotAsked:
            return PrinterOutcome(printerIndex, what + "not asked");
        case SettingAnswer::Kind::NoAnswer:
            return PrinterOutcome(printerIndex, what + "no answer");
        case SettingAnswer::Kind::KeptSending:
            return PrinterOutcome(printerIndex, what + "not asked: it kept sending");
        case SettingAnswer::Kind::Value:
            break;
    }
    if (answer.Holds(kPnpOptionWanted)) {
        return PrinterOutcome(printerIndex, what + "holds " + std::string(kPnpOptionWanted));
    }
    return PrinterOutcome(printerIndex, what + "holds \"" + ShownSafely(answer.value) + "\"");
}

std::string FormatIso8601(const platform::LocalDateTime& time) {
    std::string year = std::to_string(time.year);
    year.insert(0, year.size() < 4 ? 4 - year.size() : 0, '0');
    const int offset = std::abs(time.utcOffsetMinutes);
    return year + "-" + TwoDigits(time.month) + "-" + TwoDigits(time.day) + "T" +
           TwoDigits(time.hour) + ":" + TwoDigits(time.minute) + ":" + TwoDigits(time.second) +
           (time.utcOffsetMinutes < 0 ? "-" : "+") + TwoDigits(offset / 60) + ":" +
           TwoDigits(offset % 60);
}

platform::FileOpenFailure RunRecord::Create(platform::HostServices& host,
                                            std::string_view fileName) {
    {
        const std::lock_guard hold(lock_);
        if (Claimed()) {
            return {};
        }
        creating_ = true;
    }
    platform::FileOpenFailure failure;
    // Opened without the lock: an open can take long, and the time limit must find
    // the record free meanwhile.
    std::unique_ptr<platform::OutputFile> file = host.CreateOutputFile(fileName, failure);
    const std::lock_guard hold(lock_);
    creating_ = false;
    if (file == nullptr) {
        if (pendingLastLine_) {
            MarkLastLineDone();
        }
        return failure;
    }
    file_ = std::move(file);
    // A failed write is not a reason to stop serving printers: the record then
    // simply misses lines.
    file_->Write(kByteOrderMark);
    const std::string header = "Velkaro " + host.ProgramVersion() + ", run at " +
                               FormatIso8601(host.LocalNow()) + " on " + host.ComputerName();
    if (Claimed()) {
        // Claimed while the file was opened: the file may already have been
        // emptied, and it must say why the run ended rather than stay empty. The
        // claim's line is written here, or by the claim once it finds the file.
        WriteLast(header);
        if (pendingLastLine_) {
            WriteLast(*pendingLastLine_);
            file_->Flush();
            MarkLastLineDone(true);
        }
        return {};
    }
    Write(header);
    return {};
}

bool RunRecord::IsOpen() const { return file_ != nullptr; }

void RunRecord::Add(std::string_view mark, std::string_view text) {
    if (!IsOpen()) {
        return;
    }
    const std::lock_guard hold(lock_);
    // A system message text can hold CR LF inside.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of("\r\n", start);
        std::string line(mark);
        line += text.substr(start, end == std::string_view::npos ? end : end - start);
        Write(line);
        if (end == std::string_view::npos) {
            return;
        }
        start = end + (text.compare(end, 2, kLineEnd) == 0 ? 2 : 1);
    }
}

void RunRecord::AddLine(std::string_view line) {
    if (IsOpen()) {
        const std::lock_guard hold(lock_);
        Write(line);
    }
}

OutcomeClaim RunRecord::Claim(ExitCode code) {
    std::uint32_t expected = kUnclaimed;
    if (claimed_.compare_exchange_strong(expected, static_cast<std::uint32_t>(code))) {
        return {true, code};
    }
    return {false, static_cast<ExitCode>(expected)};
}

OutcomeClaim RunRecord::Finish(ExitCode code, RunMode mode, bool restart) {
    const OutcomeClaim claim = Claim(code);
    if (claim.own) {
        // The run's own thread: nothing of its own can hold the lock, so it waits
        // for a line that another thread is writing.
        const std::lock_guard hold(lock_);
        const bool open = file_ != nullptr;
        if (open) {
            WriteLast(ExitLine(code, mode, restart));
            file_->Flush();
        }
        MarkLastLineDone(open);
    }
    return claim;
}

std::string RunRecord::ExitLine(ExitCode code, RunMode mode, bool restart) {
    return "exit code " + std::to_string(static_cast<unsigned>(code)) + ": " +
           std::string(ExitCodeMeaning(code, mode, restart));
}

bool RunRecord::WriteLastLine(std::string_view line) {
    constexpr auto kLineWriteWait = std::chrono::seconds(2);
    {
        std::unique_lock hold(lock_, std::defer_lock);
        if (!hold.try_lock_for(kLineWriteWait)) {
            MarkLastLineDone();
            return false;
        }
        if (file_ != nullptr) {
            WriteLast(line);
            file_->Flush();
            MarkLastLineDone(true);
            return true;
        }
        if (!creating_) {
            MarkLastLineDone();
            return false;
        }
        // Create writes it once the file is open; until then the process must not
        // end under the open, which could leave the file empty.
        pendingLastLine_ = std::string(line);
    }
    std::unique_lock wait(doneLock_);
    return done_.wait_for(wait, kLineWriteWait, [this] { return lastLineDone_; }) &&
           lastLineWritten_;
}

OutcomeClaim RunRecord::Stop(std::string_view line, ExitCode code) {
    const OutcomeClaim claim = Claim(code);
    if (claim.own) {
        WriteLastLine(line);
    }
    return claim;
}

void RunRecord::AwaitLastLine(std::chrono::milliseconds wait) {
    std::unique_lock hold(doneLock_);
    done_.wait_for(hold, wait, [this] { return lastLineDone_; });
}

platform::Ending RunRecord::EndingWith(ExitCode code, std::string line) {
    return platform::Ending{
        [this, code] {
            const OutcomeClaim claim = Claim(code);
            return platform::EndClaim{claim.own, static_cast<std::uint32_t>(claim.code)};
        },
        [this, line = std::move(line)](bool own) {
            if (own) {
                WriteLastLine(line);
            } else {
                AwaitLastLine(kLastLineWait);
            }
        }};
}

void RunRecord::MarkLastLineDone(bool written) {
    {
        const std::lock_guard hold(doneLock_);
        lastLineDone_ = true;
        lastLineWritten_ = written;
    }
    done_.notify_all();
}

void RunRecord::Write(std::string_view line) {
    if (Claimed()) {
        return;
    }
    WriteLast(line);
}

void RunRecord::WriteLast(std::string_view line) {
    std::string bytes(line);
    bytes += kLineEnd;
    file_->Write(bytes);
}

}  // namespace velkaro
