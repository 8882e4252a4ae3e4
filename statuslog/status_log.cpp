#include "statuslog/status_log.h"

#include <array>

namespace velkaro {

namespace {
// FormatMessageA is told 128 bytes, so a message plus its terminating zero fits;
// the extra byte keeps the buffer terminated whatever the system does.
constexpr std::uint32_t kMessageBufferSize = 128;
}  // namespace

void StatusLog::AppendStatus(std::string_view text) { window_.ListAdd(kStatusList, text); }

void StatusLog::ScrollStatusToEnd() {
    // The count is a plain int: a log longer than 32,767 lines still selects its
    // real last line instead of wrapping into a negative index.
    const int count = window_.ListCount(kStatusList);
    window_.ListSetSelected(kStatusList, count - 1);
}

void StatusLog::LogApiResult(std::string_view name) {
    AppendStatus("");
    const std::uint32_t code = devices_.SavedErrorCode();
    const std::string text = SystemErrorText(code);
    AppendStatus(name);
    std::string result = "  Result = ";
    result += text;
    AppendStatus(result);
    ScrollStatusToEnd();
}

std::string StatusLog::SystemErrorText(std::uint32_t code) {
    std::array<char, kMessageBufferSize + 1> buffer{};
    // No arguments are ever supplied, so insert sequences must stay as they are
    // rather than be filled from arguments that do not exist.
    const std::uint32_t stored = devices_.FormatMessageA(
        platform::kFormatMessageFromSystem | platform::kFormatMessageIgnoreInserts, code, 0,
        buffer.data(), kMessageBufferSize);
    if (stored <= 2 || stored > kMessageBufferSize) {
        return {};
    }
    // The message ends in CR LF; everything before it, inner line breaks included, stays.
    return devices_.AnsiToText(std::string_view(buffer.data(), stored - 2));
}

}  // namespace velkaro
