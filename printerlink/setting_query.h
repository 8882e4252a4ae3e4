// Asks the printer being served for the value of its PnP option: the
// get-variable command, framed and written like the set command, then the answer
// read back on the channel's overlapped read. A printer answers with the value in
// double quotes ("zpl"), in one piece or in several, or not at all. What comes
// back is the device's word: it is bounded in size, and shown only as printable
// ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/device_services.h"
#include "printerlink/command_writer.h"
#include "printerlink/printer_channel.h"
#include "printerlink/reply_reader.h"
#include "statuslog/status_log.h"

namespace velkaro {

inline constexpr std::string_view kPnpOptionName = "device.pnp_option";
inline constexpr std::string_view kPnpOptionWanted = "zpl";
// The answer may take this long in all. The seam has no clock, so the time is
// counted in waits of one slice each, every wait charged in full however early it
// ends: the total can never be longer, and an answer may come in up to twenty
// pieces.
inline constexpr std::uint32_t kAnswerWaitMs = 2000;
inline constexpr std::uint32_t kAnswerSliceMs = 100;
// The two answers are short words; nothing longer is read.
inline constexpr std::size_t kAnswerLimit = 128;
// Before the question, what the printer sent earlier is read and set aside, and
// shown as not taken for the answer: a late reply to the set command, say. Each
// read gets a short wait, since a USB stack may return a read of waiting bytes
// pending first; only when a read on the printer was given up before its reply
// came does the first one get the reply reader's pause, for that reply to
// arrive. A printer that has sent kEarlierOutputLimit bytes this way keeps
// sending and is not asked: its answer could not be told from the rest.
inline constexpr std::uint32_t kEarlierOutputSliceMs = 50;
inline constexpr std::uint32_t kEarlierOutputWaitMs = kReplyPauseMs;
inline constexpr std::size_t kEarlierOutputLimit = 16384;

// The get-variable command for the PnP option, `! U1 getvar "device.pnp_option"`.
std::string BuildPnpOptionQuery();
// What goes to the printer: the question twice, on two lines of one command
// frame. A printer answers in order, so the answer to the first is followed by
// the answer to the second, and whatever it sent earlier comes before both.
std::string BuildPnpOptionQuestion();

// The value between the first two double quotes of what the printer sent, once
// both have come.
std::optional<std::string_view> QuotedValue(std::string_view received);
// The printer's answer to the question sent twice: the first value in double
// quotes that is followed at once by the same value in double quotes, with
// nothing but blanks, carriage returns or line feeds between them. A value the
// printer sent before its answers is never the first of such a pair unless it
// is followed by the same value; a lone value is no answer.
std::optional<std::string_view> AnswerValue(std::string_view received);

// Device bytes as printable ASCII: every byte outside 0x20 to 0x7E, and the double
// quote and "<", written <XX> in upper-case hexadecimal, so a value can neither
// break a line nor pass for another.
std::string ShownSafely(std::string_view bytes);

struct SettingAnswer {
    enum class Kind {
        NotAsked,  // the question did not reach the printer whole
        NoAnswer,  // asked, but no complete value came back
        // not asked: before the question, the printer kept sending
        KeptSending,
        Value,
    };
    Kind kind = Kind::NotAsked;
    // For Value: the bytes between the quotes, as the printer sent them.
    std::string value;

    bool Holds(std::string_view wanted) const { return kind == Kind::Value && value == wanted; }
};

class SettingQuery {
  public:
    SettingQuery(platform::DeviceServices& devices, StatusLog& log, PrinterChannel& channel,
                 CommandWriter& writer, ReplyReader& reader)
        : devices_(devices), log_(log), channel_(channel), writer_(writer), reader_(reader) {}

    // Sends the question and reads the answer, with status lines for each step and
    // a last line that shows the value or says that none came.
    SettingAnswer AskPnpOption();

  private:
    // Reads what the printer sent before the question and shows it in the status
    // log as not taken for the answer. Returns false when the printer kept
    // sending until kEarlierOutputLimit.
    bool SetAsideEarlierOutput();
    // Starts a read of `size` bytes into `buffer` on the channel and reports it.
    enum class ReadStart { Completed, Pending, Failed };
    ReadStart StartReportedRead(ReplyBuffer& buffer, std::uint32_t size, std::uint32_t& count);
    // One read of the look before the question, with the wait it gets; its
    // calls are reported. Returns the bytes read, or nothing when none came.
    std::string LookOnce(std::uint32_t waitMs);
    // What the printer sent until the value was complete, the limit was reached,
    // the time was up or a read failed.
    std::string ReadAnswer();

    platform::DeviceServices& devices_;
    StatusLog& log_;
    PrinterChannel& channel_;
    CommandWriter& writer_;
    ReplyReader& reader_;
};

}  // namespace velkaro
