#include "plain_json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkaro::simrunner {

namespace {

using Sax = nlohmann::json::json_sax_t;

// The library hands this as the element count of every container it opens.
constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);
// Integers with more digits might not fit 64 bits; the library reads them.
constexpr std::size_t kMaxDigits = 18;

class PlainParser {
  public:
    PlainParser(std::string_view text, Sax& sax) : text_(text), sax_(sax) {}

    // The events are sent as the library's parser sends them: a key before the
    // ':' after it is looked at, a container's start before its contents.
    bool Parse() {
        SkipBlanks();
        if (!Value()) {
            return false;
        }
        while (!open_.empty()) {
            SkipBlanks();
            if (Peek() == (open_.back() == '{' ? '}' : ']')) {
                if (!Close()) {
                    return false;
                }
                continue;
            }
            // A member or an element follows the opening, or a ',' after another.
            if (!justOpened_) {
                if (Peek() != ',') {
                    return false;
                }
                ++at_;
                SkipBlanks();
            }
            justOpened_ = false;
            if (open_.back() == '{' && !Key()) {
                return false;
            }
            if (!Value()) {
                return false;
            }
        }
        SkipBlanks();
        return at_ == text_.size();
    }

  private:
    // Printable ASCII apart from the quote and the backslash.
    static bool StandsForItself(char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    }

    char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void SkipBlanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    // A key, the ':' after it and the blanks around.
    bool Key() {
        if (Peek() != '"' || !String() || !sax_.key(token_)) {
            return false;
        }
        SkipBlanks();
        if (Peek() != ':') {
            return false;
        }
        ++at_;
        SkipBlanks();
        return true;
    }

    // A whole scalar, or the start of an object or array.
    bool Value() {
        switch (Peek()) {
            case '{':
            case '[':
                return Open();
            case '"':
                return String() && sax_.string(token_);
            case 't':
                return Word("true") && sax_.boolean(true);
            case 'f':
                return Word("false") && sax_.boolean(false);
            case 'n':
                return Word("null") && sax_.null();
            default:
                return Integer();
        }
    }

    bool Open() {
        const char opener = text_[at_++];
        open_.push_back(opener);
        justOpened_ = true;
        return opener == '{' ? sax_.start_object(kUnknownSize) : sax_.start_array(kUnknownSize);
    }

    bool Close() {
        const char opener = open_.back();
        open_.pop_back();
        ++at_;
        justOpened_ = false;
        return opener == '{' ? sax_.end_object() : sax_.end_array();
    }

    bool Word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // Into token_, without the quotes.
    bool String() {
        ++at_;  // the opening quote
        token_.clear();
        while (at_ < text_.size()) {
            const std::size_t runStart = at_;
            while (at_ < text_.size() && StandsForItself(text_[at_])) {
                ++at_;
            }
            token_.append(text_, runStart, at_ - runStart);
            if (at_ >= text_.size()) {
                return false;
            }
            const auto byte = static_cast<unsigned char>(text_[at_++]);
            if (byte == '"') {
                return true;
            }
            if (byte != '\\') {
                return false;  // a control character, or text beyond ASCII
            }
            if (at_ >= text_.size()) {
                return false;
            }
            switch (text_[at_++]) {
                case '"':
                    token_ += '"';
                    break;
                case '\\':
                    token_ += '\\';
                    break;
                case '/':
                    token_ += '/';
                    break;
                case 'b':
                    token_ += '\b';
                    break;
                case 'f':
                    token_ += '\f';
                    break;
                case 'n':
                    token_ += '\n';
                    break;
                case 'r':
                    token_ += '\r';
                    break;
                case 't':
                    token_ += '\t';
                    break;
                default:
                    return false;  // \u, or no escape at all
            }
        }
        return false;
    }

    // An integer as JSON writes it; a fraction or an exponent is left to the library.
    bool Integer() {
        const bool negative = Peek() == '-';
        if (negative) {
            ++at_;
        }
        const std::size_t first = at_;
        std::uint64_t value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            value = value * 10U + static_cast<std::uint64_t>(text_[at_] - '0');
            ++at_;
        }
        const std::size_t digits = at_ - first;
        if (digits == 0 || digits > kMaxDigits || (digits > 1 && text_[first] == '0')) {
            return false;
        }
        const char next = Peek();
        if (next == '.' || next == 'e' || next == 'E') {
            return false;
        }
        if (negative) {
            return sax_.number_integer(-static_cast<std::int64_t>(value));
        }
        return sax_.number_unsigned(value);
    }

    std::string_view text_;
    Sax& sax_;
    std::size_t at_ = 0;
    std::vector<char> open_;  // '{' or '[' for every container not yet closed
    bool justOpened_ = false;
    std::string token_;
};

}  // namespace

bool ParsePlainJson(std::string_view text, nlohmann::json::json_sax_t& handler) {
    return PlainParser(text, handler).Parse();
}

}  // namespace velkaro::simrunner
