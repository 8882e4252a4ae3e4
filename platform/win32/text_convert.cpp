#include "platform/win32/text_convert.h"

#include <climits>

namespace velkaro::win32 {

namespace {

// The conversion functions count in int; the core's texts are a few hundred bytes,
// so anything larger is cut rather than wrapped into a negative length.
int ClampedLength(std::size_t size) {
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

}  // namespace

std::wstring ToWide(std::string_view text, UINT codePage) {
    const int inLength = ClampedLength(text.size());
    if (inLength == 0) {
        return {};
    }
    const int outLength = ::MultiByteToWideChar(codePage, 0, text.data(), inLength, nullptr, 0);
    if (outLength <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(outLength), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), inLength, wide.data(), outLength);
    return wide;
}

std::string FromWide(std::wstring_view text, UINT codePage) {
    const int inLength = ClampedLength(text.size());
    if (inLength == 0) {
        return {};
    }
    const int outLength =
        ::WideCharToMultiByte(codePage, 0, text.data(), inLength, nullptr, 0, nullptr, nullptr);
    if (outLength <= 0) {
        return {};
    }
    std::string narrow(static_cast<std::size_t>(outLength), '\0');
    ::WideCharToMultiByte(codePage, 0, text.data(), inLength, narrow.data(), outLength, nullptr,
                          nullptr);
    return narrow;
}

}  // namespace velkaro::win32
