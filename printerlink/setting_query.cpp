#include "printerlink/setting_query.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace velkaro {

namespace {
constexpr char kQuote = '"';
}  // namespace

std::string BuildPnpOptionQuery() {
    std::string query = "! U1 getvar ";
    query += kQuote;
    query += kPnpOptionName;
    query += kQuote;
    return query;
}

std::string BuildPnpOptionQuestion() {
    const std::string query = BuildPnpOptionQuery();
    return query + "\n" + query;
}

std::optional<std::string_view> QuotedValue(std::string_view received) {
    const std::size_t open = received.find(kQuote);
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t close = received.find(kQuote, open + 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return received.substr(open + 1, close - open - 1);
}

std::optional<std::string_view> AnswerValue(std::string_view received) {
    std::vector<std::size_t> quotes;
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (received[i] == kQuote) {
            quotes.push_back(i);
        }
    }
    // Every stretch between two neighbouring quotes is tried as a value, not only
    // every other one: a lone quote the printer sent earlier shifts the pairs.
    const auto between = [&](std::size_t k) {
        return received.substr(quotes[k] + 1, quotes[k + 1] - quotes[k] - 1);
    };
    for (std::size_t k = 0; k + 3 < quotes.size(); ++k) {
        if (between(k) == between(k + 2) &&
            between(k + 1).find_first_not_of(" \r\n") == std::string_view::npos) {
            return between(k);
        }
    }
    return std::nullopt;
}

std::string ShownSafely(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E && c != kQuote && c != '<') {
            shown += c;
        } else {
            shown += '<';
            shown += kDigits[byte >> 4];
            shown += kDigits[byte & 0xF];
            shown += '>';
        }
    }
    return shown;
}

SettingAnswer SettingQuery::AskPnpOption() {
    const std::string name(kPnpOptionName);
    log_.AppendStatus("Asking the printer for " + name);
    SettingAnswer answer;
    std::string received;
    if (!channel_.ReadUnfinished()) {
        channel_.PrimeOverlappedRead();
        if (!SetAsideEarlierOutput()) {
            answer.kind = SettingAnswer::Kind::KeptSending;
            log_.AppendStatus("The printer kept sending: " + std::to_string(kEarlierOutputLimit) +
                              " bytes before the question; it is not asked");
            log_.ScrollStatusToEnd();
            return answer;
        }
    }
    if (channel_.ReadUnfinished()) {
        // The system still owns the read record, so no answer could be read.
        log_.AppendStatus("An earlier read on this printer has not ended; nothing is asked");
    } else {
        // A write that succeeds leaves the last-error value as it found it: the
        // question's report must not show a code that the look left behind.
        devices_.SetLastError(platform::kErrorSuccess);
        if (writer_.SendFramedCommand(BuildPnpOptionQuestion())) {
            answer.kind = SettingAnswer::Kind::NoAnswer;
            received = ReadAnswer();
        }
    }
    if (const auto value = AnswerValue(received)) {
        answer.kind = SettingAnswer::Kind::Value;
        answer.value = std::string(*value);
        log_.AppendStatus("Value of " + name + ": \"" + ShownSafely(answer.value) + "\"");
    } else if (received.empty()) {
        log_.AppendStatus("No value of " + name + " came back");
    } else {
        log_.AppendStatus("No value of " + name + " came back, only: \"" + ShownSafely(received) +
                          "\"");
    }
    log_.ScrollStatusToEnd();
    return answer;
}

bool SettingQuery::SetAsideEarlierOutput() {
    // Only a printer whose reply was given up on may still have one on its way.
    std::uint32_t waitMs = channel_.ReadAbandoned() ? kEarlierOutputWaitMs : kEarlierOutputSliceMs;
    std::size_t setAside = 0;
    while (setAside < kEarlierOutputLimit) {
        const std::string bytes = LookOnce(waitMs);
        waitMs = kEarlierOutputSliceMs;
        if (bytes.empty()) {
            return true;
        }
        setAside += bytes.size();
        log_.AppendStatus("Not taken for the answer: " + std::to_string(bytes.size()) +
                          " bytes the printer sent before the question: \"" + ShownSafely(bytes) +
                          "\"");
    }
    return false;
}

