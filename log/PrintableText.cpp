/*
 * Replaces each byte outside printable ASCII with '?', one for one, either in a copy of a string
 * or in place, where line feeds and tabs are kept.
 */
#include "PrintableText.h"

namespace {

bool isPrintableByte(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7F;
}

}  // namespace

std::string printable(const std::string& text) {
    std::string shown = text;
    for (char& c : shown)
        if (!isPrintableByte(static_cast<unsigned char>(c))) c = '?';
    return shown;
}

void printableLines(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!isPrintableByte(byte) && byte != '\n' && byte != '\t') text[i] = '?';
    }
}
