/*
 * Both constructors store the message in a shared string and pass runtime_error an empty one,
 * since what() reads m_message.
 */
#include "base/Exception.h"

#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

Exception::Exception(std::string message)
    : std::runtime_error(std::string()), m_message(std::make_shared<const std::string>(std::move(message)))
{
}

Exception::Exception(const char *format, ...) : std::runtime_error(std::string())
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measured on a copy, as a va_list used once cannot be reused; a zero or negative count leaves
    // the message empty.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        std::vector<char> buffer(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(needed));
    }
    va_end(args);
    m_message = std::make_shared<const std::string>(std::move(text));
}