SettingQuery::ReadStart SettingQuery::StartReportedRead(ReplyBuffer& buffer, std::uint32_t size,
                                                        std::uint32_t& count) {
    const bool completed = devices_.ReadFile(channel_.ReadHandle(), buffer.data(), size, &count,
                                             &channel_.ReadOverlapped());
    // Taken before the report, which makes device calls of its own.
    const bool failed = !completed && devices_.SavedErrorCode() != platform::kErrorIoPending;
    if (completed) {
        log_.AppendStatus("Read completed immediately");
    }
    log_.LogApiResult("ReadFile");
    if (failed) {
        log_.AppendStatus("Error in ReadFile");
        return ReadStart::Failed;
    }
    return completed ? ReadStart::Completed : ReadStart::Pending;
}

std::string SettingQuery::LookOnce(std::uint32_t waitMs) {
    auto buffer = std::make_unique<ReplyBuffer>();
    std::uint32_t count = 0;
    const ReadStart start = StartReportedRead(*buffer, kReplyReadSize, count);
    if (start == ReadStart::Failed) {
        // The question's own read meets the same failure.
        return {};
    }
    if (start == ReadStart::Pending) {
        const std::uint32_t wait = devices_.WaitForSingleObject(channel_.ReadEvent(), waitMs);
        log_.LogApiResult("WaitForSingleObject");
        if (wait != platform::kWaitObject0) {
            // What completed before the cancel took was sent before the question too.
            return reader_.EndPendingRead(std::move(buffer), kReplyReadSize);
        }
        const bool ok = devices_.GetOverlappedResult(channel_.ReadHandle(),
                                                     &channel_.ReadOverlapped(), &count, true);
        log_.LogApiResult("GetOverlappedResult");
        if (!ok) {
            log_.AppendStatus("Error in GetOverlappedResult");
            return {};
        }
    }
    // A count beyond what was asked for is the device's error, not more data.
    return std::string(reinterpret_cast<const char*>(buffer->data()),
                       std::min(count, kReplyReadSize));
}

std::string SettingQuery::ReadAnswer() {
    std::string received;
    std::uint32_t slicesLeft = kAnswerWaitMs / kAnswerSliceMs;
    while (!AnswerValue(received) && received.size() < kAnswerLimit && slicesLeft > 0) {
        // A fresh buffer for every read; the system may write into it for as long as
        // the read is pending.
        auto buffer = std::make_unique<ReplyBuffer>();
        const auto size = static_cast<std::uint32_t>(
            std::min<std::size_t>(kReplyReadSize, kAnswerLimit - received.size()));
        std::uint32_t count = 0;
        const ReadStart start = StartReportedRead(*buffer, size, count);
        if (start == ReadStart::Failed) {
            break;
        }
        if (start == ReadStart::Completed) {
            // Charged like a wait, so a device that completes every read at once
            // with nothing still runs out of time.
            --slicesLeft;
        } else {
            // The reply reader's words: it is the same wait for a pending read.
            log_.AppendStatus("waiting for ReadFile");
            // Only the wait that ends the waiting is reported: a report for every
            // slice that timed out would say nothing more.
            std::uint32_t wait = platform::kWaitTimeout;
            while (wait == platform::kWaitTimeout && slicesLeft > 0) {
                --slicesLeft;
                wait = devices_.WaitForSingleObject(channel_.ReadEvent(), kAnswerSliceMs);
            }
            log_.LogApiResult("WaitForSingleObject");
            if (wait != platform::kWaitObject0) {
                log_.AppendStatus(wait == platform::kWaitTimeout
                                      ? "************ReadFile timeout*************"
                                      : "Readfile undefined error");
                // A read that completed after the wait timed out, before the cancel
                // took, delivered the printer's bytes all the same.
                const std::string late = reader_.AbandonPendingRead(std::move(buffer), size);
                if (!late.empty()) {
                    log_.AppendStatus(" Bytes Read before the cancel: " +
                                      std::to_string(late.size()));
                    received += late;
                }
                break;
            }
            const bool ok = devices_.GetOverlappedResult(channel_.ReadHandle(),
                                                         &channel_.ReadOverlapped(), &count, true);
            log_.LogApiResult("GetOverlappedResult");
            if (!ok) {
                log_.AppendStatus("Error in GetOverlappedResult");
                break;
            }
        }
        // A count beyond what was asked for is the device's error, not more data.
        count = std::min(count, size);
        log_.AppendStatus(" Bytes Read: " + std::to_string(count));
        received.append(reinterpret_cast<const char*>(buffer->data()), count);
    }
    return received;
}

}  // namespace velkaro
