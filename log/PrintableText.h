// Text that came from outside the program (an update server's reply, a firmware file,
// a module) as a terminal may show it. Such text is printed only through these, so no
// control sequence or stray byte of a peer reaches the terminal; what is stored keeps
// the bytes as they came.
#pragma once

#include <cstddef>
#include <string>

// `text` with every byte that is not printable ASCII (0x20 to 0x7E, the bytes a
// terminal shows as themselves) shown as '?', one for one, so column widths stay as
// they were.
std::string printable(const std::string& text);

// The same in place, keeping line feeds and tabs: for diagnostics, whose own formats
// lay out lines.
void printableLines(char* text, size_t length);
