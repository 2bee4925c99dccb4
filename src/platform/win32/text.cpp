// Text between the 8-bit forms (a code page, UTF-8) and the system's wide
// characters. Every call passes no flags: Windows refuses any with UTF-8.
#include "platform/win32/win32_shared.hpp"

namespace vorendix::platform::detail {

std::wstring Widen(std::string_view text, UINT code_page) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = SYS(MultiByteToWideChar)(code_page, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    SYS(MultiByteToWideChar)(code_page, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string Narrow(std::wstring_view wide, UINT code_page) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length = SYS(WideCharToMultiByte)(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    SYS(WideCharToMultiByte)(code_page, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

}  // namespace vorendix::platform::detail
