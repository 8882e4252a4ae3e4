#include "world/printer_model.h"

#include <algorithm>
#include <cctype>

namespace velkaro::worlds {

namespace {

// Far longer than any command of the printer language; what goes beyond it is no
// command, and holding it would let one endless line fill the memory.
constexpr std::size_t kLongestCommand = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool SameWord(std::string_view word, std::string_view expected) {
    return std::equal(word.begin(), word.end(), expected.begin(), expected.end(),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

// A command line's words: runs of non-blank characters, or what stands between two
// double quotes. Nothing when a quote is left open.
std::optional<std::vector<std::string_view>> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        if (IsBlank(line[at])) {
            ++at;
            continue;
        }
        if (line[at] == '"') {
            const std::size_t close = line.find('"', at + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            words.push_back(line.substr(at + 1, close - at - 1));
            at = close + 1;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && !IsBlank(line[end]) && line[end] != '"') {
            ++end;
        }
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

}  // namespace

PrinterModel::PrinterModel(const PrinterSetup& setup) : setup_(setup), settings_(setup.settings) {}

std::optional<std::uint32_t> PrinterModel::Open() {
    // Unplugged after discovery listed it, or away in a restart: the path leads
    // nowhere.
    if (setup_.unplugged == Unplug::BeforeOpen || away_) {
        return kErrorFileNotFound;
    }
    return OpenRefusal(opens_++);
}

std::optional<std::uint32_t> PrinterModel::OpenRefusal(std::uint32_t number) const {
    if (setup_.failingOpens.count(number) > 0) {
        return setup_.openError;
    }
    return std::nullopt;
}

void PrinterModel::Connect() {
    removed_ = false;
    wroteOnConnection_ = false;
    replyDueAt_.reset();
    out_.reset();
    hangUpAt_.reset();
    hungUp_ = false;
    commandLine_.clear();
    lineTooLong_ = false;
    answers_.clear();
    answerOffset_ = 0;
    if (!connectedBefore_ && !setup_.waitingOutput.empty()) {
        answers_.push_back(Answer{ReplySetup{setup_.waitingOutput}, 0, 0});
    }
    connectedBefore_ = true;
}

PrinterModel::WriteResult PrinterModel::Write(std::span<const std::uint8_t> bytes,
                                              std::uint64_t now) {
    const std::uint32_t number = writes_++;
    if (unplugged_ || removed_) {
        return {kErrorDeviceNotConnected, 0};
    }
    if (const auto error = WriteRefusal(number)) {
        return {error, 0};
    }
    if (WriteHangs(number)) {
        return {std::nullopt, 0, true};
    }
    auto taken = static_cast<std::uint32_t>(bytes.size());
    if (const auto it = setup_.shortWrites.find(number); it != setup_.shortWrites.end()) {
        taken = std::min(taken, it->second);
    }
    if (setup_.unplugged == Unplug::AfterWrite) {
        unplugged_ = true;
    }
    if (taken > 0 && !wroteOnConnection_) {
        wroteOnConnection_ = true;
        if (const ReplySetup* head = ScriptHead()) {
            TimeScript(DueAfter(*head, now), now);
        }
        if (setup_.hangUpReadMs) {
            hangUpAt_ = now + *setup_.hangUpReadMs;
            hangUpSince_ = now;
        }
    }
    Hear(bytes.first(taken), now);
    return {std::nullopt, taken};
}

std::optional<std::uint32_t> PrinterModel::WriteRefusal(std::uint32_t number) const {
    if (setup_.failingWrites.count(number) > 0) {
        return setup_.writeError;
    }
    return std::nullopt;
}

bool PrinterModel::WriteHangs(std::uint32_t number) const {
    return setup_.hangingWrites.count(number) > 0;
}

PrinterModel::ReadStart PrinterModel::Read(ReadId id, std::uint32_t size, std::uint64_t now) {
    using Kind = ReadStart::Kind;
    const std::uint32_t number = reads_++;
    if (unplugged_ || removed_) {
        return {Kind::Refused, kErrorDeviceNotConnected, {}};
    }
    if (const auto it = setup_.failingReads.find(number); it != setup_.failingReads.end()) {
        return {Kind::Refused, it->second, {}};
    }
    if (hungUp_) {
        return {Kind::Fails, kErrorPipeNotConnected, {}};
    }
    // A reply that ends the read with an error never completes it at once: the read
    // starts, then fails when the reply is due.
    if (size == 0 || (ReplyReady(now) && !NextReply()->error)) {
        return {Kind::Completes, std::nullopt,
                size == 0 ? std::vector<std::uint8_t>{} : Take(size, now)};
    }
    waiting_.push_back(WaitingRead{id, size});
    return {Kind::Waits, std::nullopt, {}};
}

void PrinterModel::Cancel(ReadId id) {
    std::erase_if(waiting_, [id](const WaitingRead& read) { return read.id == id; });
}

bool PrinterModel::CancelReaches(ReadId id, std::uint64_t now) {
    if (!setup_.lateCancelMs && !setup_.cancelNeverEnds) {
        Cancel(id);
        return true;
    }
    const auto read = std::find_if(waiting_.begin(), waiting_.end(),
                                   [id](const WaitingRead& waiting) { return waiting.id == id; });
    // A second cancel does not hasten the first.
    if (read != waiting_.end() && !read->cancelled) {
        read->cancelled = true;
        read->cancelledAt = now;
        if (!setup_.cancelNeverEnds) {
            read->cancelEndsAt = now + *setup_.lateCancelMs;
        }
    }
    return false;
}

void PrinterModel::WaitTimedOut(std::uint64_t now) {
    const ReplySetup* head = ScriptHead();
    if (head != nullptr && head->atWaitTimeout && replyOffset_ == 0 && wroteOnConnection_ &&
        !waiting_.empty()) {
        TimeScript(now, now);
    }
}

std::optional<PrinterModel::Due> PrinterModel::Next() const {
    std::optional<Due> next;
    // What went out waits for a read; it falls due again only to fail one, with
    // its error. Nothing goes out of a read side that hung up.
    if (const auto due = ReplyDueAt(); due && !hungUp_ && (!out_ || !waiting_.empty())) {
        next = Due{*due, Due::What::Reply, ReplySince()};
    }
    if (hangUpAt_ && (!next || *hangUpAt_ < next->at)) {
        next = Due{*hangUpAt_, Due::What::HangUp, hangUpSince_};
    }
    if (const WaitingRead* read = NextCancelEnd();
        read != nullptr && (!next || *read->cancelEndsAt < next->at)) {
        next = Due{*read->cancelEndsAt, Due::What::CancelEnds, read->cancelledAt};
    }
    if (leavesAt_ && (!next || *leavesAt_ < next->at)) {
        next = Due{*leavesAt_, Due::What::Leaves, restarts_.back().commandAt};
    }
    if (comesBackAt_ && (!next || *comesBackAt_ < next->at)) {
        next = Due{*comesBackAt_, Due::What::ComesBack, *restarts_.back().leftAt};
    }
    return next;
}

PrinterModel::Happened PrinterModel::Fire(std::uint64_t now) {
    using How = EndedRead::How;
    const auto next = Next();
    if (!next) {
        return {};
    }
    Happened happened;
    std::vector<EndedRead>& ended = happened.ended;
    if (next->what == Due::What::Leaves) {
        ended = Leave(now);
        return happened;
    }
    if (next->what == Due::What::ComesBack) {
        comesBackAt_.reset();
        away_ = false;
        restarts_.back().backAt = now;
        if (!setup_.restart->keepsSettings) {
            settings_ = setup_.settings;
        }
        return happened;
    }
    if (next->what == Due::What::Reply && waiting_.empty()) {
        out_ = Head();
        const auto rest = NextReplyRest();
        happened.sent.assign(rest.begin(), rest.end());
        return happened;
    }
    if (next->what == Due::What::Reply) {
        const WaitingRead read = waiting_.front();
        waiting_.erase(waiting_.begin());
        const std::optional<std::uint32_t> error = NextReply()->error;
        std::vector<std::uint8_t> bytes = Take(error ? 0 : read.size, now);
        ended.push_back(
            EndedRead{read.id, error ? How::Error : How::Data, error, std::move(bytes)});
        return happened;
    }
    if (next->what == Due::What::CancelEnds) {
        const auto read = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& waiting) {
            return waiting.cancelEndsAt == next->at;
        });
        ended.push_back(EndedRead{read->id, How::Cancelled, std::nullopt, {}});
        waiting_.erase(read);
        return happened;
    }
    // Like a pipe server disconnecting: what waits ends with an error, and the
    // connection reads nothing more.
    hangUpAt_.reset();
    hungUp_ = true;
    for (const WaitingRead& read : waiting_) {
        ended.push_back(EndedRead{read.id, How::HungUp, kErrorPipeNotConnected, {}});
    }
    waiting_.clear();
    return happened;
}

std::vector<std::uint8_t> PrinterModel::DueWithTheFirstWrite() const {
    const ReplySetup* head = ScriptHead();
    if (wroteOnConnection_ || head == nullptr || Head() != Source::Script || head->delayMs != 0 ||
        head->atWaitTimeout || head->error) {
        return {};
    }
    const auto rest = NextReplyRest();
    return {rest.begin(), rest.end()};
}

std::vector<PrinterModel::EndedRead> PrinterModel::Leave(std::uint64_t now) {
    leavesAt_.reset();
    away_ = true;
    removed_ = true;
    restarts_.back().leftAt = now;
    if (const auto awayMs = setup_.restart->awayMs) {
        comesBackAt_ = now + *awayMs;
    }
    // What the connection had under way is lost with it.
    replyDueAt_.reset();
    out_.reset();
    hangUpAt_.reset();
    commandLine_.clear();
    answers_.clear();
    answerOffset_ = 0;
    std::vector<EndedRead> ended;
    for (const WaitingRead& read : waiting_) {
        ended.push_back(EndedRead{read.id, EndedRead::How::Removed, kErrorDeviceNotConnected, {}});
    }
    waiting_.clear();
    return ended;
}

const ReplySetup* PrinterModel::ScriptHead() const {
    return nextReply_ < setup_.replies.size() ? &setup_.replies[nextReply_] : nullptr;
}

// What a read began stays first; otherwise what is due first goes first, the
// scripted reply on a tie. An answer always has its time; a scripted reply whose
// timing has not started waits behind any answer.
std::optional<PrinterModel::Source> PrinterModel::Head() const {
    const bool script = ScriptHead() != nullptr;
    const bool answer = !answers_.empty();
    if (out_) {
        return out_;
    }
    if (script && replyOffset_ > 0) {
        return Source::Script;
    }
    if (answer &&
        (answerOffset_ > 0 || !script || !replyDueAt_ || *answers_.front().dueAt < *replyDueAt_)) {
        return Source::Answer;
    }
    if (script) {
        return Source::Script;
    }
    return std::nullopt;
}

const ReplySetup* PrinterModel::NextReply() const {
    const auto head = Head();
    if (!head) {
        return nullptr;
    }
    return *head == Source::Script ? ScriptHead() : &answers_.front().piece;
}

std::span<const std::uint8_t> PrinterModel::NextReplyRest() const {
    const auto head = Head();
    if (!head) {
        return {};
    }
    return std::span<const std::uint8_t>(NextReply()->bytes)
        .subspan(*head == Source::Script ? replyOffset_ : answerOffset_);
}

std::optional<std::uint64_t> PrinterModel::ReplyDueAt() const {
    const auto head = Head();
    if (!head) {
        return std::nullopt;
    }
    return *head == Source::Script ? replyDueAt_ : answers_.front().dueAt;
}

std::uint64_t PrinterModel::ReplySince() const {
    return Head() == Source::Script ? replySince_ : answers_.front().since;
}

void PrinterModel::TimeScript(std::optional<std::uint64_t> dueAt, std::uint64_t now) {
    replyDueAt_ = dueAt;
    replySince_ = now;
}

const PrinterModel::WaitingRead* PrinterModel::NextCancelEnd() const {
    const WaitingRead* first = nullptr;
    for (const WaitingRead& read : waiting_) {
        if (read.cancelEndsAt && (first == nullptr || *read.cancelEndsAt < *first->cancelEndsAt)) {
            first = &read;
        }
    }
    return first;
}

bool PrinterModel::ReplyReady(std::uint64_t now) const {
    const auto due = ReplyDueAt();
    return due && *due <= now;
}

// A reply due at a wait's time-out has no time of its own until that moment.
std::optional<std::uint64_t> PrinterModel::DueAfter(const ReplySetup& reply,
                                                    std::uint64_t now) const {
    if (reply.atWaitTimeout) {
        return std::nullopt;
    }
    return now + reply.delayMs;
}

// Up to `max` bytes of the next reply. A reply counts as delivered once a read has
// taken its last byte; the one after it is due its delay after that moment.
std::vector<std::uint8_t> PrinterModel::Take(std::uint32_t max, std::uint64_t now) {
    const auto head = Head();
    if (!head) {
        return {};
    }
    const ReplySetup& reply = *NextReply();
    const auto rest = NextReplyRest();
    const std::size_t count = std::min<std::size_t>(max, rest.size());
    std::vector<std::uint8_t> bytes(rest.begin(),
                                    rest.begin() + static_cast<std::ptrdiff_t>(count));
    std::size_t& offset = *head == Source::Script ? replyOffset_ : answerOffset_;
    offset += count;
    if (offset < reply.bytes.size()) {
        return bytes;
    }
    offset = 0;
    out_.reset();
    if (*head == Source::Script) {
        // An endless reply stays at the head and comes again.
        if (!reply.endless) {
            ++nextReply_;
        }
        const ReplySetup* next = ScriptHead();
        TimeScript(next ? DueAfter(*next, now) : std::nullopt, now);
    } else {
        answers_.pop_front();
        if (!answers_.empty() && !answers_.front().dueAt) {
            answers_.front().dueAt = now + answers_.front().piece.delayMs;
            answers_.front().since = now;
        }
    }
    return bytes;
}

// The bytes that reached the write side, split into command lines. A line that
// grows beyond any command is dropped whole.
void PrinterModel::Hear(std::span<const std::uint8_t> bytes, std::uint64_t now) {
    for (const std::uint8_t byte : bytes) {
        if (byte == '\n' || byte == '\r') {
            if (!lineTooLong_) {
                Obey(commandLine_, now);
            }
            commandLine_.clear();
            lineTooLong_ = false;
            continue;
        }
        if (commandLine_.size() == kLongestCommand) {
            lineTooLong_ = true;
            continue;
        }
        commandLine_.push_back(static_cast<char>(byte));
    }
}

// `! U1 setvar "NAME" "VALUE"`, `! U1 getvar "NAME"` and `! U1 do "device.reset"
// ""`; anything else is not for this model and changes nothing.
void PrinterModel::Obey(std::string_view line, std::uint64_t now) {
    const auto words = Words(line);
    if (!words || words->size() < 4 || (*words)[0] != "!" || !SameWord((*words)[1], "U1")) {
        return;
    }
    const std::string_view command = (*words)[2];
    const std::string name((*words)[3]);
    if (SameWord(command, "do") && words->size() == 5 && SameWord(name, "device.reset")) {
        // A printer already on its way out takes no second restart.
        if (setup_.restart && !leavesAt_ && !away_) {
            leavesAt_ = now + setup_.restart->leaveMs;
            restarts_.push_back(Restart{now, std::nullopt, std::nullopt});
        }
        return;
    }
    if (SameWord(command, "setvar") && words->size() == 5) {
        const auto it = settings_.find(name);
        if (!setup_.ignoresSetvar && it != settings_.end()) {
            it->second = std::string((*words)[4]);
        }
        return;
    }
    if (!SameWord(command, "getvar") || words->size() != 4 || !setup_.answersGetvar) {
        return;
    }
    const auto it = settings_.find(name);
    const std::string answer = "\"" + (it != settings_.end() ? it->second : "?") + "\"";
    std::vector<std::uint8_t> bytes(answer.begin(), answer.end());
    const auto& split = setup_.answerSplit;
    if (split && split->bytes < bytes.size()) {
        std::vector<std::uint8_t> rest(bytes.begin() + split->bytes, bytes.end());
        bytes.resize(split->bytes);
        answers_.push_back(Answer{ReplySetup{std::move(bytes)}, now + setup_.answerDelayMs, now});
        answers_.push_back(Answer{ReplySetup{std::move(rest), split->gapMs}, std::nullopt});
        return;
    }
    answers_.push_back(Answer{ReplySetup{std::move(bytes)}, now + setup_.answerDelayMs, now});
}

}  // namespace velkaro::worlds
