// How transcripts write values: hexadecimal numbers and bytes, and text between
// bars with its control characters made visible. Shared by every engine's
// transcript, so that equal runs give equal lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro::simrunner {

std::string HexByte(std::uint8_t byte);
// "0x1F"; "0x0" for zero.
std::string Hex(std::uint64_t value);
// Between bars, control characters (0x00-0x1F, 0x7F) as <XX>.
std::string Quoted(std::string_view text);
// The same, appended to a line being built.
void AppendQuoted(std::string& line, std::string_view text);
// Between bars, every byte outside printable ASCII as <XX>.
std::string QuotedBytes(const std::vector<std::uint8_t>& bytes);
// "0A 21 ..."; "(none)" for no byte.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);
// The number in decimal, appended to a line being built.
void AppendNumber(std::string& line, std::uint64_t number);

// Whole lines, handed to the stream in large pieces: a large world's transcript
// has hundreds of thousands of lines, and the stream's own work for each would
// outweigh building them.
class LineBatch {
  public:
    explicit LineBatch(std::ostream& out) : out_(out) {}
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;
    ~LineBatch() { Flush(); }

    // The line being built; EndLine() ends it.
    std::string& Line() { return pending_; }
    void EndLine();
    void Flush();

  private:
    static constexpr std::size_t kPiece = std::size_t{64} << 10U;
    std::ostream& out_;
    std::string pending_;
};

}  // namespace velkaro::simrunner
