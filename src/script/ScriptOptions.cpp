/*
 * Turns the script mode's command-line words into a ScriptOptions, or into nothing with a one-line
 * reason in *pError. The kSpecs table drives both the recognition of option names and the help
 * text that ScriptOptionSpecs hands out. Each word is either positional or an option whose value
 * comes after `=` or in the next word; options are checked as they are met, and a repeated scalar
 * option overwrites the earlier one. HOST PORT and the rules that tie options together are checked
 * only once all words are read.
 */
#include "script/ScriptOptions.h"

#include "codec/Rijndael_alg_fst.h"
#include "tls/TlsCertificate.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <arpa/inet.h>
#include <netdb.h>

namespace {
// Fields are long name, short name (only quiet has one, -q), value name (null: a flag that takes
// no value) and help text. Lookup goes by name, so each long name must appear once.
constexpr ScriptOptionSpec kSpecs[] = {
    {"send", nullptr, "TEXT", "Sends the bytes of TEXT as given; no escapes are translated."},
    {"send-hex", nullptr, "HEX", "Sends the bytes of hex digit pairs (blanks between pairs allowed)."},
    {"send-file", nullptr, "PATH", "Sends a file's bytes as they are read; - is standard input."},
    {"every", nullptr, "MS", "Sends the whole list again MS milliseconds after each round."},
    {"count", nullptr, "N", "Stops --every after N rounds."},
    {"wait", nullptr, "MS", "Ends once nothing has arrived for MS ms after the last send (default 1000, but none with --until-close or --timeout; 0: right after the sends)."},
    {"until-close", nullptr, nullptr, "Ends when the server closes the connection."},
    {"timeout", nullptr, "MS", "Ends the whole run, connect included, after MS ms."},
    {"expect", nullptr, "HEX", "Ends as soon as these bytes (and those of every other --expect) have arrived; exit code 1 when they did not."},
    {"expect-text", nullptr, "TEXT", "As --expect, with the bytes of TEXT as --send takes them."},
    {"half-close", nullptr, nullptr, "Shuts the sending side (FIN) once the sends are done, for servers that answer at the end of their input."},
    {"output", nullptr, "FORMAT", "What standard output shows of the received bytes: hex (default), raw, or dump (as hexdump -Cv)."},
    {"save", nullptr, "FILE", "Writes the received bytes unchanged to FILE (- is standard output), replacing FILE once connected; with --output, standard output shows them too."},
    {"quiet", "q", nullptr, "Writes no log lines to standard error, only errors."},
    {"verbose", nullptr, nullptr, "Logs every received chunk, not one line per burst."},
    {"timestamps", nullptr, nullptr, "Starts each log line, and each line of hex or dump output, with the milliseconds since the connect began."},
    {"tls", nullptr, nullptr, "Speaks TLS from the start, checking the server's certificate as curl does; exit code 6 when the handshake or a check fails."},
    {"ca", nullptr, "FILE", "With --tls: trusts the CAs of this PEM bundle (or folder made by openssl rehash) instead of the system's; repeatable."},
    {"insecure", nullptr, nullptr, "With --tls: checks no certificate, name or date; the log warns of it on every run."},
    {"pin", nullptr, "SHA256", "With --tls: trusts exactly the certificate of this SHA-256 fingerprint, as the log prints it, whatever its chain, name and dates; repeatable."},
    {"cert", nullptr, "FILE", "With --tls: sends this client certificate (PEM; its key too, unless --key gives it)."},
    {"key", nullptr, "FILE", "With --tls: the client certificate's key (PEM, no passphrase)."},
    {"sni", nullptr, "NAME", "With --tls: sends NAME as the server name (SNI) instead of HOST; empty: none."},
    {"alpn", nullptr, "LIST", "With --tls: offers these protocols by ALPN, e.g. h2,http/1.1; the log shows the one chosen."},
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Signs are refused here because from_chars would take a leading '-', so Number never accepts "-1"
// or "+5".
bool IsDigitText(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A whole number from min to max; nothing otherwise.
std::optional<int64_t> Number(const std::string &text, int64_t min, int64_t max)
{
    int64_t value = 0;
    if (!IsDigitText(text))
        return std::nullopt;
    // Too many digits gives result_out_of_range: "99999999999999999999" is refused rather than
    // wrapped. The end check is kept alongside the digit test.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Bounds are inclusive: Number("0", 1, 65535) is nothing, Number("65535", 1, 65535) is 65535.
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}
}

// A view of the static table, valid for the whole run.
std::span<const ScriptOptionSpec> ScriptOptionSpecs() { return kSpecs; }

std::optional<std::string> DecodeHexArgument(const std::string &text, std::string *pError)
{
    // Blanks that stand between pairs go; one inside a pair is wrong.
    std::string digits;
    digits.reserve(text.size());
    // Texts over 40 characters are shown as their first 37 plus "...", so a 50-character argument
    // shows 40 characters in the message.
    const auto wrong = [&](const std::string &why) {
        const std::string shown = text.size() > 40 ? text.substr(0, 37) + "..." : text;
        *pError = "\"" + shown + "\" is not hex (" + why + ")";
        return std::nullopt;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A blank is skipped only while the digit count is even. "0a 1b" gives two bytes; in "0
        // a1b" the blank follows one digit, fails isxdigit and is reported "at byte 2", counting
        // from 1 in the text as given.
        if (IsBlank(c) && digits.size() % 2 == 0)
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return wrong("at byte " + std::to_string(i + 1));
        digits += c;
    }
    // "abc" ends with three digits and is refused. Empty or all-blank text gives zero digits and
    // passes; --expect refuses that later, --send-hex sends nothing.
    if (digits.size() % 2 != 0)
        return wrong("an odd number of digits");
    unsigned int uiLen = unsigned(digits.size());
    // The string is built from uiLen as it stands after this call.
    const std::unique_ptr<char[]> bytes(HexTextToEncryptedBuffer(digits.c_str(), uiLen));
    return std::string(bytes.get(), uiLen);
}

std::optional<ScriptOptions> ParseScriptArguments(const std::vector<std::string> &arguments, std::string *pError)
{
    ScriptOptions options;
    std::vector<std::string> positional;
    bool bSaveToOutput = false;
    bool bOptionsEnded = false;
    std::string tlsOnly;  // the first option given that only TLS takes
    const auto fail = [pError](const std::string &why) {
        *pError = why;
        return std::nullopt;
    };
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // A lone "-" is shorter than 2 and so counts as positional, as does every word after "--".
        if (bOptionsEnded || argument.size() < 2 || argument[0] != '-') {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            bOptionsEnded = true;
            continue;
        }
        // A short option takes no "=": "-q=x" looks up the name "q=x" and fails as unknown. A long
        // one splits at the first '=', so "--send=a=b" sends "a=b".
        const bool bLong = argument.starts_with("--");
        std::string name = argument.substr(bLong ? 2 : 1);
        std::optional<std::string> value;
        if (const size_t eq = name.find('='); bLong && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const ScriptOptionSpec *known = nullptr;
        for (const ScriptOptionSpec &s : kSpecs)
            if ((bLong && name == s.name) || (!bLong && s.shortName && name == s.shortName))
                known = &s;
        const std::string shown = (bLong ? "--" : "-") + name;
        if (!known)
            return fail("Option '" + shown + "' does not go with HOST PORT.");
        // The next word is taken whatever it looks like: "--send -x" sends "-x". A valued option
        // as the last word fails.
        if (known->valueName && !value) {
            if (i + 1 >= arguments.size())
                return fail("Missing value after '" + shown + "'.");
            value = arguments[++i];
        } else if (!known->valueName && value) {
            return fail("Unexpected value after '" + shown + "'.");
        }

        const auto milliseconds = [&](int64_t min) -> std::optional<int> {
            if (const std::optional<int64_t> ms = Number(*value, min, INT_MAX))
                return int(*ms);
            return std::nullopt;
        };
        const std::string option = known->name;
        // Writes *pError itself, so its callers return a bare nullopt instead of calling fail.
        const auto hex = [&]() -> std::optional<std::string> {
            std::string why;
            std::optional<std::string> bytes = DecodeHexArgument(*value, &why);
            if (!bytes)
                *pError = shown + ": " + why + ".";
            return bytes;
        };
        if (option == "send") {
            // Each send option appends to items, so the sends keep their command-line order.
            options.items.push_back({SendKind::Text, *value});
        } else if (option == "send-hex") {
            const std::optional<std::string> bytes = hex();
            if (!bytes)
                return std::nullopt;
            options.items.push_back({SendKind::Hex, *bytes});
        } else if (option == "send-file") {
            if (value->empty())
                return fail("--send-file needs a path, or - for standard input.");
            options.items.push_back({SendKind::File, *value});
        } else if (option == "every") {
            const std::optional<int> ms = milliseconds(1);
            if (!ms)
                return fail("--every takes a period from 1 to 2147483647 ms, not '" + *value + "'.");
            options.everyMs = *ms;
        } else if (option == "count") {
            // A given --every is at least 1, so an everyMs of 0 at the later check cannot have
            // come from --every.
            const std::optional<int64_t> n = Number(*value, 1, LLONG_MAX);
            if (!n)
                return fail("--count takes a number of rounds from 1 to 9223372036854775807, not '" + *value + "'.");
            options.count = *n;
        } else if (option == "wait") {
            const std::optional<int> ms = milliseconds(0);
            if (!ms)
                return fail("--wait takes milliseconds from 0 to 2147483647, not '" + *value + "'.");
            options.waitMs = *ms;
            // Kept apart from waitMs because 0 is itself a valid wait.
            options.waitGiven = true;
        } else if (option == "until-close") {
            options.untilClose = true;
        } else if (option == "timeout") {
            const std::optional<int> ms = milliseconds(1);
            if (!ms)
                return fail("--timeout takes milliseconds from 1 to 2147483647, not '" + *value + "'.");
            options.timeoutMs = *ms;
        } else if (option == "expect" || option == "expect-text") {
            // --expect-text takes the text's bytes unchanged; "--expect ' '" decodes to no bytes
            // and fails at the next check.
            const std::optional<std::string> bytes = option == "expect" ? hex() : *value;
            if (!bytes)
                return std::nullopt;
            if (bytes->empty())
                return fail(shown + " needs at least one byte.");
            options.expects.push_back(*bytes);
        } else if (option == "half-close") {
            options.halfClose = true;
        } else if (option == "verbose") {
            options.verbose = true;
        } else if (option == "output") {
            if (*value == "hex")
                options.output = OutputFormat::Hex;
            else if (*value == "raw")
                options.output = OutputFormat::Raw;
            else if (*value == "dump")
                options.output = OutputFormat::Dump;
            else
                return fail("--output is hex, raw or dump, not '" + *value + "'.");
            // Recorded so that --save - can refuse an explicit --output.
            options.outputGiven = true;
        } else if (option == "save") {
            if (value->empty())
                return fail("--save needs a file name.");
            // As `curl -o -`: standard output, the bytes as they came.
            bSaveToOutput = *value == "-";
            // An empty savePath stands for standard output; a later --save overrides an earlier
            // one, "--save - --save f" included.
            options.savePath = bSaveToOutput ? std::string() : *value;
        } else if (option == "quiet") {
            options.quiet = true;
        } else if (option == "timestamps") {
            options.timestamps = true;
        } else if (option == "tls") {
            options.tls = true;
        } else if (option == "ca" || option == "insecure" || option == "pin" || option == "cert" || option == "key" ||
                   option == "sni" || option == "alpn") {
            TlsClientOptions &tls = options.tlsOptions;
            // Only the first such option is named in the "give --tls too" message.
            if (tlsOnly.empty())
                tlsOnly = "--" + option;
            // Flags have no value, so only the valued options are checked; --sni alone may be
            // empty, meaning no server name.
            if (value && value->empty() && option != "sni")
                return fail("--" + option + " needs a value.");
            TlsSha256 digest;
            std::string wire;
            if (option == "ca") {
                tls.caPaths.push_back(*value);
            } else if (option == "insecure") {
                tls.bInsecure = true;
            } else if (option == "pin") {
                // The parsed digest and the ALPN wire form only check the text and are then
                // dropped; the options keep the text as given.
                if (!ParseSha256Fingerprint(*value, digest))
                    return fail("--pin takes a SHA-256 fingerprint (64 hex digits, with or without colons), not '" +
                                *value + "'.");
                tls.pins.push_back(*value);
            } else if (option == "cert") {
                tls.sCertFile = *value;
            } else if (option == "key") {
                tls.sKeyFile = *value;
            } else if (option == "sni") {
                tls.sni = *value;
            } else if (option == "alpn") {
                if (!AlpnWireForm(*value, wire))
                    return fail("--alpn takes protocol names separated by commas (h2,http/1.1), not '" + *value + "'.");
                tls.sAlpn = *value;
            }
        }
    }

    // Exactly two positional words are needed: HOST and PORT.
    if (positional.empty())
        return fail("Missing HOST and PORT.");
    if (positional.size() == 1)
        return fail("Missing PORT after HOST '" + positional[0] + "'.");
    if (positional.size() > 2)
        return fail("Unexpected argument '" + positional[2] + "' after HOST PORT.");
    options.host = positional[0];
    // A host with an embedded zero byte gets the same message as an empty one.
    if (options.host.empty() || options.host.find('\0') != std::string::npos)
        return fail("HOST is empty.");
    // The service lookup runs only when the text is not a number from 1 to 65535, so "70000" or
    // "0" is looked up as a name and then refused; "http" yields its port, converted from network
    // byte order.
    std::optional<int64_t> port = Number(positional[1], 1, 65535);
    // Or a service's name, as /etc/services gives it (http, smtp).
    if (const servent *service = port || positional[1].empty() ? nullptr : ::getservbyname(positional[1].c_str(), "tcp"))
        port = ntohs(uint16_t(service->s_port));
    if (!port)
        return fail("PORT is a number from 1 to 65535 or a service's name, not '" + positional[1] + "'.");
    options.port = int32_t(*port);
    if (options.count > 0 && options.everyMs == 0)
        return fail("--count repeats the rounds of --every; give --every too.");
    if (bSaveToOutput && options.outputGiven)
        return fail("--save - writes the raw bytes to standard output; --output does not go with it.");
    // --save - sends the bytes unchanged to standard output, so the output format is forced to
    // Raw.
    if (bSaveToOutput)
        options.output = OutputFormat::Raw;
    if (options.quiet && options.verbose)
        return fail("--quiet and --verbose do not go together.");
    if (!tlsOnly.empty() && !options.tls)
        return fail(tlsOnly + " is for TLS; give --tls too.");
    // Either would silently undo the other.
    if (options.tlsOptions.bInsecure && !options.tlsOptions.pins.empty())
        return fail("--insecure and --pin do not go together.");
    // --cert alone is accepted, the key then coming from the same file; --key alone is not.
    if (!options.tlsOptions.sKeyFile.empty() && options.tlsOptions.sCertFile.empty())
        return fail("--key is the key of --cert; give --cert too.");
    return options;
}
