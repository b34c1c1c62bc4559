/*
 * Turns the program's arguments into a Parameters record. _get_params walks argv once and splits
 * off an optional "=argument". It matches each option word against g_rgOptions through
 * sMatchOption and takes a separate argument from the next word when the row asks for one. It then
 * hands the row to sApplyCommand or sApplyParameter, which switch on the option's letter and fill
 * params. The number parsers share digitValue and parseWhole. A bad argument is reported through
 * display when it is met and the parse goes on, so one run reports every refused word.
 */
#include "CommandLine.h"

#include <cstring>
#include <string>
#include <vector>

#include "Log.h"
#include "aSerialBaud.h"

namespace {

// Values of SOption::id. The table also uses -1 as its end marker.
enum { OPTION_HELP = 0, OPTION_COMMAND = 1, OPTION_PARAMETER = 2 };

// Stops at the first character that is not '-', which includes the terminator. For example,
// "--help" gives 2 and "" gives 0.
size_t leadingHyphens(const char* text) {
    size_t count = 0;
    while (text[count] == '-') ++count;
    return count;
}

// An exact match wins; otherwise the word must be a proper prefix of exactly one
// row with as many leading hyphens.
const SOption* sMatchOption(const std::string& word) {
    // A word is compared only with rows that have the same number of hyphens. So "--he" can reach
    // "--help" but never "-h".
    const size_t hyphens = leadingHyphens(word.c_str());
    const char* wanted = word.c_str() + hyphens;
    const size_t wantedLength = word.size() - hyphens;
    const SOption* prefixRow = nullptr;
    int prefixRows = 0;
    for (const SOption* row = g_rgOptions; row->id != -1; ++row) {
        if (leadingHyphens(row->text) != hyphens) continue;
        const char* name = row->text + hyphens;
        // The comparison is case-sensitive, so "-h" and "-H" are separate rows.
        if (strcmp(name, wanted) == 0) return row;
        // A lone "-" has an empty name, which is a prefix of every one-hyphen row. It matches
        // nothing because it fits many rows. "-O" matches "-OVERRIDE" as its only prefix row.
        // "-b2000" is longer than "b", so it matches nothing.
        if (wantedLength < strlen(name) && strncmp(name, wanted, wantedLength) == 0) {
            prefixRow = row;
            ++prefixRows;
        }
    }
    return prefixRows == 1 ? prefixRow : nullptr;
}

// 16 marks a non-digit, because no supported base reaches it. For example, 'a' gives 10, which
// counts as a digit in base 16 but not in base 10.
uint32_t digitValue(char c, unsigned base, bool* isDigit) {
    uint32_t value = 16;
    if (c >= '0' && c <= '9')
        value = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
        value = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        value = static_cast<uint32_t>(c - 'A' + 10);
    *isDigit = value < base;
    return value;
}

// False for the empty text, a non-digit, or a value that does not fit 32 bits.
bool parseWhole(const char* text, unsigned base, uint32_t& result) {
    // The total is kept in 64 bits. It is at most UINT32_MAX before each step, so value * 16 + 15
    // cannot wrap before the check below.
    uint64_t value = 0;
    // On every failure `result` stays 0, because it is only assigned after the whole text has been
    // read.
    result = 0;
    if (*text == '\0') return false;
    for (const char* p = text; *p; ++p) {
        bool isDigit = false;
        const uint32_t digit = digitValue(*p, base, &isDigit);
        if (!isDigit) return false;
        value = value * base + digit;
        // For example, "FFFFFFFF" in base 16 passes, but "100000000" goes past 0xFFFFFFFF and
        // fails. Signs, spaces and a "0x" prefix are not digits.
        if (value > UINT32_MAX) return false;
    }
    result = static_cast<uint32_t>(value);
    return true;
}

// The rates the usage text lists; any other would program the serial line with a speed
// it does not have (0 hangs the line up).

bool hasHexPrefix(const char* text) {
    // text[1] is read only when text[0] is '0', so for "0" it reads the terminator, which stays
    // inside the string.
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool startsWith(const std::string& text, const char* prefix) {
    // This is a prefix test on the first strlen(prefix) characters, so the argument may go on past
    // the prefix.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool sParseSerial(UpdaterDisplayInterface& display, const std::string& argument, bool router, uint32_t& field) {
    const char* digits = argument.c_str();
    if (hasHexPrefix(digits)) {
        digits += 2;
        Log::log(DEBUG_Updater,
                 router ? "Discarding '0x' router serial number prefix\n" : "Discarding '0x' serial number prefix\n");
    }
    // _get_hex_arg returns 0 for empty, non-hex or overflowing text, and 0 is refused here. So
    // "0", "0x" and "12G" all fail.
    field = _get_hex_arg(digits);
    if (field != 0) return true;
    // The message shows the digits after any "0x" that was dropped.
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    router ? "Invalid router serial number obtained from argument [%s]"
                           : "Invalid serial number obtained from argument [%s]",
                    digits);
    return false;
}

// A build other than the one asked for must never be flashed, so a -b that is not a
// whole decimal number fails the parse instead of meaning "the latest build".
bool sParseBuild(UpdaterDisplayInterface& display, const std::string& argument, Parameters& params) {
    uint32_t build = 0;
    const bool valid = parseWhole(argument.c_str(), 10, build);
    // A failed parse leaves build at 0, so buildText becomes "0". Leading zeros are dropped, so
    // "007" is stored as "7".
    params.buildText = std::to_string(build);
    if (valid) return true;
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Invalid build number obtained from argument [%s]",
                    argument.c_str());
    return false;
}

