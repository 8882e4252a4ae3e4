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
    platform::FileOpenFailure failure;
    // Opened before the lock is taken: an open can take long, and the time limit
    // must find the record free meanwhile.
    std::unique_ptr<platform::OutputFile> file = host.CreateOutputFile(fileName, failure);
    if (file == nullptr) {
        return failure;
    }
    const std::lock_guard hold(lock_);
    if (stopped_) {
        return {};
    }
    file_ = std::move(file);
    // A failed write is not a reason to stop serving printers: the record then
    // simply misses lines.
    file_->Write(kByteOrderMark);
    Write("Velkaro " + host.ProgramVersion() + ", run at " + FormatIso8601(host.LocalNow()) +
          " on " + host.ComputerName());
    return {};
}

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

void RunRecord::Finish(ExitCode code, RunMode mode, bool restart) {
    if (!IsOpen()) {
        return;
    }
    const std::lock_guard hold(lock_);
    if (stopped_) {
        return;
    }
    Write(ExitLine(code, mode, restart));
    file_->Flush();
}

std::string RunRecord::ExitLine(ExitCode code, RunMode mode, bool restart) {
    return "exit code " + std::to_string(static_cast<unsigned>(code)) + ": " +
           std::string(ExitCodeMeaning(code, mode, restart));
}

bool RunRecord::Stop(std::string_view line) {
    constexpr auto kLineWriteWait = std::chrono::seconds(2);
    std::unique_lock hold(lock_, std::defer_lock);
    if (!hold.try_lock_for(kLineWriteWait)) {
        return false;
    }
    const bool open = file_ != nullptr;
    if (open) {
        Write(line);
        file_->Flush();
    }
    // A record created later stays closed.
    stopped_ = true;
    return open;
}

void RunRecord::Write(std::string_view line) {
    if (stopped_) {
        return;
    }
    std::string bytes(line);
    bytes += kLineEnd;
    file_->Write(bytes);
}

}  // namespace velkaro
