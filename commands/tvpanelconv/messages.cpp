/*
 * Maps message numbers to their CP932 texts and to the icon a dialog shows with them. MessageText
 * looks the text up through Format, fills in an item number where needed and appends the tag. An
 * unknown number gives an empty string there, while MessageIconOf still answers with Warning.
 */
#include "commands/tvpanelconv/messages.h"

#include <cstdio>

namespace tvpanelconv {

namespace {

const char* Format(int n) {
  switch (n) {
    case 200: return "メニューファイルをオープンすることができません。";
    case 201: return "メニューファイルの読み込みに失敗しました。";
    case 202: return "変換元ファイル名を入力してください。";
    case 203: return "変換先ファイル名を入力してください。";
    case 204: return "変換元ファイル名が誤っています。";
    case 205: return "変換先ファイル名が誤っています。";
    case 206: return "メニューファイルの情報がありません。";
    case 207: return "見出しテキストの情報が誤っています。";
    case 208: return "%d 番目の項目テキスト情報が誤っています。";
    case 209: return "情報格納のためのバッファ領域を確保できません。";
    case 210: return "メニューファイルの書き込みに失敗しました。";
    case 211: return "指定ドライブに十分な空き容量がありません。";
    case 214: return "変換先ディレクトリ名が誤っています。";
    case 300: return "変換を終了しました。";
    case 301: return "変換処理を中止しました。";
    case 302: return "変換を強制終了しました。";
    case 400: return "既に存在するファイルです。上書きしてもよろしいですか？";
    default: return nullptr;
  }
}

}  // namespace

std::string MessageText(int n, int item) {
  const char* f = Format(n);
  if (f == nullptr) return {};
  char buf[512];
  // Only the text of 208 holds a conversion; the others are copied as data, so item is ignored.
  if (n == 208) std::snprintf(buf, sizeof buf, f, item);
  else std::snprintf(buf, sizeof buf, "%s", f);
  char tag[16];
  std::snprintf(tag, sizeof tag, "<SM%03d>", n);
  return std::string(buf) + tag;
}

MessageIcon MessageIconOf(int n) {
  // 209 to 211 must be picked out first, as other numbers below 300 are warnings.
  if (n == 209 || n == 210 || n == 211) return MessageIcon::Error;
  if (n >= 300 && n < 400) return MessageIcon::Information;
  if (n == 400) return MessageIcon::Question;
  return MessageIcon::Warning;
}

}  // namespace tvpanelconv