bool sParseBaud(UpdaterDisplayInterface& display, const std::string& argument, Parameters& params) {
    uint32_t baud = 0;
    const bool number = parseWhole(argument.c_str(), 10, baud);
    params.portBaud = baud;
    // The rate must be a whole decimal number that aSerial_BaudIndex gives a non-negative index
    // for.
    if (number && aSerial_BaudIndex(baud) >= 0) return true;
    // Any refused rate leaves portBaud at 0.
    params.portBaud = 0;
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Invalid baud rate obtained from argument [%s]",
                    argument.c_str());
    return false;
}

bool sParseTransport(UpdaterDisplayInterface& display, const std::string& argument, Parameters& params) {
    // This is set before the check, so a refused transport still counts as given.
    params.transportGiven = true;
    // The test is case-sensitive and looks at the prefix only: "TCPIP" and "TCP" both give TCPIP,
    // while "usb" is refused.
    if (startsWith(argument, "USB")) {
        params.transport = USB;
    } else if (startsWith(argument, "TCP")) {
        params.transport = TCPIP;
    } else if (startsWith(argument, "RECOVER")) {
        params.transport = RECOVER;
    } else {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                        argument.c_str());
        // On failure transport is left at 0.
        params.transport = 0;
        return false;
    }
    return true;
}

// Base 16 after "0x", else base 10, as far as digits go; the value wraps modulo 2^32.
void sParseDebugMask(UpdaterDisplayInterface& display, const std::string& argument, Parameters& params) {
    // This is set as soon as -X is seen, whether or not its argument parses.
    params.extendedUsage = true;
    const char* p = argument.c_str();
    unsigned base = 10;
    if (hasHexPrefix(p)) {
        base = 16;
        p += 2;
    }
    uint32_t value = 0;
    // Parsing stops at the first character that is not a digit of the chosen base. For example,
    // "0x1F" gives 31.
    for (bool isDigit = true; *p; ++p) {
        const uint32_t digit = digitValue(*p, base, &isDigit);
        if (!isDigit) break;
        // The multiplication is unsigned, so going past 32 bits wraps instead of failing.
        value = value * base + digit;
    }
    // The mask is stored even when characters are left over. For example, "12z" stores 12 and
    // reports "z".
    params.debugMask = value;
    if (*p) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X", p);
        // A leftover character is reported, but the mask is not activated and the parse does not
        // fail, because this function has no result.
        return;
    }
    // At once, so diagnostics of options further right already obey it.
    Log::ActivatePackage(value);
}

// What -b and -f name decides which firmware is written, so losing their argument must not
// quietly mean "the latest build" or "the store's build": the word that lost it is refused.
// Other options that lose theirs are passed over, as scripts may rely on.
const char* sNeededArgument(char letter) {
    // Only -b and -f give a non-null text. Callers use that as the test for "losing this argument
    // fails the parse".
    if (letter == 'b') return "a build number";
    if (letter == 'f') return "a firmware file";
    return nullptr;
}

// `-b2000` or `-f/path`: a single-hyphen word that begins with the letter of -b or -f and
// goes on without "=".
const char* sJoinedArgument(const std::string& optionWord) {
    // The word needs at least one character after its letter. A plain "-b" is handled as a missing
    // argument instead, and double-hyphen words are never joined.
    if (optionWord.size() <= 2 || optionWord[0] != '-' || optionWord[1] == '-') return nullptr;
    return sNeededArgument(optionWord[1]);
}

