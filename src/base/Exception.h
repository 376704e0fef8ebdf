#pragma once
// The program's general exception and its silent-abort subclass. Standard
// library only, so the codec can throw it without Qt.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

// Its message is 8-bit text (ISO-8859-1), as every text of the program is.
class Exception : public std::runtime_error {
public:
    explicit Exception(std::string message);
    // printf-style; the format is always a literal of ours, never outside text.
    Exception(const char *format, ...) __attribute__((format(printf, 2, 3)));
    const char *what() const noexcept override { return m_message->c_str(); }
    const char *Message() const noexcept { return what(); }

private:
    // Taken, not copied, and shared by the copies: a codec message holds the
    // whole text it refused, hundreds of megabytes of it.
    std::shared_ptr<const std::string> m_message;
};

class EAbort : public Exception {
public:
    using Exception::Exception;
    explicit EAbort(std::string message) : Exception(std::move(message)) {}
};
