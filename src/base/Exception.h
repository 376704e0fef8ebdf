#pragma once
// The program's general exception and its silent-abort subclass. Standard
// library only, so the codec can throw it without Qt.
#include <stdexcept>
#include <string>

// Its message is 8-bit text (ISO-8859-1), as every text of the program is.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string &message) : std::runtime_error(message) {}
    // printf-style; the format is always a literal of ours, never outside text.
    Exception(const char *format, ...) __attribute__((format(printf, 2, 3)));
    const char *Message() const noexcept { return what(); }
};

class EAbort : public Exception {
public:
    using Exception::Exception;
    explicit EAbort(const std::string &message) : Exception(message) {}
};