// `letter` must be 'b' or 'f', or %s gets a null pointer.
void sReportMissingArgument(UpdaterDisplayInterface& display, char letter) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "-%c must be followed by %s", letter,
                    sNeededArgument(letter));
}

// word[1] is the option letter. sJoinedArgument gives the same result for the whole word as for
// the part before "=".
void sReportJoinedArgument(UpdaterDisplayInterface& display, const std::string& word) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Invalid option [%s]: -%c takes %s as the next word or after \"=\"", word.c_str(), word[1],
                    sJoinedArgument(word));
}

bool sApplyCommand(UpdaterDisplayInterface& display, const SOption& row, Parameters& params) {
    // The letter after the hyphen picks the command. "-OVERRIDE" is told apart by its 'O'.
    switch (row.text[1]) {
    case 'B':
        params.commands.Set(COMMAND_BUILDS);
        break;
    case 'L':
        params.commands.Set(COMMAND_LOCAL_BUILDS);
        break;
    case 'D':
        params.commands.Set(COMMAND_DISCOVER);
        break;
    case 'G':
        params.commands.Set(COMMAND_GET);
        break;
    case 'I':
        params.commands.Set(COMMAND_INFO);
        break;
    case 'U':
        params.commands.Set(COMMAND_UPDATE);
        break;
    case 'O':
        // -OVERRIDE only sets a flag and adds no command bit.
        params.override = true;
        break;
    case 'N':
        params.commands.Set(COMMAND_FINGERPRINT);
        break;
    case 'C':
        params.commands.Set(COMMAND_CHECK);
        break;
    case 'J':
        params.commands.Set(COMMAND_JWT);
        break;
    // "-Y" is in the table as a command but has no case here, so it ends up here and fails the
    // parse.
    default:
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", row.text);
        return false;
    }
    return true;
}

bool sApplyParameter(UpdaterDisplayInterface& display, const SOption& row, const std::string& argument,
                     Parameters& params) {
    // Help rows never reach this switch, because _get_params returns before dispatching them.
    switch (row.text[1]) {
    case 'n':
        // -n is ARG_NONE, so `argument` is empty here.
        params.optionN = true;
        break;
    case 'X':
        sParseDebugMask(display, argument, params);
        break;
    case 'Z':
        // -Z is ARG_SEPARATE, so it takes the next word, but only the command bit is used.
        params.commands.Set(COMMAND_Z);
        break;
    case 'i':
        params.storeDirectory = argument;
        break;
    case 'b':
        return sParseBuild(display, argument, params);
    case 'd':
        return sParseSerial(display, argument, false, params.deviceSerial);
    case 't':
        return sParseTransport(display, argument, params);
    case 'f':
        // An empty argument can only come from "-f=", since a separate word is taken as it is.
        if (argument.empty()) {
            sReportMissingArgument(display, 'f');
            return false;
        }
        params.trelFile = argument;
        break;
    case 'r':
        return sParseSerial(display, argument, true, params.routerSerial);
    case 's':
        // -i, -s, -l, -k and -u store their text as given, including an empty text from "-x=".
        params.serialPort = argument;
        break;
    case 'o':
        return sParseBaud(display, argument, params);
    case 'e':
        // -e is ARG_SEPARATE too, so the next word is taken and then ignored.
        params.echo = true;
        break;
    case 'l':
        params.historyMessage = argument;
        break;
    case 'k':
        params.logFile = argument;
        break;
    case 'u':
        params.serverUrl = argument;
        break;
    default:
        break;
    }
    return true;
}

