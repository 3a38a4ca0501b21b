// S-model source records for the converter's tests, written in the host
// code from the single-byte table of the format.
#pragma once

#include <string>

#include "commands/tvpanelconv/smodel.h"

namespace tvpanelconv {

// ASCII capitals, digits and a few marks in the host's single-byte code.
inline std::string Host(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    unsigned char h = 0x40;
    if (c >= 'A' && c <= 'I') h = static_cast<unsigned char>(0xC1 + (c - 'A'));
    else if (c >= 'J' && c <= 'R') h = static_cast<unsigned char>(0xD1 + (c - 'J'));
    else if (c >= 'S' && c <= 'Z') h = static_cast<unsigned char>(0xE2 + (c - 'S'));
    else if (c >= '0' && c <= '9') h = static_cast<unsigned char>(0xF0 + (c - '0'));
    else if (c == '.') h = 0x4B;
    else if (c == '\0') h = 0x00;
    out += static_cast<char>(h);
  }
  return out;
}

inline std::string Pad(std::string s) {
  s.resize(kRecordSize, ' ');
  return s;
}
// Header: code, layout, colour, 3 free, number, mark, code, text.
inline std::string HeaderRecord(char layout = ' ', const std::string& number = "01", char code = '1') {
  return Host(Pad(std::string("1") + layout + "B   " + number + "N" + code + "MAIN MENU"));
}
// Plain-layout item: name (8), code, kind, text.
inline std::string Item(const std::string& name, char kind, const std::string& text = "") {
  std::string n = name;
  n.resize(8, ' ');
  return Host(Pad(n + "1" + kind + text));
}
inline std::string ItemD(const std::string& name, char kind, char colour, const std::string& text) {
  std::string n = name;
  n.resize(8, ' ');
  return Host(Pad(n + " " + kind + "   " + colour + text));
}

}  // namespace tvpanelconv