std::string applicationNameOf(const char* programPath) {
    if (!programPath) return std::string();
    const char* name = programPath;
    for (const char* p = programPath; *p; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

}  // namespace

// sMatchOption stops at the -1 row without reading its text. A row only has its argument taken
// from the next word or after "=" when it is ARG_SEPARATE.
const SOption g_rgOptions[] = {
    {OPTION_COMMAND, "-B", ARG_NONE},        {OPTION_COMMAND, "-L", ARG_NONE},
    {OPTION_COMMAND, "-D", ARG_NONE},        {OPTION_COMMAND, "-G", ARG_NONE},
    {OPTION_COMMAND, "-I", ARG_NONE},        {OPTION_COMMAND, "-U", ARG_NONE},
    {OPTION_COMMAND, "-OVERRIDE", ARG_NONE}, {OPTION_COMMAND, "-N", ARG_NONE},
    {OPTION_COMMAND, "-Y", ARG_NONE},        {OPTION_COMMAND, "-C", ARG_NONE},
    {OPTION_COMMAND, "-J", ARG_NONE},        {OPTION_HELP, "-h", ARG_NONE},
    {OPTION_HELP, "-H", ARG_NONE},           {OPTION_PARAMETER, "-n", ARG_NONE},
    {OPTION_PARAMETER, "-X", ARG_SEPARATE},  {OPTION_PARAMETER, "-Z", ARG_SEPARATE},
    {OPTION_PARAMETER, "-i", ARG_SEPARATE},  {OPTION_PARAMETER, "-b", ARG_SEPARATE},
    {OPTION_PARAMETER, "-d", ARG_SEPARATE},  {OPTION_PARAMETER, "-t", ARG_SEPARATE},
    {OPTION_PARAMETER, "-f", ARG_SEPARATE},  {OPTION_PARAMETER, "-r", ARG_SEPARATE},
    {OPTION_PARAMETER, "-s", ARG_SEPARATE},  {OPTION_PARAMETER, "-o", ARG_SEPARATE},
    {OPTION_PARAMETER, "-e", ARG_SEPARATE},  {OPTION_PARAMETER, "-l", ARG_SEPARATE},
    {OPTION_PARAMETER, "-k", ARG_SEPARATE},  {OPTION_PARAMETER, "-u", ARG_SEPARATE},
    {OPTION_HELP, "--help", ARG_NONE},       {-1, nullptr, ARG_NONE},
};

// No "0x" prefix is accepted here, so callers strip it first.
uint32_t _get_hex_arg(const char* text) {
    uint32_t value = 0;
    parseWhole(text, 16, value);
    return value;
}

uint32_t _get_int_arg(const char* text) {
    uint32_t value = 0;
    parseWhole(text, 10, value);
    return value;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& params) {
    // The record is reset first, so a field no word sets keeps its default.
    params = Parameters();
    params.applicationName = applicationNameOf(argc > 0 ? argv[0] : nullptr);

    bool failed = false;
    // The order the log shows: options with their arguments first, then the other words.
    std::vector<std::string> optionWords;
    std::vector<std::string> otherWords;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Words that do not start with '-' (and empty words) are only logged.
        if (word.empty() || word[0] != '-') {
            otherWords.push_back(word);
            continue;
        }
        optionWords.push_back(word);

        // Only the first '=' splits, so "-u=a=b" gives the argument "a=b".
        const size_t equals = word.find('=');
        const bool inlineArgument = equals != std::string::npos;
        const std::string optionWord = inlineArgument ? word.substr(0, equals) : word;
        const SOption* row = sMatchOption(optionWord);
        // An unknown word is skipped silently. Only a joined -b/-f, such as "-b2000", fails the
        // parse.
        if (!row) {
            if (sJoinedArgument(optionWord)) {
                sReportJoinedArgument(display, word);
                failed = true;
            }
            continue;
        }

        std::string argument;
        if (row->argType == ARG_NONE) {
            // An ARG_NONE option written with "=", such as "-U=1", is ignored whole.
            if (inlineArgument) continue;
        } else if (inlineArgument) {
            argument = word.substr(equals + 1);
        } else {
            // A next word that starts with '-' is never taken as an argument, so "-o -5" skips -o.
            // The skipped option fails the parse only for -b and -f.
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                if (sNeededArgument(row->text[1])) {
                    sReportMissingArgument(display, row->text[1]);
                    failed = true;
                }
                continue;
            }
            argument = argv[++i];
            // The consumed argument is logged next to its option.
            optionWords.push_back(argument);
        }

        if (row->id == OPTION_HELP) {
            params.commands.Set(COMMAND_HELP);
            params.help = true;
            // Help ends the parse at once. Later words are not read and nothing is logged.
            return 0;
        }
        const bool accepted = row->id == OPTION_COMMAND ? sApplyCommand(display, *row, params)
                                                        : sApplyParameter(display, *row, argument, params);
        // The loop goes on after a failure, so later bad words are reported too.
        if (!accepted) failed = true;
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.applicationName.c_str());
    if (argc > 0) Log::log(DEBUG_APP, "\t[%s]\n", argv[0]);
    for (const auto& word : optionWords) Log::log(DEBUG_APP, "\t[%s]\n", word.c_str());
    for (const auto& word : otherWords) Log::log(DEBUG_APP, "\t[%s]\n", word.c_str());
    // The result is 1 if any word failed, otherwise 0.
    return failed ? 1 : 0;
}
